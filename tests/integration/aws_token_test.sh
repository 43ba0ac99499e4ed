#!/usr/bin/env bash
# `token --type=aws` against botocore: for every credential source, the program and
# botocore resolve credentials in the same environment (files and loopback services
# of this test), and the token must be exactly what botocore pre-signs at the same
# moment. Nothing leaves the machine: the metadata service is disabled or on
# loopback, STS is on loopback, and the oracle refuses non-loopback connections.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"

# The interpreter that has botocore: the machine's python3, else Debian's.
py=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import botocore' 2>/dev/null; then py=$candidate; break; fi
done
[[ -n "$py" ]] || { echo "botocore is missing: scripts/install-deps.sh installs python3-botocore"; exit 1; }

mkdir -p "$work/aws" "$work/home" "$work/files"
"$py" "$here/aws_peers.py" "$work/aws" &
track $!
wait_for_files "$work/aws/port" || { echo "AWS peers did not start"; exit 1; }
peer="http://127.0.0.1:$(cat "$work/aws/port")"

# Each run sees only what its case sets.
clean=(env -i PATH="$PATH" HOME="$work/home" AWS_EC2_METADATA_DISABLED=true)

token_of() { "$py" -c 'import json,sys; print(json.load(sys.stdin)["status"]["token"])'; }

# check NAME REGION WANT_KEY_PATTERN [VAR=VALUE...]: the token made with those settings
# equals botocore's, and was signed with a key matching the pattern.
check() {
  local name=$1 region=$2 want=$3; shift 3
  local out key
  out=$("${clean[@]}" "$@" "$bin" token --type=aws --cluster=c1 --aws-sts-region="$region" 2>&1) \
    || { fail "$name: token failed: $out"; return; }
  key=$("${clean[@]}" "$@" "$py" "$here/aws_oracle.py" check "$(printf '%s' "$out" | token_of)" c1 "$region" 2>&1)
  # shellcheck disable=SC2053
  if [[ "$key" == $want ]]; then ok "$name (signed by $key)"; else fail "$name"; echo "  $key"; fi
}

# run_err NAME [VAR=VALUE...]: a failing token run; its output in $err.
run_err() {
  local name=$1; shift
  err=$("${clean[@]}" "$@" "$bin" token --type=aws --cluster=c1 --aws-sts-region=eu-west-1 2>&1)
  [[ $? -eq 1 ]] || fail "$name: exit status is not 1"
}
log_has() { grep -q -- "$1" "$work/aws/log"; }

akid=AKIDEXAMPLE
secret='wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'

# --- the signature itself, for static keys, session tokens and several regions
check "environment keys, us-east-1" us-east-1 "$akid" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret
check "environment keys with a session token, eu-west-1" eu-west-1 "$akid" \
  AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret AWS_SESSION_TOKEN='FwoGZX/IvYXdz+EK=='
check "China partition endpoint, cn-north-1" cn-north-1 "$akid" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret

# Signing with keys from the environment needs libcrypto and nothing of the HTTP stack.
loaded=$("${clean[@]}" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret LD_DEBUG=libs "$bin" token --type=aws \
  --cluster=c1 --aws-sts-region=eu-west-1 2>&1 >/dev/null | grep 'calling init: ')
expect_in "environment keys: libcrypto is loaded to sign" "$loaded" "libcrypto.so"
expect_not_in "environment keys: libcurl is not loaded" "$loaded" "libcurl"

# --- shared files
cat >"$work/files/credentials" <<EOF
# comment
[dev]
aws_access_key_id = AKIDFROMCREDS
aws_secret_access_key = creds/secret+1
aws_session_token = creds-session-token

[base]
aws_access_key_id=AKIDBASE
aws_secret_access_key=base-secret
EOF
cat >"$work/files/config" <<EOF
[default]
region = us-west-2

[profile dev]
aws_access_key_id = AKIDFROMCONFIG
aws_secret_access_key = config-secret
s3 =
  max_concurrent_requests = 10

