# Shared by the token tests: a CA and a server certificate for 127.0.0.1, the local
# peers of oidc_peers.py, JWT and combo-token helpers. Source it after setting $work.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

make_certs() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
  ca_b64=$(base64 -w0 "$work/ca.pem")
}

start_peers() {
  python3 "$here/oidc_peers.py" "$work/server.pem" "$work/server.key" "$work" &
  peers_pid=$!
  for _ in $(seq 100); do [[ -f "$work/port" ]] && break; sleep 0.05; done
  [[ -f "$work/port" ]] || { echo "peers did not start"; exit 1; }
  base="https://127.0.0.1:$(cat "$work/port")"
}

stop_peers() { [[ -n "${peers_pid:-}" ]] && kill "$peers_pid" 2>/dev/null; wait 2>/dev/null; }

# jwt SUBJECT SECONDS_FROM_NOW: an unsigned-looking JWT with that exp.
jwt() {
  local exp=$(( $(date +%s) + $2 ))
  local seg1 seg2
  seg1=$(printf '{"alg":"RS256","typ":"JWT"}' | base64 -w0 | tr '+/' '-_' | tr -d '=')
  seg2=$(printf '{"iss":"%s","sub":"%s","exp":%d}' "$base" "$1" "$exp" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  printf '%s.%s.c2lnbmF0dXJl' "$seg1" "$seg2"
}

# The fields of a combo token as protoc reads its bytes.
decode_combo() { printf '%s' "$1" | base64 -d | protoc --decode_raw; }

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }
expect_eq() {  # DESCRIPTION GOT WANT
  if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1"; echo "  got:  $2"; echo "  want: $3"; fi
}
