#!/usr/bin/env bash
# `login --token-cache` against a real OpenID provider (oidc-provider from npm, with
# refresh tokens that work once and a revocation endpoint): the kubeconfig and the
# `token` processes' arguments never hold a secret, checked against every token the
# provider issued; the cache record's files are the person's own; parallel kubectl runs
# refresh once; clusters share a session per provider, client and user; the discovery
# document is kept between refreshes; `logout` revokes and removes, for cached sessions
# and for an entry of the arguments' form.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
secret=rs-secret-0123456789abcdef0123456789abcdef
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"$secret\", \"redirect_uris\": [\"$cb\"]}]" 3600 \
  ', "rotateRefreshToken": true' || exit 1
export PATH="$work/bin:$PATH"
login_config "$work/c1.yaml" c1 "$(oidc_method rs "$cb" true)"
login_config "$work/c2.yaml" c2 "$(oidc_method rs "$cb" true)"
kc="$work/kubeconfig"
sessions="$HOME/.kube/cache/kestrel/sessions"

# no_secret_in FILE WHAT: none of the tokens the provider issued, nor the client secret.
no_secret_in() {
  local t found=""
  while read -r t; do [[ -n "$t" ]] && grep -qF -- "$t" "$1" && found=yes; done <"$work/issued_tokens"
  grep -qF -- "$secret" "$1" && found=yes
  [[ -z "$found" ]] && ok "$2: no secret" || fail "$2: a secret is in $1"
}
refreshes() { grep -c ' /token refresh_token ' "$work/provider_requests"; }

# 1. Log in with the cache; kubectl uses the entry; a refresh.
login_into_kc c1 "$work/c1.yaml" --cluster c1 --user alice --token-cache
no_secret_in "$kc" "the kubeconfig after login"
no_secret_in <(kubectl --kubeconfig "$kc" config view) "kubectl config view"
args=$(kubectl --kubeconfig "$kc" config view -o jsonpath='{.users[?(@.name=="alice")].user.exec.args}')
[[ "$args" =~ --token-cache=[0-9a-f]{64} && "$args" == *"--cluster=c1"* ]] && ok "the entry names the session" \
  || fail "entry args: $args"
expect_eq "one record, the person's own, 0600 in a 0700 directory" \
  "$(ls "$sessions" | grep -c '^[0-9a-f]*\.json$') $(stat -c '%u %a' "$sessions"/*[0-9a-f].json) $(stat -c '%a' "$sessions" "$HOME/.kube/cache/kestrel" | tr '\n' ' ')" \
  "1 0 600 700 700 "
cp "$kc" "$work/kc.after-login"
expect_eq "kubectl through the cached entry" "$(kubectl_get c1-alice)" '{"ok": true}'
: >"$work/provider_requests"
echo 20 >"$work/ttl"   # what the provider issues from now on lives 20 s: every run refreshes
# The cached access token's expiry moved to the past: the next run must refresh.
sed -i 's/"access_token_expiry":[0-9]*/"access_token_expiry":1/' "$sessions"/*[0-9a-f].json
expect_eq "kubectl after the access token expired" "$(kubectl_get c1-alice)" '{"ok": true}'
expect_eq "one refresh" "$(refreshes)" 1
expect_eq "and no discovery request: the login's document was kept" \
  "$(grep -c 'openid-configuration' "$work/provider_requests")" 0
cmp -s "$kc" "$work/kc.after-login" && ok "the refresh did not touch the kubeconfig" || fail "the kubeconfig changed"
no_secret_in "$kc" "the kubeconfig after a refresh"

# 2. No secret in any `token` process's arguments, as a second user polling /proc sees them.
#    Only this test's processes count (they name its provider): tests that run beside it
#    use the arguments' form on purpose.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin ISSUER="$issuer" python3 - <<'PY' >"$work/seen" &
import os, sys, time
seen = {}
end = time.time() + 8
while time.time() < end:
    for pid in os.listdir("/proc"):
        if pid.isdigit() and pid not in seen:
            try:
                args = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            except OSError:
                continue
            mine = b"--idp-issuer-url=" + os.environ["ISSUER"].encode()
            if any(a.endswith(b"kubectl-kestrel") for a in args[:1]) and b"token" in args and mine in args:
                seen[pid] = b" ".join(args).decode("utf-8", "replace")
print("\n".join(seen.values()))
PY
  poller=$!
  sleep 0.5
  for _ in $(seq 15); do kubectl_get c1-alice >/dev/null; done
  wait "$poller"
  [[ $(wc -l <"$work/seen") -gt 0 ]] && ok "the second user saw $(wc -l <"$work/seen") token processes" \
    || fail "the second user saw no token process"
  no_secret_in "$work/seen" "the token processes' arguments"
else
  echo "skip: polling /proc as a second user needs root and setpriv"
fi

# 3. Parallel runs that all need a refresh: one refresh between them (and the tokens it
# brings live an hour, so the others take them).
echo 3600 >"$work/ttl"
sed -i 's/"access_token_expiry":[0-9]*/"access_token_expiry":1/' "$sessions"/*[0-9a-f].json
: >"$work/provider_requests"
echo 1500 >"$work/token_delay_ms"
pids=()
for i in $(seq 10); do
  (kubectl_get c1-alice >"$work/par.$i") &
  pids+=($!)
