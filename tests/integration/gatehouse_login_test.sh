#!/usr/bin/env bash
# The centralized login end to end: `login --server` and `login --login-config` through
# the strict Gatehouse stand-in and a scripted browser installed as xdg-open, then
# kubectl presents the written token to a local API server that accepts only what the
# stand-in issued. Then what the browser and the command see when a callback goes wrong.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/gatehouse/lib.sh"

isolate_home
start_gatehouse_peers e2e || exit 1
kc="$work/kubeconfig"
login() { timeout 60 "$bin" login --login-config-cert "$work/ca.pem" --kubeconfig "$kc" "$@"; }
# Whom the API server took the caller for, by the kubeconfig's current context.
whoami() {
  kubectl --kubeconfig "$kc" get --raw /api/v1/namespaces/default 2>&1 |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["metadata"]["annotations"]["demo/user"])' 2>&1
}

# --- the server-side login, through the well-known endpoint ---------------------------
out=$(login --server "$gh" 2>"$work/err")
rc=$?
expect_eq "login --server exits 0" "$rc" 0
expect_in "login --server opens the sign-in page" "$out" "Your browser has been opened to visit:

$gh/select-provider?address=127.0.0.1&audience=e2e&code_challenge="
expect_eq "login --server ends with its success" "${out#*&port=*$'\n'}" "
You are logged in!
Context is stored under the name 'e2e-e2e-default-cli-user'"
[[ $rc -eq 0 ]] || sed 's/^/  /' "$work/err" "$work/gatehouse.err"
expect_eq "the browser got the success page" "$(head -1 "$work/browser.log")" 200
expect_in "the success page" "$(cat "$work/browser.log")" "Authentication successful. Please close this window."
expect_eq "the cluster is the login endpoint's host on 443" \
  "$(kubectl --kubeconfig "$kc" config view -o jsonpath='{.clusters[?(@.name=="e2e")].cluster.server}')" "$api"
expect_eq "kubectl reaches the API server with the token of the person who signed in" "$(whoami)" alice
expect_eq "no request broke the stand-in's rules" \
  "$(python3 -c 'import json,sys; print(sum(1 for l in open(sys.argv[1]) if json.loads(l)["violation"]))' "$work/gatehouse.log")" 0

# Requests the login must answer without ending: a GET of the callback, a page icon,
# a preflight without its private-network header. The sign-in after them still counts.
# A post with another nonce (a page that did not start this login) is told so and ignored.
for probe in get icon bare-preflight forged-nonce; do
  rm -f "$work/browser.log.probe"
  out=$(BROWSER_PROBE=$probe login --server "$gh" 2>&1)
  expect_in "login after a $probe request succeeds" "$out" "You are logged in!"
  expect_eq "$probe answer" "$(head -c 3 "$work/browser.log.probe")" \
    "$(case $probe in get | bare-preflight) echo 405 ;; icon) echo 404 ;; forged-nonce) echo 400 ;; esac)"
done
expect_in "the forged post was told it changed nothing" "$(cat "$work/browser.log.probe")" \
  "This is not the sign-in the login in your terminal is waiting for, so it was ignored."
expect_in "and the terminal too" "$out" "Ignored a request to the login's callback that is not this login's (invalid session nonce)"
expect_not_in "a refused preflight carries no cross-origin headers" "$(cat "$work/browser.log.probe")" "cors headers"

# A second callback after the first changes nothing and holds nothing up.
out=$(BROWSER_MODE=twice login --server "$gh" 2>&1)
expect_in "a repeated callback: the login still succeeds" "$out" "You are logged in!"

# --- a centralized login configuration with two clusters ----------------------------
cat >"$work/central.yaml" <<YAML
configVersion: v1
kind: CentralizedLoginConfig
spec:
  gatehouseLoginURI: $gh
  gatehouseCertificateAuthorityData: $ca_b64
  cluster:
  - name: staging
    server: https://$addr:1
    certificateAuthorityData: $ca_b64
  - name: e2e
    server: $api
    certificateAuthorityData: $ca_b64
