#!/usr/bin/env bash
# `status` on a kubeconfig holding entries of every kind, each written the way its login
# writes it where that is cheap: browser logins against a real OpenID provider (npm
# oidc-provider) for the arguments' form with the access token, the oidc auth-provider
# form, and the token cache for two clusters that share one session; `kubectl config
# set-credentials` for an AWS entry, a centralized login's bearer token and plugin, an
# opaque bearer token and another plugin. Both outputs must show each context's form,
# whom its token names and when it expires (checked against the tokens themselves),
# agree with each other, hold none of the secrets written, contact nobody and map no
# TLS, HTTP or JOSE library.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }
command -v kubectl >/dev/null || { echo "SKIP: kubectl is not installed"; exit 77; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
secret=rs-secret-0123456789abcdef0123456789abcdef
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"$secret\", \"redirect_uris\": [\"$cb\"]}]" 3600 || exit 1
export PATH="$work/bin:$PATH"
login_config "$work/combo.yaml" c1 "$(oidc_method rs "$cb" true)"
login_config "$work/plain.yaml" c2 "$(oidc_method rs "$cb" false)"
login_config "$work/c3.yaml" c3 "$(oidc_method rs "$cb" false)"
login_config "$work/c4.yaml" c4 "$(oidc_method rs "$cb" false)"
kc="$work/kubeconfig"

run_login() {  # NAME CONFIG [flags...]
  local name=$1 cfg=$2
  shift 2
  timeout 120 "$bin" login --login-config "$cfg" --kubeconfig "$kc" "$@" >"$work/$name.out" 2>&1 \
    || { fail "login $name"; cat "$work/$name.out"; }
}
run_login c1 "$work/combo.yaml" --cluster c1 --user alice
BROWSER_LOGIN=bob run_login c2 "$work/plain.yaml" --cluster c2 --user bob
BROWSER_LOGIN=carol run_login c3 "$work/c3.yaml" --cluster c3 --user carol --token-cache
BROWSER_LOGIN=carol run_login c4 "$work/c4.yaml" --cluster c4 --user carol --token-cache

k() { kubectl --kubeconfig "$kc" "$@" >/dev/null || fail "kubectl $*"; }
# The contexts first, their users after: some kubectl builds (the dispatcher of cloud
# SDKs) run a user's credential plugin when a context naming it is set. Nothing here
# may run one, and an AWS credential search must not reach out either.
export AWS_EC2_METADATA_DISABLED=true
for c in "aws eks-prod aws-user" "central c5 dave" "ldap c6 ldap-user" "sso c7 sso" "other c8 eks"; do
  read -r name cluster user <<<"$c"
  k config set-cluster "$cluster" --server="https://$cluster.example:443"
  k config set-context "$name" --cluster="$cluster" --user="$user"
done
k config set-credentials aws-user --exec-api-version=client.authentication.k8s.io/v1beta1 --exec-command="$bin" \
  --exec-arg=token --exec-arg=--cluster=eks-prod --exec-arg=--aws-sts-region=eu-west-1 --exec-arg=--type=aws
gatehouse_token=$(base=https://gatehouse.example jwt dave 7200)
k config set-credentials dave --token="$gatehouse_token"
opaque=opaque-bearer-token-0123456789abcdef
k config set-credentials ldap-user --token="$opaque"
k config set-credentials sso --exec-api-version=client.authentication.k8s.io/v1 --exec-command=/opt/sso/credential \
  --exec-arg=--audience=c7
k config set-credentials eks --exec-api-version=client.authentication.k8s.io/v1beta1 --exec-command=aws \
  --exec-arg=eks --exec-arg=get-token --exec-arg=--cluster-name=prod

# Nothing may reach the provider or the API server from here on.
requests_before="$(wc -l <"$work/provider_requests" 2>/dev/null) $(wc -l <"$work/log" 2>/dev/null)"
LD_DEBUG=libs "$bin" status --kubeconfig "$kc" >"$work/status.txt" 2>"$work/loader.log"
expect_eq "status exits 0" "$?" 0
"$bin" status --kubeconfig "$kc" -o json >"$work/status.json" 2>"$work/status.err"
expect_eq "status -o json exits 0" "$?" 0
[[ -s "$work/status.err" ]] && { fail "status -o json wrote to standard error"; cat "$work/status.err"; }
loaded=$(grep -E 'calling init: ' "$work/loader.log")
[[ -n "$loaded" ]] || fail "no loader trace"
if grep -E 'libcurl|libssl|libcrypto|libcjose' <<<"$loaded"; then
  fail "status mapped a TLS/HTTP/JOSE library"
else
  ok "status maps no TLS/HTTP/JOSE library"
fi
kubectl --kubeconfig "$kc" config view --raw -o json >"$work/kubeconfig.json"

# Both outputs against the tokens themselves: the kubeconfig's, the token cache's records,
# the static one written above.
python3 - "$work/kubeconfig.json" "$work/status.json" "$work/status.txt" "$HOME/.kube/cache/kestrel/sessions" \
  "$(date +%s)" "$issuer" "$gatehouse_token" <<'PY' >"$work/check.out"
import base64, datetime, json, sys
kc_file, json_file, text_file, sessions, now, issuer, gatehouse_token = sys.argv[1:]
now = int(now)
kc = json.load(open(kc_file))
doc = json.load(open(json_file))
text = open(text_file).read()
users = {u["name"]: u["user"] for u in kc["users"]}
problems = []

def check(cond, what):
    if not cond:
        problems.append(what)

def claims(tok):
    seg = tok.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4)))

