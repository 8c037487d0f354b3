#!/usr/bin/env bash
# nimbra-update.exe under Wine when a maker's DLL is not where it belongs:
#  - a working KorvatSarnComm.dll planted in the current folder, none beside the
#    program: it is not loaded; the program names the DLL as missing, says where
#    it looks and what to install, and ends with 17 before touching anything; the
#    same for the program's own KorvatSarnUpdate.dll (named as part of the zip);
#  - CP210xRuntime.dll missing, under a Japanese locale: the same in Japanese;
#  - KorvatSarnUsbSerialEx.dll of the other bitness beside the program: named,
#    with both bitnesses and the zip to use, exit 17 (also as a JSON outcome); a
#    CP210xRuntime.dll that is no library: named with the loader's words;
#  - --help needs none of them, and names Windows' ways to stop (Ctrl-C,
#    Ctrl-Break, closing the console), not signals.
#
#   maker_dlls_under_wine.sh WINDOWS_BUILD_DIR
#
# Exit 77 (skipped) when the Windows build tree has no nimbra-update.exe.
set -euo pipefail
winbuild=$(realpath -m "$1")
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$winbuild/bin"
if [ ! -f "$bin/nimbra-update.exe" ]; then
    echo "SKIPPED: no Windows build at $winbuild (cmake --preset windows && cmake --build --preset windows)"
    exit 77
fi
work="$(mktemp -d /tmp/nwdll.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
# shellcheck source=ja-locale.sh
source "$root/tests/wine/ja-locale.sh"
wineserver -p3 </dev/null >/dev/null 2>&1 || true

# A program folder with the maker's DLLs named, the others left out.
program_folder() {  # DIR DLL...
    local dir=$1
    shift
    mkdir -p "$dir"
    cp "$bin/nimbra-update.exe" "$bin/KorvatSarnUpdate.dll" "$dir/"
    cp -r "$bin/lang" "$dir/"
    for dll in "$@"; do cp "$bin/$dll" "$dir/"; done
}
run() {  # NAME CWD ARGS...: the program's output in $work/NAME.txt, its exit code in $code
    local name=$1 cwd=$2
    shift 2
    code=0
    (cd "$cwd" && "$@") >"$work/$name.txt" 2>&1 || code=$?
    cat "$work/$name.txt"
}
has() { grep -qF -- "$2" "$work/$1.txt" || fail "$1: the output does not say: $2"; }

# 1. Planted in the current folder: a working stand-in, which would answer.
prog="$work/prog1" planted="$work/planted"
program_folder "$prog" KorvatSarnUsbSerialEx.dll CP210xRuntime.dll
mkdir -p "$planted"
cp "$bin/KorvatSarnComm.dll" "$planted/"
run planted "$planted" $NIMBRA_WINE "$prog/nimbra-update.exe" --lang en --list
[ "$code" -eq 17 ] || fail "planted: exit $code, not 17 (the DLL in the current folder was taken?)"
has planted "KorvatSarnComm.dll is missing. This program loads it only from its own folder ($(nimbra_wine_path "$prog")) or from the system folder, never from the current folder."
has planted "install that package, or copy KorvatSarnComm.dll from it into $(nimbra_wine_path "$prog")"
has planted "Ended before anything was touched: a library the program needs cannot be loaded."
! grep -q 'KorvatSarnUsbSerialEx.dll\|CP210xRuntime.dll' "$work/planted.txt" || fail "planted: a DLL that is there was named"

# The program's own KorvatSarnUpdate.dll the same: planted, not taken; named as
# part of the zip.
prog="$work/prog4"
program_folder "$prog" KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll CP210xRuntime.dll
mv "$prog/KorvatSarnUpdate.dll" "$planted/"
run ours "$planted" $NIMBRA_WINE "$prog/nimbra-update.exe" --lang en --list
[ "$code" -eq 17 ] || fail "ours: exit $code, not 17 (the library in the current folder was taken?)"
has ours "KorvatSarnUpdate.dll is missing beside this program ($(nimbra_wine_path "$prog")). It comes in this program's zip"

