#!/usr/bin/env bash
# A machine several people share (a bastion, a build server): a second local user,
# `nobody` here, tries what such a user can. Against a waiting direct OIDC login and a
# waiting centralized login it asks for /login, sends a wrong state and a wrong nonce,
# posts the AWS callback, signs in on its own, sends a hundred forged callbacks that it
# closes at once while thousands of its sockets make the kernel's socket table slow to
# read, floods the server with connections and holds others open a byte at a time (as a
# hostile page in the person's browser does too); each is refused, and the person's own
# browser then completes the login with the person's identity. Then it plants kubeconfig paths in a sticky world-writable
# directory (a 0666 file, a link, a dangling link, a FIFO): each is refused or written
# safely, and nothing that user can read holds a token afterwards.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "skip: acting as a second user needs root and setpriv"
  exit 0
fi

# other CMD...: CMD as the second user (nobody), with nothing of ours in its environment.
other() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent "$@"; }
# A sticky directory everyone may write, as /tmp is; the second user's files go there.
shared=$(mktemp -d)
chmod 1777 "$shared"
on_exit "rm -rf '$shared'"
isolate_home

port=$(free_port)
cb="http://127.0.0.1:$port/callback"
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"rs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"]}]" \
  || exit 1
login_config "$work/login.yaml" c1 "$(oidc_method rs "$cb" true)"
# The provider's CA, kept apart: the Gatehouse peers below make certificates of their own.
cp "$work/ca.pem" "$work/oidc-ca.pem"
cp "$work/ca.pem" "$shared/ca.pem"
chmod 644 "$shared/ca.pem"
mkdir -p "$work/oidcbin" "$work/nobrowser"
ln -s "$here/oidc_login/xdg-open" "$work/oidcbin/xdg-open"
# The person's desktop opens nothing: the test is the person's browser.
printf '#!/bin/sh\nexit 0\n' >"$work/nobrowser/xdg-open"
chmod +x "$work/nobrowser/xdg-open"
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@"; }
# attack WHO WHAT ARGS...: callback_attacks.py run by WHO ("other", the second user, or
# "person", a hostile page in the person's own browser), in the background; its pid in
# $attacker.
attack() {
  local who=$1; shift
  if [[ $who == other ]]; then other python3 "$here/callback_attacks.py" "$@" &
  else python3 "$here/callback_attacks.py" "$@" &
  fi
  attacker=$!
  track "$attacker"
}
stop() { kill "$@" 2>/dev/null; wait "$@" 2>/dev/null; }

# --- a direct OIDC login ----------------------------------------------------------
kc="$work/kubeconfig"
PATH="$work/nobrowser:$PATH" timeout 120 "$bin" login --login-config "$work/login.yaml" --cluster c1 \
  --kubeconfig "$kc" >"$work/direct.out" 2>"$work/direct.err" &
login=$!
track "$login"
listening() { [[ $(status_of "http://127.0.0.1:$port/favicon.ico") == 404 ]]; }
# Whether the login still waits: it has printed no error, and its server
# still answers (a login that ended can linger as a process under `timeout`).
waiting() { ! grep -q "Error:" "$work/$1.out" && kill -0 "$login" 2>/dev/null && [[ $(status_of "http://127.0.0.1:$2/") != 000 ]]; }
wait_until 20 listening || fail "the callback server never came up"

answer=$(other curl -s -w ' %{http_code}' --max-time 5 "http://127.0.0.1:$port/login")
expect_eq "another user's /login is refused" "$answer" "This login belongs to another user of this machine.
 403"
expect_eq "so is its callback with a state of its own" \
  "$(other curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/callback?state=x&code=y")" 403
# Its own sign-in through a browser: the first request already goes nowhere.
other env BROWSER_LOG="$shared/browser.other" BROWSER_CA="$shared/ca.pem" BROWSER_LOGIN=mallory \
  python3 "$here/oidc_login/browser.py" "http://127.0.0.1:$port/login" || true
expect_eq "another user's sign-in never reaches the provider" "$(head -1 "$shared/browser.other" 2>/dev/null)" 403
waiting direct "$port" && ok "the login is still waiting" || fail "the login ended: $(cat "$work/direct.out")"

