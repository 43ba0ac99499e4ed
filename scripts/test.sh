#!/usr/bin/env bash
# Installs what the tests need, builds the program and the tests, and runs every test:
# the layout check (clang-format) first, the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short fuzzing run of every reader of outside data, the
# program as a packager builds it (Release, for amd64 and, cross-compiled, arm64 and
# Windows) with its packages linted, the arm64 unit and smoke tests under qemu-user, the
# Windows unit tests under Wine, then the
# integration tests on the amd64 release tree. It ends with a table of the phases and
# the minutes each took.
#
#   test.sh [PHASE...]     only these phases, in this order (default: all of them)
#
# The phases: deps format sanitized fuzz release arm64 windows integration. A phase alone works
# on what the phases before it left: `test.sh integration` runs the integration suite on
# an existing build-package/ tree, `test.sh release integration` rebuilds that first.
set -euo pipefail
cd "$(dirname "$0")/.."

all_phases=(deps format sanitized fuzz release arm64 windows integration)
phases=("$@")
((${#phases[@]})) || phases=("${all_phases[@]}")
for p in "${phases[@]}"; do
  [[ " ${all_phases[*]} " == *" $p "* ]] || { echo "test.sh: no phase named '$p' (the phases: ${all_phases[*]})"; exit 2; }
done

# Every tree of the run compiles through one cache that every clone on the machine shares
# (scripts/ccache-launch): a second clone, or a second run, compiles only what changed.
# A first run on a fresh machine fills it, and meets its budget without it.

timings=()
minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
# phase NAME FUNCTION: runs one phase, timed, and leaves its status in phase_rc. The
# phase runs as a job of its own so that the first failing command inside it ends it:
# errexit holds there only because phase itself is not called as a condition (in a
# condition or an `||` list bash ignores errexit in everything the call runs, jobs too).
phase() {
  local name=$1 start=$SECONDS
  phase_rc=0
  "$2" &
  wait $! || phase_rc=$?
  timings+=("$(printf '%-12s %6s  %s' "$name" "$(minutes $((SECONDS - start)))" "$( ((phase_rc)) && echo "failed ($phase_rc)" || echo ok)")")
}
table() {
  echo "== phases (minutes)"
  printf '%s\n' "${timings[@]}"
  printf '%-12s %6s\n' total "$(minutes "$SECONDS")"
}
trap table EXIT

deps() {
  ./scripts/install-deps.sh
  if [[ -f tests/integration/package-lock.json ]]; then
    (cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

format() {
  echo "== format (clang-format)"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

sanitized() {
  echo "== sanitizer build (unit tests)"
  # The fuzzers' tree: its libraries carry both sanitizers already (clang 19, -O1,
  # library assertions on), so the unit tests built there run under them and the fuzz
  # targets below reuse every library instead of a second sanitized build of them.
  ./scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DKESTREL_FUZZ=ON \
    -DKESTREL_TESTS=ON -DKESTREL_WERROR=OFF -- unit_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-fuzz -L unit -j"$(nproc)" --output-on-failure
}

fuzz() {
  echo "== fuzzing the readers of outside data (bounded: 25 seconds for each target)"
  FUZZ_SECONDS=25 ./scripts/fuzz.sh
}

release() {
  echo "== release builds and packages (the program as a packager builds it: amd64, and arm64 and Windows cross-compiled)"
  # The tests are built in the release trees too: the libraries they test are the ones
  # that ship, compiled once (the packages are made of the same program either way). The
  # amd64 unit tests ran under the sanitizers above; building them once more here would
  # cost CI several minutes for little the sanitizers miss; the arm64 tree builds its own
  # (test-arm64.sh), so the unit tests still run against the optimised libraries.
  ./scripts/package.sh -DKESTREL_TESTS=ON -DKESTREL_UNIT_TESTS=OFF
  # The hardened packages are held to lintian's informational tags as well, which is where
  # it reports lost hardening flags.
  lintian --fail-on error,warning,info build-package/packages/*.deb
}

arm64() {
  echo "== arm64 under qemu-user (unit tests and smoke tests, in the arm64 release tree)"
  ./scripts/test-arm64.sh
}

windows() {
  echo "== Windows under Wine (unit tests, in the Windows release tree)"
  ./scripts/test-windows.sh
}

integration() {
  echo "== integration tests (amd64, in the release tree)"
  ctest --test-dir build-package -L integration -j"$(nproc)" --output-on-failure
}

# A fault the fuzzers find fails the run at the end, after the other builds and tests
# had their say; any other failure ends it at once.
fuzz_status=0
for p in "${phases[@]}"; do
  phase "$p" "$p"
  if ((phase_rc)); then
    [[ $p == fuzz ]] || exit "$phase_rc"
    fuzz_status=$phase_rc
  fi
done
if ((fuzz_status)); then
  echo "== fuzzing failed (see above)"
  exit "$fuzz_status"
fi
