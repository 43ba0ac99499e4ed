#!/usr/bin/env bash
# kubectl reads a kubeconfig that our writer produced, runs our `token` exec entry and
# presents the credential to a local HTTPS API server, which records it.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
tool=$(tool kubeconfig_tool)

make_certs
start_peers
echo '{"status": 500, "body": {}}' >"$work/scenario.json"   # no refresh expected
kc="$work/kubeconfig"
isolate_home

# 1. The exec form with an access token: kubectl gets the combo token of both tokens.
id=$(jwt alice 3600)
"$tool" oidc kubeconfig="$kc" cluster=c1 server="$base" ca-file="$work/ca.pem" user=alice \
  command="$bin" exec=1 id-token="$id" refresh-token=r0 access-token=at0 \
  expiry=$(( $(date +%s) + 1800 )) client-id=cid client-secret=csecret issuer="$base" idp-ca="$ca_b64" \
  || fail "writing the kubeconfig"
out=$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)
expect_eq "kubectl call with our exec entry succeeds" "$out" '{"ok": true}'
combo=$(last_bearer)
expect_eq "API server received the combo token (decoded by protoc)" "$(decode_combo "$combo")" \
"1 {
  1: \"$id\"
  2: \"at0\"
}"
[[ -s "$work/log" ]] && grep -v '"kind": "api"' "$work/log" | grep -q . \
  && { fail "the provider was contacted although both tokens are valid"; cat "$work/log"; } \
  || ok "no request reaches the provider while both tokens are valid"

# 2. The plain ID token: an exec entry that carries no access token (set by kubectl
# itself) in the file we wrote. No provider is contacted.
: >"$work/log"
id2=$(jwt bob 3600)
kubectl --kubeconfig "$kc" config set-credentials bob --exec-api-version=client.authentication.k8s.io/v1beta1 \
  --exec-command="$bin" --exec-arg=token --exec-arg=--type=oidc --exec-arg=--id-token="$id2" \
  --exec-arg=--refresh-token=r --exec-arg=--client-id=c --exec-arg=--client-secret=s \
  --exec-arg=--idp-issuer-url=https://unreachable.invalid --exec-arg=--user=bob >/dev/null
kubectl --kubeconfig "$kc" config set-context bob --cluster=c1 --user=bob >/dev/null
out=$(kubectl --kubeconfig "$kc" --context bob get --raw /x 2>&1)
expect_eq "kubectl call with the ID token entry succeeds" "$out" '{"ok": true}'
expect_eq "API server received the ID token itself" "$(last_bearer)" "$id2"

# The same entry in client.authentication.k8s.io/v1, which requires interactiveMode:
# kubectl refuses an answer in another version than its entry's.
kubectl --kubeconfig "$kc" config set-credentials bob-v1 --exec-api-version=client.authentication.k8s.io/v1 \
  --exec-interactive-mode=Never --exec-command="$bin" --exec-arg=token --exec-arg=--type=oidc \
  --exec-arg=--id-token="$id2" --exec-arg=--refresh-token=r --exec-arg=--client-id=c --exec-arg=--client-secret=s \
  --exec-arg=--idp-issuer-url=https://unreachable.invalid --exec-arg=--user=bob >/dev/null
kubectl --kubeconfig "$kc" config set-context bob-v1 --cluster=c1 --user=bob-v1 >/dev/null
: >"$work/log"
out=$(kubectl --kubeconfig "$kc" --context bob-v1 get --raw /x 2>&1)
expect_eq "kubectl call with a v1 entry (interactiveMode Never) succeeds" "$out" '{"ok": true}'
expect_eq "API server received the ID token of the v1 entry" "$(last_bearer)" "$id2"

# The document as kubectl reads it: one compact object, no newline after it.
"$bin" token --type=oidc --id-token="$id2" --refresh-token=r --client-id=c --client-secret=s \
  --idp-issuer-url=https://unreachable.invalid --user=bob >"$work/doc"
expect_eq "document ends at its closing brace" "$(tail -c 1 "$work/doc" | od -An -c | tr -d ' ')" "}"
expect_eq "document is one line starting with kind" "$(wc -l <"$work/doc") $(head -c 8 "$work/doc")" '0 {"kind":'

# 3. After a refresh our rewritten entry still works for kubectl and carries the new
# tokens: the access token is about to expire, the provider rotates everything.
: >"$work/log"
id3=$(jwt alice 7200)
cat >"$work/scenario.json" <<JSON
{"status": 200, "body": {"access_token": "at1", "token_type": "Bearer", "expires_in": 3600,
 "refresh_token": "r1", "id_token": "$id3"}}
JSON
"$tool" oidc kubeconfig="$kc" user=alice user-only=1 command="$bin" exec=1 id-token="$id" \
  refresh-token=r0 access-token=at0 expiry=$(( $(date +%s) + 30 )) client-id=cid client-secret=csecret \
  issuer="$base" idp-ca="$ca_b64" || fail "rewriting alice"
out=$(kubectl --kubeconfig "$kc" --context c1-alice get --raw /x 2>&1)
expect_eq "kubectl call that triggers a refresh succeeds" "$out" '{"ok": true}'
expect_eq "API server received the refreshed combo token" "$(decode_combo "$(last_bearer)")" \
"1 {
  1: \"$id3\"
  2: \"at1\"
}"
args=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.users[?(@.name=="alice")].user.exec.args}')
[[ "$args" == *"--refresh-token=r1"* && "$args" == *"--access-token=at1"* && "$args" == *"--id-token=$id3"* ]] \
  && ok "kubeconfig entry rewritten with the rotated tokens" || { fail "entry not rewritten"; echo "$args"; }
# The next call starts from the rewritten entry: no further refresh.
: >"$work/log"
kubectl --kubeconfig "$kc" --context c1-alice get --raw /x >/dev/null 2>&1
grep -q '"kind": "token"' "$work/log" && fail "refreshed again after rotation" || ok "next call uses the stored tokens"

# 4. A failing run: kubectl drops a failed plugin's standard output but shows its
# standard error, so the person sees our error line.
kubectl --kubeconfig "$kc" config set-credentials broken --exec-api-version=client.authentication.k8s.io/v1beta1 \
  --exec-command="$bin" --exec-arg=token --exec-arg=--type=oidc --exec-arg=--id-token="$(jwt bob 10)" \
  --exec-arg=--refresh-token=r --exec-arg=--client-id=c --exec-arg=--client-secret=s \
  --exec-arg=--idp-issuer-url=https://unreachable.invalid --exec-arg=--idp-certificate-authority-data=%%% \
  --exec-arg=--user=broken >/dev/null
kubectl --kubeconfig "$kc" config set-context broken --cluster=c1 --user=broken >/dev/null
out=$(kubectl --kubeconfig "$kc" --context broken get --raw /x 2>&1)
expect_in "kubectl shows why the plugin failed" "$out" \
  "Error: unable to generate token unable to set up CA certificate: unable to decode Identity provider Cert certificate: "

finish "all kubectl token checks passed"
