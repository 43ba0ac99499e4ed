#!/usr/bin/env bash
# Signing in again inside a kubectl command, for entries of the token cache: kubectl in a
# real terminal (tmux) whose session the provider (oidc-provider from npm) no longer
# renews signs the person in through the browser and succeeds in one command; with no
# terminal, or an entry that says never, it fails at once naming the login and no browser
# opens however often a tool retries; a sign-in abandoned with Ctrl-C holds the next
# commands back.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"rs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"]}]" 3600 \
  ', "rotateRefreshToken": true' || exit 1
login_config "$work/c1.yaml" c1 "$(oidc_method rs "$cb" true)"
kc="$work/kubeconfig"
sessions="$HOME/.kube/cache/kestrel/sessions"

# The person's browser: the scripted one, each opening counted. `abandon` makes it a
# browser the person closes without signing in.
mkdir -p "$work/person"
cat >"$work/person/xdg-open" <<SH
#!/bin/sh
echo "\$(date +%T) \$PPID \$1" >>"$work/opened"
[ -e "$work/abandon" ] && exit 0
exec "$login_dir/xdg-open" "\$@"
SH
chmod +x "$work/person/xdg-open"
export PATH="$work/person:$PATH"
opened() { [[ -f "$work/opened" ]] && wc -l <"$work/opened" || echo 0; }
opened_is() { [[ "$(opened)" == "$1" ]]; }

timeout 120 "$bin" login --login-config "$work/c1.yaml" --kubeconfig "$kc" --cluster c1 --token-cache \
  >"$work/login.out" 2>&1 || { fail "login"; cat "$work/login.out"; exit 1; }
ctx=$(kubectl --kubeconfig "$kc" config current-context)
# kubectl's config commands may run the entry's plugin too; what it says there is not
# this test's.
view() { kubectl --kubeconfig "$kc" config view "$@" 2>/dev/null; }
expect_eq "kubectl through the cached entry" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'
: >"$work/opened"

