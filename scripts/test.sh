#!/usr/bin/env bash
# Installs what the tests need, builds the program and the tests, and runs every test:
# the layout check (clang-format) first, the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short fuzzing run of every reader of outside data, the
# program alone as a packager builds it (Release) with its packages linted, then the
# whole suite (unit and integration) on the regular build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ -f tests/integration/package-lock.json ]; then
  (cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== format (clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== sanitizer build (unit tests)"
# Unoptimised: the sanitizers find the same faults and the build is much faster.
./scripts/build.sh build-asan -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -- unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j"$(nproc)" --output-on-failure

echo "== fuzzing the readers of outside data (bounded: 25 seconds for each of 7 targets)"
# A fault found here fails the run at the end, after the other builds and tests had their say.
fuzz_status=0
FUZZ_SECONDS=25 ./scripts/fuzz.sh || fuzz_status=$?

echo "== release build and packages (the program, as a packager builds it)"
./scripts/package.sh
# The hardened package is held to lintian's informational tags as well, which is where
# it reports lost hardening flags.
lintian --fail-on error,warning,info build-package/packages/*.deb

echo "== regular build (every test)"
./scripts/build.sh build
ctest --test-dir build -j"$(nproc)" --output-on-failure

if ((fuzz_status)); then
  echo "== fuzzing failed (see above)"
  exit "$fuzz_status"
fi