# The socket table made slow to read with thousands of the second user's own sockets:
# a forged callback whose socket is closed before the server looks at it must not pass
# for root (the kernel lists such a socket with uid 0), a hundred times over.
( ulimit -n 20000 && exec setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin \
    python3 "$here/callback_attacks.py" pad 12000 >"$work/pad.out" ) &
padder=$!
track "$padder"
wait_until 60 grep -q ready "$work/pad.out" || fail "the socket table was not padded"
other python3 "$here/callback_attacks.py" forge "$port" 100
sleep 1  # time enough for a login that took one of them to end
waiting direct "$port" && ok "a hundred forged callbacks sent and closed at once: the login is still waiting" \
  || fail "the login ended: $(cat "$work/direct.out")"
expect_not_in "none of them reached the login's callback" "$(cat "$work/direct.err")" "Ignored a request"
# Then a flood of the second user's connections, 64 in flight, beside forty that trickle,
# and forty more that trickle from the person's own user (a hostile page): the person's
# browser still gets through.
attack other flood "$port" 64 25 >/dev/null; flooder=$attacker
attack other trickle "$port" 40 20; trickler=$attacker
attack person trickle "$port" 40 20; page=$attacker
sleep 2
BROWSER_LOG="$work/browser.log" BROWSER_CA="$work/oidc-ca.pem" BROWSER_LOGIN=alice \
  timeout 60 python3 "$here/oidc_login/browser.py" "http://127.0.0.1:$port/login"
expect_eq "the person's browser gets through the flood and the trickles" "$(head -1 "$work/browser.log")" 200
wait "$login"
expect_eq "the login succeeds" "$?" 0
id_token=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[0].user.exec.args}' |
  tr -d '[]"' | tr ',' '\n' | sed -n 's/^--id-token=//p')
expect_eq "with the person's identity" \
  "$(cut -d. -f2 <<<"$id_token" | tr '_-' '/+' | base64 -d 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["sub"])')" alice
expect_in "refusals are logged, without secrets" "$(cat "$work/direct.err")" \
  "Refused a connection to the login's callback server from another user of this machine (uid 65534)."
expect_eq "the code came with a PKCE challenge" "$(grep -c 'GET /auth .* pkce=S256' "$work/provider_requests")" 1
stop "$flooder" "$trickler" "$page" "$padder"

# --- a centralized login ------------------------------------------------------------
source "$here/gatehouse/lib.sh"
start_gatehouse_peers e2e || exit 1
cp "$work/ca.pem" "$shared/gatehouse-ca.pem"
ln -sf "$work/nobrowser/xdg-open" "$work/bin/xdg-open"
gkc="$work/gatehouse-kubeconfig"
timeout 120 "$bin" login --login-config-cert "$work/ca.pem" --kubeconfig "$gkc" --server "$gh" \
  >"$work/central.out" 2>"$work/central.err" &
login=$!
track "$login"
wait_until 20 grep -q 'port=' "$work/central.out" || { fail "no sign-in URL"; cat "$work/central.out" "$work/central.err"; }
signin=$(grep -o 'https://[^ ]*select-provider[^ ]*' "$work/central.out")
cport=$(sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p' <<<"$signin")
expect_eq "another user's AWS callback is refused" \
  "$(other curl -s -o /dev/null -w '%{http_code}' --max-time 5 -d region=us-west-2 "http://127.0.0.1:$cport/aws/token")" 403
expect_eq "so is a code with a wrong nonce" \
  "$(other curl -s -o /dev/null -w '%{http_code}' --max-time 5 -d code=x -d nonce=forged "http://127.0.0.1:$cport/create_kubeconfig")" 403
gatehouse_state ', "front_channel_user": "mallory"'
other env BROWSER_LOG="$shared/gatehouse.other" BROWSER_CA="$shared/gatehouse-ca.pem" python3 "$here/gatehouse/browser.py" "$signin"
expect_eq "another user's sign-in with the person's URL is refused" "$(head -1 "$shared/gatehouse.other" 2>/dev/null)" 403
waiting central "$cport" && ok "the centralized login is still waiting" \
  || fail "the centralized login ended: $(cat "$work/central.out")"
gatehouse_state
attack other trickle "$cport" 40 15; trickler=$attacker
sleep 1
BROWSER_LOG="$work/gatehouse-browser.log" BROWSER_CA="$work/ca.pem" timeout 60 python3 "$here/gatehouse/browser.py" "$signin"
wait "$login"
expect_eq "the centralized login succeeds" "$?" 0
expect_in "and says so" "$(cat "$work/central.out")" "You are logged in!"
expect_eq "with the person's identity" \
  "$(kubectl --kubeconfig "$gkc" get --raw /api/v1/namespaces/default 2>&1 |
     python3 -c 'import json,sys; print(json.load(sys.stdin)["metadata"]["annotations"]["demo/user"])' 2>&1)" alice
