#!/usr/bin/env bash
# The Debian package, made by cpack from the build tree that holds the binary: it is of the
# program's architecture (a cross build's is its target's), and its Depends names the
# packages of every library the program links and every one it opens with dlopen (which
# dpkg-shlibdeps cannot see), as that architecture's packages; dpkg installs it into a
# scratch root whose package database knows this machine's packages of those libraries for
# that architecture (arm64's come through multi-arch), so dpkg itself holds the
# dependencies to what is installed; kubectl finds the plugin in that root's usr/bin; dpkg
# removes it without a trace; lintian finds no error or warning in it.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
isolate_home
build=$(dirname "$bin")
src="$here/../.."
export LC_ALL=C

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pkg/*.deb)
deb="${debs[0]}"
[[ ${#debs[@]} -eq 1 && -f "$deb" ]] || { fail "cpack made no single .deb: $(ls "$work/pkg")"; finish "-"; }

arch=$(bin_arch)
expect_eq "the package is of the program's architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"

# Depends: the package of every soname the program needs, linked or opened with dlopen.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
package_of() { dpkg-query -S "*/$multiarch/$1" 2>/dev/null | sed -n '1s/[:,].*//p'; }
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ ]+).*/\1/' | tr '\n' ' ')"
mapfile -t dlopened < <(grep -ho 'LoadTable<Api>("[^"]*"' "$src"/src/platform/*/*.cpp | sed -E 's/.*\("(.*)"/\1/')
mapfile -t linked < <(readelf -d "$bin" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | grep -v '^ld-linux')
[[ ${#dlopened[@]} -ge 3 ]] || fail "found only ${#dlopened[@]} dlopen'ed libraries in src/platform: ${dlopened[*]}"
for soname in "${dlopened[@]}" "${linked[@]}"; do
  package=$(package_of "$soname")
  if [[ -z "$package" ]]; then
    fail "no installed package holds $soname"
  else
    expect_in "Depends names $package, which holds $soname" "$names" " $package "
  fi
done
# The least libcurl the program accepts (libcurl_posix.cpp) is the least the package asks for.
curl_min=$(sed -nE 's/.*too old: version %s, ([0-9.]+) or later.*/\1/p' "$src/src/platform/net/libcurl_posix.cpp")
expect_in "Depends asks for libcurl $curl_min or later" "$depends" "$(package_of libcurl.so.4) (>= $curl_min)"

# A scratch root whose dpkg database holds this machine's entries for the packages the
# .deb depends on, of the package's architecture: dpkg checks every dependency (versions
# and architectures included) as it would here.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
native=$(dpkg --print-architecture)
[[ "$arch" == "$native" ]] || printf '%s\n' "$native" "$arch" >"$root/var/lib/dpkg/arch"
for name in $names; do
  if entry=$(dpkg-query -s "$name:$arch" 2>/dev/null || dpkg-query -s "$name" 2>/dev/null); then
    printf '%s\n\n' "$entry" >>"$root/var/lib/dpkg/status"
  else
    fail "Depends names $name, which this machine does not have installed for $arch"
  fi
done
dpkg_root() { dpkg --root="$root" --force-not-root --log=/dev/null "$@"; }
if dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1; then
  ok "dpkg installs the package into the scratch root, its dependencies met"
else
  fail "dpkg -i"; sed 's/^/  /' "$work/dpkg.log"
fi
expect_eq "the package installs the program and kubectl's completion helper in usr/bin" \
  "$(dpkg_root -L kubectl-kestrel | grep '/bin/')" "/usr/bin/kubectl-kestrel
/usr/bin/kubectl_complete-kestrel"
for doc in copyright changelog.gz README.md; do
  [[ -s "$root/usr/share/doc/kubectl-kestrel/$doc" ]] || fail "no $doc in usr/share/doc/kubectl-kestrel"
done
man -l "$root/usr/share/man/man1/kubectl-kestrel.1.gz" 2>/dev/null | grep -q 'kubectl-kestrel - log in' ||
  fail "the manual page does not render with its NAME"

version=$("$bin" version | sed -n 1p)
expect_in "kubectl lists the plugin in the root's usr/bin" \
  "$(PATH="$root/usr/bin:$PATH" kubectl plugin list 2>/dev/null || true)" "$root/usr/bin/kubectl-kestrel"
expect_eq "kubectl kestrel version runs the installed plugin" \
  "$(PATH="$root/usr/bin:$PATH" kubectl kestrel version | sed -n 1p)" "$version"

if dpkg_root -r kubectl-kestrel >"$work/dpkg.log" 2>&1; then
  expect_eq "dpkg removes every file it installed" "$(find "$root/usr" -type f 2>/dev/null)" ""
else
  fail "dpkg -r"; sed 's/^/  /' "$work/dpkg.log"
fi

# lintian: no error and no warning. Its informational tags are shown, not held against the
# package: a tree of scripts/build.sh lacks Debian's hardening flags, which scripts/package.sh
# adds (scripts/test.sh lints those packages with the informational tags too).
if command -v lintian >/dev/null; then
  if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
    ok "lintian finds no error or warning"
  else
    fail "lintian"
  fi
  grep -E '^[EWIPX]: ' "$work/lintian.log" | sed 's/^/  lintian: /' || true
else
  echo "lintian is not installed (scripts/install-deps.sh installs it): the package was not linted"
fi

finish "the Debian package depends on what the program loads, installs, runs through kubectl and lints clean"
