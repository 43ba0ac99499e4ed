#!/usr/bin/env bash
# `token --type=aws` with credentials in the environment (sign only, no network)
# against a bare process start, side by side in one hyperfine run, and beside the AWS
# CLI's own token command when it is installed. Also lists the libraries the run maps:
# libcrypto, and never libcurl. Prints figures; never fails on them.
#   bench/aws_token.sh [path/to/kubectl-kestrel]
set -euo pipefail
bin=$(realpath "${1:-build/kubectl-kestrel}")
json=$(mktemp)
home=$(mktemp -d)
trap 'rm -f "$json"; rm -rf "$home"' EXIT
# Only these variables: no shared files, no metadata service, nothing reaches AWS.
export HOME="$home" AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=AKIDEXAMPLE \
  AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY AWS_SESSION_TOKEN=session-token
unset AWS_PROFILE AWS_DEFAULT_PROFILE AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE
cmd="$bin token --type=aws --cluster=bench --aws-sts-region=eu-west-1"
hyperfine -N --warmup 50 --runs 1000 --export-json "$json" '/bin/true' "$cmd" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
cpu = lambda x: x["user"] + x["system"]  # hyperfine keeps only their means
for name, x in zip(["/bin/true", "token --type=aws (env credentials)"], r):
    print(f'{name:<40} median {x["median"]*1000:6.2f} ms  ({x["median"]/base:4.2f}x /bin/true, budget 3x); '
          f'mean CPU {cpu(x)*1000:5.2f} ms ({cpu(x)/cpu(r[0]):4.2f}x)')
PY
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (wall times stretch under load)"
if command -v aws >/dev/null; then
  # The CLI signs locally as well; it gets a few runs only, it is slow.
  hyperfine -N --warmup 2 --runs 15 --export-json "$json" "$cmd" \
    'aws eks get-token --cluster-name bench --region eu-west-1' >/dev/null 2>&1
  python3 - "$json" <<'PY'
import json, sys
ours, cli = json.load(open(sys.argv[1]))["results"]
print(f'aws eks get-token                        median {cli["median"]*1000:6.2f} ms  '
      f'(ours is {cli["median"]/ours["median"]:.0f}x faster)')
PY
fi
echo "libraries mapped by token --type=aws:"
LD_DEBUG=libs $cmd 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u | sed 's/^/  /'