done
wait "${pids[@]}"
echo 0 >"$work/token_delay_ms"
expect_eq "10 parallel kubectl runs succeed" "$(for f in "$work"/par.*; do cat "$f"; echo; done | sort -u)" '{"ok": true}'
expect_eq "with one refresh between them" "$(refreshes)" 1
expect_eq "and no refused grant" "$(grep -c ' /token .* 400' "$work/provider_requests")" 0

# 3b. Refresh answers without an ID token, which OIDC Core allows: every run hands kubectl
#     the ID token held with the new access token, and keeps the refresh token the
#     provider rotated. One sent again after it was replaced would end the grant.
record_field() {  # FIELD of alice's record
  python3 -c 'import json,sys,glob; print(json.load(open(glob.glob(sys.argv[1] + "/*[0-9a-f].json")[0]))[sys.argv[2]])' \
    "$sessions" "$1"
}
held_id=$(record_field id_token)
: >"$work/no_refresh_id_token"
echo 20 >"$work/ttl"   # access tokens of 20 s: every run refreshes
sed -i 's/"access_token_expiry":[0-9]*/"access_token_expiry":1/' "$sessions"/*[0-9a-f].json
: >"$work/provider_requests"
: >"$work/issued_tokens"
for i in 1 2 3; do
  expect_eq "kubectl with a refresh that brings no ID token ($i)" "$(kubectl_get c1-alice)" '{"ok": true}'
done
expect_eq "three refreshes, none refused" \
  "$(refreshes) $(grep -c ' /token .* 400' "$work/provider_requests")" "3 0"
expect_eq "the record keeps the ID token it held" "$(record_field id_token)" "$held_id"
expect_eq "and the last refresh token the provider issued" "$(record_field refresh_token)" \
  "$(tail -n 1 "$work/issued_tokens")"
expect_eq "kubectl was handed the held ID token with the newest access token" "$(decode_combo "$(last_bearer)")" \
"1 {
  1: \"$held_id\"
  2: \"$(record_field access_token)\"
}"
rm "$work/no_refresh_id_token"
echo 3600 >"$work/ttl"

# 4. A second cluster with the same provider, client and user shares the session;
#    another user keeps its own.
login_into_kc c2 "$work/c2.yaml" --cluster c2 --user alice --token-cache
expect_eq "two clusters, one session" "$(ls "$sessions" | grep -c '^[0-9a-f]*\.json$')" 1
sed -i 's/"access_token_expiry":[0-9]*/"access_token_expiry":1/' "$sessions"/*[0-9a-f].json
: >"$work/provider_requests"
expect_eq "kubectl on c2" "$(kubectl_get c2-alice)" '{"ok": true}'
expect_eq "kubectl on c1 right after" "$(kubectl_get c1-alice)" '{"ok": true}'
expect_eq "one refresh renewed both" "$(refreshes)" 1
login_into_kc bob "$work/c1.yaml" --cluster c1 --user bob --token-cache
expect_eq "another user, another session" "$(ls "$sessions" | grep -c '^[0-9a-f]*\.json$')" 2
no_secret_in "$kc" "the kubeconfig with three entries"

