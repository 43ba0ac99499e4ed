#!/usr/bin/env bash
# The centralized login in a real headless Chromium: the Gatehouse stand-in's sign-in
# page posts the code to our loopback server from the browser itself (its own inline
# script submits the form), and the browser shows our success page. kubectl then uses
# the written token. A screenshot of the success page is kept beside the binary
# (test-artifacts/gatehouse-success.png).
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/gatehouse/lib.sh"
source "$here/chromium/lib.sh"

isolate_home
start_gatehouse_peers e2e || exit 1
gatehouse_state ', "front_channel_submit": "code"'
use_chromium gatehouse || exit 1
export CHROMIUM_TRUST="$work/server.pem"
kc="$work/kubeconfig"

login_in_chromium "$work/login.out" "$work/login.err" "$bin" login --server "$gh" \
  --login-config-cert "$work/ca.pem" --kubeconfig "$kc"
expect_eq "login exits 0" "$rc" 0
expect_eq "the browser driver ends with success" "$driver" 0
expect_in "the browser shows our success page" "$(cat "$CHROMIUM_WORK/chromium.log")" \
  "/create_kubeconfig: Authentication successful. Please close this window."
expect_in "login prints its success" "$(cat "$work/login.out")" "You are logged in!"
if [[ $rc -ne 0 || "$driver" != 0 ]]; then
  sed 's/^/  login: /' "$work/login.err" "$work/login.out"
  sed 's/^/  chromium: /' "$CHROMIUM_WORK/chromium.log"
fi

check_screenshot gatehouse

out=$(kubectl --kubeconfig "$kc" get --raw /api/v1/namespaces/default 2>&1)
expect_in "kubectl with the token the browser login brought" "$out" '"demo/user": "alice"'

finish "real-browser centralized login checks passed"
