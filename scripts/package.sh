#!/usr/bin/env bash
# Builds the program as a release (Release, no tests, in build-package/) and its packages
# in build-package/packages/: the krew release archive with its plugin manifest
# (plugins/kestrel.yaml) and, on Debian, the .deb.
#   package.sh [cmake args...]     e.g. -DKESTREL_RELEASE_URL=https://host/releases/{version}
# The compiler and linker flags are Debian's hardening flags when dpkg-buildflags is
# there; the Debian changelog's and the manual page's dates are the last commit's
# (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-package

cxxflags="" ldflags=""
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
fi
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@"
rm -rf "$dir/packages"
(cd "$dir" && cpack -B packages >/dev/null)
rm -rf "$dir/packages/_CPack_Packages"
find "$dir/packages" -type f | sort
