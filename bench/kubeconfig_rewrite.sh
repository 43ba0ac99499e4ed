#!/usr/bin/env bash
# Rewriting one user in a kubeconfig of 2,000 clusters, users and contexts (about
# 4.8 MB): our kubeconfig facility (through the test driver of the direct-login
# writer) against `kubectl config set-credentials` on the same file, side by side in
# one hyperfine run, with the peak memory of each. Prints figures; never fails on them.
#   bench/kubeconfig_rewrite.sh [build-dir]
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/tests/kubeconfig_tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/base" <<'PY'
import base64, os, sys
n = 2000
ca = base64.b64encode(os.urandom(1150)).decode()
with open(sys.argv[1], "w") as f:
    f.write("apiVersion: v1\nkind: Config\ncurrent-context: ctx-0\npreferences: {}\nclusters:\n")
    for i in range(n):
        f.write(f"- cluster:\n    certificate-authority-data: {ca}\n    server: https://cluster-{i}.example.com:6443\n  name: cluster-{i}\n")
    f.write("contexts:\n")
    for i in range(n):
        f.write(f"- context:\n    cluster: cluster-{i}\n    user: user-{i}\n  name: ctx-{i}\n")
    f.write("users:\n")
    for i in range(n):
        f.write(f"- name: user-{i}\n  user:\n    token: {base64.b64encode(os.urandom(600)).decode()}\n")
PY
echo "kubeconfig: $(du -h "$work/base" | cut -f1) ($(stat -c %s "$work/base") bytes)"
ours="$tool ldap kubeconfig=$work/kc user=user-1000 token=new-token user-only=1"
theirs="kubectl --kubeconfig=$work/kc config set-credentials user-1000 --token=new-token"
json="$work/result.json"
hyperfine -N --warmup 3 --runs 30 --prepare "cp $work/base $work/kc" --export-json "$json" "$ours" "$theirs" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, theirs = r[0]["median"], r[1]["median"]
print(f'our facility                  median {ours*1000:7.1f} ms')
print(f'kubectl config set-credentials median {theirs*1000:7.1f} ms')
print(f'ratio {ours/theirs:.3f} (budget 0.200)')
PY
cp "$work/base" "$work/kc"; ours_rss=$(/usr/bin/time -f '%M' $ours 2>&1 >/dev/null | tail -1)
cp "$work/base" "$work/kc"; theirs_rss=$(/usr/bin/time -f '%M' $theirs 2>&1 >/dev/null | tail -1)
echo "peak RSS: ours ${ours_rss} KiB, kubectl ${theirs_rss} KiB, ratio $(python3 -c "print(f'{$ours_rss/$theirs_rss:.3f}')") (budget 0.333)"
