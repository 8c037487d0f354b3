#!/usr/bin/env bash
# Reliability soak (run by hand, not in CI: it takes minutes). The release build's
# nimbra-update against nimbra-sim with a firmware that does not check its own
# image (--no-image-check), so that an interrupted write that is taken for a
# finished one shows:
#
#   - random stops: SIGINT, SIGTERM or SIGHUP at a random moment of an update of
#     both parts; then one plain run. The logger must then hold the whole main
#     firmware and module image, whatever the stop cut;
#   - simultaneous starts: two runs at the same instant; one updates, the other
#     ends with 13, and the flash is erased once;
#   - environment locks: a second run during the first, in another environment
#     (its runtime folder made by another user, a link, a plain file, a relative
#     path, another folder; no HOME; sudo's variables), ends with 13 and the flash
#     is erased once: the lock lies with the logger, not where the environment says;
#   - record tampering: a main-firmware write cut off, then its record of
#     unfinished writes spoilt (garbage, over 4096 bytes, empty, a FIFO, a folder,
#     another user's); one plain run must leave both images whole, saying why where
#     the record cannot be read (a folder at its name, which no record can replace,
#     must refuse the run before the erase). A state folder others may use (mkdir
#     -p) must refuse the run (exit 1); made private, the next run repairs;
#   - mutated HEX files (hex_mutate): the dry run and the update refuse the same
#     files (exit 7); a refused file leaves the flash untouched and gets no reset
#     pulse; an accepted one is in the flash whole.
#
#   bench/soak/reliability_soak.sh [BIN]          (default: build/release/bin)
#   STOPS=20 STARTS=10 TAMPERS=7 MUTATIONS=60 bench/soak/reliability_soak.sh
#
# Prints one line per trial and a summary; exits 1 when any trial broke a rule.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(realpath "${1:-build/release/bin}")
STOPS=${STOPS:-20}
STARTS=${STARTS:-10}
TAMPERS=${TAMPERS:-7}
MUTATIONS=${MUTATIONS:-60}
for p in nimbra-update nimbra-sim hex_mutate; do
    [ -x "$BIN/$p" ] || { echo "soak: $BIN/$p missing (cmake --build --preset release)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/nsoak.XXXXXX)
sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
cleanup() { stop_sim; rm -rf "$work"; }
trap cleanup EXIT

mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" NIMBRA_VIRTUAL_BUS="$work/bus"
"$BIN/nimbra-sim" --write-samples "$work/data" >/dev/null
# Main firmware only, for the trials about starting and files.
mkdir "$work/main"
cp "$work/data"/* "$work/main/"
printf '#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n' >"$work/main/UpDateMng.txt"

broken=0
fail() { echo "  BROKEN: $*"; broken=$((broken + 1)); }

# A fresh logger (firmware 1.30, module 2.00) that writes its evidence when it ends.
start_sim() {
    rm -rf "$work/ev" "$work/bus"
    "$BIN/nimbra-sim" --bus "$work/bus" --com 3 --fast --no-image-check --evidence "$work/ev" "$@" \
        >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do grep -q '^READY' "$work/sim.log" && return 0; sleep 0.05; done
    echo "soak: nimbra-sim did not start" >&2
    cat "$work/sim.log" >&2
    exit 2
}
update() {  # folder, extra args...: runs the update, prints its exit code
    local dir=$1
    shift
    local rc=0
    "$BIN/nimbra-update" --dir "$dir" --lang en "$@" >>"$work/out" 2>&1 || rc=$?
    echo "$rc"
}
# The flash holds the file's bytes from address 0.
flash_holds() { cmp -s -n "$(stat -c %s "$1")" "$1" "$work/ev/flash.bin"; }
module_holds() {  # image: the module's store holds it at its load address
    local image=$1 load
    load=$(od -An -tu4 -j80 -N4 "$image" | tr -d ' ')
    local region
    region=$(printf '%s/ev/net-%08X.bin' "$work" $((load & ~0xFFF)))
    [ -f "$region" ] && cmp -s -n "$(stat -c %s "$image")" "$image" "$region"
}
erases() { grep -c "flash erased" "$work/ev/transcript.txt" || true; }

# The untouched flash, to compare with.
start_sim
stop_sim
cp "$work/ev/flash.bin" "$work/flash-initial.bin"

echo "== random stops ($STOPS)"
declare -A stopped=()
repaired=0
redone=0
t0=$(date +%s)
for i in $(seq "$STOPS"); do
    # Blocks that take the time a slow device takes, so that the main firmware's
    # write is a window a stop can hit: every other stop falls into its first
    # seconds, the rest anywhere in the update of both parts.
    start_sim --block-program-ms 60 --erase-ms 200
    signal=$(shuf -n1 -e INT TERM HUP)
    if [ $((i % 2)) = 1 ]; then
        delay=$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.3 + r / 32767 * 4.5 }')
    else
        delay=$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", r / 32767 * 26 }')
    fi
    : >"$work/out"
    "$BIN/nimbra-update" --dir "$work/data" --lang en >"$work/out" 2>&1 &
    pid=$!
    sleep "$delay"
    kill -s "$signal" "$pid" 2>/dev/null || true
    first=0
    wait "$pid" || first=$?
    second=$(update "$work/data")
    grep -q "did not end" "$work/out" && redone=$((redone + 1))
    stop_sim
    stopped[$first]=$((${stopped[$first]:-0} + 1))
    printf '  %2d: SIG%s at %5.2f s -> %2d, next run %d\n' "$i" "$signal" "$delay" "$first" "$second"
    if [ "$second" = 0 ] && flash_holds "$work/data/Nimbra.bin" && module_holds "$work/data/Nimbra_809.imf"; then
        repaired=$((repaired + 1))
    else
        fail "stop $i: the next run ended $second or the logger does not hold both images whole"
    fi
done
stop_time=$(($(date +%s) - t0))

echo "== simultaneous starts ($STARTS)"
pairs_ok=0
for i in $(seq "$STARTS"); do
    start_sim
    : >"$work/out"
    "$BIN/nimbra-update" --dir "$work/main" --lang en >"$work/out.a" 2>&1 &
    a=$!
    "$BIN/nimbra-update" --dir "$work/main" --lang en >"$work/out.b" 2>&1 &
    b=$!
    ea=0 eb=0
    wait "$a" || ea=$?
    wait "$b" || eb=$?
    stop_sim
    pair=$(printf '%s\n' "$ea" "$eb" | sort -n | tr '\n' ' ')
    printf '  %2d: exits %s, erases %s\n' "$i" "$pair" "$(erases)"
    if [ "$pair" = "0 13 " ] && [ "$(erases)" = 1 ] && flash_holds "$work/main/Nimbra.bin"; then
        pairs_ok=$((pairs_ok + 1))
    else
        fail "start $i: exits $pair, $(erases) erases"
    fi
done

echo "== environment locks"
variants_ok=0
variants=0
for variant in foreign link file relative other no-home sudo; do
    spoilt="$work/spoilt-$variant"
    env=(XDG_RUNTIME_DIR="$spoilt")
    case $variant in
        foreign)
            [ "$(id -u)" = 0 ] || { echo "  foreign: needs root, skipped"; continue; }
            mkdir -m 700 "$spoilt"
            chown 65534:65534 "$spoilt"
            ;;
        link) ln -s "$work/run" "$spoilt" ;;
        file) echo x >"$spoilt" ;;
        relative) env=(XDG_RUNTIME_DIR=run) ;;
        other) mkdir -m 700 "$spoilt"; env+=(XDG_STATE_HOME="$work/state-other") ;;
        no-home) env=(-u HOME -u XDG_RUNTIME_DIR -u XDG_STATE_HOME) ;;
        sudo) env=(-u XDG_RUNTIME_DIR SUDO_USER=nobody SUDO_UID=65534 SUDO_GID=65534) ;;
    esac
    variants=$((variants + 1))
    start_sim --fault slow=40:cmd=40,times=0
    "$BIN/nimbra-update" --dir "$work/main" --lang en >"$work/out.a" 2>&1 &
    a=$!
    sleep 1.5
    eb=0
    mkdir -p "$work/cwd"
    (cd "$work/cwd" && env "${env[@]}" "$BIN/nimbra-update" --dir "$work/main" --lang en) >"$work/out.b" 2>&1 || eb=$?
    ea=0
    wait "$a" || ea=$?
    stop_sim
    printf '  %s: first %d, second %d, erases %s\n' "$variant" "$ea" "$eb" "$(erases)"
    # Nothing made where the second run started (a relative runtime folder is ignored).
    if [ "$ea" = 0 ] && [ "$eb" = 13 ] && [ "$(erases)" = 1 ] && [ -z "$(ls -A "$work/cwd")" ]; then
        variants_ok=$((variants_ok + 1))
    else
        fail "environment $variant: first $ea, second $eb, $(erases) erases"
    fi
    rm -rf "$spoilt"
done

echo "== record tampering ($TAMPERS)"
record="$work/state/nimbra-update/unfinished-serial-4660.txt"
tampers_ok=0
tamper_kinds=(garbage big empty fifo folder foreign shared)
t0=$(date +%s)
for i in $(seq "$TAMPERS"); do
    kind=${tamper_kinds[$(((i - 1) % ${#tamper_kinds[@]}))]}
    # A main-firmware write cut off after its first blocks: the record names it.
    start_sim --block-program-ms 60 --erase-ms 200
    "$BIN/nimbra-update" --dir "$work/main" --lang en >"$work/out" 2>&1 &
    pid=$!
    # Boot mode and the erase take some 1.7 s, programming some 3 s.
    sleep 2.5
    kill -INT "$pid" 2>/dev/null || true
    first=0
    wait "$pid" || first=$?
    [ -f "$record" ] || fail "tamper $i: the cut-off write ($first) left no record"
    rm -rf "$record"
    case $kind in
        garbage) printf 'main-firmwar\n\x1b[2J\n' >"$record" ;;
        big) head -c 5000 /dev/zero | tr '\0' '\n' >"$record" ;;
        empty) : >"$record" ;;
        fifo) mkfifo "$record" ;;
        folder) mkdir "$record" ;;
        foreign) printf 'main-firmware\n' >"$record"; chown 65534:65534 "$record" 2>/dev/null; chmod 600 "$record" ;;
        shared) printf 'main-firmware\n' >"$record"; chmod 755 "$(dirname "$record")" ;;
    esac
    : >"$work/out"
    second=$(update "$work/main")
    said=$(grep -c "cannot be read\|cannot be kept" "$work/out" || true)
    ok=1
    refused=-
    case $kind in
        shared)
            # Refused whole: the flash stays as the cut left it; made private, the
            # next run repairs it.
            refused=$second
            [ "$second" = 1 ] || ok=0
            chmod 700 "$(dirname "$record")"
            second=$(update "$work/main")
            ;;
        folder)
            # Unreadable, and no record can replace a folder: refused before the
            # erase, the flash left as the cut left it (removing the folder by hand
            # would lose what the record knew).
            refused=$second
            [ "$second" = 1 ] || ok=0
            ;;
    esac
    stop_sim
    printf '  %2d: %-8s cut %2d, refused %s, next run %d, said why %d\n' "$i" "$kind" "$first" "$refused" "$second" "$said"
    if [ "$kind" = folder ]; then
        if [ "$ok" = 1 ] && [ "$(erases)" = 1 ] && [ "$said" -ge 1 ]; then
            tampers_ok=$((tampers_ok + 1))
        else
            fail "tamper $i ($kind): not refused ($second), or the refused run erased ($(erases) erases)"
        fi
    elif [ "$ok" = 1 ] && [ "$second" = 0 ] && flash_holds "$work/main/Nimbra.bin" && [ ! -e "$record" ]; then
        tampers_ok=$((tampers_ok + 1))
    else
        fail "tamper $i ($kind): the runs ended $second or the flash is not whole"
    fi
    rm -rf "$record"
    chmod 700 "$work/state/nimbra-update"
done
tamper_time=$(($(date +%s) - t0))

echo "== mutated HEX files ($MUTATIONS)"
declare -A kinds=()
refused=0
accepted=0
t0=$(date +%s)
mkdir "$work/mut"
cp "$work/main"/* "$work/mut/"
for i in $(seq "$MUTATIONS"); do
    kind=$("$BIN/hex_mutate" "$work/main/Nimbra.hex" "$i" 2>&1 >"$work/mut/Nimbra.hex")
    rm -f "$work/mut/Nimbra.bin"
    start_sim
    check=$(update "$work/mut" --check)
    result=$(update "$work/mut")
    stop_sim
    kinds[$kind]=$((${kinds[$kind]:-0} + 1))
    printf '  %2d: %-32s check %d, update %d\n' "$i" "$kind" "$check" "$result"
    if [ "$result" = 7 ]; then
        refused=$((refused + 1))
        [ "$check" = 7 ] || fail "mutation $i ($kind): the update refused it, the dry run said $check"
        cmp -s "$work/flash-initial.bin" "$work/ev/flash.bin" || fail "mutation $i ($kind): refused, but the flash changed"
        if grep -q "gpio latch" "$work/ev/transcript.txt"; then fail "mutation $i ($kind): refused, but the logger was reset"; fi
    else
        accepted=$((accepted + 1))
        [ "$check" != 7 ] || fail "mutation $i ($kind): the dry run refused it, the update ended $result"
        if [ "$result" = 0 ] || [ "$result" = 15 ]; then
            flash_holds "$work/mut/Nimbra.bin" || fail "mutation $i ($kind): accepted, but the flash does not hold it"
        else
            fail "mutation $i ($kind): the update ended $result"
        fi
    fi
done
mutation_time=$(($(date +%s) - t0))

echo
echo "== summary"
printf '  random stops: %d trials (%d s); first run ended:' "$STOPS" "$stop_time"
for k in "${!stopped[@]}"; do printf ' %s x%d' "$k" "${stopped[$k]}"; done
printf '; whole afterwards: %d of %d; the next run named an unfinished write: %d\n' "$repaired" "$STOPS" "$redone"
printf '  simultaneous starts: %d of %d ended 0 and 13 with one erase\n' "$pairs_ok" "$STARTS"
printf '  environment locks: %d of %d refused the second run (13) with one erase\n' "$variants_ok" "$variants"
printf '  record tampering: %d (%d s): whole after the next runs (a folder at its name: refused untouched): %d of %d\n' \
    "$TAMPERS" "$tamper_time" "$tampers_ok" "$TAMPERS"
printf '  mutated HEX files: %d (%d s): %d refused by both with the logger untouched, %d accepted and written whole\n' \
    "$MUTATIONS" "$mutation_time" "$refused" "$accepted"
printf '  rules broken: %d\n' "$broken"
[ "$broken" -eq 0 ]
