#!/usr/bin/env bash
# The packages scripts/package.sh wrote to build-package/packages for every platform it
# builds (linux/amd64 and, cross-compiled, linux/arm64): krew's one manifest lists each
# platform with its own archive and that archive's sha256 (krew_manifest.py), each
# archive's program and each .deb's are of their platform, and each .deb says so. Skipped
# (status 77) where scripts/package.sh has not run.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
packages="$here/../../build-package/packages"
manifest="$packages/plugins/kestrel.yaml"
[[ -f "$manifest" ]] || { echo "skip: no $manifest (scripts/package.sh writes it)"; exit 77; }
py=python3
python3 -c 'import yaml' 2>/dev/null || py=/usr/bin/python3

version=$("$bin" version | sed -n 's/^Current Version: //p')
pairs=()
for arch in amd64 arm64; do
  archive="$packages/kubectl-kestrel_${version}_linux_$arch.tar.gz"
  deb="$packages/kubectl-kestrel_${version#v}_$arch.deb"
  if [[ ! -f "$archive" ]]; then fail "no krew archive for linux/$arch: $(ls "$packages")"; continue; fi
  pairs+=("$arch=$archive")
  mkdir -p "$work/$arch"
  tar -xzf "$archive" -C "$work/$arch" kubectl-kestrel
  expect_eq "the linux/$arch archive holds an $arch program" "$(bin_arch "$work/$arch/kubectl-kestrel")" "$arch"
  if [[ ! -f "$deb" ]]; then fail "no .deb for $arch: $(ls "$packages")"; continue; fi
  expect_eq "the $arch .deb says it is for $arch" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/$arch" ./usr/bin/kubectl-kestrel
  expect_eq "the $arch .deb holds an $arch program" "$(bin_arch "$work/$arch/usr/bin/kubectl-kestrel")" "$arch"
done

problems=$("$py" "$here/krew_manifest.py" "$manifest" "$version" "${pairs[@]}")
if [[ -z "$problems" ]]; then
  ok "the manifest lists linux/amd64 and linux/arm64, each with its own archive and that archive's sha256"
else
  while IFS= read -r p; do fail "manifest: $p"; done <<<"$problems"
fi

finish "scripts/package.sh's packages cover linux/amd64 and linux/arm64"
