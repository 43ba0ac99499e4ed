#!/usr/bin/env bash
# create-login-config against the real kubectl: a local HTTPS API server with its own
# CA serves the discovery kubectl needs and the cluster's ClientConfig; our command
# runs kubectl with a kubeconfig that points at it and writes the login configuration.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
command -v kubectl >/dev/null || { echo "kubectl is not on PATH"; exit 1; }

isolate_home  # kubectl's discovery cache stays in there too
mkdir -p "$work/run"
cd "$work/run"

make_certs
: >"$work/requests.log"
python3 "$here/fake_apiserver/server.py" "$work/server.pem" "$work/server.key" "$work/resource.json" \
  "$work/port" "$work/requests.log" 240 &
track $!
wait_for_files "$work/port"
port=$(cat "$work/port")
kc="$work/kubeconfig"
kubeconfig_with_token "$kc" "https://127.0.0.1:$port" test-token

serve() {  # serve CLUSTER_NAME: what the cluster answers for its ClientConfig
  cat >"$work/resource.json" <<JSON
{"apiVersion": "authentication.kestrel.dev/v2alpha1", "kind": "ClientConfig",
 "metadata": {"name": "default", "namespace": "kube-public", "uid": "6f1c2b7e", "resourceVersion": "4711",
              "generation": 3, "creationTimestamp": "2024-05-01T10:00:00Z",
              "annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{}"},
              "managedFields": [{"manager": "kubectl", "operation": "Update", "fieldsType": "FieldsV1",
                                 "fieldsV1": {"f:spec": {}}}]},
 "spec": {"name": "$1", "server": "https://10.0.0.1:443", "certificateAuthorityData": "Y2E=",
          "authentication": [{"name": "oidc", "oidc": {"clientID": "cid", "issuerURI": "https://issuer.example.com",
                              "kubectlRedirectURI": "http://localhost:8000/callback", "scopes": "email"}}],
          "unknownField": 1},
 "status": {"proxy": "http://proxy:3128"}}
JSON
}

expected_doc() {  # expected_doc CLUSTER_NAME: the document our command writes for it
  cat <<DOC
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
metadata:
  creationTimestamp: null
spec:
  authentication:
  - name: oidc
    oidc:
      clientID: cid
      issuerURI: https://issuer.example.com
      kubectlRedirectURI: http://localhost:8000/callback
      lanternRedirectURI: ""
      scopes: email
      userClaim: ""
  certificateAuthorityData: Y2E=
  identityServiceOptions: {}
  internalServer: ""
  name: $1
  server: https://10.0.0.1:443
status: {}
DOC
}

requests() { wc -l <"$work/requests.log"; }

# run NAME WANT_STATUS WANT_STDOUT ARGS...: runs the command, checks its status and whole output.
run() {
  local name=$1 want_status=$2 want=$3
  shift 3
  expect_run "$name" "$want_status" "$want" -- "$bin" create-login-config "$@"
}

serve prod

# Checking the flags alone neither runs kubectl nor writes anything.
before=$(requests)
run "validate" 0 "Validated command input flags." --kubeconfig "$kc" --validate
[[ $(requests) -eq $before && ! -e kubectl-kestrel-config.yaml ]] || fail "validate contacted the cluster or wrote a file"
run "missing kubeconfig" 1 "Error: unable to parse create-login-config command flags: kubeconfig file \"$work/none\" for accessing user cluster does not exist. Please provide kubeconfig file using --kubeconfig flag" \
  --kubeconfig "$work/none" --validate

# The default output file, written from what kubectl read.
run "first run" 0 "" --kubeconfig "$kc"
if ! diff <(expected_doc prod) kubectl-kestrel-config.yaml; then fail "written document differs"; fi
grep -q '/apis/authentication.kestrel.dev/v2alpha1/namespaces/kube-public/clientconfigs/default' "$work/requests.log" \
  || fail "kubectl did not ask for the resource"
