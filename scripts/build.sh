#!/usr/bin/env bash
# Configures and builds one tree.
#   build.sh <dir> [cmake args...] [-- ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake_args=() targets=()
while (($#)); do
  if [[ "$1" == "--" ]]; then shift; targets=("$@"); break; fi
  cmake_args+=("$1"); shift
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
ninja -C "$dir" -j"$(nproc)" "${targets[@]}"
