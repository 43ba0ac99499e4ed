#!/usr/bin/env bash
# Builds the Windows libraries Debian ships for Linux only, from Debian's own source
# packages at the versions this machine's Linux packages have, into a prefix that the
# Windows tree uses (cmake/x86_64-w64-mingw32.cmake's KESTREL_WINDOWS_PREFIX), and prints
# that prefix:
#   windows-deps.sh [--tests]
# The program needs libyaml and curl (with the system's TLS, Schannel); --tests adds what
# the unit tests link: GoogleTest (from the source libgtest-dev ships), and OpenSSL and
# cpp-httplib for the tests' own TLS peers. The header-only libraries (JSON, the command
# line) are linked into the prefix as packaged.
#
# The prefix lives in the user's cache (KESTREL_WINDOWS_DEPS overrides where), one per
# cross compiler, and each library is rebuilt only when its Debian version changes, so a
# second clone or run pays nothing. A lock serialises runs that share it; a library is
# marked built only after it is installed, so a killed run builds it again.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
[[ ${1:-} == --tests ]] && tests=1

triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
# version PACKAGE: the Debian source version the machine's PACKAGE was built from.
version() { dpkg-query -W -f='${source:Version}\n' "$1" 2>/dev/null | head -n1; }
toolchain=$(version g++-mingw-w64-x86-64-posix)
[[ -n $toolchain ]] || { echo "windows-deps.sh: the MinGW-w64 cross compiler is missing (scripts/install-deps.sh windows)" >&2; exit 1; }
prefix=${KESTREL_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrel/windows-deps}/gcc-$toolchain
work=$prefix/work
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/share/cmake" "$work" "$prefix/stamps"
exec 9>"$prefix/.lock"
flock 9

# The deb-src entries of the archives this machine installs from, given to apt alone for
# these commands (its own lists and sources stay as they were): Debian's source packages
# are checked against the same keys as its binary ones.
apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
sources_ready=0
prepare_sources() {
  ((sources_ready)) && return
  mkdir -p "$work/lists/partial"
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    # One-line entries of the release itself (bookworm, bookworm-updates, -security).
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      awk -v c="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ "^" c "(-|$)") { sub(/^deb /, "deb-src "); print; break } }'
    # deb822 stanzas of the release, one line per suite.
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk -v c="$codename" '
        function flush() { if (types ~ /deb/ && enabled != "no") { n = split(suites, s, " "); for (i = 1; i <= n; i++) if (s[i] ~ "^" c "(-|$)") { split(uris, u, " "); print "deb-src" (signed ? " [signed-by=" signed "]" : "") " " u[1] " " s[i] " " comps } } types = uris = suites = comps = signed = enabled = "" }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, ""); v = $0
          if (key == "Types") types = v; else if (key == "URIs") uris = v; else if (key == "Suites") suites = v
          else if (key == "Components") comps = v; else if (key == "Signed-By") signed = v; else if (key == "Enabled") enabled = v }
        END { flush() }' "$f"
    done
  } | sort -u >"$work/sources.list"
  [[ -s $work/sources.list ]] || { echo "windows-deps.sh: no Debian $codename archive in the apt sources" >&2; exit 1; }
  apt-get "${apt_opts[@]}" -qq update >&2
  sources_ready=1
}

# fetch SOURCE VERSION [newest]: the unpacked source package (Debian's patches applied)
# in $src. apt takes a version from the first archive that lists it; a mirror can list a
# version in two archives and hold the files in one only, so each archive is then tried
# alone. With "newest" (what only the tests use), an archive's own newest version does
# when the machine's one cannot be had.
fetch() {
  prepare_sources
  local n=0 line ones=()
  try_source "$1=$2" "${apt_opts[@]}" && return
  while read -r line; do
    n=$((n + 1))
    mkdir -p "$work/lists-$n/partial"
    echo "$line" >"$work/sources-$n.list"
    apt-get "${apt_opts[@]}" -o Dir::Etc::SourceList="$work/sources-$n.list" -o Dir::State::Lists="$work/lists-$n" \
      -qq update >&2 || continue
    ones+=("$n")
    try_source "$1=$2" "${apt_opts[@]}" -o Dir::Etc::SourceList="$work/sources-$n.list" \
      -o Dir::State::Lists="$work/lists-$n" && return
  done <"$work/sources.list"
  if [[ ${3:-} == newest ]]; then
    for n in "${ones[@]}"; do
      try_source "$1" "${apt_opts[@]}" -o Dir::Etc::SourceList="$work/sources-$n.list" \
        -o Dir::State::Lists="$work/lists-$n" && {
        echo "windows-deps.sh: $1 $2 could not be fetched; built $(basename "$src") instead" >&2
        return
      }
    done
  fi
  echo "windows-deps.sh: apt-get source $1=$2 failed" >&2
  exit 1
}
# try_source NAME[=VERSION] APT-OPTIONS...
try_source() {
  local what=$1
  shift
  rm -rf "$work/src" && mkdir -p "$work/src"
  (cd "$work/src" && apt-get "$@" -qq source --only-source "$what" >/dev/null 2>&1) || return 1
  src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n1)
}

