# The peers of the centralized login: the strict Gatehouse stand-in (gatehouse_peer.py)
# and an HTTPS API server that accepts the tokens the stand-in issued, both on a
# loopback address of this test's own. The API server must sit on port 443 of that
# address (a login through --server derives the cluster's address so), and a test's own
# address keeps two such tests from meeting there. Source after testlib.sh.

gatehouse_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# start_gatehouse_peers CLUSTER: sets $addr, $gh (the stand-in's https://ADDR:PORT),
# $state (its state file, see gatehouse_state) and $api (https://ADDR:443, the cluster
# CLUSTER); the scripted browser is first on PATH.
start_gatehouse_peers() {
  addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  make_certs "IP:$addr"
  state="$work/gatehouse_state.json"
  cluster_name=$1
  gatehouse_state
  PEER_ADDRESS=$addr python3 "$here/gatehouse_peer.py" "$work/server.pem" "$work/server.key" "$state" \
    "$work/gatehouse_port" "$work/gatehouse.log" 300 2>"$work/gatehouse.err" &
  track $!
  echo '{}' >"$work/issued.json"
  GATEHOUSE_TOKENS="$work/issued.json" GATEHOUSE_AUDIENCE=$cluster_name PEER_ADDRESS=$addr PEER_PORT=443 \
    python3 "$here/oidc_login/apiserver.py" "$work/server.pem" "$work/server.key" "$work/api_port" \
    "$work/api.log" 300 2>"$work/api.err" &
  track $!
  wait_for_files "$work/gatehouse_port" "$work/api_port" || {
    echo "the Gatehouse peers did not start"; cat "$work/gatehouse.err" "$work/api.err"; return 1; }
  gh="https://$addr:$(cat "$work/gatehouse_port")"
  api="https://$addr:443"
  gatehouse_state
  mkdir -p "$work/bin"
  ln -sf "$gatehouse_dir/xdg-open" "$work/bin/xdg-open"
  export PATH="$work/bin:$PATH" BROWSER_CA="$work/ca.pem" BROWSER_LOG="$work/browser.log"
}

# gatehouse_state [JSON_MEMBERS]: rewrites the stand-in's state (it reads it on every
# request), with further members (a leading comma) such as ', "code_expires_in": -5'.
gatehouse_state() {
  cat >"$state" <<JSON
{"login_uri": "${gh:-https://unset}", "front_channel_user": "alice", "issued_tokens_file": "$work/issued.json",
 "front_channel_submit": "none",
 "well_known": {"gatehouse": {"loginEndpoint": "${gh:-https://unset}/login/start?tenant=a",
                              "certificateAuthorityData": "ignored"},
                "cluster": {"name": "$cluster_name", "server": "https://elsewhere.invalid:6443",
                            "certificateAuthorityData": "ignored"}}
 ${1:-}}
JSON
}