[[ $(stat -c %a kubectl-kestrel-config.yaml) == 644 ]] || fail "new file mode is $(stat -c %a kubectl-kestrel-config.yaml)"
listing=$("$bin" listclusters --login-config kubectl-kestrel-config.yaml)
[[ "$listing" == $'Source: kubectl-kestrel-config.yaml\n\nClusters:\n1. Cluster: prod ServerIP: https://10.0.0.1:443' ]] \
  || { fail "listclusters of the written file"; echo "$listing"; }

# A second run merges into the existing output, finds the same cluster and changes nothing.
cp kubectl-kestrel-config.yaml "$work/first"
run "same cluster twice" 1 "Error: unable to acquire login config write data: error merging with file: cannot merge with kubectl-kestrel-config.yaml, because kubectl-kestrel-config.yaml contains a cluster with the same name as the one read from $kc" \
  --kubeconfig "$kc"
cmp -s kubectl-kestrel-config.yaml "$work/first" || fail "failed run changed the output file"

# An existing output and another merge-from file fail before kubectl runs.
before=$(requests)
run "conflicting merge-from" 1 "Error: unable to parse create-login-config command flags: cannot merge from file other.yaml to existing file kubectl-kestrel-config.yaml. Please provide a new output file to merge to using --output flag" \
  --kubeconfig "$kc" --merge-from other.yaml
[[ $(requests) -eq $before ]] || fail "kubectl ran although the flags conflict"

# Merging: the existing documents stay exactly as written (trimmed at the file's ends).
docA=$'# cluster A, kept as written\napiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec: {server: "https://a", name: A}'
docB=$'apiVersion: authentication.kestrel.dev/v1alpha1\nspec:\n  name: B\n  type: oidc'
printf '\n \n%s\n---\n%s\n\n\n' "$docA" "$docB" >two.yaml
serve C
run "merge" 0 "" --kubeconfig "$kc" --merge-from two.yaml --output merged.yaml
if ! diff <(printf '%s\n---\n%s\n---\n' "$docA" "$docB"; expected_doc C) merged.yaml; then fail "merged file differs"; fi
[[ $("$bin" listclusters --login-config merged.yaml | grep -c '^[0-9]\. Cluster: ') -eq 3 ]] || fail "merged file does not list 3 clusters"

# A merge file with a document that is not a ClientConfig.
printf '%s\n---\nspec: [not, a, mapping]\n' "$docA" >bad.yaml
out=$("$bin" create-login-config --kubeconfig "$kc" --merge-from bad.yaml --output out.yaml)
[[ $? -eq 1 && "$out" == "Error: unable to acquire login config write data: error merging with file: merge file bad.yaml does not contain valid ClientConfig. Please pass a valid login-config file to --merge-from flag or write to a new file: cannot unmarshal clientconfig: "* && ! -e out.yaml ]] \
  && ok "invalid merge file" || { fail "invalid merge file"; echo "$out"; }

# An empty existing output file holds no documents to keep.
: >empty.yaml
run "empty output file" 0 "" --kubeconfig "$kc" --output empty.yaml
diff <(expected_doc C) empty.yaml || fail "document written into an empty file differs"

# kubectl failing, and kubectl missing.
rm -f "$work/resource.json"
run "kubectl fails" 1 "Error: error getting \"clientconfig kube-public/default\" using \"$kc\": failed to get clientconfig default in namespace kube-public: exit status 1" \
  --kubeconfig "$kc" --output gone.yaml
[[ ! -e gone.yaml ]] || fail "output written although kubectl failed"
out=$(PATH=/nonexistent "$bin" create-login-config --kubeconfig "$kc" --output gone.yaml)
[[ "$out" == "Error: error getting \"clientconfig kube-public/default\" using \"$kc\": failed to get clientconfig default in namespace kube-public: exec: \"kubectl\": executable file not found in \$PATH" ]] \
  && ok "kubectl missing" || { fail "kubectl missing"; echo "$out"; }

finish "all create-login-config checks passed"
