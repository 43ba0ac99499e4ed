#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time: FUZZ_SECONDS per target, 30 by default.
#   fuzz.sh [TARGET...]      (default: every target; names as in the table below)
#
# First every committed seed is replayed, so a fault that is already known is reported
# whatever the fuzzing finds; then each target fuzzes from the seeds that pass. A crash,
# a leak, a timeout or an allocation over the target's limit fails the run: the input is
# minimised and copied into tests/fuzz/corpus/<target>/ (commit it with the fix), and the
# remaining targets still run.
#
# g++ has no libFuzzer and clang 14 cannot compile std::expected against libstdc++ 12,
# so clang 19 builds a CMake tree of its own with the KESTREL_FUZZ option. CMake rather
# than a list of sources: the token readers reach most of token/, login/, clientconfig/
# and platform/, and the libraries' own source lists cannot drift from what ships. Only
# the libraries the targets link are built (a few minutes on two cores, ccache after).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
cxx=$(command -v clang++-19) || { echo "clang++-19 is missing (scripts/install-deps.sh)"; exit 1; }

# target               max_len  rss_limit_mb
# Inputs stay near the size of what each reader meets: an alias bomb or YAML nested past
# its limit fits in a few KB. JSON nested deep enough to exhaust the stack needs tens of
# KB, more than the fuzzer reaches in a short run, so such inputs are committed seeds
# (replayed whole). rss_limit_mb also bounds any single allocation.
table=(
  "spdy_frame          4096     2048"
  "yaml                8192     1024"
  "client_config       16384    1024"
  "kubeconfig          16384    1024"
  "id_token            8192     1024"
  "status              8192     1024"
  "token_response      16384    1024"
  "sts_response        8192     1024"
)
declare -A max_len rss
all=()
for row in "${table[@]}"; do
  read -r name len mb <<<"$row"
  all+=("$name") max_len[$name]=$len rss[$name]=$mb
done
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -n "${max_len[$t]:-}" ]] || { echo "unknown fuzz target: $t (one of: ${all[*]})"; exit 2; }
done

launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
if [[ ${KESTREL_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/ccache-launch")
fi
# Debug leaves NDEBUG unset; KESTREL_FUZZ adds -O1 and the sanitizers. Warnings stay
# warnings here: the g++ builds hold them, and clang 19 warns inside libstdc++ 12 itself
# (std::stable_sort uses the deprecated get_temporary_buffer).
# A tree that exists keeps its own choice of tests (scripts/test.sh builds the unit tests in it).
tests=()
[[ -f "$out/CMakeCache.txt" ]] || tests=(-DKESTREL_TESTS=OFF)
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DKESTREL_FUZZ=ON \
  "${tests[@]}" -DKESTREL_WERROR=OFF "${launcher[@]}" >/dev/null
ninja -C "$out" -j"$(nproc)" "${targets[@]/%/_fuzz}"

# The kubeconfig target writes its inputs to files: keep them in memory, and gone after.
scratch=$(mktemp -d "$([ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/kestrel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Stack traces name functions only through the symbolizer of an LLVM release.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[[ -z "$symbolizer" ]] || export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

# run_target TARGET: its seeds replayed, then its fuzzing; each input or target that
# failed goes into $out/fuzz/TARGET/failed, one a line.
run_target() {
  local t=$1
  local bin="$out/tests/fuzz/${t}_fuzz" seeds="tests/fuzz/corpus/$t" work="$out/fuzz/$t" limits opts known log seed
  local found kind
  limits=(-rss_limit_mb="${rss[$t]}" -timeout=10)
  opts=(-max_len="${max_len[$t]}" "${limits[@]}")

  echo "== $t: seeds"
  # Whole: -max_len would cut a seed (a nesting bomb) before the reader sees it.
  known=0
  for seed in "$seeds"/*; do
    log="$work/seed-$(basename "$seed").log"
    if "$bin" "${limits[@]}" "$seed" >"$log" 2>&1; then
      cp -p "$seed" "$work/corpus/"
      rm -f "$log"
    else
      echo "FAIL: seed $seed (log $log)"
      grep -E -A1 '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz check failed)' "$log" | head -6 || true
      echo "$seed" >>"$work/failed"
      known=1
    fi
  done

  echo "== $t: fuzzing for ${seconds}s"
  rm -f "$work/artifacts"/*
  if "$bin" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$work/fuzz.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$work/fuzz.log" || true
    return
  fi
  grep -E -A1 '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz check failed)' "$work/fuzz.log" | head -6 || true
  found=$(find "$work/artifacts" -maxdepth 1 -type f ! -name 'slow-unit-*' | head -1)
  if [[ -z "$found" ]]; then
    echo "FAIL: $t stopped without an input (see $work/fuzz.log)"
    echo "$t" >>"$work/failed"
    return
  fi
  kind=$(basename "$found" | cut -d- -f1)
  rm -f "$work/minimised"
  if ((known)); then
    # While a committed seed of this target still fails, what the fuzzer finds is most
    # likely that fault again: it stays in the build tree, as found.
    cp "$found" "$work/minimised"
    seed="$work/$kind-$(sha1sum "$work/minimised" | cut -c1-12)"
  else
    # The smallest input that fails the same way becomes a seed.
    "$bin" "${opts[@]}" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$work/minimised" "$found" \
      >"$work/minimise.log" 2>&1 || true
    [[ -s "$work/minimised" ]] || cp "$found" "$work/minimised"
    seed="$seeds/$kind-$(sha1sum "$work/minimised" | cut -c1-12)"
  fi
  cp "$work/minimised" "$seed"
  echo "FAIL: $t: $kind, reproducer $seed ($(wc -c <"$seed") bytes; log $work/fuzz.log)"
  echo "$seed" >>"$work/failed"
}

# Each target fuzzes on a core of its own, as many at once as there are cores; what each
# printed is shown whole, in the table's order.
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$out/fuzz/$t/corpus" "$out/fuzz/$t/artifacts"
  rm -f "$out/fuzz/$t/failed" "$out/fuzz/$t/done"
  # As a job of its own, a command that fails inside ends the target's run (errexit).
  {
    run_target "$t"
    touch "$out/fuzz/$t/done"
  } >"$out/fuzz/$t/run.log" 2>&1 &
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
done
wait
for t in "${targets[@]}"; do
  cat "$out/fuzz/$t/run.log"
  [[ ! -s "$out/fuzz/$t/failed" ]] || mapfile -t -O "${#failed[@]}" failed <"$out/fuzz/$t/failed"
  [[ -e "$out/fuzz/$t/done" ]] || failed+=("$t (its run stopped: $out/fuzz/$t/run.log)")
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
