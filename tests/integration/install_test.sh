#!/usr/bin/env bash
# `cmake --install` of the build tree that holds the binary puts the program, stripped,
# under the prefix's bin/, where kubectl finds it as a plugin.
set -euo pipefail
bin="$1"
build=$(dirname "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed="$work/prefix/bin/kubectl-kestrel"
if [[ ! -x "$installed" ]]; then
  fail "no executable at $installed"
else
  # A stripped program has no symbol table and no debug sections left.
  if readelf -S "$installed" | grep -qE '\.symtab|\.debug_'; then fail "installed program is not stripped"; fi
  readelf -S "$bin" | grep -q '\.symtab' || fail "the build tree's program has no symbols to strip (test proves nothing)"
  [[ "$("$installed" version | head -1)" == "$("$bin" version | head -1)" ]] || fail "installed program differs"
  found=$(PATH="$work/prefix/bin:$PATH" kubectl plugin list 2>/dev/null | grep -c '/kubectl-kestrel$' || true)
  [[ "$found" -ge 1 ]] || fail "kubectl does not list the installed plugin"
fi

if ((fails)); then echo "0 passed, $fails failed"; exit 1; fi
echo "1 passed, 0 failed"