# 2. Missing, in Japanese (the window's language follows the user's interface).
nimbra_ja_locale "$winbuild/locale"
prog="$work/prog2"
program_folder "$prog" KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll
rm -rf "$prog/lang"
run missing "$prog" nimbra_ja $NIMBRA_WINE "$prog/nimbra-update.exe" --check
[ "$code" -eq 17 ] || fail "missing: exit $code, not 17"
has missing "CP210xRuntime.dll がありません。このプログラムはこのライブラリを自分のフォルダ（$(nimbra_wine_path "$prog")）かシステムフォルダからだけ読み込み"
has missing "必要なライブラリを読み込めないため、何も変更せずに終了しました。"

# 3. The other bitness: a DLL of that name built for the other machine.
prog="$work/prog3"
program_folder "$prog" KorvatSarnComm.dll CP210xRuntime.dll
case "$(perl "$root/scripts/pe-tables.pl" machine "$bin/nimbra-update.exe")" in
    x86-64) other=i686-w64-mingw32-gcc own_bits=64 other_bits=32 zip=win32 ;;
    i386) other=x86_64-w64-mingw32-gcc own_bits=32 other_bits=64 zip=win64 ;;
    *) fail "nimbra-update.exe is neither x86 nor x64" ;;
esac
command -v "$other-posix" >/dev/null && other=$other-posix
command -v "$other" >/dev/null || fail "$other is missing (scripts/setup.sh windows installs it)"
printf 'int KorvatSarnUsbSerialEx_OpenComm(int port) { return port; }\n' >"$work/other.c"
"$other" -shared -o "$prog/KorvatSarnUsbSerialEx.dll" "$work/other.c"
run bitness "$prog" $NIMBRA_WINE "$prog/nimbra-update.exe" --lang en
[ "$code" -eq 17 ] || fail "bitness: exit $code, not 17"
has bitness "KorvatSarnUsbSerialEx.dll ($(nimbra_wine_path "$prog")\\KorvatSarnUsbSerialEx.dll) is a $other_bits-bit library, but this program is $own_bits-bit and cannot load it."
has bitness "Use it with this program's $other_bits-bit zip (NimbraUpdate-*-$zip.zip), or put the maker's $own_bits-bit KorvatSarnUsbSerialEx.dll beside this program."
run bitness-json "$prog" $NIMBRA_WINE "$prog/nimbra-update.exe" --lang en --json
[ "$code" -eq 17 ] || fail "bitness --json: exit $code, not 17"
has bitness-json '"event":"outcome","result":"maker-library-missing","exit":17'

# A file of that name that is no library at all: named, with the loader's words.
prog="$work/prog5"
program_folder "$prog" KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll
printf 'not a library\n' >"$prog/CP210xRuntime.dll"
run broken "$prog" $NIMBRA_WINE "$prog/nimbra-update.exe" --lang en
[ "$code" -eq 17 ] || fail "broken: exit $code, not 17"
has broken "CP210xRuntime.dll ($(nimbra_wine_path "$prog")\CP210xRuntime.dll) cannot be loaded: "
has broken "Install the Nimbra's USB driver package from the maker again, or copy CP210xRuntime.dll from it beside this program."
! grep -q '%1' "$work/broken.txt" || fail "broken: the system's text keeps its %1"

# 4. --help without them: Windows' own ways to stop.
run help "$work/prog1" $NIMBRA_WINE "$work/prog1/nimbra-update.exe" --lang en --help
[ "$code" -eq 0 ] || fail "help: exit $code"
has help "Stopping: Ctrl-C, Ctrl-Break and closing the console window all ask the update"
! grep -q 'SIGTERM\|SIGHUP' "$work/help.txt" || fail "help: names signals Windows does not send"
has help "17  a DLL the program needs (the maker's, or its own KorvatSarnUpdate.dll) is"
echo "PASS: a planted DLL was not loaded; missing and other-bitness DLLs named with what to do (exit 17); --help names Windows' stops"
