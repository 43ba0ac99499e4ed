#!/usr/bin/env bash
# `listclusters` of a login configuration of N clusters (default 1,000; budget under
# 50 ms), measured beside a bare process start, plus a run at twice the size to show
# that the cost grows linearly. Prints figures; never fails on them.
#   bench/listclusters.sh [path/to/kubectl-kestrel] [N]
set -euo pipefail
bin=$(realpath "${1:-build/kubectl-kestrel}")
n="${2:-1000}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

gen() {  # gen COUNT FILE: realistic clusters, one OIDC and one LDAP method each
  python3 - "$1" "$2" <<'PY'
import base64, sys
count, path = int(sys.argv[1]), sys.argv[2]
ca = base64.b64encode(b"-----BEGIN CERTIFICATE-----\n" + b"M" * 1100 + b"\n-----END CERTIFICATE-----\n").decode()
docs = []
for i in range(count):
    docs.append(f"""apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
metadata:
  creationTimestamp: null
spec:
  authentication:
  - name: oidc
    oidc:
      clientID: client-{i}
      issuerURI: https://issuer-{i}.example.com/oauth2
      kubectlRedirectURI: http://localhost:8000/callback
      lanternRedirectURI: ""
      scopes: email,groups
      userClaim: email
  - ldap:
      host: ldap-{i}.example.com:636
      serviceAccountSecret:
        name: ldap-sa
        namespace: kube-system
        type: Opaque
      user: null
    name: ldap
  certificateAuthorityData: {ca}
  identityServiceOptions: {{}}
  internalServer: ""
  name: cluster-{i:04d}
  preferredAuthentication: oidc
  server: https://10.{i // 256 % 256}.{i % 256}.1:443
status: {{}}
""")
open(path, "w").write("---\n".join(docs))
PY
}

gen "$n" "$dir/config.yaml"
gen "$((n * 2))" "$dir/config2.yaml"
echo "login configuration: $n clusters, $(du -k "$dir/config.yaml" | cut -f1) KiB"
"$bin" listclusters --login-config "$dir/config.yaml" | tail -1
json="$dir/result.json"
hyperfine -N --warmup 5 --runs 50 --export-json "$json" \
  '/bin/true' \
  "$bin listclusters --login-config $dir/config.yaml" \
  "$bin listclusters --login-config $dir/config2.yaml" >/dev/null
python3 - "$json" "$n" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
n = int(sys.argv[2])
for x, label in zip(r, ["/bin/true", f"listclusters, {n} clusters", f"listclusters, {2 * n} clusters"]):
    print(f'{label:<32} median {x["median"] * 1000:7.2f} ms   min {x["min"] * 1000:7.2f} ms')
one, two = r[1]["median"], r[2]["median"]
print(f"budget for {n} clusters: 50 ms; twice the clusters cost {two / one:.2f}x the time")
print("(a busy machine inflates every figure; the minimum is the least disturbed run)")
PY
