#!/usr/bin/env bash
# Configures and builds one tree.
#   build.sh <dir> [cmake args...] [-- ninja targets...]
# Where ccache is installed, every tree compiles through it (scripts/ccache-launch), unless
# KESTREL_CCACHE=0.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake_args=() targets=()
while (($#)); do
  if [[ "$1" == "--" ]]; then shift; targets=("$@"); break; fi
  cmake_args+=("$1"); shift
done
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
if [[ ${KESTREL_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/ccache-launch")
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${cmake_args[@]}" >/dev/null
ninja -C "$dir" -j"$(nproc)" "${targets[@]}"
