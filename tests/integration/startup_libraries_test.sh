#!/usr/bin/env bash
# The start-up paths must not map the heavy libraries that are loaded on first use
# (libcurl, OpenSSL, cjose): each one costs a token run milliseconds.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"

heavy='libcurl|libssl|libcrypto|libcjose'

if ldd "$bin" | grep -E "$heavy"; then
  fail "$bin links a library it must load on first use"
fi

for args in "version" "token --help" "--help"; do
  # shellcheck disable=SC2086
  loaded=$(LD_DEBUG=libs "$bin" $args 2>&1 >/dev/null | grep -E 'calling init: ' || true)
  if [ -z "$loaded" ]; then
    fail "no loader trace for '$args'"
  elif grep -E "$heavy" <<<"$loaded"; then
    fail "'$args' maps a library it must load on first use"
  else
    ok "'$args' maps none of the libraries loaded on first use"
  fi
done

# A cached session still valid for an hour: the answer comes from the record alone.
isolate_home
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
id="$(printf '{"alg":"RS256"}' | b64url).$(printf '{"sub":"alice","exp":%d}' $(( $(date +%s) + 3600 )) | b64url).c2ln"
key=$(printf 'startup' | sha256sum | cut -d' ' -f1)
mkdir -p -m 0700 "$HOME/.kube/cache/kestrel" "$HOME/.kube/cache/kestrel/sessions"
chmod 0700 "$HOME/.kube/cache/kestrel"
printf '{"version":"1","issuer":"https://idp.example","client_id":"c","scopes":"","user":"alice","client_secret":"s","id_token":"%s","access_token":"","access_token_expiry":0,"refresh_token":"r","idp_certificate_authority_data":"","combo_token":false}' \
  "$id" >"$HOME/.kube/cache/kestrel/sessions/$key.json"
chmod 0600 "$HOME/.kube/cache/kestrel/sessions/$key.json"
cached=(token --type=oidc "--token-cache=$key" --idp-issuer-url=https://idp.example --client-id=c --user=alice)
expect_in "the cached session answers" "$("$bin" "${cached[@]}")" "\"token\":\"$id\""
loaded=$(LD_DEBUG=libs "$bin" "${cached[@]}" 2>&1 >/dev/null | grep -E 'calling init: ' || true)
if grep -E "$heavy" <<<"$loaded"; then
  fail "a cached session's token maps a library it must load on first use"
else
  ok "a cached session's token maps none of them"
fi

# status reads the same record, and the kubeconfig, and contacts nobody.
cat >"$work/kubeconfig" <<YAML
contexts:
- {name: c1-alice, context: {cluster: c1, user: alice}}
users:
- name: alice
  user:
    exec:
      command: $bin
      args: [token, --type=oidc, --token-cache=$key, --user=alice, --cluster=c1]
YAML
for args in "" "-o json"; do
  # shellcheck disable=SC2086
  out=$("$bin" status --kubeconfig "$work/kubeconfig" $args)
  expect_in "status $args reads the session" "$out" "alice"
  # shellcheck disable=SC2086
  loaded=$(LD_DEBUG=libs "$bin" status --kubeconfig "$work/kubeconfig" $args 2>&1 >/dev/null | grep -E 'calling init: ' || true)
  if [[ -z "$loaded" ]]; then
    fail "no loader trace for 'status $args'"
  elif grep -E "$heavy" <<<"$loaded"; then
    fail "'status $args' maps a library it must load on first use"
  else
    ok "'status $args' maps none of them"
  fi
done

finish "start-up maps no library that is loaded on first use"
