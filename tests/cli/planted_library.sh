#!/usr/bin/env bash
# The programs of the build tree, like the installed ones, take their libraries
# from their own folder and the system only: a library planted in the folder they
# are started from is not loaded, and no RUNPATH entry names anything but $ORIGIN.
#
#   planted_library.sh BIN_FOLDER PLANTED_LIBRARY
set -euo pipefail
bin=$1
planted=$2
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The name of a library the command line needs from the system.
cp "$planted" "$work/libgpiod.so.2"
export NIMBRA_PLANTED_MARK="$work/loaded"
(cd "$work" && "$bin/nimbra-update" --help >/dev/null) || fail "nimbra-update --help did not run"
[ ! -e "$work/loaded" ] || fail "nimbra-update loaded $work/libgpiod.so.2 from the folder it was started in"

checked=0
while IFS= read -r -d '' f; do
    head -c 4 "$f" | grep -q $'^\x7fELF' || continue
    checked=$((checked + 1))
    path=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    [ -z "$path" ] && continue
    IFS=: read -r -a entries <<<"$path:"
    for e in "${entries[@]}"; do
        [ "$e" = '$ORIGIN' ] || fail "$f has the RUNPATH '$path' (entry '$e')"
    done
done < <(find "$bin" -type f -print0)
[ "$checked" -gt 0 ] || fail "no program found in $bin"
echo "PASS: $checked ELF files look beside themselves only"
