# The peers of the browser login: a real OpenID provider (oidc-provider from npm) and
# the local HTTPS API server of oidc_peers.py, which records the credentials it is
# shown, on certificates from make_certs; login configurations for them, and the logins
# and kubectl requests through them. Source it after testlib.sh and peers_lib.sh.

login_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# start_login_peers CLIENTS_JSON [TOKEN_TTL [MORE_SETTINGS]]: the provider with those
# clients (MORE_SETTINGS: further members of provider.mjs's CONFIG, with a leading
# comma), and the API server.
start_login_peers() {
  make_certs
  printf '{"clients": %s, "idTokenTTL": %s, "accessTokenTTL": %s%s}' "$1" "${2:-3600}" "${2:-3600}" "${3:-}" \
    >"$work/provider.json"
  node "$login_dir/provider.mjs" "$work/server.pem" "$work/server.key" "$work" "$work/provider.json" \
    >"$work/provider.log" 2>&1 &
  track $!
  start_peers
  wait_for_files "$work/provider_port" || { echo "the provider did not start"; cat "$work/provider.log"; return 1; }
  issuer="https://127.0.0.1:$(cat "$work/provider_port")"
  apiserver=$base
  # The scripted browser stands in for the person's browser.
  mkdir -p "$work/bin"
  ln -sf "$login_dir/xdg-open" "$work/bin/xdg-open"
  export BROWSER_CA="$work/ca.pem" BROWSER_LOG="$work/browser.log"
}

# login_into_kc NAME CONFIG [flags...]: `login` with that login configuration into the
# kubeconfig $kc, its output in $work/NAME.out; a failed login is counted and shown.
login_into_kc() {
  local name=$1 cfg=$2
  shift 2
  timeout 120 "$bin" login --login-config "$cfg" --kubeconfig "$kc" "$@" >"$work/$name.out" 2>&1 \
    || { fail "login $name"; cat "$work/$name.out"; }
}

# kubectl_get CONTEXT: what kubectl gets from the API server at /x with that context of
# $kc, its errors included.
kubectl_get() { kubectl --kubeconfig "$kc" --context "$1" get --raw /x 2>&1; }

# login_config FILE CLUSTER METHOD_YAML: a login configuration of one cluster served by
# the local API server, with one authentication method named "m".
login_config() { client_config "$1" "$2" "$apiserver" "$ca_b64" m "$3"; }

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
