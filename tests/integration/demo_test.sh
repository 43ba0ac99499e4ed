#!/usr/bin/env bash
# The README's first command as most people run it: as themselves, not as root. An
# ordinary account with a home of its own runs scripts/demo.sh, which completes both
# acts, the second in a user and network namespace of its own (port 443 without root);
# where the machine refuses that namespace, the demo ends after act one, says so in one
# line and exits 0. Then install-deps.sh as that person, without sudo and with a package
# missing: it prints the apt-get line to run as root and fails.
#
# The person runs the program this suite built, from a copy of the scripts and the
# peers (npm packages included) in their home: the checkout may be root's alone, and a
# second build would cost CI minutes.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }
src=$(cd "$here/../.." && pwd)
# Debian's PATH for an ordinary login.
user_path=/usr/local/bin:/usr/bin:/bin

if [[ $(id -u) -eq 0 ]]; then
  if ! command -v setpriv >/dev/null || ! command -v useradd >/dev/null; then
    echo "skip: acting as an ordinary user needs setpriv and useradd"
    exit 0
  fi
  person=kestrel-demo
  # Once per machine; another run of the suite may be creating the account at this moment
  # (useradd then fails on its lock or on the name), so look again before giving up.
  for _ in 1 2 3 4 5; do
    id -u "$person" >/dev/null 2>&1 && break
    useradd --create-home --shell /bin/bash --comment "kubectl-kestrel demo test" "$person" 2>"$work/useradd.err" ||
      sleep 1
  done
  id -u "$person" >/dev/null 2>&1 || { echo "could not create the account $person:"; cat "$work/useradd.err"; exit 1; }
  home=$(getent passwd "$person" | cut -d: -f6)
  [[ -d "$home" ]] || install -d -m 700 -o "$person" -g "$(id -g "$person")" "$home"
  copy=$(mktemp -d "$home/demo.XXXXXX")
  on_exit "rm -rf '$copy'"
  # as_person PATH COMMAND...: COMMAND as that person, in their home, with nothing of
  # ours in its environment.
  as_person() {
    local path=$1
    shift
    (cd "$home" && setpriv --reuid="$person" --regid="$(id -g "$person")" --init-groups \
      env -i HOME="$home" USER="$person" LOGNAME="$person" PATH="$path" LANG=C.UTF-8 "$@")
  }
else
  # Already an ordinary user.
  copy="$work/copy"
  as_person() {
    local path=$1
    shift
    env -i HOME="$work" USER="$(id -un)" PATH="$path" LANG=C.UTF-8 "$@"
  }
fi

# The person's copy: what the demo runs (its scripts, the peers and their npm packages,
# links resolved), the program, and the stand-ins below.
mkdir -p "$copy/tests" "$copy/stubs"
cp -rL "$src/scripts" "$copy/"
cp -rL "$here" "$copy/tests/integration"
install -m 755 "$bin" "$copy/kubectl-kestrel"
# A kernel that allows no user namespace to this user: unshare says so and fails.
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$copy/stubs/unshare"
# A machine without iproute2 and without sudo: only what install-deps.sh runs is on PATH.
mkdir -p "$copy/bare"
printf '#!/bin/sh\ncase "$*" in *iproute2*) exit 1 ;; esac\nexec /usr/bin/dpkg-query "$@"\n' >"$copy/bare/dpkg-query"
chmod 755 "$copy/stubs/unshare" "$copy/bare/dpkg-query"
for tool in dpkg grep id; do ln -s "$(command -v "$tool")" "$copy/bare/$tool"; done
[[ $(id -u) -ne 0 ]] || chown -R "$person:$(id -g "$person")" "$copy"

# demo PATH: the demo as the person, its output in $work/demo.out; sets $rc.
demo() {
  as_person "$1" timeout 150 bash "$copy/scripts/demo.sh" --bin "$copy/kubectl-kestrel" >"$work/demo.out" 2>&1
  rc=$?
  out=$(cat "$work/demo.out")
}
show_demo() { sed 's/^/  demo: /' "$work/demo.out"; }

# --- both acts, the second in a namespace of its own ------------------------------------
demo "$user_path"
expect_eq "the demo exits 0" "$rc" 0
expect_in "act one: kubectl is let in with the OpenID login's token" "$out" \
  "API server: GET /api/v1/namespaces/default with a combo token (ID token and access token) for alice"
expect_in "act two runs in a namespace of its own" "$out" \
  "You are not root: act two runs in a user and network namespace of its own"
expect_in "act two: kubectl is let in with the centralized login's token" "$out" \
  "API server: GET /api/v1/namespaces/default with a Gatehouse token for alice (issuer gatehouse)"
expect_eq "the demo ends with both acts done" "$(tail -1 "$work/demo.out")" \
  "== Done: both logins signed the person in through a browser, and kubectl was let in with what they wrote."
((fails == 0)) || show_demo

# --- no namespace to be had: act one, one line, exit 0 ---------------------------------
before=$fails
demo "$copy/stubs:$user_path"
expect_eq "without a namespace the demo still exits 0" "$rc" 0
expect_in "act one completes" "$out" "== Act one done:"
expect_eq "one line says why act two was skipped" "$(grep -c 'Act two skipped' "$work/demo.out")" 1
expect_eq "and it is the last" "$(tail -1 "$work/demo.out")" \
  "== Act two skipped: its API server needs port 443, which takes root or a user and network namespace, and this machine gives this user neither (unshare: unshare failed: Operation not permitted)"
expect_not_in "act two does not start" "$out" "7. Act two"
((fails == before)) || show_demo

# --- install-deps.sh without root, without sudo, a package missing -----------------------
deps_out=$(as_person "$copy/bare" "$BASH" "$copy/scripts/install-deps.sh" demo 2>&1)
expect_eq "install-deps.sh fails when it cannot install" "$?" 1
expect_eq "and prints the line to run as root" "$(grep '^  apt-get' <<<"$deps_out")" \
  "  apt-get install --no-install-recommends iproute2"

finish "the demo completes both acts as a person who is not root"
