#!/usr/bin/env bash
# The device authorization grant (RFC 8628) against a real OpenID provider (oidc-provider
# from npm, its device flow on and held to the polling interval): the person enters the
# code on "another device" (the scripted browser, and once the real headless Chromium),
# while `login` polls; kubectl then uses what was written. `auto` takes this way in an SSH
# session without a display. The provider's slow_down, access_denied and expired_token,
# and a code that runs out on our side, each end as they should.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
source "$here/chromium/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
start_login_peers "[{\"client_id\": \"dev\", \"client_secret\": \"dev-secret-0123456789abcdef0123456789abcdef\",
  \"redirect_uris\": [\"$cb\"]}]" 3600 ', "deviceFlow": true' || exit 1
login_config "$work/dev.yaml" c1 "$(oidc_method dev "$cb" true)"
kc="$work/kubeconfig"
requests="$work/provider_requests"

# start_device NAME [login flags...]: a device login in the background, its output in
# $work/NAME.out and .err, its pid in $login_pid. The person's terminal is not a desktop:
# an SSH session, no display, no BROWSER.
start_device() {
  local name=$1
  shift
  : >"$requests"
  env -u DISPLAY -u WAYLAND_DISPLAY -u BROWSER SSH_CONNECTION="192.0.2.7 50022 192.0.2.1 22" \
    timeout 60 "$bin" login --login-config "$work/dev.yaml" --cluster c1 --kubeconfig "$kc" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  login_pid=$!
  track "$login_pid"
}
# code_of NAME: the user code the login printed.
code_of() {
  wait_until 10 grep -q 'enter the code ' "$work/$1.out" || { echo "no code printed"; cat "$work/$1.out" "$work/$1.err"; }
  sed -n 's/.* and enter the code \(.*\)$/\1/p' "$work/$1.out"
}
verification_uri() { sed -n 's/^To sign in, open \(.*\) in a browser on any device.*/\1/p' "$work/$1.out"; }
# finish_login: waits for the login; sets $rc.
finish_login() { wait "$login_pid"; rc=$?; }
polls() { grep -c "POST /token urn:ietf:params:oauth:grant-type:device_code" "$requests"; }
claim() { cut -d. -f2 <<<"$1" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c "import json,sys; print(json.load(sys.stdin).get('$2',''))" 2>/dev/null; }
id_token_in_kubeconfig() {
  kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="c1-kestrel-default-user")].user.exec.args}' \
    | tr -d '[]"' | tr ',' '\n' | sed -n 's/^--id-token=//p'
}

# 1. auto over SSH takes the device grant; the scripted browser enters the code once the
#    login has been told to wait (authorization_pending); kubectl is let in.
start_device auto
code=$(code_of auto)
[[ -n "$code" ]] && ok "a user code is printed ($code)" || fail "no user code"
expect_in "auto says which way it took and why" "$(cat "$work/auto.err")" \
  "No browser can be opened here (this is an SSH session without a display or BROWSER): signing in with a code entered on another device (--grant-type=device-code)."
expect_in "the complete URI is printed too" "$(cat "$work/auto.out")" "user_code="
wait_until 10 grep -q 'authorization_pending' "$requests" && ok "the provider answers authorization_pending meanwhile" \
  || fail "no authorization_pending poll"
BROWSER_MODE=device BROWSER_USER_CODE="$code" BROWSER_LOGIN=erin python3 "$login_dir/browser.py" "$(verification_uri auto)"
expect_in "the provider's page says the sign-in succeeded" "$(cat "$BROWSER_LOG")" "Sign-in Success"
finish_login
expect_eq "the login exits 0" "$rc" 0
[[ $rc -eq 0 ]] || cat "$work/auto.out" "$work/auto.err"
expect_in "and logs its success" "$(cat "$work/auto.err")" "OIDC Authentication successful."
expect_not_in "every poll kept to the interval" "$(cat "$requests")" "too early"
expect_eq "the ID token written is erin's" "$(claim "$(id_token_in_kubeconfig)" sub)" erin
expect_eq "the entry has the browser login's form" \
  "$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[0].user.exec.args[0]} {.users[0].user.exec.args[1]}')" \
  "token --type=oidc"