def flags(user):
    return dict(a[2:].split("=", 1) for a in users[user]["exec"]["args"] if a.startswith("--") and "=" in a)

def rfc3339(secs):
    return datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

# What each context must show: its form, and for tokens the token and the expiry.
f = flags("alice")
cached = json.load(open(f"{sessions}/{flags('carol')['token-cache']}.json"))
bob = users["bob"]["auth-provider"]["config"]
expected = {
    "c1-alice": ("oidc-arguments", f["id-token"], min(claims(f["id-token"])["exp"], int(f["access-token-expiry"])), True),
    "c2-bob": ("oidc-auth-provider", bob["id-token"], claims(bob["id-token"])["exp"], True),
    "c3-carol": ("oidc-token-cache", cached["id_token"], claims(cached["id_token"])["exp"], True),
    "c4-carol": ("oidc-token-cache", cached["id_token"], claims(cached["id_token"])["exp"], True),
    "aws": ("aws", None, None, False),
    "central": ("bearer-token", gatehouse_token, claims(gatehouse_token)["exp"], False),
    "ldap": ("bearer-token", None, None, False),
    "sso": ("centralized-plugin", None, None, False),
    "other": ("exec-plugin", None, None, False),
}
subjects = {"c1-alice": "alice", "c2-bob": "bob", "c3-carol": "carol", "c4-carol": "carol", "central": "dave"}
descriptions = {
    "oidc-arguments": "OIDC login, the tokens in the entry's arguments",
    "oidc-auth-provider": "OIDC login, the tokens in the entry's oidc auth-provider",
    "oidc-token-cache": "OIDC login, the tokens in the token cache",
    "aws": "AWS",
    "bearer-token": "static bearer token (a centralized login's or an LDAP login's)",
    "centralized-plugin": "the centralized login's credential plugin: /opt/sso/credential",
    "exec-plugin": "another credential plugin: aws",
}

# The listing, one block per context: its first line the name (marked "*" when current),
# then "label: value" rows.
blocks = {}
for block in text.strip("\n").split("\n\n"):
    lines = block.split("\n")
    rows = {}
    for line in lines[1:]:
        label, _, value = line.strip().partition(":")
        rows.setdefault(label, value.strip())
    blocks[lines[0][2:]] = (lines[0].startswith("* "), rows)

seen = [c["context"] for c in doc["contexts"]]
check(sorted(seen) == sorted(expected), f"contexts {seen}")
check(doc["currentContext"] == "c4-carol", f"current context {doc['currentContext']}")
for c in doc["contexts"]:
    name = c["context"]
    if name not in expected:
        continue
    form, token, exp, refresh = expected[name]
    current, rows = blocks.get(name, (None, {}))
    check(c["form"] == form, f"{name}: form {c['form']}, want {form}")
    check(rows.get("form") == descriptions[form], f"{name}: listing form {rows.get('form')}")
    check(c["current"] == (name == "c4-carol") and current == c["current"], f"{name}: current {c['current']} {current}")
    check(c["refreshTokenHeld"] == refresh, f"{name}: refreshTokenHeld {c['refreshTokenHeld']}")
    if token is None:
        check(c["identity"] is None and c["expiresAt"] is None, f"{name}: an identity or expiry from nowhere")
        check("subject" not in rows and "expires" not in rows, f"{name}: listing shows an identity")
        continue
    cl = claims(token)
    who = c["identity"] or {}
    check(who.get("verified") is False, f"{name}: identity not marked unverified")
    check(who.get("subject") == subjects[name] == cl.get("sub"), f"{name}: subject {who.get('subject')}")
    check(who.get("issuer") == cl.get("iss"), f"{name}: issuer {who.get('issuer')} vs {cl.get('iss')}")
    check(who.get("email") == cl.get("email"), f"{name}: email {who.get('email')} vs {cl.get('email')}")
    check(who.get("groups") == cl.get("groups", []), f"{name}: groups {who.get('groups')}")
    check(c["expiresAt"] == rfc3339(exp), f"{name}: expiresAt {c['expiresAt']}, want {rfc3339(exp)}")
    check(abs(c["secondsLeft"] - (exp - now)) <= 5 and c["secondsLeft"] > 0, f"{name}: secondsLeft {c['secondsLeft']}")
    check(c["expired"] is False, f"{name}: expired")
    check(rows.get("subject") == cl.get("sub") and rows.get("issuer") == cl.get("iss"), f"{name}: listing identity {rows}")
    check(rows.get("identity", "").startswith("unverified"), f"{name}: listing does not say unverified")
    check(rows.get("expires", "").startswith(rfc3339(exp) + " (in "), f"{name}: listing expiry {rows.get('expires')}")
