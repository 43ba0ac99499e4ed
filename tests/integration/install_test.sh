#!/usr/bin/env bash
# `cmake --install` of the build tree that holds the binary puts the program, stripped,
# under the prefix's bin/, where kubectl finds it as a plugin.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"

cmake --install "$(dirname "$bin")" --prefix "$work/prefix" >/dev/null
installed="$work/prefix/bin/kubectl-kestrel"
if [[ ! -x "$installed" ]]; then
  fail "no executable at $installed"
else
  # The build tree's program has symbols, so their absence below means something.
  readelf -S "$bin" | grep -q '\.symtab' || fail "the build tree's program has no symbols to strip"
  if readelf -S "$installed" | grep -qE '\.symtab|\.debug_'; then
    fail "the installed program keeps symbols or debug sections"
  else
    ok "the installed program is stripped"
  fi
  expect_eq "the installed program runs" "$("$installed" version | head -1)" "$("$bin" version | head -1)"
  expect_in "kubectl lists the installed plugin" "$(PATH="$work/prefix/bin:$PATH" kubectl plugin list 2>/dev/null || true)" \
    "$work/prefix/bin/kubectl-kestrel"
fi

finish "cmake --install puts a stripped program in bin/"