# The provider no longer renews the session: its refresh token is one the provider never
# issued (as one it revoked), and the access token is due.
refuse_session() {
  sed -i 's/"refresh_token":"[^"]*"/"refresh_token":"revoked-elsewhere"/; s/"access_token_expiry":[0-9]*/"access_token_expiry":1/' \
    "$sessions"/*[0-9a-f].json
}

sock="$work/tmux.sock"
on_exit "tmux -S '$sock' kill-server 2>/dev/null"
# in_terminal NAME COMMAND: runs COMMAND in a terminal of its own; NAME.rc holds its exit
# status once it ends, NAME.out and NAME.err what it wrote.
in_terminal() {
  rm -f "$work/$1.rc"
  tmux -S "$sock" new-session -d -s "$1" -x 200 -y 50 \
    "cd '$work'; $2 >'$work/$1.out' 2>'$work/$1.err'; echo \$? >'$work/$1.rc'"
}
finished() { wait_until "$2" test -s "$work/$1.rc"; }
terminal_gone() { ! tmux -S "$sock" has-session -t "$1" 2>/dev/null; }

# 1. A person at the terminal: one kubectl command signs them in again and succeeds.
refuse_session
in_terminal again "kubectl --kubeconfig '$kc' get --raw /x"
if finished again 60; then
  expect_eq "the command that found the session refused succeeds" "$(cat "$work/again.rc") $(cat "$work/again.out")" \
    '0 {"ok": true}'
else
  fail "the command in the terminal did not end"
fi
expect_eq "one browser tab" "$(opened)" 1
grep -q "signing in again" "$work/again.err" && ok "the person is told why the browser opens" \
  || { fail "no word of the sign-in on stderr"; cat "$work/again.err"; }
grep -q '"refresh_token":"revoked-elsewhere"' "$sessions"/*[0-9a-f].json && fail "the session kept the refused token" \
  || ok "the session holds the new sign-in's tokens"
expect_eq "the next command needs nobody" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'
expect_eq "and opens no browser" "$(opened)" 1

# 2. No terminal (a tool running kubectl in the background): it fails at once, naming the
# login, and twenty retries open no browser.
refuse_session
out=$(kubectl --kubeconfig "$kc" get --raw /x </dev/null 2>&1)
[[ "$out" == *"without a person at a terminal"*"kubectl kestrel login --cluster c1"*"--token-cache"* ]] \
  && ok "without a terminal: one line naming the login" || fail "without a terminal: $out"
for _ in $(seq 20); do kubectl --kubeconfig "$kc" get --raw /x </dev/null >/dev/null 2>&1; done
expect_eq "twenty retries without a terminal open no browser" "$(opened)" 1
ls "$sessions" | grep -q '\.signin$' && fail "a run without a person left a sign-in mark" || ok "and leave no mark"

# 3. An entry that says never (client.authentication.k8s.io/v1, interactiveMode: Never):
# kubectl answers in its version, and in a terminal still no browser opens.
user=$(view -o jsonpath="{.contexts[?(@.name==\"$ctx\")].context.user}")
mapfile -t args < <(view --raw -o jsonpath="{range .users[?(@.name==\"$user\")].user.exec.args[*]}{@}{\"\\n\"}{end}")
exec_args=()
for a in "${args[@]}"; do exec_args+=("--exec-arg=$a"); done
kubectl --kubeconfig "$kc" config set-credentials never --exec-api-version=client.authentication.k8s.io/v1 \
  --exec-interactive-mode=Never --exec-command="$bin" "${exec_args[@]}" >/dev/null
kubectl --kubeconfig "$kc" config set-context never \
  --cluster="$(view -o jsonpath="{.contexts[?(@.name==\"$ctx\")].context.cluster}")" --user=never >/dev/null
in_terminal never "kubectl --kubeconfig '$kc' --context never get --raw /x"
finished never 30 || fail "the Never entry's command did not end"
[[ "$(cat "$work/never.rc")" != 0 && "$(cat "$work/never.err")" == *"kubectl kestrel login --cluster c1"* ]] \
  && ok "interactiveMode Never: fails naming the login" || { fail "interactiveMode Never"; cat "$work/never.err"; }
expect_eq "interactiveMode Never: no browser" "$(opened)" 1

# 4. A sign-in the person abandons (the browser closed, Ctrl-C in the terminal) holds the
# next commands back: the second fails at once, with no second tab.
touch "$work/abandon"
in_terminal abandoned "kubectl --kubeconfig '$kc' get --raw /x"
wait_until 30 opened_is 2 || fail "the abandoned sign-in opened no browser"
tmux -S "$sock" send-keys -t abandoned C-c
# Ctrl-C ends the terminal's shell with the command: its window goes.
wait_until 10 terminal_gone abandoned || fail "Ctrl-C did not end the command"
in_terminal second "kubectl --kubeconfig '$kc' get --raw /x"
finished second 30 || fail "the second command did not end"
[[ "$(cat "$work/second.rc")" != 0 && "$(cat "$work/second.err")" == *"did not complete"*"kubectl kestrel login --cluster c1"* ]] \
  && ok "within the quiet period the next command fails at once" || { fail "quiet period"; cat "$work/second.err"; }
expect_eq "and opens no second tab" "$(opened)" 2

# 5. A successful login ends the quiet period at once.
rm -f "$work/abandon"
timeout 120 "$bin" login --login-config "$work/c1.yaml" --kubeconfig "$kc" --cluster c1 --token-cache \
  >"$work/login2.out" 2>&1 || { fail "login after the abandoned sign-in"; cat "$work/login2.out"; }
ls "$sessions" | grep -q '\.signin$' && fail "login left the sign-in mark" || ok "login clears the sign-in mark"
expect_eq "kubectl after the login" "$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)" '{"ok": true}'

finish "kubectl signs the person in again when one is there, and nobody when nobody is"