for name in ("c1-alice", "c2-bob", "c3-carol", "c4-carol"):
    c = next(c for c in doc["contexts"] if c["context"] == name)
    check(c["identity"] and c["identity"]["issuer"] == issuer, f"{name}: not the provider's issuer")
    check(c["provider"] == {"issuerURL": issuer, "clientID": "rs"}, f"{name}: provider {c.get('provider')}")
# The two clusters of one session name each other; the other sessions are their own.
key = flags("carol")["token-cache"]
c3 = next(c for c in doc["contexts"] if c["context"] == "c3-carol")
check(c3["session"] == {"key": key, "sharedWith": [{"context": "c4-carol", "cluster": "c4"}]}, f"c3 session {c3['session']}")
check(blocks["c3-carol"][1].get("session") == f"{key[:12]}... in the token cache, shared with c4-carol (cluster c4)",
      f"c3 listing session {blocks['c3-carol'][1].get('session')}")
c1 = next(c for c in doc["contexts"] if c["context"] == "c1-alice")
check(c1["session"] == {"key": None, "sharedWith": []}, f"c1 session {c1['session']}")
aws = next(c for c in doc["contexts"] if c["context"] == "aws")
check(aws["aws"] == {"cluster": "eks-prod", "region": "eu-west-1"}, f"aws {aws.get('aws')}")
check(blocks["aws"][1].get("aws") == "cluster eks-prod, region eu-west-1", "aws listing")
sso = next(c for c in doc["contexts"] if c["context"] == "sso")
check(sso["audience"] == "c7" and blocks["sso"][1].get("audience") == "c7", "sso audience")
print("\n".join(problems) if problems else "agreed")
PY
expect_eq "both outputs show each entry's form, identity and expiry" "$(cat "$work/check.out")" agreed

# No secret in either output: every token the provider issued, the client secret, the
# static tokens written above.
for f in status.txt status.json; do
  found=""
  while read -r t; do [[ -n "$t" ]] && grep -qF -- "$t" "$work/$f" && found="an issued token"; done <"$work/issued_tokens"
  for s in "$secret" "$gatehouse_token" "$opaque" "${gatehouse_token##*.}"; do
    grep -qF -- "$s" "$work/$f" && found="$s"
  done
  [[ -z "$found" ]] && ok "$f holds no secret" || fail "$f holds a secret: $found"
done

# One cluster; KUBECONFIG as the search; the errors, each one line.
out=$(KUBECONFIG="$kc" "$bin" status --cluster c3)
[[ "$out" == "  c3-carol"$'\n'"    cluster:     c3"* && "$out" != *c4-carol$'\n'* ]] && ok "--cluster and KUBECONFIG" \
  || fail "--cluster c3: $out"
expect_run "an unknown -o value" 1 \
  'Error: unknown output format "yaml" for -o: the accepted value is json (without -o, the listing)' \
  -- "$bin" status --kubeconfig "$kc" -o yaml
expect_run "a cluster no context has" 1 'Error: no context of the kubeconfig is of the cluster "c99"' \
  -- "$bin" status --kubeconfig "$kc" --cluster c99
expect_eq "--cluster completes the kubeconfig's clusters" \
  "$("$bin" __completeNoDesc status --kubeconfig "$kc" --cluster c | tr '\n' ' ')" "c1 c2 c3 c4 c5 c6 c7 c8 :4 "
expect_eq "-o completes json" "$("$bin" __completeNoDesc status -o "" | tr '\n' ' ')" "json :4 "

requests_after="$(wc -l <"$work/provider_requests" 2>/dev/null) $(wc -l <"$work/log" 2>/dev/null)"
expect_eq "nobody was contacted" "$requests_after" "$requests_before"

finish "status shows every kind of entry in both outputs, and no secret"
