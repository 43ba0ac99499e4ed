#!/usr/bin/env bash
# A login from start to end on this machine alone: a local OpenID provider and a local
# API server are started, `login` signs a person in through the browser (a scripted one
# when there is no display), and kubectl then calls the API server with the credential
# that login wrote. Then the same for the centralized login: a local Gatehouse service,
# `login --server`, and kubectl. Every process it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh
echo "== building"
./scripts/build.sh build >/dev/null
if [[ ! -d tests/integration/node_modules/oidc-provider ]]; then
  echo "== installing the local OpenID provider (npm, pinned in tests/integration/package-lock.json)"
  (cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
fi
bin="$root/build/kubectl-kestrel"
peers="$root/tests/integration/oidc_login"

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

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
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && command -v xdg-open >/dev/null; then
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

step "7. Act two, the centralized login: a local Gatehouse service and a second API server"
# `login --server` puts the cluster on port 443 of the login service's host, so both
# get a loopback address of their own, and the API server that port on it.
addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
gw="$work/gatehouse"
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
[[ -f "$gw/port" && -f "$gw/api_port" ]] || { echo "the Gatehouse peers did not start (port 443 needs root)"; cat "$gw/peer.err" "$gw/api.err"; exit 1; }
gh="https://$addr:$(cat "$gw/port")"
gatehouse_state "$gh"
echo "   Gatehouse service: $gh (its well-known configuration names cluster demo-central)"
echo "   API server:        https://$addr:443"

step "8. kubectl kestrel login --server $gh"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && command -v xdg-open >/dev/null; then
  echo "   Your browser opens the service's sign-in page, which sends the code back by itself."
else
  echo "   No display: a scripted browser brings the sign-in page's code to our loopback server."
  ln -sf "$root/tests/integration/gatehouse/xdg-open" "$work/bin/xdg-open"
  export BROWSER_CA="$gw/ca.pem" BROWSER_LOG="$gw/browser.log"
fi
"$bin" login --server "$gh" --login-config-cert "$gw/ca.pem"

step "9. kubectl get --raw /api/v1/namespaces/default, now as the centralized login's user"
kubectl config current-context
kubectl get --raw /api/v1/namespaces/default
echo
cat "$gw/api.log"

step "Done: both logins signed the person in through a browser, and kubectl was let in with what they wrote."
