#!/usr/bin/env bash
# The build's layer check (tools/check_layers) on small trees of its own: the folders of
# platform/ are two levels deep, and an include between two of them against the declared
# direction, or into another one's internal/ headers, fails, as it does for the
# capabilities.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
check=$(dirname "$bin")/check_layers
[[ -x "$check" ]] || { echo "no $check: build the tree first"; exit 1; }

# tree DIR FILE=CONTENT...: a src/ tree of the given files.
tree() {
  local dir=$1
  shift
  rm -rf "$dir"
  for spec in "$@"; do
    mkdir -p "$dir/$(dirname "${spec%%=*}")"
    printf '%s\n' "${spec#*=}" >"$dir/${spec%%=*}"
  done
}
layers=(platform/base= platform/net=platform/base login=platform)
run() { "$check" "$work/src" "$work/stamp" "${layers[@]}" 2>&1; }

tree "$work/src" 'platform/base/a.h=#pragma once' 'platform/net/b.h=#include "platform/base/a.h"' \
  'platform/net/internal/c.h=#pragma once' 'platform/net/b.cpp=#include "platform/net/internal/c.h"' \
  'login/d.cpp=#include "platform/net/b.h"'
out=$(run)
expect_eq "the declared direction passes" "$?:$out" "0:"

tree "$work/src" 'platform/net/b.h=#pragma once' 'platform/base/a.cpp=#include "platform/net/b.h"'
out=$(run)
expect_eq "base including net fails" "$?" 1
expect_in "and says where" "$out" 'platform/base/a.cpp:1: "platform/net/b.h": platform/base may not include platform/net'

tree "$work/src" 'platform/net/internal/c.h=#pragma once' 'login/d.cpp=#include "platform/net/internal/c.h"'
out=$(run)
expect_eq "another folder's internal header fails" "$?" 1
expect_in "and says whose" "$out" '"platform/net/internal/c.h": platform/net/internal/ is private to platform/net/'

tree "$work/src" 'login/d.cpp=#include <curl/curl.h>' 'platform/net/b.cpp=#include <curl/curl.h>'
out=$(run)
expect_eq "a system library outside platform fails" "$?" 1
expect_in "the capability's include" "$out" "login/d.cpp:1: <curl/curl.h>: only platform/ talks to system libraries"
expect_not_in "not platform's" "$out" "platform/net/b.cpp"

finish "the layer check holds the two-level platform folders"