# 5. The way back in: a missing record names the command to run.
bob_key=$(kubectl --kubeconfig "$kc" config view -o jsonpath='{.users[?(@.name=="bob")].user.exec.args}' |
  grep -o 'token-cache=[0-9a-f]*' | cut -d= -f2)
mv "$sessions/$bob_key.json" "$work/bob.json"
out=$(kubectl_get c1-bob)
expect_in "a missing session says how to log in again" "$out" \
  "no cached login session"
expect_in "naming the command" "$out" "log in again: kubectl kestrel login --cluster c1 --user bob --token-cache"
mv "$work/bob.json" "$sessions/$bob_key.json"

# 6. An entry of the arguments' form, for logout below.
login_into_kc legacy "$work/c2.yaml" --cluster c2 --user carol
legacy_refresh=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="carol")].user.exec.args}' |
  tr -d '[]"' | tr ',' '\n' | sed -n 's/^--refresh-token=//p')
[[ -n "$legacy_refresh" ]] || fail "carol's entry holds no refresh token"

# 7. logout --cluster c2: alice's shared session and carol's entry end, bob's stays.
alice_refresh=$(python3 -c 'import json,sys,glob
for f in glob.glob(sys.argv[1] + "/*[0-9a-f].json"):
    r = json.load(open(f))
    if r["user"] == "alice": print(r["refresh_token"])' "$sessions")
: >"$work/provider_requests"
out=$("$bin" logout --cluster c2 --kubeconfig "$kc" 2>&1)
expect_eq "logout --cluster c2 succeeds" "$?" 0
expect_in "it names what ended" "$out" "Logged out alice at $issuer; the refresh token is revoked."
expect_in "both sessions" "$out" "Logged out carol at $issuer; the refresh token is revoked."
expect_eq "two revocations" "$(grep -c 'POST /token/revocation' "$work/provider_requests")" 2
expect_eq "bob's session stays" "$(ls "$sessions" | grep -c '^[0-9a-f]*\.json$')" 1
revoked() {  # REFRESH_TOKEN: the provider's answer to a refresh with it
  curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" -u "rs:$secret" -d grant_type=refresh_token \
    --data-urlencode "refresh_token=$1" "$issuer/token"
}
expect_eq "alice's refresh token is revoked at the provider" "$(revoked "$alice_refresh")" 400
expect_eq "so is carol's" "$(revoked "$legacy_refresh")" 400
args=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="carol")].user.exec.args}')
[[ "$args" != *"--refresh-token="* && "$args" != *"--id-token="* && "$args" != *"--access-token="* ]] \
  && ok "carol's entry holds no token any more" || fail "carol's args: $args"
expect_in "c1 with alice's ended session says how to log in again" "$(kubectl_get c1-alice)" \
  "log in again: kubectl kestrel login --cluster c2 --user alice --token-cache"

# 8. logout --all.
out=$("$bin" logout --all --kubeconfig "$kc" 2>&1)
expect_eq "logout --all succeeds" "$?" 0
expect_in "it ends bob's session" "$out" "Logged out bob at $issuer"
expect_eq "no session is left" "$(ls "$sessions" | grep -c '^[0-9a-f]*\.json$')" 0
expect_eq "a second logout finds nothing" "$("$bin" logout --all --kubeconfig "$kc" 2>&1)" "No login sessions found."

finish "the token cache keeps secrets out of the kubeconfig and the process table"
