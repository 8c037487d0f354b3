#!/usr/bin/env bash
# nimbra-update.exe under Wine updates a logger of nimbra-sim end to end: the
# Windows program and its DLLs (our stand-ins of the maker's) in a program folder
# of their own with the log viewer Skelmor.exe beside them, the harness's prefix,
# COM ports and registry keys. Checked: the exit code, the flash against the
# converted image, the module store against the module image, the versions the
# logger reports afterwards, the English texts of --lang en, and the records the
# viewer received.
#
# Then, against the same simulator and prefix, as a Japanese user's Windows (code
# page 932, Japanese interface) with the stand-in's WriteComm reporting 0 or 1
# for a whole write, as a maker's library may:
#  - program folders C:\Users\山田\x, C:\ファーム (with --dir C:\データ\ソフト表, whose
#    characters have '\' as their second byte in code page 932) and C:\prog
#    update the logger: the flash (and the module store) equal the images, the
#    run log lies in the program folder, the messages are Japanese;
#  - a data folder with a character that code page 932 lacks is refused, with the
#    path and the character named, before any port is touched;
#  - a plain caller of the library's six exports gets its timer's ticks during
#    the update (the library dispatches the thread's messages itself).
#
#   [WINEARCH=win32] update_under_wine.sh NIMBRA_SIM WINDOWS_BUILD_DIR [MAKER_STANDINS_DIR]
#
# WINEARCH: the kind of Wine prefix (win64, the default; win32 for the i686
# build, as a 32-bit Windows). MAKER_STANDINS_DIR: where the stand-ins of the
# maker's KorvatSarnComm.dll and KorvatSarnUsbSerialEx.dll come from (default
# the build's bin/; the i686 build's bin/stdcall/ holds stdcall builds of them).
#
# Exit 77 (skipped) when the Windows build tree has no nimbra-update.exe, or when
# this machine cannot run that kind of prefix (the reason is printed).
set -euo pipefail
sim=$1
winbuild=$(realpath -m "$2")
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$winbuild/bin"
standins=${3:-$bin}
if [ ! -f "$bin/nimbra-update.exe" ]; then
    echo "SKIPPED: no Windows build at $winbuild (cmake --preset windows && cmake --build --preset windows)"
    exit 77
fi
if ! why=$("$root/scripts/wine-run.sh" --check); then
    echo "SKIPPED: a ${WINEARCH:-win64} Wine prefix cannot run here: $why"
    exit 77
fi

