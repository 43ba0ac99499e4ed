#!/usr/bin/env bash
# The SPDY/3.1 session against spdy-transport: plain TCP, TLS with the HTTP upgrade,
# and through a CONNECT proxy. The checks themselves are GoogleTest cases in
# tests/tools/spdy_peer_test.cpp; this script starts the peers and hands them over.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
tool=$(tool spdy_peer_test)
[[ -x "$tool" ]] || { echo "missing $tool (ninja spdy_peer_test)"; exit 1; }
[[ -d "$here/node_modules/spdy-transport" ]] || { echo "run npm ci in tests/integration first"; exit 1; }

# A CA that issued the server's certificate, for 127.0.0.1 and kube.test (and not
# localhost, which a case needs the certificate not to name), and one that did not.
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$ca" \
    -keyout "$work/$ca.key" -out "$work/$ca.pem" 2>/dev/null
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:kube.test\nbasicConstraints=CA:FALSE\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

token="t0k3n-$RANDOM$RANDOM"

# start NAME ARGS...: runs echo.js, which ends when this script's end closes its stdin.
start() {
  local name=$1; shift
  mkfifo "$work/$name.in"
  node "$here/spdy_peer/echo.js" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  track $!
  exec {fd}>"$work/$name.in"
  wait_until 10 grep -q '^PORT ' "$work/$name.out" || { echo "$name did not start:"; cat "$work/$name.err"; exit 1; }
}
port_of() { sed -n 's/^PORT //p' "$work/$1.out"; }

start plain
start tls --tls "$work/server.pem" "$work/server.key" --upgrade "$token"
start proxy --proxy "$(port_of tls)"

SPDY_PEER_ADDR="127.0.0.1:$(port_of plain)" \
SPDY_PEER_URL="https://127.0.0.1:$(port_of tls)" \
SPDY_PEER_CA="$work/ca.pem" SPDY_PEER_OTHER_CA="$work/other.pem" \
SPDY_PEER_TOKEN="$token" \
SPDY_PEER_PROXY="http://127.0.0.1:$(port_of proxy)" SPDY_PEER_PROXY_LOG="$work/proxy.out" \
  "$tool"
