#!/usr/bin/env bash
# The stand-ins of the maker's two DLLs in the two conventions a maker may have
# built them with for 32-bit x86, as the tests under Wine use them: bin/ holds the
# cdecl build, bin/stdcall/ the stdcall one. Each exports exactly the plain names
# of its .def file (no @N), and its own symbols say which convention the
# compiler gave the calls (name@N is stdcall, the bare name cdecl).
#
#   check_standin_conventions.sh OBJDUMP BIN_FOLDER DEF_FOLDER
set -euo pipefail
objdump=$1 bin=$2 defs=$3
fail() { echo "FAIL: $*"; exit 1; }

exports() {  # the names of a DLL's export table
    "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
for lib in KorvatSarnComm KorvatSarnUsbSerialEx; do
    want=$(sed -n 's/^    \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' "$defs/$lib.def" | sort)
    [ -n "$want" ] || fail "no names in $defs/$lib.def"
    for convention in cdecl stdcall; do
        dll=$bin/$lib.dll
        [ "$convention" = cdecl ] || dll=$bin/stdcall/$lib.dll
        [ -f "$dll" ] || fail "no $convention build $dll"
        got=$(exports "$dll")
        [ "$got" = "$want" ] || fail "$dll exports:
$got
expected exactly:
$want"
        symbols=$("$objdump" -t "$dll")
        for name in $want; do
            if [ "$convention" = stdcall ]; then
                grep -Eq " _$name@[0-9]+\$" <<<"$symbols" || fail "$dll: $name is not stdcall (no _$name@N)"
            else
                grep -Eq " _$name\$" <<<"$symbols" || fail "$dll: $name is not cdecl (no plain _$name)"
            fi
        done
    done
    echo "ok: $lib.dll cdecl and stdcall/$lib.dll stdcall, both exporting the plain names"
done
