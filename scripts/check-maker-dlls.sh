#!/usr/bin/env bash
# Checks the maker's DLLs against what our programs bind, before they are shipped
# together: for KorvatSarnComm.dll, KorvatSarnUsbSerialEx.dll and CP210xRuntime.dll
# in DIR, read with objdump -p, their architecture (that of our build's binaries),
# their exported names (every name our binaries import from them is exported
# under exactly that name) and whether those names are decorated (_name@N, name@N:
# our 32-bit build binds the plain names).
#
#   scripts/check-maker-dlls.sh DIR [BIN]
#
# DIR: the folder with the maker's DLLs (as installed with the logger's USB driver,
# or unpacked from the maker's package). BIN: our build's program folder whose
# nimbra-update.exe, Nimbra_Update.exe and KorvatSarnUpdate.dll are checked against
# them (default: build/windows/bin, or build/windows-i686/bin for 32-bit DLLs).
# Whoever holds the maker's real files runs it before shipping; CI runs it on our
# stand-ins (test win32.maker_dlls). Exit 0 when everything matches, 1 otherwise,
# with what does not.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tables="$root/scripts/pe-tables.pl"
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -d "$1" ]; then
    echo "usage: scripts/check-maker-dlls.sh DIR [BIN]   (DIR: the folder with the maker's DLLs)" >&2
    exit 2
fi
dir=$1 bin=${2:-}
objdump=""
for o in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
    if command -v "$o" >/dev/null && "$o" --help 2>/dev/null | grep -q 'pei-i386'; then objdump=$o; break; fi
done
[ -n "$objdump" ] || { echo "check-maker-dlls: no objdump that reads PE files (scripts/setup.sh windows installs it)" >&2; exit 2; }

problems=0
problem() { echo "PROBLEM: $*"; problems=$((problems + 1)); }

arch_of() {  # the PE architecture objdump names: pei-i386, pei-x86-64, ...
    "$objdump" -f "$1" 2>/dev/null | sed -n 's/.*file format //p'
}
bits_of() { case "$1" in pei-i386) echo 32 ;; pei-x86-64) echo 64 ;; *) echo "?" ;; esac; }
exports_of() {
    "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}

arch=""
for dll in KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll CP210xRuntime.dll; do
    f="$dir/$dll"
    if [ ! -f "$f" ]; then
        # The file system of the maker's package may not keep the case.
        f=$(find "$dir" -maxdepth 1 -iname "$dll" | head -n 1)
        [ -n "$f" ] || { problem "$dll is not in $dir"; continue; }
    fi
    a=$(arch_of "$f")
    case "$a" in
        pei-i386 | pei-x86-64) ;;
        *) problem "$dll is not a 32- or 64-bit x86 Windows DLL (objdump: ${a:-not a PE file})"; continue ;;
    esac
    if [ -z "$arch" ]; then
        arch=$a
    elif [ "$a" != "$arch" ]; then
        problem "$dll is $(bits_of "$a")-bit, the others $(bits_of "$arch")-bit: the three must come from the same package"
    fi
    exports=$(exports_of "$f")
    decorated=$(grep -E '@[0-9]+$' <<<"$exports" || true)
    echo "$dll: $(bits_of "$a")-bit ($a), $(grep -c . <<<"$exports") exports, $([ -n "$decorated" ] && echo "decorated: $(tr '\n' ' ' <<<"$decorated")" || echo "undecorated")"

    # Our binaries of this architecture: every name they bind from the DLL is exported so.
    b=$bin
    if [ -z "$b" ]; then
        b="$root/build/windows/bin"
        [ "$a" = pei-i386 ] && b="$root/build/windows-i686/bin"
    fi
    checked=0
    for ours in nimbra-update.exe Nimbra_Update.exe KorvatSarnUpdate.dll; do
        [ -f "$b/$ours" ] || continue
        names=$(perl "$tables" imports "$b/$ours" | awk -F'\t' -v dll="$dll" 'tolower($1) == tolower(dll) { print $2 }')
        [ -n "$names" ] || continue  # it does not bind this one
        if [ "$(arch_of "$b/$ours")" != "$a" ]; then
            problem "$ours in $b is $(bits_of "$(arch_of "$b/$ours")")-bit, $dll $(bits_of "$a")-bit: ship it with the $(bits_of "$a")-bit build (NimbraUpdate-*-win$([ "$a" = pei-i386 ] && echo 32 || echo 64).zip)"
            continue
        fi
        checked=$((checked + 1))
        for name in $names; do
            grep -qxF "$name" <<<"$exports" && continue
            # The same function under a decorated name: bound by our plain name it would not be found.
            variant=$(grep -E "^_?${name}(@[0-9]+)?$" <<<"$exports" | head -n 1)
            if [ -n "$variant" ]; then
                problem "$ours imports $name from $dll, which exports it decorated as $variant"
            else
                problem "$ours imports $name from $dll, which does not export it"
            fi
        done
    done
    if [ "$checked" -eq 0 ] && [ -n "$bin" ] && [ ! -f "$bin/nimbra-update.exe" ]; then
        problem "no program of ours in $bin to compare $dll with"
    elif [ "$checked" -eq 0 ] && [ -z "$bin" ]; then
        echo "  (no build of ours of this architecture in ${b}: its imports are not compared)"
    fi
done

if [ "$problems" -gt 0 ]; then
    echo "FAIL: $problems problem(s) with the maker's DLLs in $dir"
    exit 1
fi
echo "PASS: the maker's DLLs in $dir match what our programs bind ($(bits_of "$arch")-bit)"