expect_eq "kubectl is let in through the entry" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'
expect_eq "the API server saw erin's ID token" \
  "$(claim "$(decode_combo "$(last_bearer)" | sed -n 's/^  1: "\(.*\)"$/\1/p')" sub)" erin

# 2. slow_down: every later poll comes 5 s further apart, and the sign-in still completes.
echo 1 >"$work/device_slow_downs"
start_device slow --grant-type=device-code
code=$(code_of slow)
wait_until 10 grep -q ' 400 slow_down' "$requests" || fail "no slow_down given"
BROWSER_MODE=device BROWSER_USER_CODE="$code" python3 "$login_dir/browser.py" "$(verification_uri slow)"
finish_login
rm -f "$work/device_slow_downs"
expect_eq "a login told to slow down still ends well" "$rc" 0
expect_not_in "and never polls sooner than it was told" "$(cat "$requests")" "too early"
expect_eq "it polled once after the slow_down, 6 s later" "$(polls)" 2

# 3. The person refuses at the provider: access_denied.
start_device denied --grant-type=device-code
code=$(code_of denied)
BROWSER_MODE=device-abort BROWSER_USER_CODE="$code" python3 "$login_dir/browser.py" "$(verification_uri denied)"
finish_login
expect_eq "a refused sign-in ends the login with 1" "$rc" 1
expect_in "saying so" "$(cat "$work/denied.out")" "Error: OIDC login failed: the sign-in was denied at the provider (access_denied"

# 4. Nobody signs in: the provider's code expires (expired_token) while its answer promised
#    longer; then a code whose own expires_in runs out first, on our side.
echo 2 >"$work/device_ttl"
echo 60 >"$work/device_expires_in"
start_device expired --grant-type=device-code
finish_login
expect_eq "an expired code ends the login with 1" "$rc" 1
expect_in "with the provider's expired_token" "$(cat "$work/expired.out")" \
  "the code expired before the sign-in was completed (expired_token"
rm -f "$work/device_ttl"
echo 2 >"$work/device_expires_in"
start_device deadline --grant-type=device-code
finish_login
rm -f "$work/device_expires_in"
expect_eq "a code past its expires_in ends the login with 1" "$rc" 1
expect_in "naming its lifetime" "$(cat "$work/deadline.out")" "expired after 2 seconds before the sign-in was completed"
[[ ! -e "$kc.lock" ]] && ok "nothing is left beside the kubeconfig" || fail "a lock file is left"

# 5. The real browser: headless Chromium opens the verification URI, and the code is typed
#    into the provider's page as a person does.
use_chromium device || exit 1
export CHROMIUM_TRUST="$work/server.pem" CHROMIUM_EXPECT="Sign-in Success" CHROMIUM_ANYWHERE=1
rm -f "$kc"
start_device chromium --grant-type=device-code
code=$(code_of chromium)
CHROMIUM_OPTIONS="code=$code login=frank" "$work/bin/xdg-open" "$(verification_uri chromium)"
finish_login
expect_eq "the login with Chromium as the other device exits 0" "$rc" 0
wait_until 30 test -s "$CHROMIUM_WORK/driver.status"
expect_eq "the browser driver ends with success" "$(cat "$CHROMIUM_WORK/driver.status" 2>/dev/null)" 0
[[ $rc -eq 0 ]] || { cat "$work/chromium.out" "$work/chromium.err"; sed 's/^/  chromium: /' "$CHROMIUM_WORK/chromium.log"; }
check_screenshot device
expect_eq "the ID token written is frank's" "$(claim "$(id_token_in_kubeconfig)" sub)" frank
expect_eq "kubectl is let in" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'

finish "device authorization grant checks passed"