# need NAME VERSION: whether NAME must be (re)built for VERSION.
need() { [[ $(cat "$prefix/stamps/$1" 2>/dev/null) != "$2" ]]; }
built() { echo "$2" >"$prefix/stamps/$1"; }

# The header-only packages, as packaged: links to their folders, never to /usr/include
# itself, whose glibc headers would shadow MinGW's.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
ln -sfn /usr/include/CLI "$prefix/include/CLI"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
ln -sfn /usr/share/cmake/CLI11 "$prefix/share/cmake/CLI11"

v=$(version libyaml-dev)
if need libyaml "$v"; then
  echo "windows-deps.sh: libyaml $v" >&2
  fetch libyaml "$v"
  cmake -S "$src" -B "$work/build-yaml" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  ninja -C "$work/build-yaml" install >/dev/null
  # Its CMake installs no pkg-config file; without YAML_DECLARE_STATIC its header
  # declares every function as imported from a DLL.
  cat >"$prefix/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$prefix
Name: LibYAML
Description: Library to parse and emit YAML
Version: ${v%%-*}
Cflags: -I\${prefix}/include -DYAML_DECLARE_STATIC
Libs: -L\${prefix}/lib -lyaml
EOF
  built libyaml "$v"
fi

v=$(version libcurl4-openssl-dev)
if need curl "$v"; then
  echo "windows-deps.sh: curl $v" >&2
  fetch curl "$v"
  # curl's own makefile for GCC-like Windows toolchains needs no configure step (which
  # costs two minutes of test programs here). HTTP only, the system's TLS (Schannel over
  # SSPI) and no CA bundle compiled in: Schannel then trusts the Windows store. The SSPI
  # authentication schemes stay out, as in the Linux build we load.
  CC=$cc AR=$triple-ar CFLAGS=-O2 \
    CPPFLAGS="-DHTTP_ONLY -DCURL_DISABLE_NTLM -DCURL_DISABLE_KERBEROS_AUTH -DCURL_DISABLE_NEGOTIATE_AUTH -DCURL_STATICLIB" \
    make -C "$src/lib" -f Makefile.mk CFG=-schannel-sspi-ipv6 -j"$(nproc)" $triple libcurl.a >/dev/null
  rm -rf "$prefix/include/curl"
  mkdir -p "$prefix/include/curl"
  cp "$src"/include/curl/*.h "$prefix/include/curl/"
  cp "$src/lib/libcurl.a" "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$prefix
Name: libcurl
Description: Library to transfer files with URLs (HTTP, Schannel)
Version: ${v%%-*}
Cflags: -I\${prefix}/include -DCURL_STATICLIB
Libs: -L\${prefix}/lib -lcurl -lws2_32 -lcrypt32 -lsecur32 -lbcrypt -ladvapi32
EOF
  built curl "$v"
fi

if ((tests)); then
  v=$(version libgtest-dev)
  if need googletest "$v"; then
    echo "windows-deps.sh: googletest $v" >&2
    cmake -S /usr/src/googletest -B "$work/build-gtest" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
      -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=Release -Dgtest_disable_pthreads=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    ninja -C "$work/build-gtest" install >/dev/null
    built googletest "$v"
  fi

  v=$(version libssl-dev)
  if need openssl "$v"; then
    echo "windows-deps.sh: openssl $v (for the tests' TLS peers)" >&2
    fetch openssl "$v" newest
    (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-dso no-engine no-legacy >/dev/null &&
      make -j"$(nproc)" build_libs >/dev/null && make install_dev >/dev/null)
    # A static libcrypto needs the system libraries it calls wherever it is linked.
    sed -i -e '/^Libs\.private:/d' -e 's/^Libs: .*-lcrypto$/& -lws2_32 -lgdi32 -lcrypt32/' "$prefix/lib/pkgconfig/libcrypto.pc"
    built openssl "$v"
  fi

  v=$(version libcpp-httplib-dev)
  if need cpp-httplib "$v"; then
    echo "windows-deps.sh: cpp-httplib $v" >&2
    fetch cpp-httplib "$v"
    # Debian ships it split into a library; the source's single header is the library
    # itself, which MinGW compiles into each test program that includes it.
    cp "$src/httplib.h" "$prefix/include/httplib.h"
    cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: ${v%%+*}
Requires: openssl zlib
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF
    built cpp-httplib "$v"
  fi
fi

rm -rf "$work/src" "$work"/build-* "$work"/lists-* "$work"/sources-*.list
echo "$prefix"
