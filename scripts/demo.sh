#!/usr/bin/env bash
# A login from start to end on this machine alone: a local OpenID provider and a local
# API server are started, `login` signs a person in through the browser (a scripted one
# when there is no display), and kubectl then calls the API server with the credential
# that login wrote. Then the same for the centralized login: a local Gatehouse service,
# `login --server`, and kubectl. Every process it starts is stopped at the end.
#
#   demo.sh [--bin PROGRAM]
#
# It builds the program alone in build-demo/ (no tests), unless --bin names one already
# built. The centralized login puts its cluster on port 443; a person who is not root gets
# that port in a user and network namespace of their own, where act two then runs (the
# script runs itself there with --act-two-inside). Where the machine allows no such
# namespace, the demo ends after act one, saying why.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
peers="$root/tests/integration/oidc_login"

step() { printf '\n== %s\n' "$*"; }
# The person's own browser signs in when there is a desktop to show it on.
desktop_browser() { [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && command -v xdg-open >/dev/null; }

pids=()
work=""
owns_work=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "$owns_work" ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# act_two BROWSER: the centralized login, on a loopback address of its own, with the
# person's browser ("desktop", when there is one) or the scripted one ("scripted").
act_two() {
  local browser=$1
  step "7. Act two, the centralized login: a local Gatehouse service and a second API server"
  # `login --server` puts the cluster on port 443 of the login service's host, so both
  # get a loopback address of their own, and the API server that port on it.
  local addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  local gw="$work/gatehouse"
  mkdir -p "$gw"
  bash tests/integration/fake_apiserver/certs.sh "$gw" "IP:$addr"
  echo '{}' >"$gw/issued.json"
  gatehouse_state() {  # LOGIN_URI
    cat >"$gw/state.json" <<JSON
{"login_uri": "$1", "front_channel_user": "alice", "front_channel_submit": "code",
 "issued_tokens_file": "$gw/issued.json",
 "well_known": {"gatehouse": {"loginEndpoint": "$1/login"}, "cluster": {"name": "demo-central"}}}
JSON
  }
  gatehouse_state "https://unset"
  PEER_ADDRESS=$addr python3 tests/integration/gatehouse_peer.py "$gw/server.pem" "$gw/server.key" "$gw/state.json" \
    "$gw/port" "$gw/requests.log" 600 2>"$gw/peer.err" &
  pids+=($!)
  GATEHOUSE_TOKENS="$gw/issued.json" GATEHOUSE_AUDIENCE=demo-central PEER_ADDRESS=$addr PEER_PORT=443 \
    python3 "$peers/apiserver.py" "$gw/server.pem" "$gw/server.key" "$gw/api_port" "$gw/api.log" 600 2>"$gw/api.err" &
  pids+=($!)
  for _ in $(seq 200); do [[ -f "$gw/port" && -f "$gw/api_port" ]] && break; sleep 0.05; done
  [[ -f "$gw/port" && -f "$gw/api_port" ]] || { echo "the Gatehouse peers did not start"; cat "$gw/peer.err" "$gw/api.err"; exit 1; }
  local gh
  gh="https://$addr:$(cat "$gw/port")"
  gatehouse_state "$gh"
  echo "   Gatehouse service: $gh (its well-known configuration names cluster demo-central)"
  echo "   API server:        https://$addr:443"

  step "8. kubectl kestrel login --server $gh"
  if [[ $browser == desktop ]]; then
    echo "   Your browser opens the service's sign-in page, which sends the code back by itself."
  else
    echo "   A scripted browser brings the sign-in page's code to our loopback server."
    mkdir -p "$work/bin"
    ln -sf "$root/tests/integration/gatehouse/xdg-open" "$work/bin/xdg-open"
    export PATH="$work/bin:$PATH" BROWSER_CA="$gw/ca.pem" BROWSER_LOG="$gw/browser.log"
  fi
  "$bin" login --server "$gh" --login-config-cert "$gw/ca.pem"

  step "9. kubectl get --raw /api/v1/namespaces/default, now as the centralized login's user"
  kubectl config current-context
  kubectl get --raw /api/v1/namespaces/default
  echo
  cat "$gw/api.log"

  step "Done: both logins signed the person in through a browser, and kubectl was let in with what they wrote."
}

# Act two again, inside the namespace that act one's end made: its own loopback, down
# until brought up, and uid 0 of its own user namespace, which may take port 443 there.
# Only the peers, the program, kubectl and the scripted browser run here: a desktop's
# browser lives outside and cannot reach this loopback. Every process started here ends
# with the namespace.
if [[ ${1:-} == --act-two-inside ]]; then
  work=$KESTREL_DEMO_WORK bin=$KESTREL_DEMO_BIN
  ip link set lo up
  act_two scripted
  exit
fi

bin=""
while (($#)); do
  case $1 in
    --bin) bin=$(realpath -e "${2:?--bin needs the program}") || exit 1; shift 2 ;;
    *) echo "usage: demo.sh [--bin PROGRAM]" >&2; exit 2 ;;
  esac
done
if [[ -n "$bin" ]]; then
  ./scripts/install-deps.sh demo
else
  ./scripts/install-deps.sh build demo
  echo "== building the program (build-demo/)"
  ./scripts/build.sh build-demo -DKESTREL_TESTS=OFF -- kubectl-kestrel >/dev/null
  bin="$root/build-demo/kubectl-kestrel"
fi
command -v kubectl >/dev/null || { echo "kubectl is not on PATH: the demo runs it against the local API servers"; exit 1; }
if [[ ! -d tests/integration/node_modules/oidc-provider ]]; then
  echo "== installing the local OpenID provider (npm, pinned in tests/integration/package-lock.json)"
  (cd tests/integration && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error)
fi
echo "   the program: $bin"

work=$(mktemp -d)
owns_work=1

step "1. A throw-away certificate authority and a certificate for 127.0.0.1"
bash tests/integration/fake_apiserver/certs.sh "$work"
ca_b64=$(base64 -w0 "$work/ca.pem")
echo "   CA: $work/ca.pem"

step "2. Starting a local OpenID provider (oidc-provider from npm) and a local API server"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redirect="http://127.0.0.1:$port/callback"
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
cat >"$work/provider.json" <<JSON
{"clients": [{"client_id": "kestrel-demo", "client_secret": "$secret", "redirect_uris": ["$redirect"],
  "id_token_signed_response_alg": "RS256"}], "idTokenTTL": 3600, "accessTokenTTL": 3600}
JSON
node "$peers/provider.mjs" "$work/server.pem" "$work/server.key" "$work" "$work/provider.json" \
  >"$work/provider.log" 2>&1 &
pids+=($!)
python3 "$peers/apiserver.py" "$work/server.pem" "$work/server.key" "$work/api_port" "$work/api.log" 600 &
pids+=($!)
for _ in $(seq 200); do [[ -f "$work/provider_port" && -f "$work/api_port" ]] && break; sleep 0.05; done
[[ -f "$work/provider_port" && -f "$work/api_port" ]] || { echo "the local peers did not start"; cat "$work/provider.log"; exit 1; }
issuer="https://127.0.0.1:$(cat "$work/provider_port")"
apiserver="https://127.0.0.1:$(cat "$work/api_port")"
echo "   OpenID provider: $issuer"
echo "   API server:      $apiserver"

step "3. A login configuration for cluster 'demo' that names them; login without --cluster lists it"
cat >"$work/login-config.yaml" <<YAML
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  name: demo
  server: $apiserver
  certificateAuthorityData: $ca_b64
  preferredAuthentication: oidc
  authentication:
  - name: oidc
    oidc:
      clientID: kestrel-demo
      clientSecret: $secret
      issuerURI: $issuer
      kubectlRedirectURI: $redirect
      certificateAuthorityData: $ca_b64
      scopes: email,offline_access
      extraParams: prompt=consent
      enableAccessToken: true
YAML
"$bin" login --login-config "$work/login-config.yaml"

step "4. kubectl kestrel login --cluster demo"
export KUBECONFIG="$work/kubeconfig"
export HOME="$work/home"; mkdir -p "$HOME"
if desktop_browser; then
  echo "   Your browser opens the provider's sign-in page. Its certificate comes from the"
  echo "   throw-away CA of step 1, so the browser warns first; any name and password sign in."
else
  echo "   No display: a scripted browser signs in as 'alice' and confirms the consent page."
  mkdir -p "$work/bin"
  ln -s "$peers/xdg-open" "$work/bin/xdg-open"
  export PATH="$work/bin:$PATH" BROWSER_CA="$work/ca.pem" BROWSER_LOG="$work/browser.log"
fi
"$bin" login --login-config "$work/login-config.yaml" --cluster demo
[[ -f "$work/browser.log" ]] && echo "   The browser was shown: $(tail -n +2 "$work/browser.log")"

step "5. What login wrote into the kubeconfig"
kubectl config view -o jsonpath='{"   current context: "}{.current-context}{"\n   user entry runs: "}{.users[0].user.exec.command}{" "}{.users[0].user.exec.args[0]}{" "}{.users[0].user.exec.args[1]}{" ...\n"}'

step "6. kubectl get --raw /api/v1/namespaces/default (kubectl runs our token command for the credential)"
kubectl get --raw /api/v1/namespaces/default
echo
cat "$work/api.log"

step "Act one done: the person signed in at the provider, login wrote the kubeconfig, and kubectl was let in with it."

if [[ $(id -u) -eq 0 ]]; then
  if desktop_browser; then act_two desktop; else act_two scripted; fi
  exit 0
fi
# --pid with --kill-child: whatever act two leaves running ends with unshare, however
# unshare ends.
namespace=(unshare --user --map-root-user --net --pid --fork --kill-child)
if ! why=$("${namespace[@]}" ip link set lo up 2>&1); then
  step "Act two skipped: its API server needs port 443, which takes root or a user and network namespace, and this machine gives this user neither (${why##*$'\n'})"
  exit 0
fi
echo
echo "   You are not root: act two runs in a user and network namespace of its own, where"
echo "   port 443 is free to take: the Gatehouse stand-in, its API server, the program,"
echo "   kubectl and a scripted browser run there, on a loopback of their own."
KESTREL_DEMO_WORK=$work KESTREL_DEMO_BIN=$bin "${namespace[@]}" bash "$root/scripts/demo.sh" --act-two-inside