; a profile with keys only in the config file
[profile cfgonly]
aws_access_key_id = AKIDCFGONLY
aws_secret_access_key = cfg-only-secret

[profile proc]
credential_process = "$work/files/bin dir/creds.sh" --name 'two words'

[profile admin]
role_arn = arn:aws:iam::111122223333:role/admin
source_profile = base
external_id = ext-1
role_session_name = sess-admin

[profile top]
role_arn = arn:aws:iam::111122223333:role/top
source_profile = admin

[profile webprof]
role_arn = arn:aws:iam::111122223333:role/web
web_identity_token_file = $work/files/web-token

[profile loop1]
role_arn = arn:aws:iam::111122223333:role/l1
source_profile = loop2

[profile loop2]
role_arn = arn:aws:iam::111122223333:role/l2
source_profile = loop1

[profile badproc]
credential_process = $work/files/leaky.sh
EOF
printf '{"AKIDBASE": "base-secret"}' >"$work/aws/keys.json"
files=(AWS_SHARED_CREDENTIALS_FILE="$work/files/credentials" AWS_CONFIG_FILE="$work/files/config"
       AWS_ENDPOINT_URL_STS="$peer")

check "environment keys win over a named profile" ap-southeast-2 "$akid" \
  AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret AWS_PROFILE=dev \
  "${files[@]}"
check "credentials file wins over config file for the same profile, with its session token" us-east-1 \
  AKIDFROMCREDS "${files[@]}" AWS_PROFILE=dev
check "[profile x] of the config file, chosen by AWS_DEFAULT_PROFILE" us-east-1 AKIDCFGONLY \
  "${files[@]}" AWS_DEFAULT_PROFILE=cfgonly

mkdir -p "$work/files/bin dir"
cat >"$work/files/bin dir/creds.sh" <<'EOF'
#!/bin/sh
[ "$1 $2" = "--name two words" ] || { echo "bad arguments: $*" >&2; exit 3; }
echo '{"Version": 1, "AccessKeyId": "AKIDPROCESS", "SecretAccessKey": "proc-secret", "SessionToken": "proc-token"}'
EOF
chmod +x "$work/files/bin dir/creds.sh"
check "credential_process, quoted path and arguments" eu-central-1 AKIDPROCESS "${files[@]}" AWS_PROFILE=proc

# --- STS-based sources (loopback STS through AWS_ENDPOINT_URL_STS)
: >"$work/aws/log"
check "assume role from a source profile" eu-west-1 'ASIA*' "${files[@]}" AWS_PROFILE=admin
log_has '"action": "AssumeRole", "role": "arn:aws:iam::111122223333:role/admin", "session": "sess-admin", "external_id": "ext-1", "signature": "signed by AKIDBASE for eu-west-1/sts"' \
  && ok "AssumeRole request signed with the source keys, as botocore verifies" || { fail "AssumeRole request"; cat "$work/aws/log"; }

: >"$work/aws/log"
check "role chain: a role profile as source of another" eu-west-1 'ASIA*' "${files[@]}" AWS_PROFILE=top
[[ $(grep -c '"signature": "signed by ASIA' "$work/aws/log") -ge 1 ]] && log_has 'role/top' \
  && ok "second hop signed with the first role's keys" || { fail "role chain"; cat "$work/aws/log"; }

printf 'web-token-123' >"$work/files/web-token"
: >"$work/aws/log"
check "web identity from the environment" us-east-2 'ASIA*' AWS_ENDPOINT_URL_STS="$peer" \
  AWS_WEB_IDENTITY_TOKEN_FILE="$work/files/web-token" AWS_ROLE_ARN=arn:aws:iam::111122223333:role/web \
  AWS_ROLE_SESSION_NAME=ci-session
log_has '"action": "AssumeRoleWithWebIdentity", "role": "arn:aws:iam::111122223333:role/web", "session": "ci-session"' \
  && ok "AssumeRoleWithWebIdentity carried the role and session name" || fail "web identity request"
