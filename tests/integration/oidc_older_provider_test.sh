#!/usr/bin/env bash
# A provider as older ones are: its discovery lists no PKCE method and no revocation
# endpoint. The authorization request goes without a challenge and the login works as
# before (providers that list S256 get PKCE: every other browser-login test runs against
# one that requires it); logout removes the tokens and says that they stay valid.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"rs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"]}]" \
  3600 ', "noPKCE": true, "noRevocation": true' || exit 1
export PATH="$work/bin:$PATH"
expect_eq "the provider lists no PKCE method" \
  "$(curl -s --cacert "$work/ca.pem" "$issuer/.well-known/openid-configuration" |
     python3 -c 'import json,sys; print("code_challenge_methods_supported" in json.load(sys.stdin))')" False
login_config "$work/login.yaml" c1 "$(oidc_method rs "$cb" true)"
timeout 120 "$bin" login --login-config "$work/login.yaml" --cluster c1 --kubeconfig "$work/kubeconfig" \
  >"$work/login.out" 2>&1
expect_eq "the login succeeds" "$?" 0
expect_eq "the authorization request carried no challenge" "$(grep -c 'GET /auth .* pkce=none' "$work/provider_requests")" 1
expect_eq "kubectl works with what it wrote" "$(kubectl --kubeconfig "$work/kubeconfig" get --raw /x 2>&1)" '{"ok": true}'

out=$("$bin" logout --cluster c1 --kubeconfig "$work/kubeconfig" 2>&1)
expect_eq "logout succeeds" "$?" 0
expect_in "and says the refresh token stays valid" "$out" \
  "Logged out c1-kestrel-default-user at $issuer; the provider offers no revocation, so its refresh token stays valid until it expires."
expect_eq "the entry holds no token" \
  "$(kubectl --kubeconfig "$work/kubeconfig" config view --raw -o jsonpath='{.users[0].user.exec.args}' | grep -c -- '-token=')" 0

finish "an older provider still logs people in, and out"
