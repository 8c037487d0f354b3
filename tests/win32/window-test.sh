#!/usr/bin/env bash
# Nimbra_Update.exe under Wine on a virtual screen (Xvfb), driven from outside as
# a person would (WindowDriver.exe), against a simulated logger:
#
#  1. with no logger: Update shows the failure box (message 1000) and no second
#     one for the port that the registry still lists for an unplugged bridge;
#  2. one logger at 1.30 / 2.00, files at 1.31 / 2.01: Update runs the main
#     firmware and the network module to "complete"; the simulated flash then
#     holds the image converted from Nimbra.hex, the module store Nimbra_809.imf,
#     and the run log lies in the program folder;
#  3. the log viewer Skelmor.exe beside the program received the run's records;
#  4. the same logger, a Nimbra.hex the library refuses (a broken checksum) and
#     UpDateMng.txt asking for 1.32: the failure's box and the status line say the
#     library's reason in words and name the file;
#  0. started without the maker's CP210xRuntime.dll: a box names it and what to
#     do, and the program ends with 17 without opening its window;
#  5. Close during the main firmware's write: Enter answers the question No and
#     the write goes on; Close again, Yes: the write stops at the next
#     block, the logger leaves boot mode, and only then the window goes.
#
# As a Japanese user runs it: Wine under a Japanese locale (code page 932), the
# program in a folder with a Japanese name, and the stand-in of the maker's
# WriteComm reporting 0 for a whole write, as a maker's library may.
#
# Pictures of the window (idle, writing, finished, the failure box) go to the
# Windows build's screenshots/. The window runs in a Wine prefix of its own
# (wineprefix-window), so that no other test's Wine programs share its screen.
#
#   [WINEARCH=win32] [NIMBRA_WINE_DPI=144] window-test.sh NIMBRA_SIM WINDOWS_BUILD_DIR
#
# WINEARCH: the kind of Wine prefix (win64, the default, or win32 for the i686
# build, as a 32-bit Windows); NIMBRA_WINE_DPI: the screen's DPI (default 96),
# at which the window must lay itself out. Pictures go to screenshots/ (at
# another DPI than 96, screenshots-<dpi>/).
#
# Exit 77 (skipped) when the Windows build tree has no Nimbra_Update.exe, or when
# this machine cannot run that kind of prefix (the reason is printed).
set -euo pipefail
SIM=$1 WINBUILD=$(realpath -m "$2")
DPI=${NIMBRA_WINE_DPI:-96}
WINBIN=$WINBUILD/bin DRIVER=$WINBUILD/bin/nimbra_window_driver.exe PICTURES=$WINBUILD/screenshots
[ "$DPI" = 96 ] || PICTURES=$WINBUILD/screenshots-$DPI
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
if [ ! -f "$WINBIN/Nimbra_Update.exe" ] || [ ! -f "$DRIVER" ]; then
  echo "SKIPPED: no Windows build at $WINBUILD (cmake --preset windows && cmake --build --preset windows)"
  exit 77