check "web identity from a profile" us-east-2 'ASIA*' "${files[@]}" AWS_PROFILE=webprof

# --- IAM Identity Center (SSO) profiles: the token "aws sso login" cached, exchanged at a
# loopback portal; botocore reads the same cache and asks the same portal.
cat >>"$work/files/config" <<EOF

[profile ssonew]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = Developer
region = eu-west-1

[sso-session corp]
sso_start_url = https://corp.awsapps.example/start
sso_region = us-east-1
sso_registration_scopes = sso:account:access

[profile ssolegacy]
sso_start_url = https://legacy.awsapps.example/start
sso_region = eu-central-1
sso_account_id = 444455556666
sso_role_name = ReadOnly

[profile ssoexpired]
sso_session = stale
sso_account_id = 111122223333
sso_role_name = Developer

[sso-session stale]
sso_start_url = https://stale.awsapps.example/start
sso_region = us-east-1

[profile ssonocache]
sso_start_url = https://never.awsapps.example/start
sso_region = us-east-1
sso_account_id = 111122223333
sso_role_name = Developer

[profile ssorevoked]
sso_start_url = https://revoked.awsapps.example/start
sso_region = us-east-1
sso_account_id = 111122223333
sso_role_name = Developer

[profile ssoclash]
sso_session = corp
sso_start_url = https://other.awsapps.example/start
sso_account_id = 111122223333
sso_role_name = Developer

[profile ssoincomplete]
sso_start_url = https://corp.awsapps.example/start
sso_role_name = Developer

[profile ssosourced]
role_arn = arn:aws:iam::111122223333:role/from-sso
source_profile = ssonew
EOF
sso_cache="$work/home/.aws/sso/cache"
mkdir -p "$sso_cache"
# cache_token KEY TOKEN EXPIRES: what "aws sso login" leaves, under the SHA-1 of KEY.
cache_token() {
  printf '{"startUrl": "x", "region": "us-east-1", "accessToken": "%s", "expiresAt": "%s"}' "$2" "$3" \
    >"$sso_cache/$(printf %s "$1" | sha1sum | cut -d' ' -f1).json"
}
later=$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)
cache_token corp sso-token-corp "$later"
# Older AWS CLI versions wrote "UTC" where RFC 3339 has "Z".
cache_token https://legacy.awsapps.example/start sso-token-legacy "$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SUTC)"
cache_token stale sso-token-stale "$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ)"
cache_token https://revoked.awsapps.example/start sso-token-revoked "$later"
printf '["sso-token-corp", "sso-token-legacy"]' >"$work/aws/sso_tokens.json"

: >"$work/aws/log"
check "SSO profile with an sso-session section" eu-west-1 'ASIA*' "${files[@]}" AWS_PROFILE=ssonew \
  AWS_ENDPOINT_URL_SSO="$peer"
log_has '"kind": "sso", "role_name": "Developer", "account_id": "111122223333", "token_valid": true' \
  && ok "GetRoleCredentials carried the role, the account and the cached token" || { fail "SSO request"; cat "$work/aws/log"; }
check "legacy SSO profile, portal through AWS_ENDPOINT_URL" us-east-1 'ASIA*' \
  AWS_SHARED_CREDENTIALS_FILE="$work/files/credentials" AWS_CONFIG_FILE="$work/files/config" \
  AWS_ENDPOINT_URL="$peer" AWS_PROFILE=ssolegacy
: >"$work/aws/log"
check "assume role with an SSO profile as its source" eu-west-1 'ASIA*' "${files[@]}" AWS_PROFILE=ssosourced \
  AWS_ENDPOINT_URL_SSO="$peer"
log_has '"kind": "sso"' && log_has 'role/from-sso' \
  && ok "the role was assumed with the SSO role's keys" || { fail "SSO as source profile"; cat "$work/aws/log"; }

