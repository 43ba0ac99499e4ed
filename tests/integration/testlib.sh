# What every integration test needs; each *_test.sh sources it first, with its own
# arguments:
#
#   source "$(dirname "$0")/testlib.sh" "$@"
#
# It sets
#   bin        the product binary (the test's first argument), as an absolute path
#   here       tests/integration
#   work       a fresh directory, removed on exit (kept and named when KEEP_WORK is set)
#   fails      the number of failed checks so far
# and removes, on exit, what the test started: every process handed to `track` that
# is still running is stopped, then the commands given to `on_exit` run.

bin=$(realpath "$1")
# The tests play a person at a desktop, whose login opens the browser (the scripted one
# on PATH); one run over SSH would otherwise take the ways without a browser.
unset SSH_CONNECTION SSH_TTY
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
fails=0
_testlib_pids=()
_testlib_on_exit=()

_testlib_cleanup() {
  local pid cmd live
  # Only processes that are still jobs of this shell: a pid that was waited for may
  # belong to someone else by now.
  live=" $(jobs -p | tr '\n' ' ') "
  for pid in "${_testlib_pids[@]}"; do
    if [[ "$live" == *" $pid "* ]]; then kill "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  for cmd in "${_testlib_on_exit[@]}"; do eval "$cmd" || true; done
  if [[ -n "${KEEP_WORK:-}" ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap _testlib_cleanup EXIT

# track PID...: processes this test started, stopped when it ends.
track() { _testlib_pids+=("$@"); }
# on_exit COMMAND: run when the test ends, after its processes are stopped.
on_exit() { _testlib_on_exit+=("$1"); }

# tool NAME: a test driver built beside the product binary (build/tests/NAME).
tool() { printf '%s\n' "$(dirname "$bin")/tests/$1"; }

# bin_arch [FILE]: the architecture of the product binary (or of FILE) as Debian and krew
# name it (amd64, arm64), read from its ELF header: a cross-built program is checked as
# what it is, not as this machine.
bin_arch() {
  case "$(readelf -h "${1:-$bin}" | sed -n 's/^ *Machine: *//p')" in
    *X86-64) echo amd64 ;;
    AArch64) echo arm64 ;;
    *) dpkg --print-architecture ;;
  esac
}

# A home of the test's own, so nothing of the machine's kubeconfig or plugin settings
# is read or written.
isolate_home() {
  export HOME="$work/home"
  mkdir -p "$HOME"
  unset KUBECONFIG BRAMBLE_AUTH_PLUGIN
}

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_until() {
  local limit=$(( $1 * 20 )) i
  shift
  for (( i = 0; i < limit; i++ )); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
_testlib_all_written() { local f; for f in "$@"; do [[ -s "$f" ]] || return 1; done; }
# wait_for_files FILE...: until every FILE exists and is not empty (a peer publishing
# its port), at most 10 seconds.
wait_for_files() { wait_until 10 _testlib_all_written "$@"; }

# A loopback TCP port that is free, and stays free for this test to bind.
#
# The port comes from below the kernel's ephemeral range, from which every bind to port 0
# (the peers') and every outgoing connection take theirs, so no neighbour is handed it
# between this call and the bind that needs it; and it is claimed for this test, by a file
# under the build tree naming the test's process, so that no other test of the run picks
# it as well. The claims go when the test ends.
_testlib_ports="$(dirname "$bin")/test-ports"
free_port() {
  python3 - "$_testlib_ports" "$$" <<'PY'
import os, random, socket, sys
claims, owner = sys.argv[1], sys.argv[2]
os.makedirs(claims, exist_ok=True)
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in random.sample(range(max(1024, low - 16384), low), 2000):
    try:
        fd = os.open(os.path.join(claims, str(port)), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    except FileExistsError:
        continue
    os.write(fd, owner.encode())
    os.close(fd)
    free = True
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family) as s:
                s.bind((address, port))
        except OSError as e:
            free = free and e.errno == 99  # EADDRNOTAVAIL: no ::1 here, nothing to take
    if free:
        print(port)
        sys.exit(0)
sys.exit("no free port below the ephemeral range")
PY
}
on_exit "grep -lx '$$' '$_testlib_ports'/* 2>/dev/null | xargs -r rm -f"

# make_certs [NAME...]: a throw-away CA and a certificate for 127.0.0.1, localhost
# and the names given (DNS names, or IP:ADDRESS): $work/ca.pem, $work/server.pem, $work/server.key; the CA in
# base64 as $ca_b64.
make_certs() {
  bash "$here/fake_apiserver/certs.sh" "$work" "$@"
  ca_b64=$(base64 -w0 "$work/ca.pem")
}

# kubeconfig_with_token FILE SERVER TOKEN: a kubeconfig whose current context reaches
# SERVER, trusting the CA of make_certs, with a bearer token.
kubeconfig_with_token() {
  cat >"$1" <<YAML
apiVersion: v1
kind: Config
clusters:
- name: fake
  cluster:
    server: $2
    certificate-authority-data: $ca_b64
users:
- name: tester
  user:
    token: $3
contexts:
- name: fake
  context: {cluster: fake, user: tester}
current-context: fake
YAML
}

# client_config FILE CLUSTER SERVER CA_B64 METHOD_NAME METHOD_YAML: a login configuration
# of one cluster with one authentication method, as a cluster publishes it. METHOD_YAML
# holds the method's fields, indented as they stand below "- name: METHOD_NAME".
client_config() {
  cat >"$1" <<YAML
apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
metadata:
  name: default
  namespace: kube-public
spec:
  name: $2
  server: $3
  certificateAuthorityData: $4
  preferredAuthentication: $5
  authentication:
  - name: $5
$6
YAML
}

# Checks: each prints "ok: ..." or "FAIL: ..." and counts the failures.
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }
expect_eq() {  # DESCRIPTION GOT WANT
  if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1"; echo "  got:  $2"; echo "  want: $3"; fi
}
expect_in() {  # DESCRIPTION TEXT PART
  if [[ "$2" == *"$3"* ]]; then ok "$1"; else fail "$1"; echo "  got: $2"; echo "  missing: $3"; fi
}
expect_not_in() {  # DESCRIPTION TEXT PART
  if [[ "$2" != *"$3"* ]]; then ok "$1"; else fail "$1"; echo "  got: $2"; fi
}

# expect_run DESCRIPTION WANT_STATUS WANT_STDOUT -- COMMAND...: COMMAND ends with that
# status, prints WANT_STDOUT and nothing else (trailing newlines aside), and is silent
# on standard error.
expect_run() {
  local desc="$1" want_status="$2" want="$3" out status
  shift 4
  out=$("$@" 2>"$work/expect_run.err")
  status=$?
  if [[ $status -ne $want_status || "$out" != "$want" || -s "$work/expect_run.err" ]]; then
    fail "$desc: status $status (want $want_status)"
    diff <(echo "$want") <(echo "$out") | sed 's/^/  /'
    sed 's/^/  stderr: /' "$work/expect_run.err"
  else
    ok "$desc"
  fi
}

# finish SUMMARY: the test's result; SUMMARY is printed when every check passed.
finish() {
  if [[ $fails -ne 0 ]]; then echo "$fails check(s) failed"; exit 1; fi
  echo "$1"
}
