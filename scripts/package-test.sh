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
man -w nimbra-update nimbra-sim >/dev/null
# The window starts and stays up (it ends only when closed).
rc=0
QT_QPA_PLATFORM=offscreen timeout 3 Nimbra_Update || rc=$?
[ $rc -eq 124 ] || { echo "package-test: Nimbra_Update ended with $rc" >&2; exit 1; }

step "installed nimbra-update against the installed nimbra-sim"
cd "$work"
mkdir data
nimbra-sim --write-samples data >/dev/null
nimbra-sim --bus "$work/bus" --fast --evidence "$work/evidence" >sim.log 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' sim.log && break; sleep 0.1; done
grep -q '^READY' sim.log || { cat sim.log; echo "package-test: nimbra-sim did not start" >&2; exit 1; }
export NIMBRA_VIRTUAL_BUS="$work/bus"

nimbra-update --list | tee list.out
grep -q "firmware 1.30  network module 2.00" list.out
before=$(ls -l --time-style=full-iso data)
nimbra-update --dir data --check --lang en | tee check.out
grep -q "UpdateType = 3" check.out
[ "$before" = "$(ls -l --time-style=full-iso data)" ]
nimbra-update --dir data --lang en | tee update.out
grep -q "Done: Update complete" update.out
nimbra-update --dir data --lang en | tee again.out
grep -q "No firmware update is needed." again.out
kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
grep -q "boot loader started" evidence/transcript.txt
cd - >/dev/null

step "apt-get purge leaves nothing behind"
$SUDO apt-get purge -y -q nimbra-update
left=0
while read -r path; do
  # Folders the package shares with others (/usr/bin, /usr/share/man/man1...) stay.
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(ls -A "$path")" ]; then continue; fi
    echo "package-test: left behind: $path" >&2
    left=1
  fi
done < "$work/files"
[ ! -e "$pkgdir" ] || { echo "package-test: left behind: $pkgdir" >&2; left=1; }
[ $left -eq 0 ]
step "ok"
