#!/usr/bin/env bash
# A full-size main-firmware update (512 KiB, with verify) by nimbra-update.exe
# under Wine against nimbra-sim with the line paced at its real speeds. Prints the
# wall time of the program's main-firmware stage (from its "Main Firm Update Start"
# record to the step "Main firmware update finished") and of the whole run, the simulator's
# bound (line time plus the device's own work), their ratio, and the CPU time of
# the Wine processes (the program, wineserver and the prefix's services) against
# the wall time of the run. The simulator's own CPU time (its pacing) is printed
# apart and not counted: it is the test bench's, not the program's.
#
#   bench/wine/wine_update_bench.sh [NIMBRA_SIM] [WINDOWS_BUILD_DIR]
#
# Defaults: build/release/bin/nimbra-sim (else build/debug), build/windows.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sim=${1:-$root/build/release/bin/nimbra-sim}
[ -x "$sim" ] || sim=$root/build/debug/bin/nimbra-sim
winbuild=${2:-$root/build/windows}
bin=$winbuild/bin
[ -f "$bin/nimbra-update.exe" ] || { echo "no $bin/nimbra-update.exe: build the preset windows first" >&2; exit 1; }

work="$(mktemp -d /tmp/nwbench.XXXXXX)"
sim_pid=""
cleanup() {
    local rc=$?
    set +e
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    wineserver -k 2>/dev/null  # the bench's own prefix: its server and services end with it
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

# A prefix of the bench's own: nothing else runs in it, so every process that
# carries it in its environment is counted, and no port of another run is left in it.
export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix-bench}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
wineserver -p10 </dev/null >/dev/null 2>&1 || true

mkdir -p "$work/prog" "$work/data" "$work/bus"
cp "$bin/nimbra-update.exe" "$bin"/*.dll "$work/prog/"
"$sim" --write-samples "$work/data" --full-flash >/dev/null
# The module reports the version of the sample: only the main firmware is written.
"$sim" --bus "$work/bus" --paced --erase-ms 1500 --block-program-ms 25 --com 3 \
    --firm-ver 1.30 --net-ver 2.01 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' "$work/sim.log" && break; sleep 0.1; done
nimbra_wine_attach_bus "$work/bus"
export NIMBRA_VIRTUAL_BUS="$work/bus"
"$NIMBRA_WINE" cmd /c exit 0  # start the prefix's services before the clock runs

# CPU time (clock ticks) of one process.
proc_cpu() {
    local stat
    stat=$(<"/proc/$1/stat") 2>/dev/null || { echo 0; return; }
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    echo $((f[11] + f[12]))
}
# CPU time (clock ticks) of the prefix's resident processes (wineserver, services).
# The simulator carries the prefix in its environment too: it is counted apart.
resident_cpu() {
    local total=0 p stat
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" = "$sim_pid" ] && continue
        { tr '\0' '\n' <"$p/environ" | grep -qx "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null || continue
        stat=$(<"$p/stat") 2>/dev/null || continue
        stat=${stat##*) }
        read -r -a f <<<"$stat"
        total=$((total + f[11] + f[12]))  # utime, stime (clock ticks)
    done
    echo "$total"
}
hz=$(getconf CLK_TCK)
resident0=$(resident_cpu)
TIMEFORMAT='%U %S'
t0=$EPOCHREALTIME
{ time "$NIMBRA_WINE" "$work/prog/nimbra-update.exe" --dir "$(nimbra_wine_path "$work/data")" --json --lang en \
    2>"$work/stderr.txt" | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done \
    >"$work/out.txt"; } 2>"$work/time.txt"
t1=$EPOCHREALTIME
resident1=$(resident_cpu)
simcpu=$(proc_cpu "$sim_pid")
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""

read -r user sys <"$work/time.txt"
start=$(grep -m1 '"Main Firm Update Start"' "$work/out.txt" | cut -d' ' -f1 || true)
# The step text of the library's return, in either catalogue.
end=$(grep -m1 -E '"(Main firmware update finished|メインファームウェアの更新終了)"' "$work/out.txt" | cut -d' ' -f1 || true)
outcome=$(grep -m1 '"outcome"' "$work/out.txt" | cut -d' ' -f2- || true)
bound=$(sed -n 's/.* bound=\([0-9.]*\)s.*/\1/p' "$work/sim.log" | head -1)
[ -n "$start" ] && [ -n "$end" ] && [ -n "$bound" ] || { echo "the run did not finish:"; cat "$work/out.txt" "$work/sim.log"; exit 1; }
awk -v s="$start" -v e="$end" -v t0="$t0" -v t1="$t1" -v b="$bound" -v u="$user" -v y="$sys" \
    -v r0="$resident0" -v r1="$resident1" -v sc="$simcpu" -v hz="$hz" -v o="$outcome" 'BEGIN {
    stage = e - s; run = t1 - t0; resident = (r1 - r0) / hz
    printf "outcome                 %s\n", o
    printf "main-firmware stage     %.2f s\n", stage
    printf "whole run               %.2f s\n", run
    printf "simulator bound         %.2f s\n", b
    printf "ratio stage / bound     %.3f (target <= 1.05)\n", stage / b
    printf "CPU program             %.2f s (user %.2f, sys %.2f)\n", u + y, u, y
    printf "CPU wineserver+services %.2f s\n", resident
    printf "CPU / wall              %.2f %% of a core (target < 5 %%)\n", 100 * (u + y + resident) / run
    printf "CPU simulator           %.2f s (not counted above)\n", sc / hz
}'
