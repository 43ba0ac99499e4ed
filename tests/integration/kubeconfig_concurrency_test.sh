#!/usr/bin/env bash
# Several processes rewrite different users of one kubeconfig at the same time while a
# reader keeps parsing it: every change survives and the file always parses.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
tool=$(tool kubeconfig_tool)
kc="$work/config"
writers=8 rounds=10

# A file big enough that a write takes a while: 300 clusters, users and contexts.
python3 - "$kc" <<'PY'
import sys
n = 300
with open(sys.argv[1], "w") as f:
    f.write("apiVersion: v1\nkind: Config\ncurrent-context: ctx-0\npreferences: {}\nclusters:\n")
    for i in range(n): f.write(f"- name: c{i}\n  cluster:\n    server: https://c{i}.example:6443\n")
    f.write("contexts:\n")
    for i in range(n): f.write(f"- name: ctx-{i}\n  context:\n    cluster: c{i}\n    user: base{i}\n")
    f.write("users:\n")
    for i in range(n): f.write(f"- name: base{i}\n  user:\n    token: t{i}\n")
PY

# The reader: parses the file continuously until told to stop; fails on any partial
# file or lost base entry.
python3 - "$kc" "$work/stop" >"$work/reader.out" 2>&1 <<'PY' &
import os, sys, yaml
path, stop = sys.argv[1:3]
reads = 0
while not os.path.exists(stop):
    with open(path) as f:
        doc = yaml.safe_load(f)
    assert isinstance(doc, dict) and len(doc["clusters"]) == 300 and len(doc["contexts"]) == 300, "partial file"
    assert sum(1 for u in doc["users"] if u["name"].startswith("base")) == 300, "lost entries"
    reads += 1
print("reads", reads)
PY
reader_pid=$!
track "$reader_pid"

for w in $(seq 1 $writers); do
  (
    for r in $(seq 1 $rounds); do
      "$tool" ldap kubeconfig="$kc" user="writer$w" token="w$w-r$r" user-only=1 || echo "writer $w round $r failed"
    done
  ) >"$work/writer$w.out" 2>&1 &
done
wait $(jobs -p | grep -v "^$reader_pid\$")
touch "$work/stop"
wait "$reader_pid"; reader_status=$?

if [[ $reader_status -ne 0 ]]; then fail "reader saw a bad file:"; cat "$work/reader.out"; fi
echo "reader: $(cat "$work/reader.out")"
if cat "$work"/writer*.out | grep -q .; then fail "writers reported:"; cat "$work"/writer*.out; fi
for w in $(seq 1 $writers); do
  got=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath="{.users[?(@.name==\"writer$w\")].user.token}")
  [[ "$got" == "w$w-r$rounds" ]] || fail "writer$w has '$got'"
done
users=$(kubectl --kubeconfig "$kc" config view --raw -o jsonpath='{range .users[*]}{.name}{"\n"}{end}' | wc -l)
[[ "$users" -eq $((300 + writers)) ]] || fail "$users users"
ls "$work" | grep -E '\.lock$|tmp-' && fail "lock or temporary files left"

finish "all concurrency checks passed: $writers writers x $rounds rounds"
