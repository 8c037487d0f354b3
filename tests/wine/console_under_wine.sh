#!/usr/bin/env bash
# nimbra-update.exe in a console under Wine, as a user sees it in a terminal
# (tmux): started from a console in code page 932 by a small Windows program that
# reports the console's output code page afterwards (nimbra_console_probe.exe):
#  - an update with its progress bar: the screen shows no escape sequence
#    (no "[K"), the bar's last state, and the console is back in code page 932;
#  - the same stopped with Ctrl-C typed during the write: exit 14, code page 932;
#  - --help: the console is back in code page 932 too.
#
#   console_under_wine.sh NIMBRA_SIM WINDOWS_BUILD_DIR
#
# Exit 77 (skipped) when the Windows build tree has no nimbra-update.exe.
set -euo pipefail
sim=$1
winbuild=$(realpath -m "$2")
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$winbuild/bin"
if [ ! -f "$bin/nimbra-update.exe" ] || [ ! -f "$bin/nimbra_console_probe.exe" ]; then
    echo "SKIPPED: no Windows build at $winbuild (cmake --preset windows && cmake --build --preset windows)"
    exit 77
fi
command -v tmux >/dev/null || { echo "console test: tmux is missing (scripts/setup.sh installs it)"; exit 1; }

work="$(mktemp -d /tmp/nwcon.XXXXXX)"  # short: the bus holds Unix sockets
socket="nimbra-console-$$"
sim_pid=""
cleanup() {
    local rc=$?
    set +e
    tmux -L "$socket" kill-server 2>/dev/null
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
wineserver -p3 </dev/null >/dev/null 2>&1 || true

prog="$work/prog"
mkdir -p "$prog" "$work/data" "$work/bus"
cp "$bin/nimbra-update.exe" "$bin/nimbra_console_probe.exe" "$bin"/*.dll "$prog/"
cp -r "$bin/lang" "$prog/"
"$sim" --write-samples "$work/data" --sample-firm-kib 64 >/dev/null
# Blocks slow enough for a few seconds of writing: the bar is redrawn, and there is
# time to type Ctrl-C.
"$sim" --bus "$work/bus" --fast --block-program-ms 40 --com 3 --firm-ver 1.30 --net-ver 2.01 \
    --evidence "$work/evidence" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' "$work/sim.log" && break; sleep 0.1; done
grep -q '^READY' "$work/sim.log" || fail "nimbra-sim did not start: $(cat "$work/sim.log")"
nimbra_wine_attach_bus "$work/bus"
export NIMBRA_VIRTUAL_BUS="$work/bus"

# One terminal, 100 columns; each run's screen is read when the probe has said
# what the program left.
tmux -L "$socket" new-session -d -s c -x 100 -y 40 "bash --norc --noprofile"
screen() { tmux -L "$socket" capture-pane -p -J -S -200 -t c; }
run_in_terminal() {  # NAME ARGS... (after the probe's code page)
    local name=$1
    shift
    # An empty screen and history first: nothing of the run before may be read as this one's.
    tmux -L "$socket" send-keys -t c "clear" Enter
    for _ in $(seq 50); do [ -z "$(screen | grep -v '^bash.*# *$' | tr -d '[:space:]')" ] && break; sleep 0.1; done
    tmux -L "$socket" clear-history -t c
    tmux -L "$socket" send-keys -t c "$NIMBRA_WINE '$prog/nimbra_console_probe.exe' 932 '$(nimbra_wine_path "$prog/nimbra-update.exe")' $* ; echo DONE-$name" Enter
}
await() {  # NAME SECONDS
    for _ in $(seq $(($2 * 10))); do screen | grep -q "^DONE-$1" && { screen >"$work/$1.txt"; return 0; }; sleep 0.1; done
    screen; fail "$1: the run did not end within $2 s"
}
said() { grep -qF -- "$2" "$work/$1.txt" || { cat "$work/$1.txt"; fail "$1: the screen does not show: $2"; }; }
no_escapes() {
    if grep -qF '[K' "$work/$1.txt"; then cat "$work/$1.txt"; fail "$1: an escape sequence shows on the screen"; fi
}

# An update (main firmware only: the logger's module is up to date).
run_in_terminal update --lang en --dir "'$(nimbra_wine_path "$work/data")'"
await update 240
cat "$work/update.txt"
no_escapes update
said update "exit: 0"
said update "code page after: 932"
said update "100% "

# Stopped with Ctrl-C during the write.
"$sim" --write-samples "$work/data" --sample-firm-kib 64 --sample-firm 1.32 >/dev/null
run_in_terminal stop --lang en --dir "'$(nimbra_wine_path "$work/data")'"
for _ in $(seq 600); do screen | grep -qE '\] +[0-9]+% ' && break; sleep 0.1; done
sleep 1
tmux -L "$socket" send-keys -t c C-c
await stop 120
cat "$work/stop.txt"
no_escapes stop
said stop "exit: 14"
said stop "code page after: 932"

# --help
run_in_terminal help --lang en --help
await help 60
said help "exit: 0"
said help "code page after: 932"

echo "PASS: no escape sequence on the console; its code page back after an update, a Ctrl-C during the write, and --help"
