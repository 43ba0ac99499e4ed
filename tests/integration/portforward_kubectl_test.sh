#!/usr/bin/env bash
# The fake API server of the port-forward tests against the real `kubectl port-forward`:
# if kubectl can tunnel through it, the server speaks what Kubernetes speaks, and the
# LDAP login test may trust it.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/portforward/lib.sh"
isolate_home

start_pf_peers || exit 1
scenario "{\"token\": \"pf-token\", \"ports\": {\"7000\": $echo_port}}"
kubeconfig_with_token "$work/kubeconfig" "https://127.0.0.1:$apiserver_port" pf-token

# port_forward NAME REMOTE_PORT [KUBECONFIG]: kubectl port-forward in the background on a
# free local port ($local_port); waits until it listens or has ended.
port_forward() {
  local_port=$(free_port)
  timeout 120 kubectl --kubeconfig "${3:-$work/kubeconfig}" port-forward -n kestrel-identity-service \
    pod/gatehouse-a "$local_port:$2" >"$work/$1.out" 2>&1 &
  pf_pid=$!
  track "$pf_pid"
  for _ in $(seq 200); do
    grep -q "Forwarding from 127.0.0.1:$local_port" "$work/$1.out" && return 0
    kill -0 "$pf_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Waits (bounded) for the background kubectl to end; its status in $pf_rc.
wait_pf() {
  for _ in $(seq 200); do kill -0 "$pf_pid" 2>/dev/null || break; sleep 0.05; done
  wait "$pf_pid" 2>/dev/null; pf_rc=$?
}

# 1. Bulk data both ways: several hundred KiB in one connection, twice over the same
# tunnel (each connection is a new error/data stream pair with its own request id).
head -c $((600 * 1024)) /dev/urandom >"$work/big"
if port_forward echo 7000; then
  for round in 1 2; do
    roundtrip "$local_port" "$work/big" >"$work/back$round"
    if cmp -s "$work/big" "$work/back$round"; then ok "600 KiB through kubectl port-forward and back, connection $round"
    else fail "connection $round: $(stat -c %s "$work/back$round") bytes came back"; fi
  done
  kill "$pf_pid" 2>/dev/null; wait_pf
else
  fail "kubectl port-forward did not start"; cat "$work/echo.out"
fi
# kubectl tries a websocket tunnel first, is refused, and falls back to SPDY.
expect_eq "kubectl's upgrades: websocket refused, then SPDY" "$(pf_log upgrade method upgrade protocols status | sort -u)" \
  "GET websocket [] 400
POST SPDY/3.1 [\"portforward.k8s.io\"] 101"
# Header names travel lower-case on the wire, as the kubelet's side expects them.
expect_eq "streams: an error/data pair per connection, by request id" \
  "$(pf_log stream headers wireNames | python3 -c '
import json, sys
for line in sys.stdin:
    h, names = map(json.loads, line.split())
    print(h["requestid"], h["streamtype"], h["port"], ",".join(sorted(h)), ",".join(sorted(names)))')" \
  "0 error 7000 port,requestid,streamtype port,requestid,streamtype
0 data 7000 port,requestid,streamtype port,requestid,streamtype
1 error 7000 port,requestid,streamtype port,requestid,streamtype
1 data 7000 port,requestid,streamtype port,requestid,streamtype"
expect_eq "kubectl closes its side of each error stream, having written nothing" \
  "$(pf_log error-stream-closed port bytes)" "7000 0
7000 0"

# 2. A pod port that refuses: the kubelet's text on the error stream reaches kubectl.
if port_forward refused 7001; then
  roundtrip "$local_port" /dev/null >/dev/null 2>&1
  wait_pf
  grep -qF "an error occurred forwarding $local_port -> 7001: error forwarding port 7001 to pod gatehouse-a, uid : dial tcp4 127.0.0.1:7001: connect: connection refused" \
    "$work/refused.out" && ok "refused port reported by kubectl" || { fail "refused port"; cat "$work/refused.out"; }
else
  fail "kubectl port-forward did not start for the refused case"; cat "$work/refused.out"
fi

# 3. The upgrade refused with a Status: kubectl dials at start and shows the server's message.
scenario "{\"token\": \"pf-token\", \"ports\": {\"7000\": $echo_port}, \"refuseUpgrade\": true}"
out=$(timeout 60 kubectl --kubeconfig "$work/kubeconfig" port-forward -n kestrel-identity-service pod/gatehouse-a \
  "$(free_port):7000" 2>&1)
expect_eq "refused upgrade reported by kubectl" "$out" \
  'error: error upgrading connection: pods "gatehouse-a" is forbidden: User "ldap" cannot create resource "pods/portforward" in API group "" in the namespace "kestrel-identity-service"'

# 4. Every request needs the bearer token.
scenario "{\"token\": \"pf-token\", \"ports\": {\"7000\": $echo_port}}"
kubeconfig_with_token "$work/wrong-kubeconfig" "https://127.0.0.1:$apiserver_port" other-token
out=$(timeout 60 kubectl --kubeconfig "$work/wrong-kubeconfig" port-forward -n ns pod/p "$(free_port):7000" 2>&1)
expect_eq "a wrong token is refused" "$out" "error: You must be logged in to the server (Unauthorized)"

finish "all kubectl port-forward checks passed"
