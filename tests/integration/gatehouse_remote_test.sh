#!/usr/bin/env bash
# The centralized login across two machines: `login --remote-login` on one (no
# browser), `login --remote-bootstrap URL` on the other (the browser), their standard
# input and output wired together as a person copying between two shells would.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/gatehouse/lib.sh"

isolate_home
start_gatehouse_peers e2e || exit 1
kc="$work/kubeconfig"
pair() {  # ANSWER -- FIRST_ARGS -- SECOND_ARGS: the JSON of remote_pair.py
  timeout 120 python3 "$here/gatehouse/remote_pair.py" "$bin" "$@"
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1]))' "$1" <<<"$result"; }

result=$(pair 'Yes \n' -- login --server "$gh" --login-config-cert "$work/ca.pem" --kubeconfig "$kc" --remote-login \
  -- login --server "$gh" --login-config-cert "$work/ca.pem")
expect_in "the first machine prints the command for the other" "$(field first_prompt)" \
  "You are authorizing bramble CLI without access to a web browser."
expect_in "the bootstrap URL carries the challenge" "$(field url)" "$gh/select-provider?"
expect_in "the other machine asks first" "$(field second_out)" "DO NOT PROCEED UNLESS YOU ARE BOOTSTRAPPING BRAMBLE"
expect_in "the other machine hands back a line to copy" "$(field second_out)" "Copy the following line back to the bramble CLI"
expect_eq "the other machine ends well" "$(field second_status)" 0
expect_eq "the first machine ends well" "$(field first_status)" 0
expect_in "the first machine is logged in" "$(field first_rest)" "You are logged in!"
out=$(kubectl --kubeconfig "$kc" get --raw /api/v1/namespaces/default 2>&1)
expect_in "kubectl with the token of the two-machine login" "$out" '"demo/user": "alice"'
[[ ! -e "$HOME/.kube/config" ]] && ok "the bootstrap side wrote no kubeconfig" || fail "the bootstrap side wrote a kubeconfig"

# Declining at the other machine: no code; the first machine gets nothing it can use.
result=$(pair 'n\n' -- login --server "$gh" --login-config-cert "$work/ca.pem" --kubeconfig "$work/other" --remote-login \
  -- login --server "$gh" --login-config-cert "$work/ca.pem")
expect_eq "declining ends the bootstrap side without error" "$(field second_status)" 0
expect_not_in "declining prints no code" "$(field second_out)" "Copy the following line"
expect_eq "the first machine fails without a code" "$(field first_status)" 1
[[ ! -e "$work/other" ]] && ok "nothing written after declining" || fail "a kubeconfig was written after declining"

# A bootstrap URL on plain http is refused, after the question, before any browser.
url=$(field url)
out=$(printf 'y\n' | timeout 30 "$bin" login --server "$gh" --login-config-cert "$work/ca.pem" \
  --remote-bootstrap "http://${url#https://}" 2>&1)
expect_eq "an http bootstrap URL: refused" "$?" 1
expect_in "an http bootstrap URL: says why" "$out" "does not match config URL"

finish "two-machine login checks passed"
