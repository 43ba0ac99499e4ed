#!/usr/bin/env bash
# The Windows program's unit tests on this machine, under Wine, in scripts/package.sh's
# Windows tree (build-package-windows; run that first): the tests are added to the tree
# that builds what ships, so they test the libraries it compiled.
#
# One wine server runs for the whole build and run with nothing of ours attached to it:
# Wine's own services inherit the descriptors of the first Windows program of a prefix,
# so without it a build step or a test that reads a program's output through a pipe waits
# for the server to let them go. With it each Windows program starts in a fraction of a
# second. The tree's Wine prefix (its Windows profile) is its own, under the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-package-windows
[[ -f "$dir/CMakeCache.txt" ]] || { echo "no $dir: run scripts/package.sh first"; exit 1; }

prefix=$(./scripts/windows-deps.sh --tests)
. scripts/wine-server.sh "$dir"
./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=ON -DKESTREL_UNIT_TESTS=ON \
  -DKESTREL_WINDOWS_PREFIX="$prefix" -- unit_tests

# What Wine does not do as Windows does, so those tests cannot hold under it (each with
# why), by their GoogleTest names.
wine_differs=(
  # Wine 8's bcrypt has no ECDSA on P-521 (its ECDSA_P521 provider does not open), which
  # every Windows since Vista has: ES512 tokens verify only on Windows itself.
  'VerifyCompact/EachAlgorithm.VerifiesItsKeysSignatureAndNothingChanged/ES512'
  # Wine 8's GetExtendedTcpTable lists the sockets and their states, but mostly without
  # their processes (an owning pid of 0), so the owner of a loopback peer cannot be told:
  # the callback server refuses even this process's own connections there.
  'OwnerOfPeer.AConnectionFromThisProcessIsOursOnEitherKindOfListener'
  'CallbackServer.AnswersAConnectionOfThisUser'
  # Wine 8 has no symbolic links (CreateSymbolicLinkW is not implemented), which Windows
  # has had since Vista.
  'KubeconfigTest.ReplaceFollowsSymlinkMakesThePrivateModeLeavesNoTemp'
  # Wine's C runtime reads TZ's zone name and offset but not its daylight time, which
  # Windows' applies by the US rule.
  'FormatRFC3339Nano.TakesTheLocalZoneAtThatInstant'
  # The centralized login's stand-in service is a Python program: Wine starts it as the
  # Linux program it is, which then cannot open the Windows paths the tests give it.
  'GatehouseClientTest.*' 'GatehouseServiceTest.*' 'FlowTest.*'
)

filter=-$(IFS=:; echo "${wine_differs[*]}")
echo "unit tests under $(wine --version)"
# All of them in one process: a Windows program's start under Wine costs what a few
# hundred of these tests do.
wine "$dir/tests/unit_tests.exe" --gtest_filter="$filter" --gtest_brief=1
