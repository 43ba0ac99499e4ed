#!/usr/bin/env bash
# The login for a browser on another machine, as a person does it in a real terminal
# (tmux): the command prints the authorization URL, the person signs in with it
# elsewhere (the scripted browser, which stops where the provider sends it back to the
# loopback address) and pastes the address that browser ended on. kubectl then uses
# what was written against the local API server. Also which way `auto` takes in an SSH
# session without a display.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed (scripts/install-deps.sh)"; exit 0; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
# A provider without the device grant.
start_login_peers "[{\"client_id\": \"kb\", \"client_secret\": \"kb-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"]}]" \
  || exit 1
export PATH="$work/bin:$PATH"
login_config "$work/kb.yaml" c1 "$(oidc_method kb "$cb" true)"
claim() { cut -d. -f2 <<<"$1" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c "import json,sys; print(json.load(sys.stdin).get('$2',''))"; }

sock="$work/tmux.sock"
on_exit "tmux -S '$sock' kill-server 2>/dev/null"
# The login in the pane: standard input is the terminal, standard output goes both to the
# pane and to NAME.out, standard error to NAME.err; the status lands in NAME.rc.
cat >"$work/run.sh" <<SH
#!/usr/bin/env bash
name=\$1; shift
timeout --foreground 60 '$bin' login --login-config '$work/kb.yaml' --cluster c1 --grant-type=authcode-keyboard "\$@" \
  2>'$work/'\$name.err | tee '$work/'\$name.out
echo "\${PIPESTATUS[0]}" >'$work/'\$name.rc
SH

# start NAME [login flags...]: the login in a pane of its own, once it asks for the
# address; $auth_url is the URL it printed and $state the state in it (URL-encoded).
start() {
  local name=$1; shift
  tmux -S "$sock" new-session -d -s "$name" -x 200 -y 50 "bash $work/run.sh $name $*"
  if ! wait_until 10 grep -q "^Address: " "$work/$name.out" 2>/dev/null; then
    fail "$name: no prompt for the address"; cat "$work/$name.out" "$work/$name.err" 2>/dev/null; return 1
  fi
  auth_url=$(sed -n 's/^    //p' "$work/$name.out" | head -1)
  state=$(sed -n 's/.*[?&]state=\([^&]*\).*/\1/p' <<<"$auth_url")
}
# sign_in: the scripted browser, elsewhere, from $auth_url; $ended is where it ended.
sign_in() {
  rm -f "$BROWSER_LOG"
  BROWSER_MODE=stop-at-loopback python3 "$login_dir/browser.py" "$auth_url"
  ended=$(tail -n +2 "$BROWSER_LOG" 2>/dev/null)
}
# type_line NAME TEXT: types TEXT into the pane and presses Enter; waits for the login to end.
type_line() {
  tmux -S "$sock" send-keys -t "$1" -l "$2"
  tmux -S "$sock" send-keys -t "$1" Enter
  wait_for_ended "$1"
}
wait_for_ended() {
  wait_until 20 test -s "$work/$1.rc" || { fail "$1: the login did not end"; return 1; }
  rc=$(cat "$work/$1.rc")
}
# expect_failure NAME MESSAGE: the login ended with status 1 and that error.
expect_failure() {
  expect_eq "$1: exit status 1 and its message" "$rc $(grep -o 'Error: .*' "$work/$1.out")" "1 Error: OIDC login failed: $2"
}

# 1. The whole login: the address is pasted with the blanks a copy picks up.
kc="$work/kubeconfig"
start ok --kubeconfig "$kc"
expect_in "the URL asks for PKCE" "$auth_url" "code_challenge_method=S256"
BROWSER_LOGIN=carol sign_in
expect_in "the browser ended at the redirect URI" "$ended" "$cb?"
expect_in "the pane shows the prompt" "$(tmux -S "$sock" capture-pane -p -J -t ok)" "Address: "
type_line ok "  $ended "
expect_eq "login with the pasted address exits 0" "$rc" 0
[[ $rc -eq 0 ]] || cat "$work/ok.out" "$work/ok.err"
expect_eq "current context" "$(kubectl --kubeconfig "$kc" config current-context 2>&1)" c1-c1-kestrel-default-user
expect_eq "kubectl call through the written entry" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'
sent_id=$(decode_combo "$(last_bearer)" | sed -n 's/^  1: "\(.*\)"$/\1/p')
expect_eq "the API server got the ID token of the person who signed in" "$(claim "$sent_id" sub)" carol

