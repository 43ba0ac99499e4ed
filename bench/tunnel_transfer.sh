#!/usr/bin/env bash
# 50 MiB each way through one port-forward tunnel to the local peers of the integration
# tests (a fake API server whose SPDY side is spdy-transport, and the pod's targets):
# the tunnel alone (tests/tunnel_tool piping standard input through it), and an HTTPS
# POST that the pod's service echoes, made by the HTTP client over a tunnel it dials
# (the LDAP login's token exchange takes that path). Wall-clock median and mean CPU
# time over several runs with hyperfine. Prints figures; never fails on them.
#   bench/tunnel_transfer.sh [path/to/kubectl-kestrel] [runs]
# Needs the build's tests/tunnel_tool and `npm ci` in tests/integration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-10}
source "$root/tests/integration/testlib.sh" "${1:-$root/build/kubectl-kestrel}"
source "$here/portforward/lib.sh"
tunnel_tool=$(tool tunnel_tool)
[[ -x "$tunnel_tool" ]] || { echo "missing $tunnel_tool (ninja tunnel_tool)"; exit 1; }
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

start_pf_peers >/dev/null
token="bench-$RANDOM$RANDOM"
scenario "{\"token\": \"$token\", \"ports\": {\"15001\": $sts_port, \"7000\": $echo_port},
  \"endpoints\": {\"ns/svc\": {\"subsets\": [{\"addresses\": [
    {\"ip\": \"192.0.2.1\", \"targetRef\": {\"kind\": \"Pod\", \"namespace\": \"ns\", \"name\": \"pod-a\"}}]}]}}}"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$work/payload"
peer=("https://127.0.0.1:$apiserver_port" "$work/ca.pem" "$token" ns svc)
raw="$tunnel_tool ${peer[*]} 7000"
https="$tunnel_tool --post https://127.0.0.1:15001/echo ${peer[*]} 15001"

# Both must carry the payload whole before their times mean anything.
for cmd in "$raw" "$https"; do
  if ! $cmd <"$work/payload" >"$work/back" 2>"$work/err" || ! cmp -s "$work/payload" "$work/back"; then
    echo "no figures: the transfer did not come back whole ($cmd)"; cat "$work/err"; exit 1
  fi
done

hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
  "$raw <$work/payload >/dev/null" "$https <$work/payload >/dev/null" >/dev/null 2>"$work/hyperfine.err" \
  || { echo "no figures: a run failed"; cat "$work/hyperfine.err"; exit 1; }
python3 - "$work/h.json" "$runs" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
names = ["the tunnel alone (tunnel_tool)", "HTTPS POST over the tunnel (HTTP client)"]
print(f"50 MiB each way, {sys.argv[2]} runs")
for name, x in zip(names, r):
    print(f'{name:<44} median {x["median"]:6.3f} s  (min {x["min"]:6.3f}, max {x["max"]:6.3f}; '
          f'CPU user {x["user"]:6.3f} s, system {x["system"]:6.3f} s)')
PY
