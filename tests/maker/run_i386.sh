#!/usr/bin/env bash
# Runs a 32-bit x86 Linux program: as it is where the kernel runs 32-bit
# programs (IA-32 emulation), else under user-mode QEMU, saying which. Without
# either the run fails and says why.
#
#   run_i386.sh QEMU_I386|"" PROGRAM [ARGS...]
set -uo pipefail
qemu=$1
shift
# Exec format error: the kernel runs no 32-bit program (bash answers 126). The
# program itself never ends with 126.
"$1" "${@:2}" 2>"${TMPDIR:-/tmp}/run_i386.$$"
rc=$?
err=$(cat "${TMPDIR:-/tmp}/run_i386.$$")
rm -f "${TMPDIR:-/tmp}/run_i386.$$"
if [ $rc -ne 126 ]; then
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    echo "ran natively"
    exit $rc
fi
if [ -z "$qemu" ]; then
    echo "this kernel runs no 32-bit program ($err), and qemu-i386 is missing: scripts/setup.sh installs qemu-user" >&2
    exit 1
fi
echo "this kernel runs no 32-bit program: under $qemu"
exec "$qemu" "$@"
