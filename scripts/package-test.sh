#!/usr/bin/env bash
# Builds the Debian package, checks it (lintian, desktop entry, AppStream
# metadata), installs it with apt-get, runs the installed programs against the
# installed virtual logger, purges it and checks that nothing of it is left.
# Needs root (apt-get); scripts/setup.sh installs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Each step with the seconds since the start, so a slow one shows in the log.
step() { echo "package-test: [${SECONDS}s] $*"; }

# A stale build folder could hold files no longer built: start from nothing.
rm -rf build/package
cmake --workflow --preset package
deb=$(ls build/package/nimbra-update_*_amd64.deb)
step "built $deb"

step "lintian"
lintian --fail-on error "$deb"
step "desktop entry and AppStream metadata"
desktop-file-validate packaging/com.korvat.NimbraUpdate.desktop
appstreamcli validate --no-net build/package/packaging/com.korvat.NimbraUpdate.metainfo.xml
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify packaging/70-nimbra-update.rules
fi

if dpkg-query -W -f='${Status}' nimbra-update 2>/dev/null | grep -q "install ok installed"; then
  echo "package-test: nimbra-update is installed already; remove it first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/nimbra-pkg.XXXXXX)
sim_pid=""
others=()  # further processes of this test: the X server, the window, the viewer, simulators
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' nimbra-update 2>/dev/null | grep -q "install ok installed"; then
    $SUDO apt-get purge -y -q nimbra-update >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "apt-get install ./$deb"
$SUDO apt-get install -y -q --no-install-recommends "./$deb"
dpkg -L nimbra-update | sort > "$work/files"

step "installed files resolve their libraries"
pkgdir=$(dirname "$(readlink -f /usr/bin/nimbra-update)")
while read -r f; do
  if [ -f "$f" ] && [ ! -L "$f" ] && file -b "$f" | grep -q '^ELF'; then
    if ldd "$f" | grep -q "not found"; then ldd "$f"; echo "package-test: $f misses a library" >&2; exit 1; fi
  fi
done < "$work/files"
man -w nimbra-update nimbra-sim Nimbra_Update >/dev/null

