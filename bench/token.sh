#!/usr/bin/env bash
# `token --type=oidc` with tokens valid for an hour (the path every kubectl command
# takes), in both forms: the ID token alone, and the exec form's ID and access token
# (handed back as a combo token); against a bare process start, side by side in one
# hyperfine run; their peak memory and the libraries they map. Prints figures; never
# fails on them.
#   bench/token.sh [path/to/kubectl-kestrel]
set -euo pipefail
bin=$(realpath "${1:-build/kubectl-kestrel}")
json=$(mktemp)
trap 'rm -f "$json"' EXIT
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
exp=$(( $(date +%s) + 3600 ))
id="$(printf '{"alg":"RS256","typ":"JWT"}' | b64url).$(printf '{"iss":"https://idp.example","sub":"alice","aud":"kubectl","exp":%d}' "$exp" | b64url).$(head -c 256 /dev/urandom | b64url)"
# A CA as the login configuration would carry it: checked, not loaded, on this path.
ca=$(printf -- '-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n' "$(head -c 900 /dev/urandom | base64 -w64)" | base64 -w0)
args=(token --type=oidc "--id-token=$id" --client-id=kubectl --client-secret=secret
      --idp-issuer-url=https://idp.example --refresh-token=refresh --user=alice
      "--idp-certificate-authority-data=$ca")
combo_args=("${args[@]}" --access-token="$(head -c 600 /dev/urandom | b64url)" "--access-token-expiry=$exp")
hyperfine -N --warmup 50 --runs 1000 --export-json "$json" '/bin/true' "$bin ${args[*]}" "$bin ${combo_args[*]}" \
  >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for name, x in zip(["/bin/true", "token --type=oidc (valid ID token)", "token --type=oidc (valid ID + access token)"], r):
    print(f'{name:<46} median {x["median"]*1000:6.2f} ms  ({x["median"]/base:4.2f}x /bin/true, budget 2x)')
PY
for form in args combo_args; do
  declare -n run="$form"
  echo "--- $([[ $form == args ]] && echo "ID token" || echo "ID and access token")"
  rss=$(/usr/bin/time -f '%M' "$bin" "${run[@]}" 2>&1 >/dev/null | tail -1)
  echo "peak RSS of token: ${rss} KiB (budget 10240 KiB)"
  echo "libraries mapped by token:"
  LD_DEBUG=libs "$bin" "${run[@]}" 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u | sed 's/^/  /'
  echo "files opened by token (none may be a CA bundle):"
  strace -f -e trace=openat "$bin" "${run[@]}" 2>&1 >/dev/null | grep -o '"[^"]*"' | sort -u | sed 's/^/  /' || true
done