: >"$work/aws/log"
run_err "expired SSO token" "${files[@]}" AWS_PROFILE=ssoexpired AWS_ENDPOINT_URL_SSO="$peer"
expect_in "expired SSO token: says when" "$err" 'sso: the SSO token of profile ssoexpired expired at '
expect_in "expired SSO token: names the command" "$err" 'run "aws sso login --profile ssoexpired"'
[[ ! -s "$work/aws/log" ]] && ok "an expired token is not sent to the portal" || fail "the expired token reached the portal"
run_err "no cached SSO token" "${files[@]}" AWS_PROFILE=ssonocache AWS_ENDPOINT_URL_SSO="$peer"
expect_in "no cached SSO token" "$err" 'sso: no SSO token is cached for profile ssonocache'
expect_in "no cached SSO token: names the command" "$err" 'run "aws sso login --profile ssonocache"'
run_err "revoked SSO token" "${files[@]}" AWS_PROFILE=ssorevoked AWS_ENDPOINT_URL_SSO="$peer"
expect_in "a token the portal refuses" "$err" \
  'sso: the SSO session of profile ssorevoked has expired or is otherwise invalid; run "aws sso login --profile ssorevoked"'
expect_not_in "the refused token is not shown" "$err" "sso-token-revoked"
run_err "inconsistent SSO settings" "${files[@]}" AWS_PROFILE=ssoclash
expect_in "profile and sso-session disagree" "$err" \
  "the value of sso_start_url differs between profile ssoclash (https://other.awsapps.example/start) and sso-session corp (https://corp.awsapps.example/start)"
run_err "incomplete SSO settings" "${files[@]}" AWS_PROFILE=ssoincomplete
expect_in "missing SSO settings are listed" "$err" \
  "profile ssoincomplete is configured to use SSO but is missing required configuration: sso_account_id, sso_region"

# --- container and instance metadata on loopback
printf 'ctok' >"$work/files/ctok"
check "container credentials with an authorization token file" us-east-1 'ASIA*' \
  AWS_CONTAINER_CREDENTIALS_FULL_URI="$peer/container" AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE="$work/files/ctok"
: >"$work/aws/log"
check "instance metadata (IMDSv2)" us-east-1 'ASIA*' AWS_EC2_METADATA_DISABLED=false \
  AWS_EC2_METADATA_SERVICE_ENDPOINT="$peer"
log_has '"method": "PUT", "path": "/latest/api/token", "ttl": "21600"' \
  && ok "metadata session token requested first" || fail "no IMDSv2 token request"

touch "$work/aws/imds_v1_only"
check "instance metadata without session tokens falls back to plain requests" us-east-1 'ASIA*' \
  AWS_EC2_METADATA_DISABLED=false AWS_EC2_METADATA_SERVICE_ENDPOINT="$peer"
run_err "fallback switched off" AWS_EC2_METADATA_DISABLED=false AWS_EC2_METADATA_SERVICE_ENDPOINT="$peer" \
  AWS_EC2_METADATA_V1_DISABLED=true
expect_in "no fallback when AWS_EC2_METADATA_V1_DISABLED is set" "$err" \
  "instance metadata $peer: no session token (404 Not Found) and AWS_EC2_METADATA_V1_DISABLED is set"
rm "$work/aws/imds_v1_only"

# --- failures
run_err "no credentials anywhere"
expect_in "no credentials: message" "$err" "Error: unable to generate token unable to presign STS request: no AWS credentials found (tried environment variables"
expect_in "no credentials: lists the metadata service as disabled" "$err" "instance metadata: disabled by AWS_EC2_METADATA_DISABLED"

# A metadata endpoint that refuses connections is a miss, not a failure.
closed=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
run_err "no metadata service" AWS_EC2_METADATA_DISABLED=false AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:$closed"
expect_in "unreachable metadata service is listed as tried" "$err" "instance metadata http://127.0.0.1:$closed:"

run_err "missing profile" AWS_PROFILE=nosuch "${files[@]}"
expect_in "named profile that does not exist" "$err" "the config profile (nosuch) could not be found"

run_err "source profile loop" AWS_PROFILE=loop1 "${files[@]}"
expect_in "source_profile loop is reported" "$err" "source_profile loop"

