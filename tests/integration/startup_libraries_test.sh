#!/usr/bin/env bash
# The start-up paths must not map the heavy libraries that are loaded on first use
# (libcurl, OpenSSL, cjose): each one costs a token run milliseconds.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"

heavy='libcurl|libssl|libcrypto|libcjose'

if ldd "$bin" | grep -E "$heavy"; then
  fail "$bin links a library it must load on first use"
fi

for args in "version" "token --help" "--help"; do
  # shellcheck disable=SC2086
  loaded=$(LD_DEBUG=libs "$bin" $args 2>&1 >/dev/null | grep -E 'calling init: ' || true)
  if [ -z "$loaded" ]; then
    fail "no loader trace for '$args'"
  elif grep -E "$heavy" <<<"$loaded"; then
    fail "'$args' maps a library it must load on first use"
  else
    ok "'$args' maps none of the libraries loaded on first use"
  fi
done

finish "start-up maps no library that is loaded on first use"
