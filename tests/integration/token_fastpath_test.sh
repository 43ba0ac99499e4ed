#!/usr/bin/env bash
# `token --type=oidc` with still-valid tokens, the path every kubectl call takes, hands
# them back without mapping the TLS/HTTP/JOSE libraries or contacting anyone, even when
# the entry carries the provider's CA (checked there, loaded only before a refresh):
# the ID token alone, and the exec form's combo of ID and access token.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
id="$(printf '{"alg":"RS256"}' | b64url).$(printf '{"sub":"a","exp":%d}' $(( $(date +%s) + 3600 )) | b64url).c2ln"
ca=$(printf -- '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' | base64 -w0)
args=(token --type=oidc "--id-token=$id" --client-id=c --client-secret=s --idp-issuer-url=https://idp.invalid
      --refresh-token=r --user=u "--idp-certificate-authority-data=$ca")

# no_heavy_library NAME: the run traced in $work/loader.log mapped none of them.
no_heavy_library() {
  local loaded
  loaded=$(grep -E 'calling init: ' "$work/loader.log")
  [[ -n "$loaded" ]] || fail "$1: no loader trace"
  if grep -E 'libcurl|libssl|libcrypto|libcjose' <<<"$loaded"; then
    fail "$1: the still-valid path mapped a library it must not"
  else
    ok "$1: no TLS/HTTP/JOSE library mapped"
  fi
}

out=$(LD_DEBUG=libs "$bin" "${args[@]}" 2>"$work/loader.log")
[[ "$out" == *"\"token\":\"$id\""* ]] || fail "token not handed back: $out"
no_heavy_library "ID token"

# The exec form: both tokens valid for half an hour. The issuer cannot be reached, so
# any request would fail the run.
out=$(LD_DEBUG=libs "$bin" "${args[@]}" --access-token=at0 --access-token-expiry=$(( $(date +%s) + 1800 )) \
  2>"$work/loader.log")
[[ "$out" == *'"token":"'* && "$out" != *"\"token\":\"$id\""* ]] || fail "combo token not handed back: $out"
no_heavy_library "ID and access token"

# A CA that is not base64 still fails on this path, as it would before a refresh.
out=$("$bin" "${args[@]:0:8}" --idp-certificate-authority-data='%%%' 2>&1)
[[ "$out" == "Error: unable to generate token unable to set up CA certificate: unable to decode Identity provider Cert certificate: "* ]] \
  || fail "bad CA accepted: $out"

finish "token fast path maps no TLS/HTTP/JOSE library"
