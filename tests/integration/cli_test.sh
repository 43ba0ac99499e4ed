#!/usr/bin/env bash
# The built program as a person runs it: exit statuses, where output goes, and that
# errors are one line on standard output.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
out="$work/out" err="$work/err"

check() {  # check DESCRIPTION WANT_STATUS STDOUT_REGEX -- ARGS...
  local desc="$1" want_status="$2" pattern="$3"; shift 4
  "$bin" "$@" >"$out" 2>"$err" </dev/null
  local status=$?
  if [[ $status -ne $want_status ]] || ! grep -Eq -- "$pattern" "$out" || [[ -s "$err" ]]; then
    fail "$desc: status $status (want $want_status)"; echo "stdout:"; cat "$out"; echo "stderr:"; cat "$err"
  else
    ok "$desc"
  fi
}

check "no arguments prints help" 0 "^Configure kubectl with identity credentials" --
check "version" 0 "^Current Version: v1\.5\.1$" -- version
check "version rejects arguments" 1 "^Error: " -- version extra
check "unknown flag" 1 "^Error: .*--nope" -- login --nope
check "missing required flag" 1 "^Error: .*kubeconfig.*required" -- create-login-config
check "status of a kubeconfig without contexts" 0 "^No contexts in the kubeconfig\.$" -- status --kubeconfig "$work/none"
check "status -o json" 0 '^  "contexts": \[\]$' -- status --kubeconfig "$work/none" -o json
check "status -o with another value" 1 "^Error: unknown output format \"yaml\" for -o: the accepted value is json" -- status -o yaml

# Exactly one line on an error, and nothing else.
"$bin" login --nope >"$out" 2>"$err"
if [[ $(wc -l <"$out") -ne 1 ]]; then fail "error is not one line"; cat "$out"; fi

# The output of version ends with the notes' own newline and one more.
"$bin" version >"$out"
if [[ "$(tail -c 2 "$out" | od -An -c | tr -d ' ')" != '\n\n' ]]; then
  fail "version output does not end with an empty line"
fi
if [[ $(grep -c '^Version v' "$out") -ne 22 ]]; then fail "not 22 release-note entries"; fi

finish "all CLI checks passed"
