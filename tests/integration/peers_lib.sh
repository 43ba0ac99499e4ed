# The token tests' peers: the local HTTPS API server and OpenID provider of
# oidc_peers.py, the hostile provider of hostile_provider.py, and JWT and combo-token
# helpers. Source it after testlib.sh.

# start_peers [DIR]: oidc_peers.py on the certificates of make_certs, writing its port
# and log into DIR ($work unless given); $base is its URL once it listens.
start_peers() {
  local dir=${1:-$work}
  python3 "$here/oidc_peers.py" "$work/server.pem" "$work/server.key" "$dir" &
  track $!
  wait_for_files "$dir/port" || { echo "peers did not start"; exit 1; }
  base="https://127.0.0.1:$(cat "$dir/port")"
}

# start_hostile_provider LIFETIME: hostile_provider.py on the certificates of make_certs,
# in $work, ending by itself after LIFETIME seconds; port_of LISTENER names its ports.
start_hostile_provider() {
  python3 "$here/hostile_provider.py" "$work/server.pem" "$work/server.key" "$work" "$1" &
  track $!
  wait_for_files "$work/ports.json" || { echo "the hostile provider did not start"; exit 1; }
}
port_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/ports.json" "$1"; }

# last_bearer [LOG]: the bearer token of the last API request the peers recorded.
last_bearer() { python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print([r for r in rows if r["kind"] == "api"][-1]["authorization"].removeprefix("Bearer "))' "${1:-$work/log}"; }

# jwt SUBJECT SECONDS_FROM_NOW: an unsigned-looking JWT with that exp.
jwt() {
  local exp=$(( $(date +%s) + $2 ))
  local seg1 seg2
  seg1=$(printf '{"alg":"RS256","typ":"JWT"}' | base64 -w0 | tr '+/' '-_' | tr -d '=')
  seg2=$(printf '{"iss":"%s","sub":"%s","exp":%d}' "$base" "$1" "$exp" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  printf '%s.%s.c2lnbmF0dXJl' "$seg1" "$seg2"
}

# due_id_token ISSUER: an ID token of that issuer that is due for a refresh.
due_id_token() { base=$1 jwt alice 10; }

# The fields of a combo token as protoc reads its bytes.
decode_combo() { printf '%s' "$1" | base64 -d | protoc --decode_raw; }
