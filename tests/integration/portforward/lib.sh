# Shared by the port-forward tests: the cluster CA and a certificate for 127.0.0.1 (and
# the host names given), the fake API server with its kubelet (apiserver.mjs) and the
# pod's targets (targets.mjs: the STS and an echo port). Source it after testlib.sh.

pf_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# start_pf_peers [DNS_NAME...]: certificates, both servers, and $apiserver_port,
# $sts_port, $echo_port, $ca_b64 once they listen.
start_pf_peers() {
  [[ -d "$here/node_modules/spdy-transport" ]] || { echo "run npm ci in $here first"; return 1; }
  make_certs "$@"
  node "$pf_dir/targets.mjs" "$work/server.pem" "$work/server.key" "$work" >"$work/targets.out" 2>&1 &
  track $!
  node "$pf_dir/apiserver.mjs" "$work/server.pem" "$work/server.key" "$work" >"$work/apiserver.out" 2>&1 &
  track $!
  wait_for_files "$work/apiserver_port" "$work/sts_port" "$work/echo_port" \
    || { echo "port-forward peers did not start"; cat "$work/targets.out" "$work/apiserver.out"; return 1; }
  apiserver_port=$(cat "$work/apiserver_port")
  sts_port=$(cat "$work/sts_port")
  echo_port=$(cat "$work/echo_port")
}

# scenario JSON: what both servers do from their next request on.
scenario() { printf '%s\n' "$1" >"$work/scenario.json.tmp" && mv "$work/scenario.json.tmp" "$work/scenario.json"; }

# roundtrip PORT FILE: sends FILE to 127.0.0.1:PORT while reading, half-closes, prints
# what came back until the peer's end (at most 60 s).
roundtrip() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, threading
data = open(sys.argv[2], 'rb').read()
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
def send():
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
threading.Thread(target=send, daemon=True).start()
out = bytearray()
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.buffer.write(out)
PY
}

# pf_log KIND FIELD...: one line per API server log entry of that kind, the fields
# space-separated (lists and objects as compact JSON).
pf_log() {
  python3 - "$work/apiserver.log" "$@" <<'PY'
import json, os, sys
if not os.path.exists(sys.argv[1]):
    sys.exit(0)
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["kind"] == sys.argv[2]:
        v = [r.get(k, "") for k in sys.argv[3:]]
        print(" ".join(x if isinstance(x, str) else json.dumps(x, separators=(",", ":")) for x in v))
PY
}
