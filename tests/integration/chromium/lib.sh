# A real browser for the browser-login tests: headless Chromium (open.mjs) installed as
# the desktop's URL opener. Source it after testlib.sh. The browser is checked for, never
# skipped: the README's test command installs it.

chromium_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# use_chromium SIGNIN [MODULE_OPTIONS]: the next login's browser is Chromium, signing in
# through signin/SIGNIN.mjs (options "KEY=VALUE ..."); its success page's screenshot goes
# to $CHROMIUM_SCREENSHOT. Set CHROMIUM_TRUST to the PEM files of the HTTPS servers it
# visits. Fails when Chromium or puppeteer-core is missing.
use_chromium() {
  [[ -x /usr/bin/chromium ]] || { echo "/usr/bin/chromium is missing: scripts/install-deps.sh installs it"; return 1; }
  [[ -d "$here/node_modules/puppeteer-core" ]] || { echo "puppeteer-core is missing: run npm ci in $here"; return 1; }
  export CHROMIUM_WORK="$work/chromium" CHROMIUM_SIGNIN="$1" CHROMIUM_OPTIONS="${2:-}"
  export CHROMIUM_SCREENSHOT="$CHROMIUM_WORK/success.png"
  mkdir -p "$CHROMIUM_WORK" "$work/bin"
  ln -sf "$chromium_dir/xdg-open" "$work/bin/xdg-open"
  export PATH="$work/bin:$PATH"
  on_exit stop_chromium
}

# login_in_chromium OUT ERR COMMAND...: runs a login (COMMAND) whose browser is Chromium,
# its output in OUT and ERR; sets $rc to its status and $driver to the browser driver's
# ("none" when it did not end within its own bound and some slack). A login waits for its
# browser without end: once the browser gave up, the login is stopped.
login_in_chromium() {
  local out=$1 err=$2 pid i limit=$(( (${CHROMIUM_TIMEOUT:-60} + 15) * 10 ))
  shift 2
  "$@" >"$out" 2>"$err" &
  pid=$!
  track "$pid"
  for (( i = 0; i < limit; i++ )); do
    kill -0 "$pid" 2>/dev/null || break
    [[ -s "$CHROMIUM_WORK/driver.status" && "$(cat "$CHROMIUM_WORK/driver.status")" != 0 ]] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  driver=none
  if wait_until $(( ${CHROMIUM_TIMEOUT:-60} + 15 )) test -s "$CHROMIUM_WORK/driver.status"; then driver=$(cat "$CHROMIUM_WORK/driver.status"); fi
}

# stop_chromium: stops a driver that is still running (its browser goes with it).
stop_chromium() {
  local pid
  pid=$(cat "$CHROMIUM_WORK/driver.pid" 2>/dev/null) || return 0
  [[ -s "$CHROMIUM_WORK/driver.status" ]] && return 0
  # Once it has ended, the number may be someone else's.
  grep -qF open.mjs "/proc/$pid/cmdline" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null
  wait_until 10 test -s "$CHROMIUM_WORK/driver.status"
}

# is_png FILE: FILE starts with the PNG signature.
is_png() { [[ "$(od -An -tx1 -N8 "$1" 2>/dev/null | tr -d ' \n')" == 89504e470d0a1a0a ]]; }

# check_screenshot NAME: the success page's screenshot is a PNG of some size, kept as
# NAME-success; without one, the failure screenshot is kept instead (NAME-failure), and
# neither is left from an earlier run to be taken for this one's.
check_screenshot() {
  local kept
  kept="$(dirname "$bin")/test-artifacts"
  if is_png "$CHROMIUM_SCREENSHOT" && [[ $(stat -c %s "$CHROMIUM_SCREENSHOT") -gt 1000 ]]; then
    ok "the success page's screenshot is a PNG"
    keep_screenshot "$1-success"
    rm -f "$kept/$1-failure.png"
  else
    fail "no PNG screenshot at $CHROMIUM_SCREENSHOT"
    rm -f "$kept/$1-success.png"
    [[ -s "$CHROMIUM_WORK/success-failure.png" ]] && keep_screenshot "$1-failure" "$CHROMIUM_WORK/success-failure.png"
  fi
}

# keep_screenshot NAME [FILE]: copies the screenshot (FILE, by default the success page's)
# to test-artifacts/NAME.png beside the product binary, where it outlives the test's work
# directory, and prints that path.
keep_screenshot() {
  local dest
  dest="$(dirname "$bin")/test-artifacts/$1.png"
  mkdir -p "$(dirname "$dest")" && cp "${2:-$CHROMIUM_SCREENSHOT}" "$dest" && echo "screenshot kept: $dest"
}