# 2. Failures: each writes nothing.
bad="$work/kc-bad"
start wrong-state --kubeconfig "$bad"
sign_in
type_line wrong-state "$(sed "s/state=[^&]*/state=forged/" <<<"$ended")"
expect_failure wrong-state "response parameter 'state' did not match the expected value"

start denied --kubeconfig "$bad"
type_line denied "$cb?error=access_denied&error_description=The+person+said+no&state=$state"
expect_failure denied "the provider did not sign you in: access_denied: The person said no"

start junk --kubeconfig "$bad"
type_line junk "I signed in, it says the page cannot be reached"
expect_failure junk "the pasted text is not the address the browser ended on: it holds no state and no code; run login again and paste the whole address"

start eof --kubeconfig "$bad"
tmux -S "$sock" send-keys -t eof C-d
wait_for_ended eof
expect_failure eof "no address was pasted: the input ended"
expect_eq "the error starts a line of its own" "$(tail -1 "$work/eof.out")" \
  "Error: OIDC login failed: no address was pasted: the input ended"
[[ ! -e "$bad" ]] && ok "no failed login wrote the kubeconfig" || fail "a failed login wrote $bad"

# 3. Which way a login takes, without a terminal.
# run NAME COMMAND...: output in NAME.out and NAME.err, status in $rc.
run() {
  local name=$1; shift
  rm -f "$BROWSER_LOG"
  timeout 20 "$@" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}
# Input that never ends, for the commands that must not read any: a read would hang.
mkfifo "$work/held"
exec 7<>"$work/held"
ssh_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u BROWSER SSH_CONNECTION="10.0.0.1 50000 10.0.0.2 22")
run auto "${ssh_env[@]}" "$bin" login --login-config "$work/kb.yaml" --cluster c1 --kubeconfig "$bad" </dev/null
expect_eq "auto over SSH without a display: the line naming the way" "$(cut -d' ' -f3- "$work/auto.err")" \
  "No browser can be opened here (this is an SSH session without a display or BROWSER): signing in through a browser elsewhere, pasting the address it ends on (--grant-type=authcode-keyboard). Pass --grant-type=authcode to use a browser here anyway."
expect_in "auto asks for the pasted address" "$(cat "$work/auto.out")" "Address: "
[[ ! -e "$BROWSER_LOG" ]] && ok "auto started no browser" || fail "auto over SSH started the browser"
run device "$bin" login --login-config "$work/kb.yaml" --cluster c1 --kubeconfig "$bad" --grant-type=device-code <"$work/held"
expect_eq "device-code against a provider without it" "$rc $(cat "$work/device.out")" \
  "1 Error: OIDC login failed: the provider $issuer offers no device authorization: log in with --grant-type=authcode-keyboard"
requests_before=$(wc -l <"$work/provider_requests")
run unknown "$bin" login --login-config "$work/kb.yaml" --cluster c1 --kubeconfig "$bad" --grant-type=x <"$work/held"
expect_eq "an unknown grant type" "$rc $(cat "$work/unknown.out")" \
  "1 Error: unable to parse login command flags: invalid --grant-type: unknown grant type \"x\": use auto, authcode, device-code or authcode-keyboard"
expect_eq "it asked the provider nothing" "$(wc -l <"$work/provider_requests")" "$requests_before"
[[ ! -e "$bad" ]] && ok "nor did these write the kubeconfig" || fail "wrote $bad"

finish "all pasted-address login checks passed"
