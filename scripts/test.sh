#!/usr/bin/env bash
# Installs what the tests need, builds the program and the tests, and runs every test:
# the layout check (clang-format) first, the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short fuzzing run of every reader of outside data, the
# program as a packager builds it (Release, for amd64 and, cross-compiled, arm64) with
# its packages linted, the arm64 unit and smoke tests under qemu-user, then the
# integration tests on the amd64 release tree.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ -f tests/integration/package-lock.json ]; then
  (cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== format (clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== sanitizer build (unit tests)"
# The fuzzers' tree: its libraries carry both sanitizers already (clang 19, -O1,
# library assertions on), so the unit tests built there run under them and the fuzz
# targets below reuse every library instead of a second sanitized build of them.
./scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DKESTREL_FUZZ=ON \
  -DKESTREL_TESTS=ON -DKESTREL_WERROR=OFF -- unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-fuzz -L unit -j"$(nproc)" --output-on-failure

echo "== fuzzing the readers of outside data (bounded: 25 seconds for each of 7 targets)"
# A fault found here fails the run at the end, after the other builds and tests had their say.
fuzz_status=0
FUZZ_SECONDS=25 ./scripts/fuzz.sh || fuzz_status=$?

echo "== release builds and packages (the program as a packager builds it: amd64, and arm64 cross-compiled)"
# The tests are built in the release trees too: the libraries they test are the ones
# that ship, compiled once (the packages are made of the same program either way). The
# amd64 unit tests ran under the sanitizers above; building them once more here would
# cost CI several minutes for little the sanitizers miss; the arm64 tree builds its own
# (test-arm64.sh), so the unit tests still run against the optimised libraries.
./scripts/package.sh -DKESTREL_TESTS=ON -DKESTREL_UNIT_TESTS=OFF
# The hardened packages are held to lintian's informational tags as well, which is where
# it reports lost hardening flags.
lintian --fail-on error,warning,info build-package/packages/*.deb

echo "== arm64 under qemu-user (unit tests and smoke tests, in the arm64 release tree)"
./scripts/test-arm64.sh

echo "== integration tests (amd64, in the release tree)"
ctest --test-dir build-package -j"$(nproc)" --output-on-failure

if ((fuzz_status)); then
  echo "== fuzzing failed (see above)"
  exit "$fuzz_status"
fi
