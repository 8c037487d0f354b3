#!/usr/bin/env bash
# How the Windows deliverables bind each other, from their PE tables: the six
# exports of KorvatSarnUpdate.dll (and the project's four more) under their plain
# names; the maker's DLLs in the delay-load import tables, each bound only by the
# names it really exports, undecorated (no @N from a 32-bit stdcall declaration).
# Run on the 64-bit and the 32-bit build alike.
#
#   check_binding.sh OBJDUMP BIN_FOLDER
set -euo pipefail
objdump=$1
bin=$2
fail() { echo "FAIL: $*"; exit 1; }

exports() {  # the names of a DLL's export table
    "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
# Both import tables, the ordinary and the delay-load one (which objdump does not
# print): DLL<TAB>name<TAB>import|delay.
tables="$(cd "$(dirname "$0")/../.." && pwd)/scripts/pe-tables.pl"
imports() {  # the DLLs a binary imports
    perl "$tables" imports "$1" | cut -f1 | sort -u
}
imported() {  # the names a binary imports from one DLL
    perl "$tables" imports "$1" | awk -F'\t' -v dll="$2" '$1 == dll { print $2 }' | sort
}
expect_delayed() {  # binary DLL: every name from DLL is delay-loaded, so never looked for in the current folder
    local how
    how=$(perl "$tables" imports "$1" | awk -F'\t' -v dll="$2" '$1 == dll { print $3 }' | sort -u)
    [ "$how" = delay ] || fail "$(basename "$1") binds $2 through its ordinary import table, which the loader fills
from the current folder too when the DLL is missing beside the program (got: $how)"
}
expect_imported() {  # binary DLL names...: the binary imports exactly these names from DLL
    local file=$1 dll=$2 got want
    shift 2
    want=$(printf '%s\n' "$@" | sort)
    got=$(imported "$file" "$dll")
    [ "$got" = "$want" ] || fail "$(basename "$file") imports from $dll:
$got
expected exactly (the DLL's own export names):
$want"
}

want="KorvatSarnUpdate
KorvatSarnUpdate_Cancel
KorvatSarnUpdate_ComTable
KorvatSarnUpdate_ComTable_PID
KorvatSarnUpdate_GetLastReason
KorvatSarnUpdate_GetLogPath
KorvatSarnUpdate_GetLogProblem
KorvatSarnUpdate_GetStatus
KorvatSarnUpdate_Reset
KorvatSarnUpdate_SetMessagePump"
got=$(exports "$bin/KorvatSarnUpdate.dll")
[ "$got" = "$want" ] || fail "KorvatSarnUpdate.dll exports:
$got
expected exactly:
$want"

lib_imports=$(imports "$bin/KorvatSarnUpdate.dll")
grep -qx 'CP210xRuntime.dll' <<<"$lib_imports" || fail "KorvatSarnUpdate.dll does not import CP210xRuntime.dll: $lib_imports"
# The bridge's runtime as installed with its driver exports these, and no SetBridgeGpio.
runtime_names="CP210xRT_GetDeviceProductString
CP210xRT_GetDeviceSerialNumber
CP210xRT_WriteLatch"
expect_imported "$bin/KorvatSarnUpdate.dll" CP210xRuntime.dll $runtime_names
expect_delayed "$bin/KorvatSarnUpdate.dll" CP210xRuntime.dll

for exe in nimbra-update.exe Nimbra_Update.exe; do
    [ -f "$bin/$exe" ] || { [ "$exe" = Nimbra_Update.exe ] && continue; fail "no $exe in $bin"; }
    exe_imports=$(imports "$bin/$exe")
    for dll in KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll KorvatSarnUpdate.dll; do
        grep -qx "$dll" <<<"$exe_imports" || fail "$exe does not import $dll: $exe_imports"
    done
    expect_imported "$bin/$exe" KorvatSarnComm.dll \
        KorvatSarn_CloseComm KorvatSarn_GetSerial KorvatSarn_OpenUSBComm KorvatSarn_RecvComm KorvatSarn_SendComm
    expect_imported "$bin/$exe" KorvatSarnUsbSerialEx.dll \
        KorvatSarnUsbSerialEx_CloseComm KorvatSarnUsbSerialEx_FlushComm KorvatSarnUsbSerialEx_OpenComm \
        KorvatSarnUsbSerialEx_ReadCommWait KorvatSarnUsbSerialEx_WriteComm
    for dll in KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll KorvatSarnUpdate.dll; do expect_delayed "$bin/$exe" "$dll"; done
    if grep -qx CP210xRuntime.dll <<<"$exe_imports"; then expect_delayed "$bin/$exe" CP210xRuntime.dll; fi
    # Whatever it takes from our library is one of its plain exports.
    for name in $(imported "$bin/$exe" KorvatSarnUpdate.dll); do
        grep -qx "$name" <<<"$want" || fail "$exe imports $name from KorvatSarnUpdate.dll, which exports no such name"
    done
    # A program that drives the bridge itself (the command line's check) binds the
    # runtime by the same real names, undecorated.
    for name in $(imported "$bin/$exe" CP210xRuntime.dll); do
        grep -qx "$name" <<<"$runtime_names" || fail "$exe imports $name from CP210xRuntime.dll, which exports no such name"
    done
done
# Statically linked: nothing of the compiler's runtime is needed beside the program.
for f in "$bin/nimbra-update.exe" "$bin/KorvatSarnUpdate.dll" "$bin/Nimbra_Update.exe"; do
    [ -f "$f" ] || continue
    if grep -Eiq '^(libstdc\+\+|libgcc|libwinpthread)' <<<"$(imports "$f")"; then
        fail "$(basename "$f") needs a DLL of the compiler's runtime: $(imports "$f" | tr '\n' ' ')"
    fi
done
echo "PASS: exports by plain name; imports as shipped, by the maker's names ($("$objdump" -f "$bin/KorvatSarnUpdate.dll" | sed -n 's/.*file format //p'))"
