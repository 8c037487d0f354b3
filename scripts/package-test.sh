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
step() { echo "package-test: $*"; }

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
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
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
# The simulator writes its evidence when it ends.
kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
grep -q "boot loader started" evidence/transcript.txt
cmp <(head -c "$(stat -c %s data/Nimbra.bin)" evidence/flash.bin) data/Nimbra.bin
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
step "ok"