stop "$trickler"

# --- kubeconfig paths planted in a shared directory ---------------------------------
other sh -c "cd '$shared' && printf 'apiVersion: v1\nkind: Config\n' >open.yaml && chmod 666 open.yaml &&
  printf 'theirs\n' >theirs.yaml && chmod 666 theirs.yaml && ln -s theirs.yaml link.yaml &&
  ln -s created-for-them.yaml dangling.yaml && mkfifo fifo.yaml && chmod 666 fifo.yaml"
# login_into NAME KUBECONFIG: a direct login through the scripted browser.
login_into() {
  PATH="$work/oidcbin:$PATH" BROWSER_LOG="$work/browser.log" BROWSER_CA="$work/oidc-ca.pem" \
    timeout 60 "$bin" login --login-config "$work/login.yaml" --cluster c1 --kubeconfig "$2" >"$work/$1.out" 2>&1
}
check_refused() {  # NAME FILE WANT_MESSAGE_PART
  login_into "$1" "$shared/$2"
  expect_eq "$1: the login fails" "$?" 1
  expect_in "$1: and says why" "$(cat "$work/$1.out")" "$3"
}
check_refused "a 0666 file of another user" open.yaml "open.yaml belongs to another user (uid 65534)"
check_refused "another user's link" link.yaml "refusing to follow $shared/link.yaml: a link another user (uid 65534) made"
check_refused "another user's dangling link" dangling.yaml "refusing to follow $shared/dangling.yaml"
[[ ! -e "$shared/created-for-them.yaml" ]] && ok "the dangling link's target was not created" \
  || fail "created $shared/created-for-them.yaml"
check_refused "a FIFO" fifo.yaml "fifo.yaml is not a regular file"
# A FIFO planted under the name of our lock file: waited for as a held lock (5 s), never
# hung on.
other mkfifo "$shared/fifo-lock.yaml.lock"
start=$(date +%s)
check_refused "a planted FIFO lock" fifo-lock.yaml "lock file $shared/fifo-lock.yaml.lock is held by another process"
(( $(date +%s) - start < 30 )) && ok "a planted FIFO lock: no hang" || fail "a planted FIFO lock: took too long"
login_into fresh "$shared/mine.yaml"
expect_eq "a new file in the shared directory: written" "$?" 0
expect_eq "owned by the person, 0600" "$(stat -c '%u %a' "$shared/mine.yaml")" "0 600"
other cat "$shared/mine.yaml" >/dev/null 2>&1 && fail "the other user reads the new kubeconfig" \
  || ok "the other user cannot read it"
refresh=$(kubectl --kubeconfig "$shared/mine.yaml" config view --raw -o jsonpath='{.users[0].user.exec.args}' |
  tr -d '[]"' | tr ',' '\n' | sed -n 's/^--refresh-token=//p')
[[ -n "$refresh" ]] || fail "no refresh token written"
readable=$(other grep -rlF -- "$refresh" "$shared" 2>/dev/null)
expect_eq "nothing the other user can read holds the token" "$readable" ""
expect_eq "the other user's files are as they were" "$(cat "$shared/open.yaml" "$shared/theirs.yaml")" \
  "apiVersion: v1
kind: Config
theirs"

finish "a second user of the machine gets nothing"
