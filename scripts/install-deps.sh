#!/usr/bin/env bash
# Installs the Debian packages of the sets named; when none is named, every set but those
# installed only by name (named_only):
#   install-deps.sh [SET...]
# Safe to run again: it asks apt only when something is missing. As root it installs;
# otherwise through sudo when there is one; otherwise it prints the apt-get line to run
# as root and fails, so that a person who is not root learns what to ask for.
set -euo pipefail

# The sets, one array each (set_NAME), in the order `all` installs them. A new set is one
# more array and its name in `sets`.
sets=(build demo test)
# The program itself: the compiler, the build tools and the headers of the libraries it
# uses (the -dev packages bring the libraries it opens at run time).
set_build=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libyaml-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcjose-dev libssl-dev zlib1g-dev
)
# What scripts/demo.sh runs besides the program: the throw-away certificates, the peers
# (Python's standard library, and Node.js for the OpenID provider) and `ip`, which brings
# up the loopback of the network namespace in which a person who is not root gets port 443.
set_demo=(openssl python3 nodejs iproute2)
# The tests, the fuzzing, the packages' checks and the benchmarks. python3-botocore is the
# oracle of the AWS token tests; ccache lets a second run, or a second clone, compile only
# what changed (scripts/build.sh uses it where it is installed).
set_test=(
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
  hyperfine protobuf-compiler time ccache
  python3-yaml python3-ruamel.yaml python3-botocore
  curl chromium
  tmux zsh bash-completion
  clang-19 libclang-rt-19-dev llvm-19 clang-format
  file lintian
)
# Linux on arm64, built and tested on an amd64 machine (scripts/package.sh,
# scripts/test-arm64.sh): Debian's cross compiler, the arm64 development packages through
# multi-arch (pkgconf:arm64 gives pkg-config its aarch64-linux-gnu personality),
# qemu-user, and the arm64 libraries the program opens at run time. Installing an arm64
# library brings its amd64 twin to the same version, as multi-arch requires.
set_arm64=(
  g++-aarch64-linux-gnu qemu-user pkgconf:arm64
  libyaml-dev:arm64 zlib1g-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libcpp-httplib-dev:arm64
  libcurl4:arm64 libcjose0:arm64 libssl3:arm64
)
# Windows on x86-64 (cmake/x86_64-w64-mingw32.cmake): Debian's MinGW-w64 cross compiler with
# the posix thread model (std::thread), zlib's MinGW build, and Wine to run what the build
# runs. wine64 alone puts no command on PATH; wine gives `wine` and `wineserver`. The
# libraries Debian has no MinGW build of are built from Debian's source packages
# (dpkg-dev unpacks them), the header-only ones are used as the build set has them.
set_windows=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine dpkg-dev
)
[[ $(dpkg --print-architecture) != amd64 ]] || sets+=(arm64 windows)
# Sets installed only when named.
named_only=()

# installed PACKAGE: whether the machine already has what PACKAGE provides.
installed() {
  # The AWS tests run the first python3 that has botocore: the one on PATH (a virtualenv,
  # pyenv) may carry its own.
  if [[ $1 == python3-botocore ]]; then
    python3 -c 'import botocore' 2>/dev/null || /usr/bin/python3 -c 'import botocore' 2>/dev/null && return 0
  fi
  # A name without :ARCH means this machine's architecture, as apt-get reads it; the same
  # library of a foreign architecture (a cross build's) does not count for it.
  local arch=${1#*:}
  [[ $1 == *:* ]] || arch=$native
  dpkg-query -W -f='${Architecture} ${Status}\n' "${1%%:*}" 2>/dev/null | grep -qE "^($arch|all) install ok installed$"
}

native=$(dpkg --print-architecture)
(($#)) || set -- "${sets[@]}"
wanted=()
for name in "$@"; do
  if [[ " ${sets[*]} ${named_only[*]} " != *" $name "* ]]; then
    echo "install-deps.sh: no set named '$name' (the sets: ${sets[*]} ${named_only[*]})" >&2
    exit 2
  fi
  declare -n list="set_$name"
  wanted+=("${list[@]}")
  unset -n list
done

missing=()
for p in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] || installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  {
    echo "install-deps.sh: missing Debian packages: ${missing[*]}"
    echo "As root, install them and run this again:"
    [[ " ${missing[*]}" != *:arm64* ]] || echo "  dpkg --add-architecture arm64 && apt-get update"
    echo "  apt-get install --no-install-recommends ${missing[*]}"
  } >&2
  exit 1
fi
echo "installing: ${missing[*]}"
# The arm64 libraries come through multi-arch, which must know the architecture first.
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