work="$(mktemp -d /tmp/nwine.XXXXXX)"  # short: the bus holds Unix sockets
sim_pid="" viewer_pid="" drive_dirs=()
cleanup() {
    local rc=$?
    set +e
    if [ -n "$viewer_pid" ]; then kill "$viewer_pid" 2>/dev/null; wait "$viewer_pid" 2>/dev/null; fi
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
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
# The prefix's server outlives the programs by a few seconds; started here, its
# output goes nowhere and it holds none of this script's pipes.
wineserver -p3 </dev/null >/dev/null 2>&1 || true

# The program folder, as it would be shipped: the program, our libraries, the
# stand-ins of the maker's and the viewer (its presence switches logging on).
prog="$work/prog"
mkdir -p "$prog" "$work/data" "$work/evidence" "$work/bus"
cp "$bin/nimbra-update.exe" "$bin"/*.dll "$prog/"
cp "$standins/KorvatSarnComm.dll" "$standins/KorvatSarnUsbSerialEx.dll" "$prog/"
[ -d "$bin/lang" ] && cp -r "$bin/lang" "$prog/"
cp "$bin/tools/Skelmor.exe" "$prog/" 2>/dev/null || cp "$bin/Skelmor.exe" "$prog/"
for dll in KorvatSarnComm KorvatSarnUsbSerialEx CP210xRuntime KorvatSarnUpdate; do
    [ -f "$prog/$dll.dll" ] || fail "$dll.dll is missing from $bin"
done

"$sim" --write-samples "$work/data" >/dev/null
cp "$prog/Skelmor.exe" "$work/data/"  # with --dir the data folder stands for the program's
"$sim" --bus "$work/bus" --fast --com 3 --firm-ver 1.30 --net-ver 2.00 --evidence "$work/evidence" \
    >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' "$work/sim.log" && break; sleep 0.1; done
grep -q '^READY' "$work/sim.log" || fail "nimbra-sim did not start: $(cat "$work/sim.log")"
nimbra_wine_attach_bus "$work/bus"
export NIMBRA_VIRTUAL_BUS="$work/bus"

# The simulator's evidence as it stands (it serves on).
evidence() {
    local before
    before=$(grep -c '^EVIDENCE' "$work/sim.log" || true)
    kill -USR1 "$sim_pid"
    for _ in $(seq 100); do
        [ "$(grep -c '^EVIDENCE' "$work/sim.log" || true)" -gt "$before" ] && return 0
        sleep 0.05
    done
    fail "nimbra-sim wrote no evidence"
}
flash_holds() {  # IMAGE: the flash starts with it
    cmp -n "$(stat -c %s "$1")" "$1" "$work/evidence/flash.bin" || fail "the flash differs from $1"
}
store_holds() {  # IMF: the module store holds it from its load address on
    local imf=$1 load region
    load=$(od -An -tu4 -j80 -N4 "$imf" | tr -d ' ')
    region=$(printf 'net-%08x.bin' $((load & ~0xFFF)))
    [ -f "$work/evidence/$region" ] || region=$(printf 'net-%08X.bin' $((load & ~0xFFF)))
    cmp -n "$(stat -c %s "$imf")" "$imf" "$work/evidence/$region" || fail "the module store differs from $imf"
}

# The viewer owns the mailslot; the program finds it when it starts.
$NIMBRA_WINE "$prog/Skelmor.exe" >"$work/records.txt" 2>"$work/viewer.err" &
viewer_pid=$!
for _ in $(seq 200); do grep -q listening "$work/viewer.err" && break; sleep 0.1; done
grep -q listening "$work/viewer.err" || fail "Skelmor.exe did not start: $(cat "$work/viewer.err")"

rc=0
$NIMBRA_WINE "$prog/nimbra-update.exe" --dir "$(nimbra_wine_path "$work/data")" --lang en >"$work/out.txt" 2>&1 || rc=$?
cat "$work/out.txt"
[ "$rc" -eq 0 ] || fail "nimbra-update.exe ended with $rc"
grep -q 'UpdateType = 3' "$work/out.txt" || fail "not the main firmware and the module"
grep -q 'The logger now reports main firmware 1.31 and network module 2.01.' "$work/out.txt" ||
    fail "the logger does not report the versions written"
# --lang en: the catalogue's texts come from the English satellite in lang\en
# (the lines above are the command line's own English and pass without it).
! grep -q 'English messages not found' "$work/out.txt" || fail "the English satellite was not loaded"
grep -q '^Done: Update complete' "$work/out.txt" || fail "the outcome is not the English catalogue's text"
! grep -q 'アップデート' "$work/out.txt" || fail "Japanese texts in an English run"
# Paths as Windows writes them, one separator throughout.
grep -qF "Write Firm($(nimbra_wine_path "$work/data")\\Nimbra_809.imf)" "$work/out.txt" ||
    fail "the module image's path is not written with Windows separators"

evidence
# The flash holds the image converted from Nimbra.hex (written beside it).
image="$work/data/Nimbra.bin"
[ -s "$image" ] || fail "no converted image"
flash_holds "$image"
# The module store holds Nimbra_809.imf (serial 0x1234) from its load address on.
store_holds "$work/data/Nimbra_809.imf"

# The viewer received the run's records, from the program, in order.
sleep 1
kill "$viewer_pid" 2>/dev/null; wait "$viewer_pid" 2>/dev/null || true; viewer_pid=""
grep -q $'\tNimbraUpdate\tStart Update' "$work/records.txt" || fail "no 'Start Update' record: $(cat "$work/records.txt")"
n=$(grep -c $'\tNimbraUpdate\t' "$work/records.txt")
[ "$n" -ge 5 ] || fail "only $n records reached the viewer"
echo "PASS: updated under Wine; $n records at the viewer"

# ---- A Japanese Windows: code page 932, Japanese interface ------------------
nimbra_ja_locale "$winbuild/locale"
drive_c="$WINEPREFIX/drive_c"
# Wine keeps its profiles in C:\users; C:\Users names the same folder.
users="$drive_c/users"
[ -d "$users" ] || users="$drive_c/Users"

# A program folder as a user unpacks it, without the Japanese satellite beside the
# program (the language then follows the user's interface), with a firmware set
# of its own: a small main firmware, versions of its own.
program_folder() {  # UNIX_DIR FIRMWARE_VERSION NETWORK_VERSION [DATA_DIR]
    local dir=$1 data=${4:-$1}
    rm -rf "$dir"
    mkdir -p "$dir" "$data"
    cp "$bin/nimbra-update.exe" "$prog"/KorvatSarn*.dll "$prog/CP210xRuntime.dll" "$dir/"
    cp -r "$bin/lang" "$dir/"
    "$sim" --write-samples "$data" --sample-firm-kib 8 --sample-firm "$2" --sample-net "$3" >/dev/null
}

ja_update() {  # NAME WRITECOMM_RESULT PROGRAM_DIR [ARGS...]: runs the update, checks the exit code and the run log
    local name=$1 result=$2 dir=$3 code=0
    shift 3
    rm -f "$dir"/FlightMsg_*.txt
    NIMBRA_STANDIN_WRITECOMM_RESULT=$result nimbra_ja $NIMBRA_WINE "$dir/nimbra-update.exe" "$@" >"$work/$name.txt" 2>&1 ||
        code=$?
    cat "$work/$name.txt"
    [ "$code" -eq 0 ] || fail "$name: nimbra-update.exe ended with $code"
    grep -q '^完了: アップデート完了' "$work/$name.txt" || fail "$name: the outcome is not in Japanese"
    [ -f "$dir/FlightMsg_3.txt" ] || fail "$name: the run log is not in the program folder $dir"
}

# C:\Users\山田\x: program and data together; the maker's WriteComm gives 0.
yamada="$users/山田"
drive_dirs+=("$yamada")
program_folder "$yamada/x" 1.32 2.02
ja_update yamada 0 "$yamada/x"
grep -q 'Nimbraの現在のバージョン: メインファームウェア 1.32、ネットワークモジュール 2.02' "$work/yamada.txt" ||
    fail "yamada: the logger does not report the versions written"
grep -qF 'Write Firm(C:\users\山田\x\Nimbra_809.imf)' "$work/yamada.txt" ||
    grep -qF 'Write Firm(C:\Users\山田\x\Nimbra_809.imf)' "$work/yamada.txt" || fail "yamada: the image's path"
evidence
flash_holds "$yamada/x/Nimbra.bin"
store_holds "$yamada/x/Nimbra_809.imf"

# C:\ファーム with its data in C:\データ\ソフト表 (main firmware only); WriteComm gives 1.
farm="$drive_c/ファーム" data="$drive_c/データ"
drive_dirs+=("$farm" "$data")
program_folder "$farm" 1.33 2.02 "$data/ソフト表"
ja_update farm 1 "$farm" --dir 'C:\データ\ソフト表'
grep -q 'UpdateType = 1' "$work/farm.txt" || fail "farm: not the main firmware alone"
grep -q 'Nimbraの現在のバージョン: メインファームウェア 1.33、ネットワークモジュール 2.02' "$work/farm.txt" ||
    fail "farm: the logger does not report the versions written"
[ ! -e "$data/ソフト表/FlightMsg_3.txt" ] || fail "farm: the run log went to the data folder"
evidence
flash_holds "$data/ソフト表/Nimbra.bin"

# C:\prog: a folder of ASCII letters under the same code page.
ascii="$drive_c/prog"
drive_dirs+=("$ascii")
program_folder "$ascii" 1.34 2.02
ja_update ascii 0 "$ascii"
grep -q 'Nimbraの現在のバージョン: メインファームウェア 1.34、ネットワークモジュール 2.02' "$work/ascii.txt" ||
    fail "ascii: the logger does not report the versions written"
evidence
flash_holds "$ascii/Nimbra.bin"

# A data folder with a character code page 932 lacks: refused, named, nothing touched.
odd=$(printf '\xc4\x85')  # U+0105; code page 932 has no such letter (best fit would give 'a')
if printf '%s' "$odd" | iconv -f UTF-8 -t CP932 >/dev/null 2>&1; then fail "code page 932 holds $odd after all"; fi
mkdir -p "$drive_c/${odd}b"
drive_dirs+=("$drive_c/${odd}b")
cp "$ascii"/Nimbra.hex "$ascii"/UpDateMng.txt "$ascii"/*.imf "$ascii"/Nimbra.img "$drive_c/${odd}b/"
latches=$(grep -c 'gpio latch' "$work/evidence/transcript.txt" || true)
code=0
nimbra_ja $NIMBRA_WINE "$ascii/nimbra-update.exe" --dir "C:\\${odd}b" >"$work/refused.txt" 2>&1 || code=$?
cat "$work/refused.txt"
[ "$code" -eq 7 ] || fail "refused: exit $code, not 7"
grep -qF "C:\\${odd}b\\Nimbra.hex" "$work/refused.txt" || fail "refused: the path is not named"
grep -qF "「${odd}」" "$work/refused.txt" || fail "refused: the character is not named"
[ ! -e "$drive_c/${odd}b/Nimbra.bin" ] || fail "refused: the firmware was converted"
evidence
[ "$(grep -c 'gpio latch' "$work/evidence/transcript.txt" || true)" -eq "$latches" ] ||
    fail "refused: the bridge's lines were touched"
flash_holds "$ascii/Nimbra.bin"

# A caller of the six exports only: its thread timer ticks inside the update (a
# firmware large enough for a few seconds of writing).
pump="$data/表示"
mkdir -p "$pump"
"$sim" --write-samples "$pump" --sample-firm-kib 16 --sample-firm 1.35 >/dev/null
cp "$bin/nimbra_pump_caller.exe" "$prog/KorvatSarnUpdate.dll" "$prog/CP210xRuntime.dll" "$pump/"
code=0
nimbra_ja $NIMBRA_WINE "$pump/nimbra_pump_caller.exe" 'C:\データ\表示\Nimbra.hex' >"$work/pump.txt" 2>&1 || code=$?
cat "$work/pump.txt"
[ "$code" -eq 0 ] || fail "the plain caller's update or its timer failed"
evidence
flash_holds "$pump/Nimbra.bin"
echo "PASS: a Japanese Windows: three program folders and a Japanese data folder updated, a folder outside code page 932 refused, the caller's timer ticked"
