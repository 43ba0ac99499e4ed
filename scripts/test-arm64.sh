#!/usr/bin/env bash
# The arm64 program's tests on this amd64 machine, under qemu-user: the unit tests and the
# integration tests labelled smoke (tests/CMakeLists.txt: the commands and version, `token`
# with still-valid tokens in both forms, the AWS token against botocore, a browser login
# whose kubeconfig kubectl then uses, the arm64 .deb and krew archive).
#
# They build in scripts/package.sh's arm64 tree (build-package-arm64), so run that first:
# its Release build with Debian's hardening flags is what ships, and the tests added to it
# reuse every library it compiled. The arm64 libraries the program opens at run time
# (libcurl4, libcjose0, libssl3) and its loader come through multi-arch
# (scripts/install-deps.sh).
#
# The unit tests run under the emulator CMake puts before each of them
# (cmake/aarch64-linux-gnu.cmake). The smoke tests need more: kubectl runs the program
# through the exec entry a login wrote, which names the arm64 program itself, so the
# kernel must hand arm64 executables to qemu. They run in a user namespace of their own
# (as root there; only root is mapped) with a binfmt_misc instance of its own (Linux 6.7
# and later) in which qemu-aarch64 is registered. Nothing outside the namespace changes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-package-arm64

if [[ "${1:-}" != --in-namespace ]]; then
  [[ -f "$dir/CMakeCache.txt" ]] || { echo "no $dir: run scripts/package.sh first"; exit 1; }
  # The package tree keeps its build type and flags (build.sh's default is RelWithDebInfo).
  # Everything, test drivers included: the package tests' cpack builds what is missing.
  ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=ON -DKESTREL_UNIT_TESTS=ON
  # Two things qemu-user does not do as the kernel does, so their tests cannot hold
  # under it: a stat of /proc/self/exe names qemu itself (only its readlink is emulated),
  # which the checks of whether a path leads to the running program rely on (`status`
  # tells this program's own entries by them too); and posix_spawn's vfork-like clone runs
  # as a fork, so a program that cannot be executed shows as a child's exit status 127
  # instead of the spawn's error.
  qemu_differs='^(ExecutablePath\.(NamesTheLinkItWasStartedThrough|RelativeStartIsMadeAbsoluteFromTheWorkingDirectory|LeadsToSelf)'
  qemu_differs+='|GetExecutablePathTest\.BrambleWhenVariablePresentEvenEmpty|Output\.FailuresReadLikeExitErrors'
  qemu_differs+='|BrowserOpeners\.FailsNamingEveryFailure|EntryStatusTest\.(EveryFormTable|WhatEachFormNames|ContextsAndTheSessionsTheyShare)'
  qemu_differs+='|StatusMain\.EveryFormBothOutputsNoSecret)$'
  ctest --test-dir "$dir" -L '^unit$' -E "$qemu_differs" -j"$(nproc)" --output-on-failure
  exec unshare --user --map-root-user --mount "$0" --in-namespace
fi

qemu=$(command -v qemu-aarch64)
mount -t binfmt_misc kestrel-binfmt /proc/sys/fs/binfmt_misc || {
  echo "no binfmt_misc of this user namespace to mount: arm64 programs cannot be run here as kubectl runs them"
  exit 1
}
# qemu's own magic and mask for 64-bit little-endian Arm executables; F: the interpreter
# is opened now, so it serves any mount namespace below this one.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":kestrel-aarch64:M::$magic:$mask:$qemu:F" >/proc/sys/fs/binfmt_misc/register
echo "arm64 programs run under $qemu ($("$qemu" --version | head -1)): $("$dir/kubectl-kestrel" version | head -1)"

ctest --test-dir "$dir" -L '^smoke$' -j"$(nproc)" --output-on-failure
