#!/usr/bin/env bash
# Refreshes against a real OpenID provider (oidc-provider from npm) whose refresh tokens
# work once, a second use ending the whole sign-in, in both entry forms (the arguments
# login writes, and `login --token-cache`):
#   1. refresh answers without an ID token when the one held has run out: the run fails
#      with one line that names the login, but keeps the refresh token the answer
#      brought, so the next run succeeds once ID tokens come again;
#   2. a spent refresh token: sent once, never again with the other client
#      authentication, and the failure names the login;
#   3. a client the provider takes with client_secret_post only: Basic is refused once,
#      and the way that worked is kept for the runs after.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
secret() { printf '%s-secret-0123456789abcdef0123456789abcdef' "$1"; }  # as oidc_method writes it
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"$(secret rs)\", \"redirect_uris\": [\"$cb\"]},
  {\"client_id\": \"po\", \"client_secret\": \"$(secret po)\", \"redirect_uris\": [\"$cb\"],
   \"token_endpoint_auth_method\": \"client_secret_post\"}]" 3600 ', "rotateRefreshToken": true' || exit 1
export PATH="$work/bin:$PATH"
# With the access token enabled, the login writes an exec entry of its arguments' form.
login_config "$work/c1.yaml" c1 "$(oidc_method rs "$cb" true)"
login_config "$work/c2.yaml" c2 "$(oidc_method po "$cb" true)"
kc="$work/kubeconfig"
requests="$work/provider_requests"
sessions="$HOME/.kube/cache/kestrel/sessions"

# refresh_token_of USER: the refresh token the user's entry holds, or its cache record.
# Read from the files, not through kubectl: a kubectl that picks its version by the
# server's may ask the server first, with the current context's credential.
refresh_token_of() {
  python3 - "$kc" "$sessions" "$1" <<'PY'
import glob, json, re, sys, yaml
kubeconfig, sessions, user = sys.argv[1:]
if user == "bob":
    record = next(f for f in glob.glob(sessions + "/*.json") if re.fullmatch(r"[0-9a-f]{64}\.json", f.split("/")[-1]))
    print(json.load(open(record))["refresh_token"])
else:
    entry = next(u["user"] for u in yaml.safe_load(open(kubeconfig))["users"] if u["name"] == user)
    print(next(a.split("=", 1)[1] for a in entry["exec"]["args"] if a.startswith("--refresh-token=")))
PY
}
sent() { grep -c " refresh_token=$1\$" "$requests"; }  # TOKEN: the requests that carried it
# sent_twice: the refresh tokens that reached the provider more than once.
sent_twice() { grep -o ' refresh_token=.*' "$requests" | sort | uniq -d; }
# our_errors OUTPUT: the lines of ours in a failed kubectl run, one for each run of the
# entry's command (a kubectl that picks its version by the server's runs it twice).
our_errors() { printf '%s\n' "$1" | grep '^Error: unable to generate token '; }
# spend USER: the user's refresh token used once elsewhere, as a stolen copy would be.
spend() {
  curl -s -o /dev/null --cacert "$work/ca.pem" -u "rs:$(secret rs)" -d grant_type=refresh_token \
    --data-urlencode "refresh_token=$(refresh_token_of "$1")" "$issuer/token"
}

# What the provider issues lives 20 s: every run refreshes, as the ID token held is in
# its last minute.
echo 20 >"$work/ttl"
login_into_kc alice "$work/c1.yaml" --cluster c1 --user alice
login_into_kc bob "$work/c1.yaml" --cluster c1 --user bob --token-cache
declare -A login=([alice]="kubectl kestrel login" [bob]="kubectl kestrel login --cluster c1 --user bob --token-cache")
# Before the login, the cached form run without a terminal says why nobody is signed in.
declare -A nobody=([alice]="" [bob]="nobody is signed in here, for kubectl runs this command without a person at a terminal; ")

# 1. Refresh answers without an ID token.
for user in alice bob; do
  : >"$work/no_refresh_id_token"
  : >"$requests"
  : >"$work/issued_tokens"
  spent=$(refresh_token_of $user)
  out=$(kubectl_get c1-$user)
  expect_eq "$user: each run fails with one line that names the login" "$(our_errors "$out" | sort -u)" \
    "Error: unable to generate token the provider's refresh answer holds no ID token, and the ID token held expires within a minute; ${nobody[$user]}log in again: ${login[$user]}"
  expect_eq "$user: the refresh token was sent once, and no other twice" "$(sent "$spent") $(sent_twice)" "1 "
  expect_eq "$user: the refresh token the last answer brought is kept" "$(refresh_token_of $user)" \
    "$(tail -n 1 "$work/issued_tokens")"
  rm "$work/no_refresh_id_token"
  : >"$requests"
  expect_eq "$user: once ID tokens come again, the next run succeeds" "$(kubectl_get c1-$user)" '{"ok": true}'
  expect_eq "$user: none refused, no login, no refresh token sent twice" \
    "$(grep -c ' 400 ' "$requests") $(grep -c '^GET /auth' "$requests") $(sent_twice)" "0 0 "
done

# 2. A refresh token that was spent elsewhere: the provider refuses it (and, as it takes
#    that for theft, ends the sign-in). It is sent once and never with the credentials
#    in the form after the Basic header.
for user in alice bob; do
  spent=$(refresh_token_of $user)
  spend $user
  : >"$requests"
  out=$(kubectl_get c1-$user)
  runs=$(our_errors "$out" | wc -l)
  expect_eq "$user: each run sent the spent refresh token once, with Basic, and nothing else" \
    "$(( runs > 0 )) $(sent "$spent") $(grep -c '^POST /token ' "$requests") $(grep -c "400 invalid_grant auth=basic refresh_token=$spent\$" "$requests")" \
    "1 $runs $runs $runs"
  line=$(our_errors "$out" | sort -u)
  expect_in "$user: the failure is the provider's answer" "$line" \
    "Error: unable to generate token unable to fetch tokens: cannot fetch token: 400 Bad Request; response: "
  expect_eq "$user: and names the login once, at its end" \
    "$(grep -o 'log in again: ' <<<"$line" | wc -l) ${line##*; log in again: }" "1 ${login[$user]}"
  expect_not_in "$user: without the refresh token" "$line" "$spent"
done

# 3. A client the provider takes with client_secret_post only. The login's code
#    exchange learns it: Basic refused, the form taken, and from then on the form first.
: >"$requests"
login_into_kc carol "$work/c2.yaml" --cluster c2 --user carol
expect_eq "the login's code exchange: Basic refused, then the form" \
  "$(grep '^POST /token authorization_code' "$requests" | cut -d' ' -f4-)" \
  "401 invalid_client auth=basic
200 auth=post"
kept="$HOME/.kube/cache/kestrel/client_auth"
expect_eq "the way kept: one record, 0600 in a 0700 directory" \
  "$(ls "$kept" | wc -l) $(stat -c '%a' "$kept"/* "$kept" | tr '\n' ' ')" "1 600 700 "
grep -qF -- "$(secret po)" "$kept"/* && fail "the record holds the client secret" || ok "the record holds no secret"
refreshes() { grep '^POST /token refresh_token' "$requests" | cut -d' ' -f4- | sed 's/ refresh_token=.*//'; }
: >"$requests"
expect_eq "kubectl as carol" "$(kubectl_get c2-carol)" '{"ok": true}'
expect_eq "the refresh goes straight to the form" "$(refreshes | sort -u)" "200 auth=post"
# Without the record (a new machine, a cleared cache) one run pays the refused request.
rm -r "$kept"
: >"$requests"
expect_eq "kubectl as carol without the record" "$(kubectl_get c2-carol)" '{"ok": true}'
expect_eq "Basic refused once (the refresh token untouched), then the form" \
  "$(refreshes | head -n 2) $(refreshes | grep -c auth=basic)" "401 invalid_client auth=basic
200 auth=post 1"
: >"$requests"
expect_eq "kubectl as carol once more" "$(kubectl_get c2-carol)" '{"ok": true}'
expect_eq "the form at once again" "$(refreshes | sort -u)" "200 auth=post"

finish "single-use refresh tokens survive answers without an ID token and are never sent twice"
