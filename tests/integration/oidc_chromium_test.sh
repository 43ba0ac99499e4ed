#!/usr/bin/env bash
# `login` against a real OpenID provider (oidc-provider from npm) in a real headless
# Chromium: the provider's sign-in and consent pages are filled in and submitted in the
# browser, which itself brings the authorization code to our loopback server and shows its
# success page. kubectl then uses what we wrote against a local API server. A screenshot of
# the success page is kept beside the binary (test-artifacts/oidc-success.png).
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
source "$here/chromium/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
start_login_peers "[
  {\"client_id\": \"web\", \"client_secret\": \"web-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"], \"id_token_signed_response_alg\": \"RS256\"}
]" || exit 1
use_chromium oidc "login=carol" || exit 1
export CHROMIUM_TRUST="$work/server.pem"

login_config "$work/web.yaml" c1 "$(oidc_method web "$cb" true)"
kc="$work/kubeconfig"
login_in_chromium "$work/login.out" "$work/login.err" "$bin" login --login-config "$work/web.yaml" --cluster c1 --kubeconfig "$kc"
expect_eq "login exits 0" "$rc" 0
expect_eq "the browser driver ends with success" "$driver" 0
expect_in "the browser shows our success page" "$(cat "$CHROMIUM_WORK/chromium.log")" \
  "shown: http://127.0.0.1:$port/callback: Authentication successful. Please close this window."
if [[ $rc -ne 0 || "$driver" != 0 ]]; then
  sed 's/^/  login: /' "$work/login.err" "$work/login.out"
  sed 's/^/  chromium: /' "$CHROMIUM_WORK/chromium.log"
fi
grep -q "OIDC Authentication successful." "$work/login.err" && ok "login logged its success" || fail "no success line"

check_screenshot oidc

# What the browser typed into the provider's form is whom the tokens are for.
claim() { cut -d. -f2 <<<"$1" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c "import json,sys; print(json.load(sys.stdin).get('$2',''))" 2>/dev/null; }
args=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="c1-kestrel-default-user")].user.exec.args}' 2>/dev/null)
id=$(tr -d '[]"' <<<"$args" | tr ',' '\n' | sed -n 's/^--id-token=//p')
expect_eq "kubeconfig holds an ID token for the person signed in" "$(claim "$id" sub)" carol
expect_eq "current context" "$(kubectl --kubeconfig "$kc" config current-context 2>&1)" c1-c1-kestrel-default-user
out=$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)
expect_eq "kubectl call through our exec entry" "$out" '{"ok": true}'
sent_id=$(decode_combo "$(last_bearer 2>/dev/null)" 2>/dev/null | sed -n 's/^  1: "\(.*\)"$/\1/p')
expect_eq "API server received carol's ID token" "$(claim "$sent_id" sub)" carol

finish "real-browser OIDC login checks passed"
