#!/usr/bin/env bash
# `token --type=oidc` with a still-valid ID token, the path every kubectl call takes,
# hands the token back without mapping the TLS/HTTP/JOSE libraries, even when the
# entry carries the provider's CA (checked there, loaded only before a refresh).
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
id="$(printf '{"alg":"RS256"}' | b64url).$(printf '{"sub":"a","exp":%d}' $(( $(date +%s) + 3600 )) | b64url).c2ln"
ca=$(printf -- '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' | base64 -w0)
args=(token --type=oidc "--id-token=$id" --client-id=c --client-secret=s --idp-issuer-url=https://idp.invalid
      --refresh-token=r --user=u "--idp-certificate-authority-data=$ca")

out=$(LD_DEBUG=libs "$bin" "${args[@]}" 2>"$work/loader.log")
loaded=$(grep -E 'calling init: ' "$work/loader.log")
[[ "$out" == *"\"token\":\"$id\""* ]] || fail "token not handed back: $out"
[[ -n "$loaded" ]] || fail "no loader trace"
if grep -E 'libcurl|libssl|libcrypto|libcjose' <<<"$loaded"; then
  fail "the still-valid path mapped a library it must not"
fi

# A CA that is not base64 still fails on this path, as it would before a refresh.
out=$("$bin" "${args[@]:0:8}" --idp-certificate-authority-data='%%%')
[[ "$out" == "Error: unable to generate token unable to set up CA certificate: unable to decode Identity provider Cert certificate: "* ]] \
  || fail "bad CA accepted: $out"

finish "token fast path maps no TLS/HTTP/JOSE library"
