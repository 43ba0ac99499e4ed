#!/usr/bin/env bash
# `login` with an LDAP method, end to end: the Endpoints read and the port-forward
# upgrade at a fake API server whose SPDY side is spdy-transport (checked against
# kubectl by portforward_kubectl_test.sh), the tunnel to the pod's port 15001, and the
# token exchange at an STS test server behind it whose certificate the cluster CA issued.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/portforward/lib.sh"
tunnel_tool=$(tool tunnel_tool)
isolate_home
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

# Only the proxy knows this name; the API server's certificate holds it too.
proxied_host=apiserver.example.test
start_pf_peers "$proxied_host" || exit 1
server="https://127.0.0.1:$apiserver_port"

user=alice
password='s3cr&t<pw>'     # <, > and & must reach the bearer token escaped
ldap_host='ldaps://ldap.example.test:636'
user_b64=$(printf %s "$user" | base64 -w0)
password_b64=$(printf %s "$password" | base64 -w0)

# The bearer token the API server and the STS must see for an audience: compact JSON,
# members in the fixed order, <, > and & escaped, then standard base64.
bearer_json() {
  python3 -c '
import json, sys
user, password, host, audience = sys.argv[1:5]
text = json.dumps({"user": user, "password": password, "ldaphost": host, "audience": audience},
                  separators=(",", ":"))
print(text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"), end="")' \
    "$user" "$password" "$ldap_host" "$1"
}
bearer_for() { bearer_json "$1" | base64 -w0; }
bearer=$(bearer_for "$server")

pod_ref() { printf '{"ip": "%s", "targetRef": {"kind": "%s", "namespace": "kestrel-identity-service", "name": "%s"}}' "$@"; }
# Two ready pods in two subsets; a not-ready pod, a node and an address without a
# target reference are never chosen.
ready_endpoints="{\"kestrel-identity-service/gatehouse\": {\"subsets\": [
  {\"addresses\": [$(pod_ref 192.0.2.1 Pod gatehouse-a), $(pod_ref 192.0.2.9 Node node-1), {\"ip\": \"192.0.2.8\"}],
   \"notReadyAddresses\": [$(pod_ref 192.0.2.3 Pod gatehouse-c)], \"ports\": [{\"port\": 15001}]},
  {\"addresses\": [$(pod_ref 192.0.2.2 Pod gatehouse-b)], \"ports\": [{\"port\": 15001}]}]}}"
unready_endpoints="{\"kestrel-identity-service/gatehouse\": {\"subsets\": [
  {\"addresses\": [$(pod_ref 192.0.2.9 Node node-1), {\"ip\": \"192.0.2.8\"}],
   \"notReadyAddresses\": [$(pod_ref 192.0.2.3 Pod gatehouse-c)]}]}}"

# use [EXTRA_MEMBERS [ENDPOINTS [TOKEN]]]: the scenario of the next case; the logs start empty.
use() {
  [[ -f "$work/apiserver.log" ]] && cat "$work/apiserver.log" >>"$work/apiserver.all"
  rm -f "$work/apiserver.log" "$work/sts.log"
  scenario "{\"token\": \"${3:-$bearer}\", \"ports\": {\"15001\": $sts_port, \"7000\": $echo_port},
    \"endpoints\": ${2:-$ready_endpoints}${1:+, $1}}"
}

# login_config FILE SERVER [CA_B64]: one cluster "ldapc" with one LDAP method.
login_config() {
  client_config "$1" ldapc "$2" "${3-$ca_b64}" corp-ldap "    ldap:
      host: $ldap_host
      user:
        baseDN: ou=people,dc=example,dc=test
        loginAttribute: uid"
}
login_config "$work/login.yaml" "$server"

# run_login NAME [LOGIN_CONFIG [PASSWORD_FLAG]]: output in $work/NAME.out/.err, status in
# $rc, the kubeconfig written to $work/NAME.kubeconfig.
run_login() {
  local name=$1
  timeout 30 "$bin" login --login-config "${2:-$work/login.yaml}" --cluster ldapc --kubeconfig "$work/$name.kubeconfig" \
    --ldap-username "$user_b64" --ldap-password "${3-$password_b64}" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}

# The password and what carries it never reach the terminal, even on failure.
no_secrets_shown() {
  local name=$1 secret
  for secret in "$password" "$password_b64" "$bearer"; do
    if grep -qF -- "$secret" "$work/$name.out" "$work/$name.err"; then
      fail "$name: the output shows a secret"; return
    fi
  done
}

# expect_failure NAME PYTHON_REGEX: exit status 1, one error line on stdout matching the
# whole pattern, no kubeconfig written, no secret shown.
expect_failure() {
  local name=$1 line
  line=$(cat "$work/$name.out")
  if [[ $rc -eq 1 ]] && python3 -c 'import re, sys; sys.exit(0 if re.fullmatch(sys.argv[1], sys.argv[2]) else 1)' "$2" "$line"; then
    ok "$name"
  else
    fail "$name (rc $rc)"; echo "  got:  $line"; echo "  want: $2"; sed 's/^/  stderr: /' "$work/$name.err"
  fi
  [[ ! -e "$work/$name.kubeconfig" ]] || fail "$name: a failed login wrote a kubeconfig"
  no_secrets_shown "$name"
}
re() { python3 -c 'import re, sys; print(re.escape(sys.argv[1]), end="")' "$1"; }
lifetime_log() {  # LIFETIME_TEXT: the two lines the logger writes on success
  printf '%s' '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
  re "LDAP login successful.
Re-login after the token in the kubeconfig expires in $1."
}
matches() { python3 -c 'import re, sys; sys.exit(0 if re.fullmatch(sys.argv[1], open(sys.argv[2]).read().rstrip("\n")) else 1)' "$1" "$2"; }
kc() { kubectl --kubeconfig "$1" config view --raw -o jsonpath="$2"; }
sts_field() { python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$work/sts.log" "$1" 2>&1; }

tunnel_error='could not obtain an STS token: Post "https://127.0.0.1:15001/sts/v1beta/token": '
prefix="$(re "Error: LDAP login failed: $tunnel_error")"

# 1. Success.
use
run_login ok
if [[ $rc -eq 0 && ! -s "$work/ok.out" ]] && matches "$(lifetime_log '1 hr(s)')" "$work/ok.err"; then
  ok "login succeeds and logs the token's lifetime"
else
  fail "login (rc $rc)"; cat "$work/ok.out" "$work/ok.err"
fi
no_secrets_shown ok
# Everything below looks at what that login did; nothing to look at if it failed.
if [[ $rc -eq 0 ]]; then
# What the STS and the API server saw during that login.
expect_eq "STS request: POST with a JSON body" "$(sts_field method) $(sts_field path) $(sts_field contentType)" \
  "POST /sts/v1beta/token application/json"
got_body=$(python3 -c '
import json, sys
print(json.dumps(json.loads(json.loads(open(sys.argv[1]).readline())["body"], object_pairs_hook=list)))' "$work/sts.log" 2>&1)
expect_eq "STS request body: members in order" "$got_body" "$(python3 -c '
import json, sys
print(json.dumps([["grantType", "urn:ietf:params:oauth:grant-type:token-exchange"], ["audience", sys.argv[1]],
  ["requestedTokenType", "urn:ietf:params:oauth:token-type:access_token"], ["subjectToken", sys.argv[2]],
  ["subjectTokenType", "urn:halyard:params:oauth:token-type:ldap"]]))' "$server" "$bearer")"
expect_eq "API server: the Endpoints read and the upgrade, with the LDAP bearer token" \
  "$(pf_log request method path authorization; pf_log upgrade method upgrade protocols status authorization)" \
  "GET /api/v1/namespaces/kestrel-identity-service/endpoints/gatehouse Bearer $bearer
POST SPDY/3.1 [\"portforward.k8s.io\"] 101 Bearer $bearer"
sent=$(pf_log request authorization | head -1 | sed 's/^Bearer //' | base64 -d 2>/dev/null)
expect_eq "bearer token decodes to user, password, ldaphost, audience in order" "$sent" "$(bearer_json "$server")"
expect_eq "streams: error then data, port 15001, request id 1, names lower-case on the wire" \
  "$(pf_log stream headers wireNames | python3 -c '
import json, sys
for line in sys.stdin:
    h, names = map(json.loads, line.split())
    print(h.get("streamtype"), h.get("port"), h.get("requestid"), ",".join(sorted(h)), ",".join(sorted(names)))')" \
  "error 15001 1 port,requestid,streamtype port,requestid,streamtype
data 15001 1 port,requestid,streamtype port,requestid,streamtype"
expect_eq "the error stream: closed by the client at once, nothing written" "$(pf_log error-stream-closed port bytes)" "15001 0"

# The kubeconfig, read by kubectl (which asks the API server for /version as it starts).
kcfg="$work/ok.kubeconfig"
expect_eq "user entry holds only the access token" "$(kc "$kcfg" '{.users[?(@.name=="ldapc-kestrel-default-user")].user}')" \
  '{"token":"sts-access-token"}'
expect_eq "cluster entry" "$(kc "$kcfg" '{.clusters[?(@.name=="ldapc")].cluster.server} {.clusters[?(@.name=="ldapc")].cluster.certificate-authority-data}')" \
  "$server $ca_b64"
expect_eq "current context" "$(kubectl --kubeconfig "$kcfg" config current-context)" ldapc-ldapc-kestrel-default-user

# kubectl presents the access token to the API server.
use "" "" sts-access-token
expect_eq "kubectl uses the access token" "$(timeout 30 kubectl --kubeconfig "$kcfg" get --raw /version 2>&1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["gitVersion"])' 2>&1)" v1.32.0
fi

# 2. A token without a lifetime.
use '"sts": "noexpiry"'
run_login noexpiry
if [[ $rc -eq 0 ]] && matches "$(lifetime_log '')" "$work/noexpiry.err"; then ok "no expiresIn: empty lifetime text"
else fail "no expiresIn (rc $rc)"; cat "$work/noexpiry.out" "$work/noexpiry.err"; fi

# 3. An error report after the first second is dropped: the STS answers only after the
# kubelet-like server has written its late error.
use '"lateError": "error forwarding port 15001 to pod gatehouse-a, uid : connection reset by peer", "stsDelayMs": 2500'
run_login late
if [[ $rc -eq 0 ]] && matches "$(lifetime_log '1 hr(s)')" "$work/late.err" && grep -q '"late-error"' "$work/apiserver.log"; then
  ok "late error-stream report is dropped"
else
  fail "late error (rc $rc)"; cat "$work/late.out" "$work/late.err"
fi
no_secrets_shown late

# 4. Tunnel failures.
use "" "$unready_endpoints"
run_login no-endpoints
expect_failure no-endpoints "${prefix}no endpoints found"
expect_eq "no upgrade without a ready pod" "$(pf_log upgrade path)" ""

use '"endpointsError": {"code": 500, "reason": "InternalError", "message": "etcdserver: leader changed"}'
run_login endpoints-fail
expect_failure endpoints-fail "${prefix}$(re 'failed to obtain an endpoint for deployment kestrel-identity-service/gatehouse: ').*etcdserver: leader changed.*"

use '"refuseUpgrade": true'
run_login upgrade-refused
expect_failure upgrade-refused "${prefix}$(re 'failed to open a connection to the port forwarding endpoint on the pod (')(gatehouse-[ab])$(re '): unable to upgrade connection: pods "')\\1$(re '" is forbidden: User "ldap" cannot create resource "pods/portforward" in API group "" in the namespace "kestrel-identity-service"')"

use '"ports": {}'
run_login port-refused
expect_failure port-refused "${prefix}$(re 'failed to connect to the remote port: error forwarding port 15001 to pod ')gatehouse-[ab]$(re ', uid : dial tcp4 127.0.0.1:15001: connect: connection refused')"

# 5. The STS's answers.
use '"sts": "404"'
run_login sts-404
expect_failure sts-404 "$(re 'Error: LDAP login failed: STS endpoint is not reachable. Please try again or contact the cluster administrator to resolve the issue')"
use '"sts": "401"'
run_login sts-401
expect_failure sts-401 "$(re 'Error: LDAP login failed: could not obtain an STS token: bad credentials')"
use '"sts": "500"'
run_login sts-500
expect_failure sts-500 "$(re 'Error: LDAP login failed: unable to parse STS Token Response: ').+"

# 6. Refused before any network access.
login_config "$work/noca.yaml" "$server" ""
use
run_login no-ca "$work/noca.yaml"
expect_failure no-ca "$(re 'Error: LDAP login failed: certificateAuthorityData is not provided for the cluster in the login configuration file')"
[[ ! -s "$work/apiserver.log" && ! -s "$work/sts.log" ]] && ok "no CA: no network access" || fail "no CA: a server was contacted"

use
run_login no-password "" ""
expect_failure no-password "$(re 'Error: LDAP login failed: unable to create bearer token: username, password, audience, and host must be specified to create ldap bearer token')"
[[ ! -s "$work/apiserver.log" ]] && ok "no password: no network access" || fail "no password: the API server was contacted"

# 7. Through an HTTPS proxy from the environment: the API server's name is known to the
# proxy alone, so both the Endpoints read and the upgrade must go through it.
node "$pf_dir/proxy.mjs" "$work" "{\"$proxied_host:$apiserver_port\": $apiserver_port}" >"$work/proxy.out" 2>&1 &
track $!
wait_for_files "$work/proxy_port"
proxied_server="https://$proxied_host:$apiserver_port"
login_config "$work/proxied.yaml" "$proxied_server"
use "" "" "$(bearer_for "$proxied_server")"
HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy_port" 2>/dev/null)" run_login proxied "$work/proxied.yaml"
if [[ $rc -eq 0 ]] && matches "$(lifetime_log '1 hr(s)')" "$work/proxied.err"; then ok "login through an HTTPS proxy"
else fail "proxied login (rc $rc)"; cat "$work/proxied.out" "$work/proxied.err"; fi
expect_eq "proxy carried the Endpoints read and the upgrade" \
  "$(sort -u "$work/proxy.log" 2>/dev/null) $(pf_log request path) $(pf_log upgrade status)" \
  "$proxied_host:$apiserver_port /api/v1/namespaces/kestrel-identity-service/endpoints/gatehouse 101"

# 8. A server written as host:port, without a scheme: it is https, as kubectl takes it,
# and the audience is the text as written.
hostport_server="127.0.0.1:$apiserver_port"
login_config "$work/hostport.yaml" "$hostport_server"
use "" "" "$(bearer_for "$hostport_server")"
run_login hostport "$work/hostport.yaml"
if [[ $rc -eq 0 ]] && matches "$(lifetime_log '1 hr(s)')" "$work/hostport.err"; then ok "login to a host:port server"
else fail "host:port login (rc $rc)"; cat "$work/hostport.out" "$work/hostport.err"; fi
expect_eq "host:port: the Endpoints read and the upgrade reached the API server over TLS" \
  "$(pf_log request path) $(pf_log upgrade status)" \
  "/api/v1/namespaces/kestrel-identity-service/endpoints/gatehouse 101"
expect_eq "host:port: the cluster entry keeps the server as written" \
  "$(kc "$work/hostport.kubeconfig" '{.clusters[?(@.name=="ldapc")].cluster.server}')" "$hostport_server"

# 9. Several hundred KiB both ways through the tunnel, and megabytes through HTTPS over
# it, byte for byte.
if [[ -x "$tunnel_tool" ]]; then
  use
  head -c $((600 * 1024)) /dev/urandom >"$work/big"
  timeout 30 "$tunnel_tool" "$server" "$work/ca.pem" "$bearer" kestrel-identity-service gatehouse 7000 \
    <"$work/big" >"$work/big.back" 2>"$work/tunnel.err"
  tool_rc=$?
  if [[ $tool_rc -eq 0 ]] && cmp -s "$work/big" "$work/big.back"; then ok "600 KiB through the tunnel and back"
  else fail "bulk transfer (rc $tool_rc, $(stat -c %s "$work/big.back") bytes back)"; cat "$work/tunnel.err"; fi
  # The HTTP client over a tunnel it dials, as the token exchange uses it, with a body
  # far larger than any socket buffer in between, both ways.
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/big"
  timeout 60 "$tunnel_tool" --post "https://127.0.0.1:15001/echo" "$server" "$work/ca.pem" "$bearer" \
    kestrel-identity-service gatehouse 15001 <"$work/big" >"$work/big.back" 2>"$work/tunnel.err"
  tool_rc=$?
  if [[ $tool_rc -eq 0 ]] && cmp -s "$work/big" "$work/big.back"; then ok "a 4 MiB HTTPS POST through the tunnel and its echo"
  else fail "HTTPS bulk transfer (rc $tool_rc, $(stat -c %s "$work/big.back") bytes back)"; cat "$work/tunnel.err"; fi
else
  fail "tunnel_tool is not built at $tunnel_tool"
fi

# Over every dial: only the ready pods were chosen.
use
touch "$work/apiserver.all"
chosen=$(python3 -c '
import json, sys
pods = set()
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["kind"] == "upgrade":
        pods.add(r["path"].split("/")[6])
print(" ".join(sorted(pods)))' "$work/apiserver.all")
case "$chosen" in
  gatehouse-a|gatehouse-b|"gatehouse-a gatehouse-b") ok "only ready pods chosen ($chosen)" ;;
  *) fail "pods chosen: $chosen" ;;
esac

finish "all LDAP login checks passed"
