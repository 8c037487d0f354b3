#!/usr/bin/env bash
# A firmware folder whose path fits Windows in characters but not the flash
# library's 260 bytes of the ANSI code page: under a Japanese locale (code page
# 932, two bytes a Japanese character) C:\<42 characters>\<42>\<42>\Nimbra.hex is
# 142 characters and 268 bytes. nimbra-update.exe --check and the update both
# refuse it before anything is touched (exit 7), in Japanese, naming the path, its
# length and the code page. (The edge of exactly 260 bytes is the core's test.)
#
#   long_path_under_wine.sh WINDOWS_BUILD_DIR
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
work="$(mktemp -d /tmp/nwlong.XXXXXX)"
drive_dirs=()
cleanup() {
    local rc=$?
    for d in "${drive_dirs[@]}"; do rm -rf "$d"; done
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
# shellcheck source=ja-locale.sh
source "$root/tests/wine/ja-locale.sh"
nimbra_ja_locale "$winbuild/locale"
wineserver -p3 </dev/null >/dev/null 2>&1 || true

prog="$work/prog"
mkdir -p "$prog"
cp "$bin/nimbra-update.exe" "$bin"/*.dll "$prog/"
# No virtual bus: the path is refused before any port is looked for.
mkdir -p "$work/nobus"
export NIMBRA_VIRTUAL_BUS="$work/nobus"

name() {  # N: N Japanese characters (two bytes each in code page 932)
    local s="" i
    for ((i = 0; i < $1; i++)); do s+="表"; done
    printf '%s' "$s"
}
long=$(name 42)
top="$WINEPREFIX/drive_c/$long"
drive_dirs+=("$top")
data="$top/$long/$long"
mkdir -p "$data"
printf '#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n' >"$data/UpDateMng.txt"
: >"$data/Nimbra.hex"  # the path is refused before the file is read
winpath="C:\\$long\\$long\\$long"

for args in "--check" ""; do
    code=0
    # shellcheck disable=SC2086
    nimbra_ja $NIMBRA_WINE "$prog/nimbra-update.exe" --dir "$winpath" $args >"$work/out.txt" 2>&1 || code=$?
    cat "$work/out.txt"
    [ "$code" -eq 7 ] || fail "${args:-the update}: exit $code, not 7"
    grep -qF "ファームウェアファイル $winpath\\Nimbra.hex を更新ライブラリに渡せません。パスの長さがこのシステムの文字コードで268バイト（932）あり" \
        "$work/out.txt" || fail "${args:-the update}: the path, its 268 bytes and code page 932 are not said in Japanese"
done
echo "PASS: a path of 142 characters, 268 bytes in code page 932, refused by --check and the update alike (exit 7)"