cat >"$work/files/leaky.sh" <<'EOF'
#!/bin/sh
echo '{"Version": 1, "AccessKeyId": "AKIDLEAK", "SecretAccessKey": "TOPSECRETVALUE'
EOF
chmod +x "$work/files/leaky.sh"
run_err "credential_process with broken output" AWS_PROFILE=badproc "${files[@]}"
expect_in "broken credential_process output is reported" "$err" "credential_process: output is not a JSON object"
expect_not_in "the secret in that output is not shown" "$err" "TOPSECRETVALUE"

printf 'wrong-token-SECRETJWT\n' >"$work/files/bad-token"
run_err "rejected web identity" AWS_ENDPOINT_URL_STS="$peer" AWS_WEB_IDENTITY_TOKEN_FILE="$work/files/bad-token" \
  AWS_ROLE_ARN=arn:aws:iam::111122223333:role/web
expect_in "STS error code and message are reported" "$err" "AssumeRoleWithWebIdentity: InvalidIdentityToken: bad & wrong token (status 400)"
expect_not_in "the web identity token is not shown" "$err" "SECRETJWT"

run_err "partial environment keys" AWS_ACCESS_KEY_ID=$akid
expect_in "partial environment keys" "$err" "partial credentials: AWS_SECRET_ACCESS_KEY is not set"

run_err "plain http container endpoint off the machine" AWS_CONTAINER_CREDENTIALS_FULL_URI=http://192.0.2.10/creds
expect_in "plain http to a non-loopback container endpoint is refused" "$err" 'unsupported host "192.0.2.10"'

err=$("${clean[@]}" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret "$bin" token --type=aws --cluster=c1 \
  --aws-sts-region='evil.example/#' 2>&1)
expect_eq "region that would change the host is refused" "$err" \
  'Error: unable to generate token unable to create a session: invalid region name "evil.example/#"'

for secret_text in "$secret" creds/secret+1 base-secret proc-secret sso-token-corp; do
  grep -rqF -- "$secret_text" "$work/aws/log" && fail "a secret reached the peer log: $secret_text"
done

# --- kubectl runs the exec entry and presents the token to an API server
make_certs
mkdir -p "$work/api"
start_peers "$work/api"
kc="$work/kubeconfig"
# The login signs nothing, so it succeeds without any credentials in reach.
cat >"$work/login.yaml" <<EOF
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  name: eks1
  server: $base
  certificateAuthorityData: $ca_b64
  preferredAuthentication: iam
  authentication:
  - name: iam
    aws: {region: eu-north-1}
EOF
out=$("${clean[@]}" "$bin" login --login-config "$work/login.yaml" --cluster eks1 --user u1 --kubeconfig "$kc" 2>&1)
expect_eq "login with an AWS method exits 0" "$?" 0
expect_in "login logs the AWS line" "$out" "Successfully generated kubeconfig for AWS"
exec_args=$(kubectl --kubeconfig "$kc" config view -o jsonpath='{.users[?(@.name=="u1")].user.exec.args}')
expect_eq "the exec entry runs token for eks1 in eu-north-1" "$exec_args" \
  '["token","--cluster=eks1","--aws-sts-region=eu-north-1","--type=aws"]'
expect_eq "the login made the context current" "$(kubectl --kubeconfig "$kc" config current-context)" "eks1-u1"
out=$("${clean[@]}" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret kubectl --kubeconfig "$kc" get --raw /x 2>&1)
expect_eq "kubectl call with the AWS exec entry succeeds" "$out" '{"ok": true}'
bearer=$(last_bearer "$work/api/log")
key=$("${clean[@]}" AWS_ACCESS_KEY_ID=$akid AWS_SECRET_ACCESS_KEY=$secret "$py" "$here/aws_oracle.py" check "$bearer" eks1 eu-north-1 2>&1)
expect_eq "the API server received botocore's token for cluster eks1 in eu-north-1" "$key" "$akid"

finish "all AWS token checks passed"