step "bash completion, loaded by command name"
complete_word() {  # command, word to complete
  bash -c 'source /usr/share/bash-completion/bash_completion
           _completion_loader "$1"
           COMP_WORDS=("$1" "$2"); COMP_CWORD=1; COMP_LINE="$1 $2"; COMP_POINT=${#COMP_LINE}
           "$(complete -p "$1" | sed "s/.*-F \([^ ]*\).*/\1/")" "$1" "$2" "$1"
           echo "${COMPREPLY[*]}"' _ "$1" "$2"
}
[ "$(complete_word nimbra-update --ch)" = "--check" ]
[ "$(complete_word nimbra-sim --write-s)" = "--write-samples" ]

# As an ordinary user, as people run it: the program's folder is not writable
# then, so the run log must land in the user's state folder.
step "installed nimbra-update against the installed nimbra-sim, as user nobody"
chown nobody:nogroup "$work"
user_env=(setpriv --reuid=nobody --regid=nogroup --clear-groups --
          env -u XDG_RUNTIME_DIR HOME="$work" XDG_STATE_HOME="$work/state")
as_user() { "${user_env[@]}" "$@"; }
cd "$work"
as_user mkdir data
# The window starts and stays up (it ends only when closed).
as_user mkdir -m 700 run
rc=0
as_user XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen timeout 3 Nimbra_Update || rc=$?
[ $rc -eq 124 ] || { echo "package-test: Nimbra_Update ended with $rc" >&2; exit 1; }
as_user nimbra-sim --write-samples data >/dev/null
# setpriv and env exec the simulator: $! is its pid.
"${user_env[@]}" nimbra-sim --bus "$work/bus" --fast --evidence "$work/evidence" >sim.log 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' sim.log && break; sleep 0.1; done
grep -q '^READY' sim.log || { cat sim.log; echo "package-test: nimbra-sim did not start" >&2; exit 1; }
export NIMBRA_VIRTUAL_BUS="$work/bus"

as_user nimbra-update --list | tee list.out
grep -q "firmware 1.30  network module 2.00" list.out
before=$(ls -l --time-style=full-iso data)
as_user nimbra-update --dir data --check --lang en | tee check.out
grep -q "UpdateType = 3" check.out
[ "$before" = "$(ls -l --time-style=full-iso data)" ]
[ ! -e state ]
as_user nimbra-update --dir data --lang en | tee update.out
grep -q "Done: Update complete" update.out
grep -q "Firmware Update Success" state/nimbra-update/FlightMsg_1.txt
as_user nimbra-update --dir data --lang en | tee again.out
grep -q "No firmware update is needed." again.out

step "without --dir: a folder that holds the files, never the program's own read-only folder"
as_user mkdir empty
# Nothing chosen in the window, no files here: one line that says to name the
# folder, exit 2, whatever the command (the check, the update, the main firmware).
for args in "--check" "" "--main-firmware-only"; do
  rc=0
  (cd empty && as_user nimbra-update $args --lang en) >nodir.out 2>&1 || rc=$?
  cat nodir.out
  [ $rc -eq 2 ] || { echo "package-test: nimbra-update $args without --dir ended with $rc, not 2" >&2; exit 1; }
  [ "$(wc -l < nodir.out)" -eq 1 ] && grep -q -- "nimbra-update --dir FOLDER" nodir.out
  ! grep -q "$pkgdir" nodir.out
done
# Japanese, the same one line.
(cd empty && as_user env LANG=ja_JP.UTF-8 nimbra-update --check) >nodir-ja.out 2>&1 || true
grep -q "ファームウェアのフォルダーが決まりません" nodir-ja.out
# In the folder that holds the files: that folder, named.
(cd data && as_user nimbra-update --check --lang en) | tee cwd.out
grep -q "^Firmware folder: $work/data (the current folder" cwd.out
grep -q "UpdateType = 0" cwd.out
# The folder an earlier version's window remembered (its settings under the
# company's name): taken over once, into the program's own settings folder.
as_user mkdir -p ".config/KORVAT CORPORATION"
as_user sh -c "printf '[General]\nFirmwareFolder=%s\n' '$work/data' > '.config/KORVAT CORPORATION/Nimbra_Update.conf'"
(cd empty && as_user nimbra-update --check --lang en) | tee remembered.out
grep -q "^Firmware folder: $work/data (the one chosen last in the window" remembered.out
[ ! -e ".config/KORVAT CORPORATION" ]
grep -qx "FirmwareFolder=$work/data" .config/nimbra-update/settings.conf
# The simulator writes its evidence when it ends.
kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
grep -q "boot loader started" evidence/transcript.txt
cmp <(head -c "$(stat -c %s data/Nimbra.bin)" evidence/flash.bin) data/Nimbra.bin

# Starts a simulator as the user on bus $1 with evidence into $2 (further
# arguments are its options); sets sim_pid.
start_sim() {
  "${user_env[@]}" nimbra-sim --bus "$work/$1" --fast --evidence "$work/$2" "${@:3}" >"$work/$1.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^READY' "$work/$1.log" && break; sleep 0.1; done
  grep -q '^READY' "$work/$1.log" || { cat "$work/$1.log"; echo "package-test: nimbra-sim did not start" >&2; exit 1; }
  export NIMBRA_VIRTUAL_BUS="$work/$1"
}
stop_sim() { kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""; }
# Waits up to $1 tenths of a second for a visible window whose name matches $2.
find_window() {
  local w=""
  for _ in $(seq "$1"); do
    w=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -1) && [ -n "$w" ] && break
    sleep 0.1
  done
  echo "$w"
}