YAML
expect_run "without --cluster the clusters are listed" 0 "Please use the --cluster flag to specify a cluster from the list below:

1. Cluster: staging Server: https://$addr:1
2. Cluster: e2e Server: $api" -- "$bin" login --login-config "$work/central.yaml"
rm -f "$kc"
out=$(login --login-config "$work/central.yaml" --cluster e2e --user bob 2>&1)
expect_in "login --cluster e2e" "$out" "Context is stored under the name 'e2e-bob'"
expect_eq "kubectl with the centralized login's token" "$(whoami)" alice

# The same configuration through a pipe (a process substitution), read once for the
# centralized check and the login, with the cluster's CA wrapped at 76 columns in a
# block scalar, as `base64` prints it.
rm -f "$kc"
wrapped=$(base64 "$work/ca.pem" | sed 's/^/      /')
out=$(login --login-config <(cat <<YAML
configVersion: v1
kind: CentralizedLoginConfig
spec:
  gatehouseLoginURI: $gh
  gatehouseCertificateAuthorityData: $ca_b64
  cluster:
  - name: e2e
    server: $api
    certificateAuthorityData: |
$wrapped
YAML
) --cluster e2e 2>&1)
expect_in "login --login-config <(...) with wrapped CA data" "$out" "Context is stored under the name 'e2e-e2e-default-cli-user'"
expect_eq "kubectl trusts the cluster through that CA" "$(whoami)" alice
expect_eq "the kubeconfig holds the CA on one line" \
  "$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{.clusters[?(@.name=="e2e")].cluster.certificate-authority-data}')" \
  "$ca_b64"

# A service that leaves "expires_in" out of its answer (OAuth 2.0 makes it optional): a
# token whose expiry nobody knows, not an expired one.
gatehouse_state ', "code_expires_in": null'
out=$(login --server "$gh" 2>&1)
expect_in "an answer without expires_in: logged in" "$out" "You are logged in!"
expect_eq "kubectl with that token" "$(whoami)" alice

# --- callbacks that go wrong: what the browser sees, what the command prints ---------
failure_page="Authentication unsuccessful. Please see terminal output or contact your cluster administrator."
check_failure() {  # DESCRIPTION STATUS MESSAGE_PART [ENV...]
  local desc=$1 status=$2 part=$3 out rc
  shift 3
  cp "$kc" "$work/before"
  out=$(env "$@" timeout 60 "$bin" login --login-config-cert "$work/ca.pem" --kubeconfig "$kc" --server "$gh" 2>&1)
  rc=$?
  expect_eq "$desc: the command fails" "$rc" 1
  expect_in "$desc: the command says why" "$out" "$part"
  expect_eq "$desc: the browser's status" "$(head -1 "$work/browser.log")" "$status"
  expect_in "$desc: the browser's page" "$(cat "$work/browser.log")" "$failure_page"
  cmp -s "$kc" "$work/before" && ok "$desc: kubeconfig unchanged" || fail "$desc: kubeconfig changed"
}
check_failure "no code" 500 "could not get an authorization code: no authorization code present in form data" BROWSER_MODE=no-code
check_failure "no region" 500 "could not get an authorization code: no sts region present in form data" BROWSER_FORM=aws BROWSER_REGION=

# A token that is already expired when it arrives is never written.
gatehouse_state ', "code_expires_in": -5'
cp "$kc" "$work/before"
out=$(login --server "$gh" 2>&1)
expect_eq "an expired token: the command fails" "$?" 1
expect_in "an expired token: it says so" "$out" "expired"
expect_not_in "an expired token: no success message" "$out" "You are logged in!"
cmp -s "$kc" "$work/before" && ok "an expired token: kubeconfig unchanged" || fail "an expired token was written"

finish "centralized login checks passed"
