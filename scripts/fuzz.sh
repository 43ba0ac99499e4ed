#!/usr/bin/env bash
# Fuzzes the SPDY frame reader for a bounded time (FUZZ_SECONDS, 30 by default) with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. g++ has no libFuzzer, so
# clang builds the target straight from the codec's sources, which need only C++20
# and zlib. A crash, a leak or a hang fails the run and leaves the input in the build
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
cxx=$(command -v clang++-14 || command -v clang++) || { echo "clang++ is missing (scripts/install-deps.sh)"; exit 1; }

mkdir -p "$out/spdy_frame_corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/fuzz/spdy_frame_fuzz.cpp src/platform/spdy_frame.cpp src/platform/strings.cpp -lz -o "$out/spdy_frame_fuzz"
# New inputs go to the build directory's corpus; the committed seeds stay as they are.
"$out/spdy_frame_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/spdy_frame_corpus" tests/fuzz/corpus/spdy_frame