step "the installed window updates a logger from a folder of the user's own, as user nobody"
# A screen of its own (Xvfb picks a free display), driven with xdotool as a
# person would: click Update, answer the box, close the window.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
others+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
# The windows go on that screen, whatever platform the caller chose for its own
# tests (the test run exports the offscreen one).
export QT_QPA_PLATFORM=xcb
as_user mkdir mine
for f in UpDateMng.txt Nimbra.hex Nimbra_809.imf Nimbra_810.imf Nimbra.img; do as_user cp "data/$f" mine/; done
# The log viewer beside the firmware switches logging on: what the window shows
# is read back from its records.
as_user touch mine/Skelmor
# Started through setpriv and env, which exec it: $! is its pid (as_user, a
# function, would run in a subshell of its own).
"${user_env[@]}" XDG_RUNTIME_DIR="$work/run" "$pkgdir/tools/Skelmor" --out "$work/viewer.txt" >viewer.log 2>&1 &
others+=($!)
start_sim bus2 evidence2
# A Japanese session; the folder as the menu entry hands it over.
"${user_env[@]}" XDG_RUNTIME_DIR="$work/run" LANG=ja_JP.UTF-8 Nimbra_Update "$work/mine" >window.log 2>&1 &
window_pid=$!
others+=("$window_pid")
win=$(find_window 100 '1\.31\)$')
[ -n "$win" ] || { cat window.log; echo "package-test: the window did not open" >&2; exit 1; }
[ "$(xdotool getwindowname "$win")" = "Nimbra ファームウェア アップデート(1.31)" ]
eval "$(xdotool getwindowgeometry --shell "$win")"
[ "${WIDTH}x${HEIGHT}" = "317x155" ] || { echo "package-test: window ${WIDTH}x${HEIGHT}, not 317x155" >&2; exit 1; }
# The Update button, in the window's top left corner.
for _ in 1 2; do
  xdotool mousemove $((X + 50)) $((Y + 25)); sleep 0.3; xdotool mousedown 1; sleep 0.1; xdotool mouseup 1
  for _ in $(seq 30); do grep -q "Start Update" "$work/viewer.txt" 2>/dev/null && break; sleep 0.1; done
  grep -q "Start Update" "$work/viewer.txt" 2>/dev/null && break
done
box=$(find_window 1800 '^Nimbra_Update$')
[ -n "$box" ] || { cat "$work/viewer.txt" window.log; echo "package-test: no box at the end" >&2; exit 1; }
cut -f3 "$work/viewer.txt" > shown.txt
grep -qx "UpdateType = 3" shown.txt
grep -qx "メインファームウェアの更新終了" shown.txt
[ "$(tail -1 shown.txt)" = "アップデート完了" ]
xdotool windowfocus --sync "$box"; xdotool key Return
for _ in $(seq 50); do [ -z "$(xdotool search --onlyvisible --name '^Nimbra_Update$' 2>/dev/null)" ] && break; sleep 0.1; done
# No update runs: Esc closes the window at once.
xdotool windowfocus --sync "$win"; xdotool key Escape
for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
wait "$window_pid" || { cat window.log; echo "package-test: the window did not end cleanly" >&2; exit 1; }
# The session ending (SIGTERM) closes it as its close box would, not by dying.
"${user_env[@]}" XDG_RUNTIME_DIR="$work/run" Nimbra_Update "$work/mine" >window2.log 2>&1 &
window_pid=$!
others+=("$window_pid")
[ -n "$(find_window 100 '1\.31\)$')" ]
kill -TERM "$window_pid"
wait "$window_pid" || { cat window2.log; echo "package-test: SIGTERM did not close the window cleanly" >&2; exit 1; }
stop_sim
cmp <(head -c "$(stat -c %s mine/Nimbra.bin)" evidence2/flash.bin) mine/Nimbra.bin
module=0
for f in evidence2/net-*.bin; do cmp -s "$f" mine/Nimbra_809.imf && module=1; done
[ $module -eq 1 ] || { echo "package-test: the module does not hold Nimbra_809.imf" >&2; exit 1; }

