#!/usr/bin/env bash
# Builds the program as a release (Release, no tests) for this machine in build-package/
# and, on amd64, for Linux on arm64 in build-package-arm64/ with Debian's cross compiler
# (cmake/aarch64-linux-gnu.cmake) and for Windows on x86-64 in build-package-windows/
# (cmake/x86_64-w64-mingw32.cmake; its program only, not packaged yet), and writes the
# Linux packages to build-package/packages/:
# each platform's krew release archive, the plugin manifest that lists them all
# (plugins/kestrel.yaml) and, on Debian, each platform's .deb.
#   package.sh [cmake args...]     e.g. -DKESTREL_RELEASE_URL=https://host/releases/{version}
# The compiler and linker flags are Debian's hardening flags for each target architecture
# when dpkg-buildflags is there; the Debian changelog's and the manual page's dates are
# the last commit's (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build $([[ $(dpkg --print-architecture 2>/dev/null) == amd64 ]] && echo arm64 windows)
out="$PWD/build-package/packages"

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

# release DIR DEB_ARCH [cmake args...]: one platform's tree, built and packaged into $out.
release() {
  local dir="$1" arch="$2"; shift 2
  local cxxflags="" ldflags=""
  if [[ $arch != windows-* ]] && command -v dpkg-buildflags >/dev/null; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cxxflags="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)"
    # Debug information goes into nothing that ships (the packages carry the program
    # stripped) yet costs every compile and link time and space: only the hardening stays.
    cxxflags=" $cxxflags "
    cxxflags=${cxxflags// -g / }
    ldflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
  fi
  ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@"
  [[ $arch == windows-* ]] && return
  (cd "$dir" && cpack -B "$out" >/dev/null)
  configs+=("$PWD/$dir/CPackConfig.cmake")
}

configs=()
native=$(dpkg --print-architecture 2>/dev/null || echo amd64)
rm -rf "$out"
release build-package "$native" "$@"
if [[ "$native" == amd64 ]]; then
  release build-package-arm64 arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" "$@"
  # Windows on x86-64 with Debian's MinGW-w64 cross compiler: the libraries Debian has no
  # Windows build of come from its source packages (scripts/windows-deps.sh). Debian's
  # hardening flags are Linux's; MinGW's linker marks the .exe for ASLR, high-entropy
  # addresses and no-execute data by default. The build runs the tools it builds under Wine.
  (
    prefix=$(./scripts/windows-deps.sh)
    mkdir -p build-package-windows
    . scripts/wine-server.sh build-package-windows
    # Its tests are added by scripts/test-windows.sh, which has their libraries built.
    release build-package-windows windows-amd64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" \
      -DKESTREL_WINDOWS_PREFIX="$prefix" "$@" -DKESTREL_TESTS=OFF
  )
fi
rm -rf "$out/_CPack_Packages"
# Each cpack run wrote the manifest of its own archive; this one lists every platform's.
cmake "-DKESTREL_CPACK_CONFIGS=$(IFS=';'; echo "${configs[*]}")" "-DKESTREL_PACKAGE_DIR=$out" \
  -P packaging/krew/write_manifest.cmake >/dev/null
find "$out" -type f | sort
