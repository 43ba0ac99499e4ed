#!/usr/bin/env bash
# The start-up paths must not map the heavy libraries that are loaded on first use
# (libcurl, OpenSSL, cjose): each one costs a token run milliseconds.
set -euo pipefail
bin="$1"

heavy='libcurl|libssl|libcrypto|libcjose'
status=0

if ldd "$bin" | grep -E "$heavy"; then
  echo "FAIL: $bin links a library it must load on first use" >&2
  status=1
fi

for args in "version" "token --help" "--help"; do
  # shellcheck disable=SC2086
  loaded=$(LD_DEBUG=libs "$bin" $args 2>&1 >/dev/null | grep -E 'calling init: ' || true)
  if [ -z "$loaded" ]; then
    echo "FAIL: no loader trace for '$args'" >&2
    status=1
  elif grep -E "$heavy" <<<"$loaded"; then
    echo "FAIL: '$args' maps a library it must load on first use" >&2
    status=1
  fi
done

if [ "$status" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$status"