step "a real logger (its bridge, no command link): the installed window rewrites the main firmware alone"
start_sim bus4 evidence4 --no-command-link
seen=$(wc -l < "$work/viewer.txt")
news() { tail -n "+$((seen + 1))" "$work/viewer.txt" | cut -f3; }
"${user_env[@]}" XDG_RUNTIME_DIR="$work/run" LANG=ja_JP.UTF-8 Nimbra_Update "$work/mine" >window3.log 2>&1 &
window_pid=$!
others+=("$window_pid")
win=$(find_window 100 '1\.31\)$')
[ -n "$win" ] || { cat window3.log; echo "package-test: the window did not open" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$win")"
for _ in 1 2; do
  xdotool mousemove $((X + 50)) $((Y + 25)); sleep 0.3; xdotool mousedown 1; sleep 0.1; xdotool mouseup 1
  for _ in $(seq 30); do news | grep -q "Not Reachable" && break; sleep 0.1; done
  news | grep -q "Not Reachable" && break
done
# The question: the main firmware alone? No is its default button (Enter writes
# nothing), so Tab goes to Yes and Space presses it, as a person would.
question=$(find_window 100 '^Nimbra_Update$')
[ -n "$question" ] || { news; echo "package-test: no question" >&2; exit 1; }
xdotool windowfocus --sync "$question"; xdotool key Tab space
for _ in $(seq 50); do news | grep -q "Main Firm Only: Yes" && break; sleep 0.1; done
box=""
for _ in $(seq 1800); do
  [ "$(news | tail -1)" = "アップデート完了" ] && box=$(find_window 10 '^Nimbra_Update$') && [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || { news; cat window3.log; echo "package-test: no completion box" >&2; exit 1; }
news > shown3.txt
grep -qx "UpdateType = 1" shown3.txt
grep -qx "メインファームウェアの更新終了" shown3.txt
xdotool windowfocus --sync "$box"; xdotool key Return
for _ in $(seq 50); do [ -z "$(xdotool search --onlyvisible --name '^Nimbra_Update$' 2>/dev/null)" ] && break; sleep 0.1; done
xdotool windowfocus --sync "$win"; xdotool key Escape
wait "$window_pid" || { cat window3.log; echo "package-test: the window did not end cleanly" >&2; exit 1; }
stop_sim
cmp <(head -c "$(stat -c %s mine/Nimbra.bin)" evidence4/flash.bin) mine/Nimbra.bin
! grep -q "command link" evidence4/transcript.txt

step "an administrator's firmware folder: the image goes to the user's cache"
mkdir admin
for f in UpDateMng.txt Nimbra.hex Nimbra_809.imf Nimbra_810.imf Nimbra.img; do cp "data/$f" admin/; done
chmod 755 admin; chmod 644 admin/*
start_sim bus3 evidence3
as_user nimbra-update --dir "$work/admin" --lang en | tee admin.out
grep -q "Done: Update complete" admin.out
[ "$(ls admin | wc -l)" -eq 5 ]
image=$(ls .cache/nimbra-update/*/Nimbra.bin)
stop_sim
cmp <(head -c "$(stat -c %s "$image")" evidence3/flash.bin) "$image"
cd - >/dev/null

step "apt-get purge leaves nothing behind"
$SUDO apt-get purge -y -q nimbra-update
left=0
while read -r path; do
  # Folders that other packages own too (/usr/bin, /usr/share/man/man1...) stay.
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
    echo "package-test: left behind: $path" >&2
    left=1
  fi
done < "$work/files"
[ ! -e "$pkgdir" ] || { echo "package-test: left behind: $pkgdir" >&2; left=1; }
[ $left -eq 0 ]
# What the README says stays in the user's home: the settings, the state folder.
[ -f "$work/.config/nimbra-update/settings.conf" ] && [ -d "$work/state/nimbra-update" ]
step "ok"
