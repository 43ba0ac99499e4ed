#!/usr/bin/env bash
# The krew release archive and its plugin manifest, made by cpack from the build tree that
# holds the binary: the manifest checked field by field against krew's manifest format
# (krew_manifest.py), its one platform the program's own (a cross build's is its target's);
# then the archive installed by hand the way krew lays plugins out
# (~/.krew/store/NAME/VERSION/, ~/.krew/bin/kubectl-NAME linked to the bin) and found by
# kubectl. krew itself is not run.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
isolate_home
build=$(dirname "$bin")
py=python3
python3 -c 'import yaml' 2>/dev/null || py=/usr/bin/python3

# pack DIR [cpack args...]: the archive and manifest into DIR; cpack's output on failure.
pack() {
  local dir="$1"; shift
  cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$dir" "$@" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; return 1; }
}

pack "$work/pkg"
manifest="$work/pkg/plugins/kestrel.yaml"
archives=("$work"/pkg/*.tar.gz)
archive="${archives[0]}"
if [[ ${#archives[@]} -ne 1 || ! -f "$archive" || ! -f "$manifest" ]]; then
  fail "cpack made no single archive and manifest: $(ls -R "$work/pkg" | head -20)"
  finish "-"
fi

version=$("$bin" version | sed -n 's/^Current Version: //p')
arch=$(bin_arch)

problems=$("$py" "$here/krew_manifest.py" "$manifest" "$version" "$arch=$archive")
if [[ -z "$problems" ]]; then
  ok "the manifest follows krew's format, names this version and the program's platform (linux/$arch), and its sha256 is the archive's"
else
  while IFS= read -r p; do fail "manifest: $p"; done <<<"$problems"
fi

# The archive: the program, stripped, and the license and README at its root.
expect_eq "the archive holds the program, LICENSE and README.md at its root" \
  "$(tar -tzf "$archive" | LC_ALL=C sort | tr '\n' ' ')" "LICENSE README.md kubectl-kestrel "
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
if readelf -S "$work/unpacked/kubectl-kestrel" | grep -qE '\.symtab|\.debug_'; then
  fail "the archive's program keeps symbols or debug sections"
fi
cmp -s "$work/unpacked/LICENSE" "$here/../../LICENSE" || fail "the archive's LICENSE is not the repository's"

# A release URL puts the archive's name under it, with {version} filled in; anything but
# https:// or file:// is refused.
pack "$work/release" -D "CPACK_KESTREL_RELEASE_URL=https://downloads.example.test/kestrel/{version}/"
expect_in "the uri follows the release URL" "$(grep 'uri:' "$work/release/plugins/kestrel.yaml")" \
  "uri: \"https://downloads.example.test/kestrel/$version/$(basename "$archive")\""
if pack "$work/plain" -D "CPACK_KESTREL_RELEASE_URL=http://downloads.example.test/kestrel" >/dev/null; then
  fail "an http:// release URL was taken"
else
  ok "an http:// release URL is refused"
fi

# Installed as krew installs: the archive unpacked, the manifest's file operations done
# into the store's version directory, and the bin linked from krew's bin directory.
store="$HOME/.krew/store/kestrel/$version"
mkdir -p "$store" "$HOME/.krew/bin"
"$py" - "$manifest" "$work/unpacked" "$store" "$HOME/.krew/bin" <<'PY'
import glob, os, shutil, sys, yaml
manifest, unpacked, store, bindir = sys.argv[1:]
doc = yaml.safe_load(open(manifest))
p = doc["spec"]["platforms"][0]
for op in p.get("files") or [{"from": "*", "to": "."}]:
    for src in glob.glob(os.path.join(unpacked, op["from"])):
        dst = os.path.join(store, op["to"], os.path.basename(src))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.move(src, dst)
target = os.path.realpath(os.path.join(store, p["bin"]))
assert target.startswith(os.path.realpath(store) + os.sep), "bin leaves the install directory"
os.symlink(target, os.path.join(bindir, "kubectl-" + doc["metadata"]["name"].replace("-", "_")))
PY
expect_eq "the store holds the manifest's files" "$(LC_ALL=C ls "$store" | tr '\n' ' ')" "LICENSE README.md kubectl-kestrel "
PATH="$HOME/.krew/bin:$PATH"
expect_in "kubectl lists the plugin in krew's bin directory" "$(kubectl plugin list 2>/dev/null || true)" \
  "$HOME/.krew/bin/kubectl-kestrel"
expect_eq "kubectl kestrel version runs the installed plugin" "$(kubectl kestrel version | sed -n 1p)" \
  "Current Version: $version"

finish "the krew archive and manifest install the way krew installs them"
