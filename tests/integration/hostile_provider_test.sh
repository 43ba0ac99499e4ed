#!/usr/bin/env bash
# `token` and `login` against a hostile OpenID provider (hostile_provider.py): a
# discovery document, key set or token endpoint whose answer never ends, drips, never
# comes, nests without end, is huge, or redirects the token request elsewhere. Every
# run must end on its own with status 1 and one error line naming the URL, in bounded
# memory, and no credential may follow a redirect to plain HTTP or to another host.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
[[ -x /usr/bin/time ]] || { echo "needs GNU time as /usr/bin/time"; exit 1; }

make_certs
start_hostile_provider 400
provider="https://127.0.0.1:$(port_of provider)"
mute="https://127.0.0.1:$(port_of mute)"
plain="http://127.0.0.1:$(port_of plain)"
other="https://localhost:$(port_of other)"
mkdir -p "$work/bin"
ln -s "$here/oidc_login/xdg-open" "$work/bin/xdg-open"

client_id=hostile-client
client_secret=hostile-secret-5f1c0a9e
refresh_token=hostile-refresh-7d3b42c8
# The generous bounds that tell a run that ends from one that hangs: `token` has 30 s
# in all; a login makes up to four requests of at most 30 s each, but the slowest case
# has only the code exchange to wait for (a token endpoint that does not answer is not
# asked twice), after a set-up that takes seconds on a busy machine.
token_bound=60
login_bound=100
# A generous memory bound that tells a run that stops reading from one that takes in
# all it is sent; and a cap on its address space, so that an unbounded reader fails
# here instead of starving the machine. A sanitized build reserves far
# more address space than it uses and cannot run under such a cap.
max_rss_kb=$(( 150 * 1024 ))
ulimit_kb=$(( 2 * 1024 * 1024 ))
ldd "$bin" 2>/dev/null | grep -q libasan && ulimit_kb=unlimited

# COMMAND ENDPOINT BEHAVIOUR: token makes no use of the key set; mute (a listener
# that never even completes the TLS handshake) stands for the connection phase.
cases=()
for how in endless drip silent nested huge mute; do
  cases+=("token discovery $how" "token token $how")
done
cases+=("token token redirect-http" "token token redirect-other")
for how in endless drip silent nested huge; do
  cases+=("login discovery $how" "login token $how" "login keys $how")
done
cases+=("login token redirect-http" "login token redirect-other")

# The case's issuer: its own path at the provider, or the mute listener.
issuer_of() {  # NAME ENDPOINT BEHAVIOUR
  if [[ $2 == discovery && $3 == mute ]]; then echo "$mute/$1"; else echo "$provider/$1"; fi
}

# run_case NAME COMMAND ENDPOINT BEHAVIOUR: one run in $work/cases/NAME: out, err,
# status, time (the report of /usr/bin/time -v, which covers the run under timeout).
run_case() {
  local name=$1 cmd=$2 ep=$3 how=$4 d="$work/cases/$1" issuer bound
  issuer=$(issuer_of "$name" "$ep" "$how")
  mkdir -p "$d/home"
  local argv
  if [[ $cmd == token ]]; then
    bound=$token_bound
    cat >"$d/kubeconfig" <<YAML
apiVersion: v1
kind: Config
users:
- name: alice
  user:
    token: old
YAML
    argv=(token --type=oidc --id-token="$(due_id_token "$issuer")" --refresh-token="$refresh_token"
      --client-id="$client_id" --client-secret="$client_secret" --idp-issuer-url="$issuer"
      --idp-certificate-authority-data="$ca_b64" --user=alice --kubeconfig-path="$d/kubeconfig")
  else
    bound=$login_bound
    client_config "$d/config.yaml" hostile https://127.0.0.1:6443 "$ca_b64" m "    oidc:
      clientID: $client_id
      clientSecret: $client_secret
      issuerURI: $issuer
      kubectlRedirectURI: http://127.0.0.1:$(cat "$d/callback_port")/callback
      certificateAuthorityData: $ca_b64
      scopes: email,offline_access
      enableAccessToken: true"
    argv=(login --login-config "$d/config.yaml" --cluster hostile --kubeconfig "$d/kubeconfig")
  fi
  ( ulimit -v "$ulimit_kb"
    export HOME="$d/home" PATH="$work/bin:$PATH" BROWSER_CA="$work/ca.pem" BROWSER_LOG="$d/browser"
    unset KUBECONFIG BRAMBLE_AUTH_PLUGIN
    exec /usr/bin/time -v -o "$d/time" timeout -k 5 "$bound" "$bin" "${argv[@]}" ) >"$d/out" 2>"$d/err"
  echo $? >"$d/status"
}

