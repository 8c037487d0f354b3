#!/usr/bin/env bash
# How the Windows deliverables bind each other, from their PE tables: the six
# exports of KorvatSarnUpdate.dll (and the project's four more) under their plain
# names; the maker's DLLs in the import tables, each bound only by the names it
# really exports, undecorated (no @N from a 32-bit stdcall declaration). Run on
# the 64-bit and the 32-bit build alike.
#
#   check_binding.sh OBJDUMP BIN_FOLDER
set -euo pipefail
objdump=$1
bin=$2
fail() { echo "FAIL: $*"; exit 1; }

exports() {  # the names of a DLL's export table
    "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
imports() {  # the DLLs a binary imports
    "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort
}
imported() {  # the names a binary imports from one DLL
    "$objdump" -p "$1" | awk -v dll="$2" '
        /^[ \t]*DLL Name: / { take = ($3 == dll); next }
        /^[ \t]*$/ { take = 0 }
        take && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' | sort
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
