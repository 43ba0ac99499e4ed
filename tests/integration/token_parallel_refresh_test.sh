#!/usr/bin/env bash
# Many `token` runs that need a refresh at once, against a real OpenID provider
# (oidc-provider from npm) whose refresh tokens work once and whose token endpoint
# answers slowly: the runs refresh once between them, all succeed, and the kubeconfig
# ends with the live refresh token. Runs started later with the same, now stale,
# arguments take the stored tokens without contacting the provider.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
secret=rs-secret-0123456789abcdef0123456789abcdef
# Tokens of the login live 30 s: well inside the window in which a run refreshes.
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"$secret\", \"redirect_uris\": [\"$cb\"]}]" 30 \
  ', "rotateRefreshToken": true' || exit 1
export PATH="$work/bin:$PATH"
login_config "$work/login.yaml" c1 "$(oidc_method rs "$cb" true)"
kc="$work/kubeconfig"
user=c1-kestrel-default-user
timeout 120 "$bin" login --login-config "$work/login.yaml" --cluster c1 --kubeconfig "$kc" \
  >"$work/login.out" 2>"$work/login.err" || { fail "login"; cat "$work/login.out" "$work/login.err"; finish; }
kubectl --kubeconfig "$kc" config set-credentials other --token=untouched >/dev/null

# The exec entry as kubectl would run it, one argument per line.
kubectl --kubeconfig "$kc" config view --raw -o json | python3 -c '
import json, sys
for u in json.load(sys.stdin)["users"]:
    if u["name"] == sys.argv[1]:
        print(u["user"]["exec"]["command"])
        print("\n".join(u["user"]["exec"]["args"]))' "$user" >"$work/exec"
mapfile -t exec_line <"$work/exec"
arg_of() { sed -n "s/^--$1=//p" "$2"; }
stored() {
  kubectl --kubeconfig "$kc" config view --raw -o json | python3 -c '
import json, sys
for u in json.load(sys.stdin)["users"]:
    if u["name"] == sys.argv[1]:
        print("\n".join(u["user"].get("exec", {}).get("args", [])) or u["user"].get("token", ""))' "$1"
}
rt0=$(arg_of refresh-token "$work/exec")
[[ -n "$rt0" && ${#exec_line[@]} -gt 5 ]] || { fail "login wrote no exec entry with a refresh token"; finish; }

# From now on the provider issues tokens for an hour, and takes 1.5 s to answer.
echo 3600 >"$work/ttl"
echo 1500 >"$work/token_delay_ms"
: >"$work/provider_requests"

# run_all N TAG: N runs of the entry's command at once; statuses in $work/TAG.N.rc.
run_all() {
  local n=$1 tag=$2 i pids=()
  for (( i = 1; i <= n; i++ )); do
    ( timeout 60 "${exec_line[@]}" >"$work/$tag.$i.out" 2>"$work/$tag.$i.err"; echo $? >"$work/$tag.$i.rc" ) &
    pids+=($!)
  done
  wait "${pids[@]}"
}
count_ok() { grep -lx 0 "$work/$1".*.rc 2>/dev/null | wc -l; }
tokens_of() { for f in "$work/$1".*.out; do python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"]["token"])' "$f" 2>/dev/null; done | sort -u; }

run_all 20 first
expect_eq "20 parallel runs all succeed" "$(count_ok first)" 20
for f in "$work"/first.*.err; do [[ -s "$f" ]] && { echo "  $(basename "$f"): $(cat "$f")"; break; }; done
expect_eq "the provider saw one refresh" "$(grep -c ' /token refresh_token ' "$work/provider_requests")" 1
expect_eq "and no refused grant" "$(grep -c ' /token .* 400' "$work/provider_requests")" 0
expect_eq "every run handed kubectl the same, refreshed credential" "$(tokens_of first | wc -l)" 1
stored "$user" >"$work/stored"
rt1=$(arg_of refresh-token "$work/stored")
[[ -n "$rt1" && "$rt1" != "$rt0" ]] && ok "the kubeconfig holds the rotated refresh token" \
  || fail "refresh token in the kubeconfig: '$rt1' (was '$rt0')"
expect_eq "the other user's entry is untouched" "$(stored other)" untouched
leftovers=$(ls -A "$work" | grep -E '^\.kubeconfig\.tmp-|^kubeconfig\.lock$')
expect_eq "no lock or temporary file is left" "$leftovers" ""

# 10 more runs with the arguments kubectl had before the refresh.
: >"$work/provider_requests"
run_all 10 stale
expect_eq "10 runs with stale arguments all succeed" "$(count_ok stale)" 10
expect_eq "they reach nothing at the provider" "$(cat "$work/provider_requests")" ""
expect_eq "they hand back the stored credential" "$(tokens_of stale)" "$(tokens_of first)"

# The stored refresh token is the live one: the provider accepts it.
echo 0 >"$work/token_delay_ms"
status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" -u "rs:$secret" \
  -d grant_type=refresh_token --data-urlencode "refresh_token=$rt1" "$issuer/token")
expect_eq "the provider accepts the stored refresh token" "$status" 200
# The premise of all of the above: a replaced refresh token is refused.
status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" -u "rs:$secret" \
  -d grant_type=refresh_token --data-urlencode "refresh_token=$rt0" "$issuer/token")
expect_eq "the provider refuses a refresh token it has replaced" "$status" 400

finish "parallel refresh checks passed"