fi
for tool in Xvfb wine; do
  command -v "$tool" >/dev/null || { echo "window-test: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
if ! why=$("$ROOT/scripts/wine-run.sh" --check); then
  echo "SKIPPED: a ${WINEARCH:-win64} Wine prefix cannot run here: $why"
  exit 77
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-window-XXXXXX")
PIDS=()
cleanup() {
  local rc=$?
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # This test's own prefix only, never another.
  [ "${WINEPREFIX:-}" = "$WINBUILD/wineprefix-window" ] && { wineserver -k 2>/dev/null || true; }
  if [ "$rc" -ne 0 ]; then
    for f in driver-nologger.out driver-update.out driver-reason.out driver-quit.out sim.out sim-quit.out viewer.err viewer.txt; do
      [ -f "$WORK/$f" ] && { echo "--- $f"; tail -n 40 "$WORK/$f"; }
    done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {  # seconds, command...
  local tries=$(( $1 * 10 )); shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A screen of its own.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
PIDS+=($!)
wait_for 10 test -s "$WORK/display" || { echo "window-test: Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"

export NIMBRA_WINEPREFIX="$WINBUILD/wineprefix-window"
# shellcheck source=../../scripts/wine-env.sh
source "$ROOT/scripts/wine-env.sh"
# shellcheck source=../wine/ja-locale.sh
source "$ROOT/tests/wine/ja-locale.sh"
nimbra_ja_locale "$WINBUILD/locale"
# Wine draws the caption and frame itself: a virtual screen has no window manager.
if [ ! -f "$WINEPREFIX/.nimbra-unmanaged" ]; then
  "$NIMBRA_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
  touch "$WINEPREFIX/.nimbra-unmanaged"
fi
# The screen's DPI (Windows' display scaling: 96 is 100 %, 144 is 150 %).
if [ "$(cat "$WINEPREFIX/.nimbra-dpi" 2>/dev/null)" != "$DPI" ]; then
  "$NIMBRA_WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null
  echo "$DPI" >"$WINEPREFIX/.nimbra-dpi"
fi
# No bridge from an earlier run: its registry instance and COM link would name a
# pseudo-terminal that is gone, or by now another program's.
regfile="$WORK/forget-ports.reg"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB]\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n' >"$regfile"
"$NIMBRA_WINE" regedit /S "$(nimbra_wine_path "$regfile")"
rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
# The prefix's desktop belongs to the screen its server started with: a server
# left from an earlier run, or started by the set-up above before it knew this
# screen, goes first (the prefix is this test's own).
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# The program folder, as a user unpacks it: the program, our DLLs, the satellite,
# the viewer, the stand-ins of the maker's DLLs and the data files.
PROG=$WORK/ファーム
mkdir -p "$PROG" "$PICTURES"
cp "$WINBIN/Nimbra_Update.exe" "$WINBIN/KorvatSarnUpdate.dll" "$WINBIN/NimbraUpdateRes.dll" "$PROG/"
cp "$WINBIN/tools/Skelmor.exe" "$PROG/"
for dll in KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll CP210xRuntime.dll; do
  found=$(find "$WINBIN" -name "$dll" | head -n 1)
  [ -n "$found" ] || { echo "window-test: the stand-in $dll was not built"; exit 1; }
  cp "$found" "$PROG/"
done
"$SIM" --write-samples "$PROG" >/dev/null

start=$(date +%s)
nimbra_ja "$NIMBRA_WINE" "$PROG/Skelmor.exe" --out "$(nimbra_wine_path "$WORK/viewer.txt")" 2>"$WORK/viewer.err" &
PIDS+=($!)
wait_for 30 grep -qs listening "$WORK/viewer.err" || { echo "window-test: Skelmor.exe did not start"; exit 1; }

# 0. A maker's DLL missing beside the program.
LACKING=$WORK/欠落
mkdir -p "$LACKING"
cp "$PROG/Nimbra_Update.exe" "$PROG/KorvatSarnUpdate.dll" "$PROG/NimbraUpdateRes.dll" "$PROG/KorvatSarnComm.dll" \
  "$PROG/KorvatSarnUsbSerialEx.dll" "$LACKING/"
nimbra_ja "$NIMBRA_WINE" "$LACKING/Nimbra_Update.exe" &
app=$!
nimbra_ja "$NIMBRA_WINE" "$DRIVER" missingdll "$(nimbra_wine_path "$PICTURES")" >"$WORK/driver-missingdll.out" 2>&1 || {
  cat "$WORK/driver-missingdll.out"; echo "window-test: the missing-DLL run failed"; exit 1; }
code=0
wait "$app" || code=$?
cat "$WORK/driver-missingdll.out"
[ "$code" -eq 17 ] || { echo "window-test: without CP210xRuntime.dll the program ended with $code, not 17"; exit 1; }

# 1. No logger on the bus; the registry remembers a bridge on COM200 that is not
# plugged in (no such port).
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2A7C&PID_0D5E\\0009&200\\Device Parameters]\r\n"PortName"="COM200"\r\n' >"$regfile"
nimbra_ja "$NIMBRA_WINE" regedit /S "$(nimbra_wine_path "$regfile")"
mkdir -p "$WORK/nobus"
NIMBRA_VIRTUAL_BUS="$WORK/nobus" nimbra_ja "$NIMBRA_WINE" "$PROG/Nimbra_Update.exe" &
app=$!
nimbra_ja "$NIMBRA_WINE" "$DRIVER" nologger "$(nimbra_wine_path "$PICTURES")" >"$WORK/driver-nologger.out" 2>&1 || {
  echo "window-test: the no-logger run failed"; exit 1; }
wait "$app"

# 2. One logger, behind on both parts.
# Fast line, but each block takes 50 ms to program: the write lasts a few of
# the window's one-second ticks, long enough for its picture.
"$SIM" --bus "$WORK/bus" --fast --block-program-ms 50 --firm-ver 1.30 --net-ver 2.00 --evidence "$WORK/evidence" >"$WORK/sim.out" 2>&1 &
sim=$!
PIDS+=("$sim")
wait_for 30 grep -qs '^READY' "$WORK/sim.out" || { echo "window-test: nimbra-sim did not start"; exit 1; }
nimbra_wine_attach_bus "$WORK/bus"
NIMBRA_VIRTUAL_BUS="$WORK/bus" NIMBRA_STANDIN_WRITECOMM_RESULT=0 nimbra_ja "$NIMBRA_WINE" "$PROG/Nimbra_Update.exe" &
app=$!
nimbra_ja "$NIMBRA_WINE" "$DRIVER" update "$(nimbra_wine_path "$PICTURES")" >"$WORK/driver-update.out" 2>&1 || {
  echo "window-test: the update run failed"; exit 1; }
wait "$app"

# The library's run log, in the (Japanese) program folder.
grep -qs "Firmware Update Success" "$PROG/FlightMsg_1.txt" || {
  echo "window-test: no run log of the update in the program folder $PROG"; ls "$PROG"; exit 1; }
echo "ok: the run log lies in the program folder"

# 4. A HEX file the library refuses, on the same logger: the reason in words.
cp "$PROG/Nimbra.hex" "$WORK/Nimbra.hex.good"
cp "$PROG/UpDateMng.txt" "$WORK/UpDateMng.txt.good"
sed -i 's/1\.31/1.32/' "$PROG/UpDateMng.txt"
perl -pi -e 'if ($. == 3) { s/([0-9A-Fa-f]{2})(\r?)$/sprintf("%02X", (hex($1) + 1) % 256) . $2/e }' "$PROG/Nimbra.hex"
NIMBRA_VIRTUAL_BUS="$WORK/bus" nimbra_ja "$NIMBRA_WINE" "$PROG/Nimbra_Update.exe" &
app=$!
nimbra_ja "$NIMBRA_WINE" "$DRIVER" reason "$(nimbra_wine_path "$PICTURES")" >"$WORK/driver-reason.out" 2>&1 || {
  echo "window-test: the reason run failed"; exit 1; }
wait "$app"
cat "$WORK/driver-reason.out"
cp "$WORK/Nimbra.hex.good" "$PROG/Nimbra.hex"
cp "$WORK/UpDateMng.txt.good" "$PROG/UpDateMng.txt"
kill -TERM "$sim"
wait "$sim" || true
cat "$WORK/driver-nologger.out" "$WORK/driver-update.out"

# The flash holds the image the library converted from Nimbra.hex; the rest is erased.
image=$PROG/Nimbra.bin
[ -f "$image" ] || { echo "window-test: no converted image $image"; exit 1; }
cmp -n "$(stat -c %s "$image")" "$image" "$WORK/evidence/flash.bin" || {
  echo "window-test: the simulated flash differs from the image"; exit 1; }
echo "ok: the simulated flash equals Nimbra.bin ($(stat -c %s "$image") bytes)"
# The module store holds Nimbra_809.imf (serial 0x1234) from its load address on.
imf=$PROG/Nimbra_809.imf
load=$(od -An -tu4 -j80 -N4 "$imf" | tr -d ' ')
region=$WORK/evidence/$(printf 'net-%08x.bin' $((load & ~0xFFF)))
[ -f "$region" ] || { echo "window-test: the module store holds nothing at its load address"; exit 1; }
cmp -n "$(stat -c %s "$imf")" "$imf" "$region" || { echo "window-test: the module store differs from Nimbra_809.imf"; exit 1; }
echo "ok: the module store equals Nimbra_809.imf"

# The viewer received the run's records, the last one the completion.
for line in $'NimbraUpdate\tStart Update' $'NimbraUpdate\tMain Firm Update Start' \
            $'NimbraUpdate\tiChip Firm Update Start(' $'NimbraUpdate\tアップデート完了'; do
  grep -qF "$line" "$WORK/viewer.txt" || { echo "window-test: the viewer did not receive '$line'"; exit 1; }
done
echo "ok: Skelmor.exe received $(wc -l <"$WORK/viewer.txt") records"

# 5. Closed during the write: a new logger, blocks slow enough to close in between.
rm -f "$PROG/Nimbra.bin"
"$SIM" --bus "$WORK/bus-quit" --fast --block-program-ms 50 --firm-ver 1.30 --net-ver 2.00 --evidence "$WORK/evidence-quit" >"$WORK/sim-quit.out" 2>&1 &
sim=$!
PIDS+=("$sim")
wait_for 30 grep -qs '^READY' "$WORK/sim-quit.out" || { echo "window-test: nimbra-sim did not start"; exit 1; }
nimbra_wine_attach_bus "$WORK/bus-quit"
NIMBRA_VIRTUAL_BUS="$WORK/bus-quit" nimbra_ja "$NIMBRA_WINE" "$PROG/Nimbra_Update.exe" &
app=$!
nimbra_ja "$NIMBRA_WINE" "$DRIVER" quit "$(nimbra_wine_path "$PICTURES")" >"$WORK/driver-quit.out" 2>&1 || {
  cat "$WORK/driver-quit.out"; echo "window-test: the quit run failed"; exit 1; }
wait "$app"
kill -TERM "$sim"
wait "$sim" || true
cat "$WORK/driver-quit.out"
# The flash is partly written, boot mode was left (the last latch write lowers line 1),
# and the module stage never started.
! cmp -s -n "$(stat -c %s "$image")" "$image" "$WORK/evidence-quit/flash.bin" || {
  echo "window-test: the write was not cut short"; exit 1; }
latch=1  # reset high, boot mode low: the latch writes replayed
while read -r mask value; do
  latch=$(( (latch & ~0x$mask) | (0x$value & 0x$mask) ))
done < <(grep -v refused "$WORK/evidence-quit/transcript.txt" |
         sed -n 's/.*gpio latch mask=\([0-9A-F]*\) value=\([0-9A-F]*\).*/\1 \2/p')
grep -q "boot loader started" "$WORK/evidence-quit/transcript.txt"
[ $((latch & 2)) -eq 0 ] || { echo "window-test: the logger was left in boot mode"; exit 1; }
! grep -q "command link: rx ICHIP" "$WORK/evidence-quit/transcript.txt" || {
  echo "window-test: the module stage started"; exit 1; }
echo "ok: closed during the write, the logger left boot mode and holds a part of the image"
echo "window test: $(( $(date +%s) - start )) s"
