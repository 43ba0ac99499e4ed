#!/usr/bin/env bash
# `login` against a real OpenID provider (oidc-provider from npm) with a scripted
# browser as xdg-open; kubectl then uses what we wrote against a local API server.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port_a=$(free_port); port_b=$(free_port); port_c=$(free_port); port_d=$(free_port); port_e=$(free_port)
cb_a="http://127.0.0.1:$port_a/callback"
cb_b="http://localhost:$port_b/callback"
cb_c="http://127.0.0.1:$port_c/callback"
cb_d="http://127.0.0.1:$port_d"
cb_e="http://127.0.0.1:$port_e/callback"
start_login_peers "[
  {\"client_id\": \"rs\", \"client_secret\": \"rs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb_a\"], \"id_token_signed_response_alg\": \"RS256\"},
  {\"client_id\": \"es\", \"client_secret\": \"es-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb_b\"], \"id_token_signed_response_alg\": \"ES256\"},
  {\"client_id\": \"hs\", \"client_secret\": \"hs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb_c\"], \"id_token_signed_response_alg\": \"HS256\"},
  {\"client_id\": \"post\", \"client_secret\": \"post-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb_e\"], \"token_endpoint_auth_method\": \"client_secret_post\"},
  {\"client_id\": \"root\", \"client_secret\": \"root-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb_d\"], \"id_token_signed_response_alg\": \"RS256\"}
]" 30 || exit 1
export PATH="$work/bin:$PATH"

# run_login NAME CONFIG_FILE [login flags...]: output in $work/NAME.out/.err, status in $rc.
run_login() {
  local name=$1 cfg=$2; shift 2
  rm -f "$BROWSER_LOG" "$BROWSER_LOG.forged"
  # A login waits for its browser without end; a test must not.
  timeout 120 "$bin" login --login-config "$cfg" "$@" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}
browser_status() { head -1 "$BROWSER_LOG" 2>/dev/null; }
browser_page() { tail -n +2 "$BROWSER_LOG" 2>/dev/null; }
kc_args() { kubectl --kubeconfig "$1" config view --raw -o jsonpath="{.users[?(@.name==\"$2\")].user.exec.args}"; }
arg_of() { tr -d '[]"' <<<"$1" | tr ',' '\n' | sed -n "s/^--$2=//p"; }
claim() { cut -d. -f2 <<<"$1" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c "import json,sys; print(json.load(sys.stdin).get('$2',''))"; }

# 1. RS256, exec form with the access token.
login_config "$work/rs.yaml" c1 "$(oidc_method rs "$cb_a" true)"
kc="$work/kubeconfig"
run_login rs "$work/rs.yaml" --cluster c1 --kubeconfig "$kc"
expect_eq "RS256 login exits 0" "$rc" 0
expect_eq "browser sees the success page" "$(browser_status) $(browser_page)" \
  "200 Authentication successful. Please close this window."
grep -q "Started webserver on localhost:$port_a\." "$work/rs.err" && grep -q "Attempting to open http://127.0.0.1:$port_a/login in default browser." "$work/rs.err" \
  && grep -q "OIDC Authentication successful." "$work/rs.err" && ok "progress lines logged" || { fail "log lines"; cat "$work/rs.err"; }
args=$(kc_args "$kc" c1-kestrel-default-user)
id0=$(arg_of "$args" id-token); rt0=$(arg_of "$args" refresh-token)
[[ -n "$(arg_of "$args" access-token)" && -n "$rt0" ]] && ok "exec entry carries access and refresh tokens" \
  || { fail "exec entry"; echo "$args"; }
expect_eq "ID token is for the signed-in person" "$(claim "$id0" sub)" alice
expect_eq "current context" "$(kubectl --kubeconfig "$kc" config current-context)" c1-c1-kestrel-default-user
# The ID token lives 30 s, so kubectl's first call makes `token` refresh it at the provider.
out=$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)
expect_eq "kubectl call through our exec entry" "$out" '{"ok": true}'
args=$(kc_args "$kc" c1-kestrel-default-user)
id1=$(arg_of "$args" id-token)
[[ -n "$id1" && "$id1" != "$id0" ]] && ok "token refreshed the ID token at the provider" || fail "no refresh"
sent=$(decode_combo "$(last_bearer)")
sent_id=$(sed -n 's/^  1: "\(.*\)"$/\1/p' <<<"$sent"); sent_at=$(sed -n 's/^  2: "\(.*\)"$/\1/p' <<<"$sent")
[[ "$(claim "$sent_id" sub)" == alice && "$sent_id" != "$id0" && -n "$sent_at" ]] \
  && ok "API server received a combo token of refreshed tokens" || { fail "combo token"; echo "$sent"; }

# 2. ES256, the legacy auth-provider form, redirect URI on localhost. kubectl has no
# built-in oidc provider any more, so `token` is run with the stored tokens directly.
login_config "$work/es.yaml" c2 "$(oidc_method es "$cb_b" false)"
BROWSER_LOGIN=bob run_login es "$work/es.yaml" --cluster c2 --kubeconfig "$kc" --user bob
expect_eq "ES256 login exits 0" "$rc" 0
cfg() { kubectl --kubeconfig "$kc" config view --raw -o jsonpath="{.users[?(@.name==\"bob\")].user.auth-provider.config.$1}"; }
expect_eq "legacy entry names the provider" "$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="bob")].user.auth-provider.name}')" oidc
idb=$(cfg id-token)
expect_eq "ES256 ID token for bob" "$(claim "$idb" sub)" bob
expect_eq "signed with ES256" "$(cut -d. -f1 <<<"$idb" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["alg"])')" ES256
cred=$("$bin" token --type=oidc --id-token="$idb" --refresh-token="$(cfg refresh-token)" --client-id=es \
  --client-secret=es-secret-0123456789abcdef0123456789abcdef --idp-issuer-url="$(cfg idp-issuer-url)" --idp-certificate-authority-data="$ca_b64" \
  --user=bob --kubeconfig-path="$kc" 2>&1)
newid=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["status"]["token"])' "$cred" 2>/dev/null)
[[ -n "$newid" && "$newid" != "$idb" && "$(claim "$newid" sub)" == bob ]] && ok "legacy tokens refresh through token" \
  || { fail "legacy refresh"; echo "$cred"; }
expect_eq "the RS256 entry is still there" "$(kubectl --kubeconfig "$kc" config get-users | sort | tr '\n' ' ')" \
  "NAME bob c1-kestrel-default-user "

# 3. Dry run: a full login that writes nothing.
run_login dry "$work/rs.yaml" --cluster c1 --kubeconfig "$work/dry-kubeconfig" --dry-run
expect_eq "dry run succeeds" "$rc $(browser_status)" "0 200"
[[ ! -e "$work/dry-kubeconfig" ]] && ok "dry run wrote no kubeconfig" || fail "dry run wrote a kubeconfig"

# A provider that takes client credentials only as form fields: the exchange tries
# HTTP Basic first and then the form.
login_config "$work/post.yaml" c5 "$(oidc_method post "$cb_e" true)"
run_login post "$work/post.yaml" --cluster c5 --kubeconfig "$work/post-kubeconfig"
expect_eq "login with form-field client credentials" "$rc $(browser_status)" "0 200"
# A configuration through a pipe (a process substitution, as people pass one they fetched
# with their own tool): the centralized check and the direct login share one read of it.
run_login pipe <(cat "$work/post.yaml") --cluster c5 --kubeconfig "$work/pipe-kubeconfig"
expect_eq "login with --login-config <(...)" "$rc $(browser_status)" "0 200"
[[ $rc -eq 0 ]] || cat "$work/pipe.out"
expect_eq "it wrote the entry" "$(kubectl --kubeconfig "$work/pipe-kubeconfig" config current-context 2>&1)" \
  c5-c5-kestrel-default-user

# 4. Callbacks: one that is not this login's is ignored; a failure of its own ends it, with
# the browser's status and the command's error line.
check_failure() {  # NAME WANT_STATUS WANT_ERROR_SUBSTRING
  if [[ $rc -eq 1 && "$(browser_status)" == "$2" ]] && grep -qF -- "$3" "$work/$1.out"; then ok "$1"
  else fail "$1 (rc $rc, browser $(browser_status))"; cat "$work/$1.out"; fi
}
fail_page="Authentication unsuccessful. Please see terminal output or contact your cluster administrator."
# Callbacks without this login's state (none, another, an empty one: a stale tab, a page
# that did not start it) are told so and ignored; the sign-in that follows completes it.
not_this_login="This is not the sign-in the login in your terminal is waiting for, so it was ignored. The login goes on waiting: sign in from the page it opened."
BROWSER_FORGED="/callback?code=abc|/callback?state=wrong&code=abc|/callback?state=&code=abc|/callback?error=access_denied&state=other" \
  run_login forged "$work/rs.yaml" --cluster c1 --kubeconfig "$work/kc-forged"
expect_eq "callbacks of no login, then the sign-in: the login succeeds" "$rc $(browser_status)" "0 200"
expect_eq "each of them was told it changed nothing" "$(sort -u "$BROWSER_LOG.forged")" "400 $not_this_login"
expect_eq "and the terminal was told of all four" "$(grep -c "^.\{20\}Ignored a request to the login's callback that is not this login's" "$work/forged.err")" 4
# The provider's own error redirect (prompt=none without a session) carries no code.
login_config "$work/none.yaml" c1 "$(oidc_method rs "$cb_a" true prompt=none)"
run_login error-redirect "$work/none.yaml" --cluster c1 --kubeconfig "$work/kc-x"
check_failure error-redirect 400 "Error: OIDC login failed: response parameter 'code' is missing"
expect_eq "failure page" "$(browser_page)" "$fail_page"
BROWSER_MODE=tamper-nonce run_login nonce "$work/rs.yaml" --cluster c1 --kubeconfig "$work/kc-x"
check_failure nonce 500 'Error: OIDC login failed: invalid ID token nonce: got "tampered", want "'
login_config "$work/hs.yaml" c3 "$(oidc_method hs "$cb_c" true)"
run_login hs256 "$work/hs.yaml" --cluster c3 --kubeconfig "$work/kc-x"
check_failure hs256 500 'Error: OIDC login failed: failed to verify ID token: token signed with unsupported algorithm'
# A redirect URI without a path puts the callback at "/", which every stray request
# reaches; a browser's request for the page icon does not end the login.
login_config "$work/root.yaml" c4 "$(oidc_method root "$cb_d" true)"
BROWSER_FORGED="/favicon.ico" run_login stray "$work/root.yaml" --cluster c4 --kubeconfig "$work/kc-stray"
expect_eq "a stray request at a callback of /, then the sign-in: the login succeeds" \
  "$rc $(browser_status) $(cat "$BROWSER_LOG.forged")" "0 200 400 $not_this_login"
[[ ! -e "$work/kc-x" ]] && ok "no failed login wrote a kubeconfig" || fail "a failed login wrote $work/kc-x"

# 5. Discovery: the issuer must match exactly, trailing "/" included.
login_config "$work/slash.yaml" c1 "$(oidc_method rs "$cb_a" true prompt=consent "$issuer/")"
run_login slash "$work/slash.yaml" --cluster c1 --kubeconfig "$work/kc-x"
expect_eq "issuer with a trailing slash is refused" "$rc $(cat "$work/slash.out")" \
  "1 Error: OIDC login failed: failed to set up OIDC credential exchange handlers: unable to set up new provider: issuer did not match the issuer returned by provider, expected \"$issuer/\" got \"$issuer\""

# 6. The callback server of a loopback redirect URI is not reachable from the network.
other=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -v '^127\.' | grep -v ':' | head -1)
if [[ -n "$other" ]]; then
  (for _ in $(seq 600); do
     [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port_a/login") == 302 ]] && break
     sleep 0.1
   done
   if timeout 2 bash -c "exec 3<>/dev/tcp/$other/$port_a" 2>/dev/null; then echo connected; else echo refused; fi \
     >"$work/remote.txt"
   # Then the sign-in, which ends the login.
   BROWSER_LOG="$work/browser-6.log" python3 "$login_dir/browser.py" "http://127.0.0.1:$port_a/login") &
  prober=$!
  BROWSER_MODE="callback=state=none" BROWSER_CALLBACK_PATH=/never timeout 120 "$bin" login \
    --login-config "$work/rs.yaml" --cluster c1 --kubeconfig "$work/kc-6" >/dev/null 2>&1
  wait "$prober"
  expect_eq "callback server refuses a connection to $other" "$(cat "$work/remote.txt")" refused
else
  echo "skip: no non-loopback IPv4 address to try"
fi

# 7. No opener works (BROWSER's command and xdg-open both fail): the login says so, names
#    the other ways, and keeps waiting for the browser the person opens by hand.
mkdir -p "$work/broken"
printf '#!/bin/sh\nexit 3\n' >"$work/broken/xdg-open" && chmod +x "$work/broken/xdg-open"
rm -f "$work/kc-7"
PATH="$work/broken:$PATH" BROWSER="false --no-such-browser" timeout 60 "$bin" login --login-config "$work/rs.yaml" \
  --cluster c1 --kubeconfig "$work/kc-7" --grant-type=authcode >"$work/noopen.out" 2>"$work/noopen.err" &
pid=$!
track "$pid"
wait_until 10 grep -q 'Could not open a browser' "$work/noopen.err"
expect_in "the failed opener is reported with the way out" "$(cat "$work/noopen.err")" \
  "Could not open a browser (false: exit status 1; xdg-open: exit status 3). Open http://127.0.0.1:$port_a/login in a browser on this machine, or stop here (Ctrl-C) and log in with --grant-type=device-code or --grant-type=authcode-keyboard."
python3 "$login_dir/browser.py" "http://127.0.0.1:$port_a/login"
wait "$pid"
expect_eq "the login opened by hand completes" "$? $(browser_status)" "0 200"
[[ -s "$work/kc-7" ]] && ok "and writes the kubeconfig" || fail "no kubeconfig after the login opened by hand"

finish "all browser login checks passed"
