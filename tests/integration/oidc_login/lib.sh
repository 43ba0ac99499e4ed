# Shared by the browser-login test and the demo: a CA and server certificate for
# 127.0.0.1, a real OpenID provider (oidc-provider from npm) and a local HTTPS API
# server that records the credentials it is shown, and login configurations for them.
# Source it after setting $work; call stop_login_peers on exit.

login_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
integration_dir=$(dirname "$login_dir")

# A TCP port that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_login_peers CLIENTS_JSON [ID_TOKEN_TTL]: the provider with those clients, and the API server.
start_login_peers() {
  bash "$integration_dir/fake_apiserver/certs.sh" "$work"
  ca_b64=$(base64 -w0 "$work/ca.pem")
  printf '{"clients": %s, "idTokenTTL": %s, "accessTokenTTL": %s}' "$1" "${2:-3600}" "${2:-3600}" >"$work/provider.json"
  node "$login_dir/provider.mjs" "$work/server.pem" "$work/server.key" "$work" "$work/provider.json" \
    >"$work/provider.log" 2>&1 &
  provider_pid=$!
  python3 "$integration_dir/oidc_peers.py" "$work/server.pem" "$work/server.key" "$work" &
  apiserver_pid=$!
  for _ in $(seq 200); do [[ -f "$work/provider_port" && -f "$work/port" ]] && break; sleep 0.05; done
  [[ -f "$work/provider_port" && -f "$work/port" ]] || { echo "peers did not start"; cat "$work/provider.log"; return 1; }
  issuer="https://127.0.0.1:$(cat "$work/provider_port")"
  apiserver="https://127.0.0.1:$(cat "$work/port")"
  # The scripted browser stands in for the person's browser.
  mkdir -p "$work/bin"
  ln -sf "$login_dir/xdg-open" "$work/bin/xdg-open"
  export BROWSER_CA="$work/ca.pem" BROWSER_LOG="$work/browser.log"
}

stop_login_peers() {
  local pid
  for pid in ${provider_pid:-} ${apiserver_pid:-}; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}

# login_config FILE CLUSTER METHOD_YAML: a login configuration of one cluster served by
# the local API server, with one authentication method named "m".
login_config() {
  cat >"$1" <<YAML
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
metadata:
  name: default
  namespace: kube-public
spec:
  name: $2
  server: $apiserver
  certificateAuthorityData: $ca_b64
  preferredAuthentication: m
  authentication:
  - name: m
$3
YAML
}

# oidc_method CLIENT_ID REDIRECT_URI ENABLE_ACCESS_TOKEN [EXTRA_PARAMS [ISSUER]]
oidc_method() {
  cat <<YAML
    oidc:
      clientID: $1
      clientSecret: $1-secret-0123456789abcdef0123456789abcdef
      issuerURI: ${5:-$issuer}
      kubectlRedirectURI: $2
      certificateAuthorityData: $ca_b64
      scopes: email,offline_access
      extraParams: ${4:-prompt=consent}
      enableAccessToken: $3
YAML
}
