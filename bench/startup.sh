#!/usr/bin/env bash
# Start-up cost of `version` against a bare process start, measured side by side in one
# hyperfine run, and its peak memory. Prints figures; never fails on them.
#   bench/startup.sh [path/to/kubectl-kestrel]
set -euo pipefail
bin=$(realpath "${1:-build/kubectl-kestrel}")
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$json" \
  '/bin/true' "$bin version" >/dev/null
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    print(f'{x["command"]:<50} median {x["median"]*1000:6.2f} ms  ({x["median"]/base:4.2f}x /bin/true)')
PY
rss=$(/usr/bin/time -f '%M' "$bin" version 2>&1 >/dev/null | tail -1)
echo "peak RSS of version: ${rss} KiB (budget 10240 KiB)"
echo "libraries mapped by version:"
LD_DEBUG=libs "$bin" version 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u | sed 's/^/  /'
