#!/usr/bin/env bash
# The refresh-token grant against a local token endpoint: what is sent, what is
# written back into the kubeconfig, and the failures a provider can cause.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"

make_certs
start_peers
kc="$work/kubeconfig"
isolate_home

reset_kubeconfig() {
  cat >"$kc" <<YAML
apiVersion: v1
kind: Config
current-context: keep-me
clusters:
- name: c1
  cluster:
    server: https://c1.example
users:
- name: alice
  user:
    token: old
- name: other
  user:
    token: untouched
YAML
  : >"$work/log"
}
scenario() { printf '%s' "$1" >"$work/scenario.json"; }
token_requests() { python3 -c '
import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    if r["kind"] == "token": print(json.dumps(r, sort_keys=True))' "$work/log"; }
user_field() {  # JSONPATH below the user entry of alice
  kubectl --kubeconfig "$kc" config view --raw -o jsonpath="{.users[?(@.name==\"alice\")].user$1}"
}
run_token() {  # extra flags...
  "$bin" token --type=oidc --refresh-token=r0 --client-id='c id' --client-secret='s&cret' \
    --idp-issuer-url="$base" --idp-certificate-authority-data="$ca_b64" --user=alice \
    --kubeconfig-path="$kc" "$@"
}
status_token() { python3 -c 'import json,sys; print(json.load(sys.stdin)["status"]["token"])'; }

# 1. ID token only, about to expire: refresh, legacy entry, new ID token handed back.
reset_kubeconfig
new_id=$(jwt alice 3600)
scenario "{\"body\": {\"access_token\": \"at1\", \"token_type\": \"Bearer\", \"expires_in\": 3600,
  \"refresh_token\": \"r1\", \"id_token\": \"$new_id\"}}"
out=$(run_token --id-token="$(jwt alice 30)")
expect_eq "new ID token returned" "$(printf '%s' "$out" | status_token)" "$new_id"
expect_eq "one request, credentials in a Basic header" "$(token_requests)" \
  "{\"basic\": [\"c id\", \"s&cret\"], \"content_type\": \"application/x-www-form-urlencoded\", \"form\": {\"grant_type\": \"refresh_token\", \"refresh_token\": \"r0\"}, \"kind\": \"token\", \"path\": \"/token\"}"
expect_eq "legacy entry: auth-provider name" "$(user_field '.auth-provider.name')" "oidc"
expect_eq "legacy entry: rotated refresh token" "$(user_field '.auth-provider.config.refresh-token')" "r1"
expect_eq "legacy entry: new ID token" "$(user_field '.auth-provider.config.id-token')" "$new_id"
expect_eq "legacy entry: no exec, no old token" "$(user_field '.exec')$(user_field '.token')" ""
expect_eq "other entries and current context kept" \
  "$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.current-context} {.users[?(@.name=="other")].user.token}')" \
  "keep-me untouched"

# 2. With an access token about to expire, a provider that keeps the refresh token
# and accepts client credentials only in the form.
reset_kubeconfig
new_id=$(jwt alice 7200)
scenario "{\"reject_basic\": true, \"body\": {\"access_token\": \"at1\", \"expires_in\": 600, \"id_token\": \"$new_id\"}}"
before=$(date +%s)
out=$(run_token --id-token="$(jwt alice 3600)" --access-token=at0 --access-token-expiry=$(( before + 60 )))
combo=$(printf '%s' "$out" | status_token)
expect_eq "combo token of the refreshed tokens" "$(decode_combo "$combo")" \
"1 {
  1: \"$new_id\"
  2: \"at1\"
}"
expect_eq "second attempt carries the credentials in the form" "$(token_requests | tail -1)" \
  "{\"basic\": null, \"content_type\": \"application/x-www-form-urlencoded\", \"form\": {\"client_id\": \"c id\", \"client_secret\": \"s&cret\", \"grant_type\": \"refresh_token\", \"refresh_token\": \"r0\"}, \"kind\": \"token\", \"path\": \"/token\"}"
args=$(user_field '.exec.args')
[[ "$args" == *'"--refresh-token=r0"'* && "$args" == *'"--access-token=at1"'* && "$args" == *"--kubeconfig-path=$kc"* ]] \
  && ok "exec entry keeps the refresh token the provider did not replace" || { fail "exec args"; echo "$args"; }
exp=$(printf '%s' "$args" | grep -o 'access-token-expiry=[0-9]*' | cut -d= -f2)
(( exp >= before + 600 && exp <= $(date +%s) + 600 )) && ok "new access-token expiry from expires_in" \
  || fail "access-token expiry $exp"
ts=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"]["expirationTimestamp"])')
expect_eq "expiration is the access token's" "$ts" "$(date -u -d @"$exp" +%Y-%m-%dT%H:%M:%SZ)"

# 3. A response without id_token fails and leaves the kubeconfig alone.
reset_kubeconfig
scenario '{"body": {"access_token": "at1", "refresh_token": "r9"}}'
out=$(run_token --id-token="$(jwt alice 10)"); status=$?
expect_eq "no id_token: status" "$status" 1
expect_eq "no id_token: message" "$out" \
  "Error: unable to generate token unable to get ID Token, got: <nil>, type: <nil>"
expect_eq "no id_token: kubeconfig unchanged" "$(user_field '.token')" "old"

# 4. The provider refuses the grant on both attempts.
reset_kubeconfig
scenario '{"status": 400, "body": {"error": "invalid_grant"}}'
out=$(run_token --id-token="$(jwt alice 10)"); status=$?
expect_eq "refused grant: status" "$status" 1
[[ "$out" == "Error: unable to generate token unable to fetch tokens: "*"invalid_grant"* ]] \
  && ok "refused grant: message ($out)" || fail "refused grant message: $out"
expect_eq "refused grant: two attempts" "$(token_requests | wc -l)" 2

# 5. A provider whose discovery document names another issuer is not used.
reset_kubeconfig
out=$("$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base/" \
  --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)")
expect_eq "issuer mismatch: message" "$out" \
  "Error: unable to generate token unable to create token source: error creating provider object for issuer \"$base/\": issuer did not match the issuer returned by provider, expected \"$base/\" got \"$base\""
expect_eq "issuer mismatch: no token request" "$(token_requests | wc -l)" 0

# 6. Without the provider's CA the TLS handshake fails: nothing is trusted by default.
reset_kubeconfig
out=$("$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base" \
  --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)")
[[ "$out" == "Error: unable to generate token unable to create token source: error creating provider object for issuer \"$base\": "*certificate* ]] \
  && ok "unknown CA refused" || fail "unknown CA: $out"

finish "all refresh checks passed"
