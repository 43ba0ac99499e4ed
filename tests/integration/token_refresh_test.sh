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
run_token() {  # extra flags...; errors go to standard error, so both are caught
  "$bin" token --type=oidc --refresh-token=r0 --client-id='c id' --client-secret='s&cret' \
    --idp-issuer-url="$base" --idp-certificate-authority-data="$ca_b64" --user=alice \
    --kubeconfig-path="$kc" "$@" 2>&1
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

# 3. A response without id_token, when the ID token held is in its last minute, fails
# with one line that names the login; the refresh token it rotated is kept beside that ID
# token all the same.
reset_kubeconfig
held_id=$(jwt alice 10)
scenario '{"body": {"access_token": "at1", "refresh_token": "r9"}}'
out=$(run_token --id-token="$held_id"); status=$?
expect_eq "no id_token: status" "$status" 1
expect_eq "no id_token: message" "$out" \
  "Error: unable to generate token the provider's refresh answer holds no ID token, and the ID token held expires within a minute; log in again: kubectl kestrel login"
expect_eq "no id_token: the rotated refresh token is kept" "$(user_field '.auth-provider.config.refresh-token')" "r9"
expect_eq "no id_token: beside the ID token held" "$(user_field '.auth-provider.config.id-token')" "$held_id"

# 4. The provider refuses the grant: the refresh token may be spent now, and sending it
# again (with the credentials in the form) would look like theft to the provider.
reset_kubeconfig
scenario '{"status": 400, "body": {"error": "invalid_grant"}}'
out=$(run_token --id-token="$(jwt alice 10)"); status=$?
expect_eq "refused grant: status" "$status" 1
expect_eq "refused grant: message" "$out" \
  "Error: unable to generate token unable to fetch tokens: cannot fetch token: 400 Bad Request; response: {\"error\": \"invalid_grant\"}; log in again: kubectl kestrel login"
expect_eq "refused grant: one attempt" "$(token_requests | wc -l)" 1

# 5. A provider whose discovery document names another issuer is not used.
reset_kubeconfig
out=$("$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base/" \
  --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)" 2>&1)
expect_eq "issuer mismatch: message" "$out" \
  "Error: unable to generate token unable to create token source: error creating provider object for issuer \"$base/\": issuer did not match the issuer returned by provider, expected \"$base/\" got \"$base\""
expect_eq "issuer mismatch: no token request" "$(token_requests | wc -l)" 0

# 6. Without the provider's CA the TLS handshake fails: nothing is trusted by default,
# neither for discovery nor (with the discovery document kept from before) for the token
# request.
reset_kubeconfig
out=$("$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base" \
  --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)" 2>&1)
[[ "$out" == "Error: unable to generate token unable to fetch tokens: Post \"$base/token\": "*certificate* ]] \
  && ok "unknown CA refused at the token endpoint" || fail "unknown CA: $out"
rm -r "$HOME/.kube/cache/kestrel/discovery"
out=$("$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base" \
  --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)" 2>&1)
[[ "$out" == "Error: unable to generate token unable to create token source: error creating provider object for issuer \"$base\": "*certificate* ]] \
  && ok "unknown CA refused at discovery" || fail "unknown CA: $out"

# 7. A run ended while it waits for the provider, holding its refresh lock.
# wait_for_token_request: until the provider has recorded the run's grant request.
wait_for_token_request() {
  for _ in $(seq 100); do [[ -n "$(token_requests)" ]] && return 0; sleep 0.1; done
  return 1
}
leftovers() { ls -A "$work" | grep -E '^\.kubeconfig\.tmp-|^kubeconfig\.lock$'; }
# start_waiting_run: a refresh whose answer takes 20 s, the binary itself in $victim
# (not a subshell around it). Started from a non-interactive shell a background job
# ignores SIGINT, and the clean-up is installed only where nobody set a signal aside,
# so the default comes back first.
start_waiting_run() {
  scenario "{\"delay\": 20, \"body\": {\"access_token\": \"at1\", \"refresh_token\": \"r1\", \"id_token\": \"$new_id\"}}"
  ( trap - INT; exec "$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s \
      --idp-issuer-url="$base" --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$kc" \
      --id-token="$(jwt alice 10)" >/dev/null 2>&1 ) &
  victim=$!
  wait_for_token_request || fail "the run never reached the provider"
}
reset_kubeconfig
new_id=$(jwt alice 3600)
start_waiting_run
kill -KILL "$victim"; wait "$victim" 2>/dev/null
expect_eq "SIGKILL leaves nothing beside the kubeconfig" "$(leftovers)" ""
: >"$work/log"
scenario "{\"body\": {\"access_token\": \"at1\", \"refresh_token\": \"r1\", \"id_token\": \"$new_id\"}}"
# Were the dead run's lock still held, the next run would wait 30 s for it.
out=$(timeout 10 "$bin" token --type=oidc --refresh-token=r0 --client-id=c --client-secret=s --idp-issuer-url="$base" \
  --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$kc" --id-token="$(jwt alice 10)" 2>&1)
expect_eq "the next run is not held up by the dead run's lock" "$(printf '%s' "$out" | status_token 2>&1)" "$new_id"
expect_eq "and leaves nothing behind" "$(leftovers)" ""

for sig in TERM INT; do
  reset_kubeconfig
  start_waiting_run
  kill -"$sig" "$victim"; wait "$victim" 2>/dev/null
  expect_eq "SIG$sig ends the run and removes its lock" "$?:$(leftovers)" "$(( 128 + $(kill -l "$sig") )):"
done

# 8. kubectl changes the kubeconfig while a refresh waits on a slow provider. kubectl
# fails at once on a lock file it finds, so ours is there only for the moments the entry
# is read and written: both commands succeed, and the file ends with their changes
# beside the new tokens.
cat >"$kc" <<YAML
apiVersion: v1
kind: Config
current-context: c-u1
clusters:
- name: c1
  cluster:
    server: https://c1.example
contexts:
- name: c-u1
  context: {cluster: c1, user: alice}
- name: X
  context: {cluster: c1, user: alice}
users:
- name: alice
  user:
    token: old
YAML
: >"$work/log"
new_id=$(jwt alice 3600)
scenario "{\"delay\": 3, \"body\": {\"access_token\": \"at1\", \"refresh_token\": \"r1\", \"id_token\": \"$new_id\"}}"
run_token --id-token="$(jwt alice 10)" >"$work/slow.out" &
slow=$!
wait_for_token_request || fail "the run never reached the provider"
expect_eq "while the refresh waits, nothing of ours is beside the kubeconfig" "$(leftovers)" ""
out=$(kubectl --kubeconfig "$kc" config use-context X 2>&1)
expect_eq "kubectl config use-context during the refresh" "$?:$out" '0:Switched to context "X".'
out=$(kubectl --kubeconfig "$kc" config set-context X --namespace=y 2>&1)
expect_eq "kubectl config set-context --namespace during the refresh" "$?:$out" '0:Context "X" modified.'
kill -0 "$slow" 2>/dev/null && ok "the refresh was still waiting meanwhile" || fail "the refresh ended too early to tell"
wait "$slow"
expect_eq "the refresh succeeds" "$?:$(status_token <"$work/slow.out")" "0:$new_id"
expect_eq "kubectl's changes stay" \
  "$(kubectl --kubeconfig "$kc" config view -o jsonpath='{.current-context} {.contexts[?(@.name=="X")].context.namespace}')" "X y"
expect_eq "beside the new tokens" "$(user_field '.auth-provider.config.refresh-token')" r1

finish "all refresh checks passed"