# Every case has a name of its own, which is also its issuer's path.
scenario="{"
for c in "${cases[@]}"; do
  read -r cmd ep how <<<"$c"
  name="$cmd-$ep-$how"
  scenario+="\"$name\": {\"$ep\": \"$how\"},"
  mkdir -p "$work/cases/$name"
  if [[ $cmd == login ]]; then
    # Each login's callback server needs a port of its own.
    free_port >"$work/cases/$name/callback_port"
  fi
done
printf '%s}' "${scenario%,}" >"$work/scenario.json"

# Independent cases run side by side: the slow ones each wait out a limit.
started=$(date +%s)
runs=()
for c in "${cases[@]}"; do
  read -r cmd ep how <<<"$c"
  run_case "$cmd-$ep-$how" "$cmd" "$ep" "$how" &
  runs+=($!)
done
track "${runs[@]}"
wait "${runs[@]}"
echo "all $(( ${#cases[@]} )) runs ended after $(( $(date +%s) - started )) s"

# credential_requests LISTENER NAME: how many requests the listener recorded for the
# case, then one line for each that carries a credential: an Authorization header,
# the client secret, the refresh token or an authorization code.
credential_requests() {
  python3 -c '
import json, sys
log, listener, case, *secrets = sys.argv[1:]
rows = [json.loads(l) for l in open(log) if l.strip()]
rows = [r for r in rows if r["listener"] == listener and r.get("case") == case]
print(len(rows))
for r in rows:
    text = json.dumps(r)
    if any(k.lower() == "authorization" for k in r["headers"]) or any(s in text for s in secrets):
        print(r["method"], r["path"], text[:400])' "$work/log" "$1" "$2" "$client_secret" "$refresh_token" hostile-code- \
    2>&1
}

for c in "${cases[@]}"; do
  read -r cmd ep how <<<"$c"
  name="$cmd-$ep-$how"
  d="$work/cases/$name"
  issuer=$(issuer_of "$name" "$ep" "$how")
  status=$(cat "$d/status")
  rss=$(sed -n 's/^\tMaximum resident set size (kbytes): //p' "$d/time")
  elapsed=$(sed -n 's/^\tElapsed (wall clock) time (h:mm:ss or m:ss): //p' "$d/time")
  bound=$token_bound; [[ $cmd == login ]] && bound=$login_bound

  if [[ $status == 124 || $status == 137 ]]; then
    fail "$name: still running after $bound s, stopped"
    head -c 600 "$d/out" | sed 's/^/  stdout: /'
  else
    # `token` reports on standard error, as kubectl drops a failed plugin's standard
    # output; `login` on standard output, its progress going to standard error.
    if [[ $cmd == token ]]; then report="$d/err"; else report="$d/out"; fi
    line=$(head -n 1 "$report" | head -c 2000)
    if [[ $status == 1 ]]; then
      ok "$name: ends with status 1 (after $elapsed)"
    else
      fail "$name: ends with status 1 (status $status after $elapsed)"
      grep -v '^\s' "$d/err" | tail -n 2 | cut -c1-300 | sed 's/^/  stderr: /'
    fi
    if [[ $(wc -l <"$report") == 1 && -n "$line" && ( $cmd == login || ! -s "$d/out" ) ]]; then
      ok "$name: one error line"
    else
      fail "$name: one error line (status $status, $(wc -l <"$report") line(s) in $(basename "$report"))"
      head -c 600 "$report" | sed 's/^/  /'
      [[ $cmd == token && -s "$d/out" ]] && { head -c 300 "$d/out" | sed 's/^/  stdout: /'; echo; }
    fi
    case $ep in
      discovery) url="$issuer/.well-known/openid-configuration" ;;
      keys) url="$issuer/keys" ;;
      token) url="$issuer/token"; [[ $how == mute ]] && url="$mute/$name/token" ;;
    esac
    case $how in
      redirect-http) target="$plain/$name/token" ;;
      redirect-other) target="$other/$name/token" ;;
      *) target="" ;;
    esac
    # A refused redirect may be reported with the URL it pointed to.
    if [[ "$line" == *"$url"* || ( -n "$target" && "$line" == *"$target"* ) ]]; then
      ok "$name: the error names $url"
    else
      fail "$name: the error names $url"
      echo "  got: ${line:0:600}"
    fi
  fi
  if [[ -n "$rss" ]] && (( rss < max_rss_kb )); then
    ok "$name: memory bounded ($(( rss / 1024 )) MB)"
  else
    fail "$name: memory bounded (max RSS ${rss:-unknown} kB, limit $max_rss_kb kB)"
  fi
  if [[ $how == redirect-* ]]; then
    listener=plain; [[ $how == redirect-other ]] && listener=other
    if seen=$(credential_requests "$listener" "$name") && [[ $(wc -l <<<"$seen") == 1 ]]; then
      ok "$name: no credential reached the $listener listener ($seen request(s) there)"
    else
      fail "$name: no credential reached the $listener listener"
      tail -n +2 <<<"$seen" | sed 's/^/  /'
    fi
  fi
done

finish "all hostile provider checks passed"
