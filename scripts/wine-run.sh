#!/bin/sh
# Runs a Windows program, or one of Wine's own (wineboot, reg, regedit), under
# the Wine loader that works on this machine, in the prefix WINEPREFIX of the
# kind WINEARCH (win64, the default, or win32):
#
#   [WINEARCH=win32] WINEPREFIX=DIR scripts/wine-run.sh PROGRAM [ARGS...]
#   [WINEARCH=win32] scripts/wine-run.sh --check   can that kind of prefix run here?
#
# Debian's `wine` starts the 32-bit loader whenever wine32 is installed, and that
# loader hands 64-bit programs on to the 64-bit one. A kernel without IA-32
# emulation (some virtual machines: "IA-32 emulation off" in dmesg) starts no
# 32-bit program, so there `wine` fails for every program: a 64-bit prefix then
# gets the 64-bit loader directly, and a 32-bit prefix cannot run at all (--check
# says so, and a program ends with 126 and the reason).
set -e
wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64

check=0
if [ "${1:-}" = "--check" ]; then check=1; fi
loader=wine reason=""
case ${WINEARCH:-win64} in
    win64)
        if [ -x "$wine32" ] && ! "$wine32" --version >/dev/null 2>&1 && [ -x "$wine64" ]; then
            loader=$wine64
            export WINELOADER="$wine64"
        fi
        ;;
    win32)
        if [ ! -x "$wine32" ]; then
            reason="the 32-bit Wine is not installed (wine32:i386; scripts/setup.sh windows installs it)"
        elif ! "$wine32" --version >/dev/null 2>&1; then
            reason="this machine's kernel runs no 32-bit program (IA-32 emulation is off), so the 32-bit Wine cannot start"
        fi
        ;;
    *)
        reason="WINEARCH is '$WINEARCH'; win64 or win32"
        ;;
esac

if [ $check -eq 1 ]; then
    [ -z "$reason" ] && exit 0
    echo "$reason"
    exit 1
fi
if [ -n "$reason" ]; then
    echo "wine-run: $reason" >&2
    exit 126
fi
exec "$loader" "$@"
