#!/usr/bin/env bash
# A provider served over https whose discovery document names plain-http endpoints at a
# host of the network (hostile_provider.py's "plain-elsewhere"): the browser login, the
# device-code login, `token` with a refresh due and `logout` each stop before a byte
# reaches such an endpoint, with an error that names it. The runs' http proxy is the
# provider's sink listener, which records every connection, so anything sent over plain
# http would be seen there (idp.invalid.test resolves nowhere). And a device
# authorization whose address to visit is "javascript:" is refused, and a user code with
# a right-to-left override is shown with it replaced.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"

make_certs
start_hostile_provider 300
provider="https://127.0.0.1:$(port_of provider)"
sink="http://127.0.0.1:$(port_of sink)"
printf '%s' '{"plain": {"discovery": "plain-elsewhere"}, "device-javascript": {"device": "javascript"},
  "device-rlo": {"device": "rlo"}}' >"$work/scenario.json"
mkdir -p "$work/bin"
ln -s "$here/oidc_login/xdg-open" "$work/bin/xdg-open"

client_id=hostile-client
client_secret=plain-secret-2b7e151628aed2a6
refresh_token=plain-refresh-abf7158809cf4f3c
elsewhere=http://idp.invalid.test/plain

# run NAME ARGS...: the program in a home of its own, plain http going to the sink and
# https direct; $work/NAME.out, .err, .browser (what the scripted browser was sent to,
# if it was), and $rc.
run() {
  local name=$1
  shift
  mkdir -p "$work/$name.home"
  env -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy -u KUBECONFIG -u BRAMBLE_AUTH_PLUGIN \
    HOME="$work/$name.home" PATH="$work/bin:$PATH" BROWSER_CA="$work/ca.pem" BROWSER_LOG="$work/$name.browser" \
    http_proxy="$sink" HTTP_PROXY="$sink" NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost \
    timeout 60 "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}

# login_config CASE: the login configuration of a cluster whose provider is that case.
login_config() {
  client_config "$work/$1.yaml" hostile https://127.0.0.1:6443 "$ca_b64" m "    oidc:
      clientID: $client_id
      clientSecret: $client_secret
      issuerURI: $provider/$1
      kubectlRedirectURI: http://127.0.0.1:$(free_port)/callback
      certificateAuthorityData: $ca_b64
      scopes: email,offline_access"
}
login_config plain
refused() { echo "the provider's $1 $elsewhere/$2 is not https: refused (plain http is taken for a loopback host only)"; }

# 1. The browser login stops after discovery: no browser opened, no callback server.
run browser login --login-config "$work/plain.yaml" --cluster hostile --kubeconfig "$work/browser.kubeconfig"
expect_eq "browser login: status 1" "$rc" 1
expect_eq "browser login: one error line naming the token endpoint" "$(cat "$work/browser.out")" \
  "Error: OIDC login failed: failed to set up OIDC credential exchange handlers: $(refused token_endpoint token)"
[[ ! -e "$work/browser.browser" ]] && ok "browser login: no browser was opened" || fail "browser login: a browser was opened"
expect_not_in "browser login: no callback server started" "$(cat "$work/browser.err")" "Started webserver"

# 2. The device-code login stops before asking for a code.
run device login --login-config "$work/plain.yaml" --cluster hostile --kubeconfig "$work/device.kubeconfig" \
  --grant-type=device-code
expect_eq "device login: status 1" "$rc" 1
expect_eq "device login: one error line naming the token endpoint" "$(cat "$work/device.out")" \
  "Error: OIDC login failed: failed to set up OIDC credential exchange handlers: $(refused token_endpoint token)"

# alice's entry of the arguments' form, with a session at the provider: for `token`, then
# for `logout`.
cat >"$work/alice.kubeconfig" <<YAML
apiVersion: v1
kind: Config
clusters:
- name: hostile
  cluster: {server: "https://127.0.0.1:6443"}
contexts:
- name: hostile
  context: {cluster: hostile, user: alice}
current-context: hostile
users:
- name: alice
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: kubectl-kestrel
      args: [token, --type=oidc, "--idp-issuer-url=$provider/plain", --client-id=$client_id,
        --client-secret=$client_secret, --refresh-token=$refresh_token, "--id-token=$(due_id_token "$provider/plain")",
        --idp-certificate-authority-data=$ca_b64]
YAML

# 3. `token` with a refresh due sends neither the refresh token nor the client secret.
run token token --type=oidc --id-token="$(due_id_token "$provider/plain")" --refresh-token="$refresh_token" \
  --client-id="$client_id" --client-secret="$client_secret" --idp-issuer-url="$provider/plain" \
  --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$work/alice.kubeconfig"
expect_eq "token: status 1, nothing for kubectl" "$rc $(wc -c <"$work/token.out")" "1 0"
expect_eq "token: one error line naming the token endpoint" "$(cat "$work/token.err")" \
  "Error: unable to generate token unable to fetch tokens: $(refused token_endpoint token)"

# 4. `logout` ends the session here but sends the refresh token nowhere.
run logout logout --cluster hostile --kubeconfig "$work/alice.kubeconfig"
expect_eq "logout: status 1" "$rc" 1
expect_in "logout: the revocation endpoint is named" "$(cat "$work/logout.out")" \
  "Logged out alice at $provider/plain here, but the refresh token was not revoked: $(refused revocation_endpoint revoke)"
expect_not_in "logout: the tokens are gone from the kubeconfig" "$(cat "$work/alice.kubeconfig")" "$refresh_token"

# Nothing of any run reached plain http, and the provider was asked for discovery only.
sink_log=$(grep '"listener": "sink"' "$work/log" 2>/dev/null)
expect_eq "no connection reached the plain-http endpoints" "$sink_log" ""
asked=$(python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(sorted({r["endpoint"] for r in rows if r.get("case") == "plain"}))' "$work/log")
expect_eq "the provider was asked for discovery alone" "$asked" "['discovery']"

# 5. A device authorization whose address to visit is "javascript:" is refused, and
#    nothing is shown to visit.
login_config device-javascript
run javascript login --login-config "$work/device-javascript.yaml" --cluster hostile \
  --kubeconfig "$work/javascript.kubeconfig" --grant-type=device-code
expect_eq "javascript: status 1" "$rc" 1
expect_eq "javascript: the answer is refused" "$(cat "$work/javascript.out")" \
  "Error: OIDC login failed: unable to start the device authorization: the device authorization answer of $provider/device-javascript/device names a verification_uri that is not https: javascript:alert(1)"

# 6. A user code with a right-to-left override is shown with it replaced. (The login
#    then fails on the provider's empty key set.)
login_config device-rlo
run rlo login --login-config "$work/device-rlo.yaml" --cluster hostile --kubeconfig "$work/rlo.kubeconfig" \
  --grant-type=device-code
expect_in "rlo: the code is shown cleaned" "$(cat "$work/rlo.out")" "and enter the code WDJB?MJHT"
if grep -q $'\xe2\x80\xae' "$work/rlo.out" "$work/rlo.err"; then fail "rlo: the override reached the terminal"; else
  ok "rlo: the override never reaches the terminal"; fi

finish "plain-http endpoint checks passed"
