#!/usr/bin/env bash
# listclusters as a person runs it: the listing, the mark on a broken cluster, the
# default location, a configuration published at a URL, and how failures read.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"

mkdir -p "$work/home/.config/halyard/kestrel" "$work/www"
config="$work/www/clusters.yaml"
cat >"$config" <<'YAML'
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  name: alpha
  server: https://alpha.example.com:6443
  authentication:
  - name: oidc
    oidc: {clientID: a, issuerURI: https://issuer, kubectlRedirectURI: http://localhost:8000/callback}
---
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  authentication:
  - name: ldap
    ldap: {host: ldap.example.com}
---
apiVersion: authentication.kestrel.dev/v1alpha1
kind: ClientConfig
spec:
  name: gamma
  server: https://gamma
  type: oidc
  oidcConfig: {clientID: g, issuerURI: https://issuer, kubectlRedirectURI: http://localhost:8000/callback}
YAML
listing=$'Clusters:\n1. Cluster: alpha ServerIP: https://alpha.example.com:6443\n2. Cluster:  ServerIP: \n   Invalid Cluster Configuration: missing \'Spec.Name\' field in ClientConfig\n3. Cluster: gamma ServerIP: https://gamma'

expect_run "three clusters, one marked invalid" 0 "Source: $config"$'\n\n'"$listing" -- "$bin" listclusters --login-config "$config"
cp "$config" "$work/home/.config/halyard/kestrel/kubectl-kestrel-config.yaml"
HOME="$work/home/" expect_run "default location" 0 \
  "Source: $work/home//.config/halyard/kestrel/kubectl-kestrel-config.yaml"$'\n\n'"$listing" -- "$bin" listclusters

PYTHONUNBUFFERED=1 python3 -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/http.log" 2>&1 &
track $!
wait_until 10 grep -q 'port [0-9]' "$work/http.log"
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
url="http://127.0.0.1:$port/clusters.yaml"
expect_run "a published configuration" 0 "Source: $url"$'\n\n'"$listing" -- "$bin" listclusters --login-config "$url"
expect_run "a URL that is not there" 1 \
  "Error: unable to read and parse list-clusters command flags: failed to populate list of clusters in config while parsing flags: unable to parse clientconfig file: unable to parse ClientConfig List: get request to config URL (http://127.0.0.1:$port/none.yaml) got abnormal status code 404" \
  -- "$bin" listclusters --login-config "http://127.0.0.1:$port/none.yaml"

printf '%s\n---\n' "$(cat "$config")" >"$work/trailing.yaml"
expect_run "one bad document fails the whole listing" 1 \
  "Error: unable to read and parse list-clusters command flags: failed to populate list of clusters in config while parsing flags: unable to parse clientconfig file: unable to parse ClientConfig 3 in file : unsupported APIVersion " \
  -- "$bin" listclusters --login-config "$work/trailing.yaml"
HOME= expect_run "no home directory" 1 \
  "Error: unable to read and parse list-clusters command flags: failed to populate list of clusters in config while parsing flags: could not create default ClientConfig path: unable to get home directory for loading clientconfig: \$HOME is not defined" \
  -- "$bin" listclusters
expect_run "positional arguments are refused" 1 "Error: The following argument was not expected: extra" \
  -- "$bin" listclusters --login-config "$config" extra

finish "all listclusters checks passed"
