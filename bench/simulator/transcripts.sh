#!/usr/bin/env bash
# Records what nimbra-sim saw of the demo's update and of a few failing updates,
# so that a change of the simulator can be checked against an earlier build:
#
#   bench/simulator/transcripts.sh record OUT [BIN [SIMBIN]]
#   bench/simulator/transcripts.sh compare BASE NEW
#
# BIN holds nimbra-update (default build/release/bin), SIMBIN nimbra-sim (default
# BIN): with one nimbra-update for both records, a difference is the simulator's.
#
# Per run, OUT/<run>/ holds the evidence (flash, network-module store, erase
# block, transcript) and the simulator's and nimbra-update's output. `compare`
# cuts out what differs from run to run of one build: the transcript's time
# stamps, the pseudo-terminal's name, the temporary folder, process ids, the
# program folder that holds the run log, nimbra-update's progress lines (what
# its timer happened to see), and the byte counts and line time of the stats
# (how many CR pokes the product sends while the module works depends on the
# scheduler); the stats' processing time stays. The rest must match byte for byte.
set -euo pipefail

usage() { sed -n '2,18p' "$0" >&2; exit 2; }

# The demo's nimbra-sim options (scripts/demo.sh).
DEMO_OPTS=(--firm-ver 1.30 --net-ver 2.00 --erase-ms 1500 --block-program-ms 15 --dollar-delay-ms 3000
           --net-erase-ms 2000 --record-ms 5)

# name|nimbra-sim options|what nimbra-update does (demo: list, update, list, update; once: one update)
RUNS=(
  "demo-paced|--paced ${DEMO_OPTS[*]}|demo"
  "demo-fast|--fast ${DEMO_OPTS[*]}|demo"
  "nak-frame|--fast --fault nak:cmd=40,block=2,frame=3|once"
  "vanish|--fast --fault vanish:cmd=40,block=1,frame=5|once"
  "silence-sync|--fast --fault silence:cmd=00,times=3|once"
  "announce|--fast --fault announce=55|once"
  "held-reopen|--fast --fault port-held:at=reopen|once"
  "ichip-refused|--fast --fault link-status=0-1:cmd=ICHIP|once"
  "dollar-prefix|--fast --fault dollar-prefix|once"
  "no-prompt|--fast --fault no-prompt:record=2|once"
)

normalise() {  # run dir, file: its normalised form on stdout
  local work file=$1/$2
  work=$(sed -n 's#^READY \(.*\)/bus$#\1#p' "$1/sim.out")  # the run's temporary folder
  case $2 in
    evidence/transcript.txt)  # the time stamp: the first 12 characters of a line
      sed -E 's/^ *[0-9]+\.[0-9]{6} //' "$file" | normalise_text "$work" ;;
    update.out) normalise_text "$work" <"$file" | grep -Ev '\[[0-9]+/[0-9]+\]' ;;
    *) normalise_text "$work" <"$file" ;;
  esac
}

normalise_text() {
  local work=$1
  sed -E -e "s#${work}#WORK#g" -e 's#/dev/pts/[0-9]+#/dev/pts/N#g' -e 's#process [0-9]+#process N#g' \
    -e 's#[^ ]*/(FlightMsg_[0-9]+\.txt)#BIN/\1#g' \
    -e 's#^stats: .*(processing [0-9.]+ s).*#stats: \1#' \
    -e 's#^(STATS COM[0-9]+) .*(processing=[0-9.]+s).*#\1 \2#'
}

record_run() {
  local bin=$1 simbin=$2 out=$3 name=$4 opts=$5 mode=$6
  local work dir=$out/$name
  work=$(mktemp -d /tmp/nsimtr.XXXXXX)
  mkdir -p "$dir"
  local data=$work/data bus=$work/bus
  mkdir -p "$data"
  "$simbin/nimbra-sim" --write-samples "$data" >/dev/null
  # shellcheck disable=SC2086
  "$simbin/nimbra-sim" --bus "$bus" $opts --evidence "$work/evidence" >"$work/sim.out" 2>&1 &
  local pid=$!
  for _ in $(seq 300); do
    grep -q '^READY' "$work/sim.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^READY' "$work/sim.out"; then
    cat "$work/sim.out" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  local upd=("$bin/nimbra-update" --dir "$data" --lang en)
  {
    if [ "$mode" = demo ]; then
      echo "## --list"; NIMBRA_VIRTUAL_BUS=$bus XDG_RUNTIME_DIR=$work "${upd[@]}" --list || echo "exit $?"
      echo "## update"; NIMBRA_VIRTUAL_BUS=$bus XDG_RUNTIME_DIR=$work "${upd[@]}" && echo "exit 0" || echo "exit $?"
      echo "## --list"; NIMBRA_VIRTUAL_BUS=$bus XDG_RUNTIME_DIR=$work "${upd[@]}" --list || echo "exit $?"
      echo "## update"; NIMBRA_VIRTUAL_BUS=$bus XDG_RUNTIME_DIR=$work "${upd[@]}" && echo "exit 0" || echo "exit $?"
    else
      echo "## update"; NIMBRA_VIRTUAL_BUS=$bus XDG_RUNTIME_DIR=$work "${upd[@]}" && echo "exit 0" || echo "exit $?"
    fi
  } >"$work/update.out" 2>&1 </dev/null
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$dir/evidence"
  cp -r "$work/evidence" "$dir/evidence"
  cp "$work/sim.out" "$work/update.out" "$dir/"
  rm -rf "$work"
  echo "$name: $(grep -c '' "$dir/evidence/transcript.txt") transcript lines, $(grep '^exit' "$dir/update.out" | tr '\n' ' ')"
}

compare() {
  local base=$1 new=$2 bad=0
  for r in "${RUNS[@]}"; do
    local name=${r%%|*}
    [ -d "$base/$name" ] || { echo "$name: not in $base"; bad=1; continue; }
    [ -d "$new/$name" ] || { echo "$name: not in $new"; bad=1; continue; }
    local diffs=()
    for f in evidence/transcript.txt sim.out update.out; do
      cmp -s <(normalise "$base/$name" $f) <(normalise "$new/$name" $f) || diffs+=("$f")
    done
    for f in $(cd "$base/$name/evidence" && ls) $(cd "$new/$name/evidence" && ls); do
      [ "$f" = transcript.txt ] && continue
      cmp -s "$base/$name/evidence/$f" "$new/$name/evidence/$f" 2>/dev/null || diffs+=("evidence/$f")
    done
    if [ ${#diffs[@]} -eq 0 ]; then
      echo "$name: identical"
    else
      bad=1
      echo "$name: DIFFERS in $(printf '%s\n' "${diffs[@]}" | sort -u | tr '\n' ' ')"
      diff <(normalise "$base/$name" evidence/transcript.txt) <(normalise "$new/$name" evidence/transcript.txt) |
        head -20 || true
    fi
  done
  return $bad
}

case ${1:-} in
  record)
    [ $# -ge 2 ] || usage
    out=$2
    bin=${3:-$(cd "$(dirname "$0")/../.." && pwd)/build/release/bin}
    simbin=${4:-$bin}
    mkdir -p "$out"
    for r in "${RUNS[@]}"; do
      IFS='|' read -r name opts mode <<<"$r"
      record_run "$bin" "$simbin" "$out" "$name" "$opts" "$mode"
    done
    ;;
  compare)
    [ $# -eq 3 ] || usage
    compare "$2" "$3"
    ;;
  *) usage ;;
esac
