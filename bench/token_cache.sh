#!/usr/bin/env bash
# `token --type=oidc --token-cache=KEY` with a cached session valid for an hour (the path
# every kubectl command takes once the person logged in with --token-cache), beside the
# arguments' form and a bare process start, in one hyperfine run; its peak memory and the
# libraries it maps. A refresh's round trips are counted by the provider's request log in
# tests/integration/token_cache_test.sh (no discovery request while the kept document is
# fresh). Prints figures; never fails on them.
#   bench/token_cache.sh [path/to/kubectl-kestrel]
set -euo pipefail
bin=$(realpath "${1:-build/kubectl-kestrel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
exp=$(( $(date +%s) + 3600 ))
id="$(printf '{"alg":"RS256","typ":"JWT"}' | b64url).$(printf '{"iss":"https://idp.example","sub":"alice","aud":"kubectl","exp":%d}' "$exp" | b64url).$(head -c 256 /dev/urandom | b64url)"
access=$(head -c 600 /dev/urandom | b64url)
key=$(printf 'bench' | sha256sum | cut -d' ' -f1)
export HOME="$work/home"
mkdir -p -m 0700 "$HOME/.kube/cache/kestrel/sessions"
chmod 0700 "$HOME/.kube/cache/kestrel"
printf '{"version":"1","issuer":"https://idp.example","client_id":"kubectl","scopes":"","user":"alice","client_secret":"secret","id_token":"%s","access_token":"%s","access_token_expiry":%d,"refresh_token":"refresh","idp_certificate_authority_data":"","combo_token":true}' \
  "$id" "$access" "$exp" >"$HOME/.kube/cache/kestrel/sessions/$key.json"
chmod 0600 "$HOME/.kube/cache/kestrel/sessions/$key.json"
cached=(token --type=oidc "--token-cache=$key" --idp-issuer-url=https://idp.example --client-id=kubectl --user=alice)
args=(token --type=oidc "--id-token=$id" --client-id=kubectl --client-secret=secret --idp-issuer-url=https://idp.example
      --refresh-token=refresh --user=alice --access-token="$access" "--access-token-expiry=$exp")
"$bin" "${cached[@]}" >/dev/null || { echo "the cached session does not answer"; exit 1; }
hyperfine -N --warmup 50 --runs 1000 --export-json "$work/h.json" '/bin/true' "$bin ${cached[*]}" "$bin ${args[*]}" \
  >/dev/null 2>&1
python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for name, x in zip(["/bin/true", "token --token-cache (valid session)", "token, the arguments' form"], r):
    print(f'{name:<46} median {x["median"]*1000:6.2f} ms  ({x["median"]/base:4.2f}x /bin/true, budget 2x)')
PY
rss=$(/usr/bin/time -f '%M' "$bin" "${cached[@]}" 2>&1 >/dev/null | tail -1)
echo "peak RSS of token --token-cache: ${rss} KiB (budget 10240 KiB)"
echo "libraries mapped by token --token-cache:"
LD_DEBUG=libs "$bin" "${cached[@]}" 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u | sed 's/^/  /'
