#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Safe to run again: it asks apt only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libyaml-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcjose-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev openssl
  hyperfine protobuf-compiler time
  python3-yaml python3-ruamel.yaml
  nodejs curl chromium
  tmux zsh bash-completion
  clang-19 libclang-rt-19-dev llvm-19 clang-format
  file lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# botocore is the oracle of the AWS token tests. A machine whose python3 lacks it gets
# Debian's, and the tests then run that interpreter (/usr/bin/python3).
if ! python3 -c 'import botocore' 2>/dev/null && ! /usr/bin/python3 -c 'import botocore' 2>/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: python3-botocore"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3-botocore
fi

# The arm64 build and its tests under emulation on an amd64 machine (scripts/package.sh,
# scripts/test-arm64.sh): Debian's cross compiler, the arm64 development packages through
# multi-arch (pkgconf:arm64 gives pkg-config its aarch64-linux-gnu personality), qemu-user,
# and the arm64 libraries the program opens at run time. Installing an arm64 library brings
# its amd64 twin to the same version, as multi-arch requires.
arm64_packages=(
  g++-aarch64-linux-gnu qemu-user pkgconf:arm64
  libyaml-dev:arm64 zlib1g-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libcpp-httplib-dev:arm64
  libcurl4:arm64 libcjose0:arm64 libssl3:arm64
)
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  missing=()
  for p in "${arm64_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
