#!/usr/bin/env bash
# How the Windows deliverables bind each other, from their PE tables: the six
# exports of KorvatSarnUpdate.dll (and the project's four more) under their plain
# names, the maker's DLLs in the import tables.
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

exe_imports=$(imports "$bin/nimbra-update.exe")
for dll in KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll KorvatSarnUpdate.dll; do
    grep -qx "$dll" <<<"$exe_imports" || fail "nimbra-update.exe does not import $dll: $exe_imports"
done
# Statically linked: nothing of the compiler's runtime is needed beside the program.
for f in "$bin/nimbra-update.exe" "$bin/KorvatSarnUpdate.dll"; do
    if grep -Eiq '^(libstdc\+\+|libgcc|libwinpthread)' <<<"$(imports "$f")"; then
        fail "$(basename "$f") needs a DLL of the compiler's runtime: $(imports "$f" | tr '\n' ' ')"
    fi
done
echo "PASS: exports by plain name; imports as shipped"
