#!/usr/bin/env bash
# Parse and emit times of the YAML model on a 2,000-cluster/user/context kubeconfig
# (about 4.8 MB), beside libyaml's bare event parse and, for scale, kubectl reading the
# same file. Prints figures; never fails on them.
#   bench/yaml_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
ninja -C "$build" yaml_bench >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/yaml_bench" --runs 31 --write "$dir/config"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if command -v kubectl >/dev/null && command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 2 --runs 10 --style basic \
    "kubectl config view --kubeconfig $dir/config --raw -o json" 2>/dev/null | grep -E 'Time|Range' || true
fi
