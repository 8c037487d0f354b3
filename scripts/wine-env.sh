# Wine for the Windows build's tests, scripts and demo. Source it:
#
#   [WINEARCH=win64|win32] [NIMBRA_WINEPREFIX=DIR] source scripts/wine-env.sh
#
# DIR is the private Wine prefix (default build/windows/wineprefix, for a
# 32-bit prefix build/windows-i686/wineprefix); never the user's ~/.wine.
# WINEARCH (default win64) is the kind of prefix made: win64 runs 64-bit and
# 32-bit programs, win32 only 32-bit ones, as a 32-bit Windows does; a prefix
# of the other kind is made anew. The first use initialises it (wineboot, about
# 8 s) and sets the font replacements; later uses reuse it.
# Concurrent first uses wait for each other.
#
# Then, for a simulated bus (simulator/README.md, "Windows programs"):
#
#   nimbra_wine_attach_bus BUSDIR      COMn of the bus -> COM ports of the prefix,
#                                      plus the registry keys a driver would write;
#                                      drops the ports and keys of earlier buses'
#                                      bridges that are gone
#   nimbra_wine_com_link N DEVICE      one COM port: dosdevices/comN -> DEVICE
#   nimbra_wine_usb_port VID PID INSTANCE COMn   one registry instance (queued)
#   nimbra_wine_reg_commit             imports the queued keys (one wine call)
#   nimbra_wine_path PATH              the Windows name of a Unix path (Z:\...)
#
# A Windows program finds the bus through NIMBRA_VIRTUAL_BUS; it accepts the Unix
# path (taken as seen through drive Z:) as well as a Windows one.

_nimbra_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEARCH="${WINEARCH:-win64}"
case $WINEARCH in
    win64) _nimbra_default_prefix=$_nimbra_root/build/windows/wineprefix ;;
    win32) _nimbra_default_prefix=$_nimbra_root/build/windows-i686/wineprefix ;;
    *)
        echo "wine-env: WINEARCH is '$WINEARCH'; win64 or win32" >&2
        return 1 2>/dev/null || exit 1
        ;;
esac
export WINEPREFIX="${NIMBRA_WINEPREFIX:-$_nimbra_default_prefix}"
export WINEDEBUG=-all
# No Mono or Gecko: their installers would ask on a display, and nothing here uses them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's loader for this kind of prefix on this machine (scripts/wine-run.sh):
# run Windows programs as "$NIMBRA_WINE" PROGRAM.
NIMBRA_WINE=${NIMBRA_WINE:-$_nimbra_root/scripts/wine-run.sh}

nimbra_wine_path() {  # Unix path -> Z:\... (Wine maps drive Z: to /)
    local p
    p="$(realpath -m "$1")"
    printf 'Z:%s' "${p//\//\\}"
}

_nimbra_wine_regfile=""
_nimbra_wine_reg_begin() {
    if [ -z "$_nimbra_wine_regfile" ]; then
        _nimbra_wine_regfile="$(mktemp "${TMPDIR:-/tmp}/nimbra-wine-XXXXXX.reg")"
        printf 'Windows Registry Editor Version 5.00\r\n' >"$_nimbra_wine_regfile"
    fi
}

# Registry text needs its backslashes and quotes escaped inside values.
_nimbra_reg_quote() {
    local s=${1//\\/\\\\}
    printf '"%s"' "${s//\"/\\\"}"
}

nimbra_wine_reg_commit() {
    [ -n "$_nimbra_wine_regfile" ] || return 0
    local f=$_nimbra_wine_regfile rc=0 i
    _nimbra_wine_regfile=""
    "$NIMBRA_WINE" regedit /S "$(nimbra_wine_path "$f")" || rc=$?
    rm -f "$f"
    for ((i = 0; i < ${#_nimbra_wine_unlinks[@]}; i += 2)); do
        _nimbra_wine_unlink "${_nimbra_wine_unlinks[i]}" "${_nimbra_wine_unlinks[i + 1]}"
    done
    for ((i = 0; i < ${#_nimbra_wine_links[@]}; i += 2)); do
        ln -sfn "${_nimbra_wine_links[i]}" "${_nimbra_wine_links[i + 1]}"
    done
    _nimbra_wine_links=()
    _nimbra_wine_unlinks=()
    return $rc
}

# What a USB serial driver writes for one bridge: the device instance under the
# USB enumerator, with the COM port it was given.
nimbra_wine_usb_port() {  # VID PID INSTANCE COMn   (VID, PID: 4 hex digits)
    local vid=${1^^} pid=${2^^} instance=$3 port=$4
    _nimbra_wine_reg_begin
    printf '\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_%s&PID_%s\\%s\\Device Parameters]\r\n"PortName"=%s\r\n' \
        "$vid" "$pid" "$instance" "$(_nimbra_reg_quote "$port")" >>"$_nimbra_wine_regfile"
}

# COM port N of the prefix is DEVICE (a tty). Wine's own table of ports is set as
# well, so that a restarted wineserver does not put its default link back.
# The link is made again once the keys are in: the import starts Wine's device
# manager, which puts back the links of the table it read before the import
# (and removed once more, for a port dropped).
_nimbra_wine_links=()
_nimbra_wine_unlinks=()
nimbra_wine_com_link() {  # N DEVICE
    local n=$1 dev=$2
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/com$n"
    _nimbra_wine_links+=("$dev" "$WINEPREFIX/dosdevices/com$n")
    _nimbra_wine_reg_begin
    printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"COM%s"=%s\r\n' \
        "$n" "$(_nimbra_reg_quote "$dev")" >>"$_nimbra_wine_regfile"
}

# COM port N of the prefix no longer exists (its link is removed only while it
# still names DEVICE, so a port that has been linked anew is left alone).
_nimbra_wine_unlink() {  # N DEVICE
    local link="$WINEPREFIX/dosdevices/com$1"
    if [ -L "$link" ] && [ "$(readlink "$link")" = "$2" ]; then rm -f "$link"; fi
}
_nimbra_wine_drop_port() {  # N DEVICE INSTANCE-KEY (may be empty)
    _nimbra_wine_unlink "$1" "$2"
    _nimbra_wine_unlinks+=("$1" "$2")
    _nimbra_wine_reg_begin
    printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"COM%s"=-\r\n' "$1" >>"$_nimbra_wine_regfile"
    [ -z "$3" ] || printf '\r\n[-%s]\r\n' "$3" >>"$_nimbra_wine_regfile"
}

# Every bridge of a simulated bus: COMn -> the prefix's COM port n, its identity
# (COMn.usb) -> the registry instance "<serial>&<n>" under VID_&PID_.
#
# What earlier attaches made (the prefix's .nimbra-ports: port, device, bus entry,
# registry instance) is dropped once no bus entry stands behind it any more: its
# bus entry is gone, or names another device, or its device now belongs to this
# bus (a pseudo-terminal's number comes back for the next logger). Otherwise such
# a link would open as a second port of the new logger. Ports of other buses
# still alive (another test on the same prefix) stay. The first attach of a
# prefix that has no record forgets every USB instance and pseudo-terminal port.
nimbra_wine_attach_bus() {  # BUSDIR
    local bus entry n dev vid pid serial key rec_n rec_dev rec_entry rec_key
    bus="$(realpath -m "$1")"
    local state="$WINEPREFIX/.nimbra-ports"
    exec {_nimbra_lock}>"$state.lock"
    flock "$_nimbra_lock"
    local -A mine_dev=() bus_devs=()
    local records=()
    for entry in "$bus"/COM*; do
        [ -L "$entry" ] || continue
        n=${entry##*/COM}
        [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 255 ] || continue
        dev="$(readlink -f "$entry")" || continue
        mine_dev[$n]=$dev
        bus_devs[$dev]=1
    done

    if [ ! -f "$state" ]; then
        _nimbra_wine_reg_begin
        printf '\r\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB]\r\n' >>"$_nimbra_wine_regfile"
        for entry in "$WINEPREFIX"/dosdevices/com*; do
            [ -L "$entry" ] || continue
            dev="$(readlink "$entry")"
            if [[ $dev == /dev/pts/* ]]; then _nimbra_wine_drop_port "${entry##*/com}" "$dev" ""; fi
        done
    else
        while IFS=$'\t' read -r rec_n rec_dev rec_entry rec_key; do
            [ -n "$rec_n" ] || continue
            if [[ $rec_entry != "$bus"/* ]] && [ -z "${bus_devs[$rec_dev]:-}" ] &&
                [ "$(readlink -e "$rec_entry" 2>/dev/null)" = "$rec_dev" ] && [ -z "${mine_dev[$rec_n]:-}" ]; then
                records+=("$rec_n"$'\t'"$rec_dev"$'\t'"$rec_entry"$'\t'"$rec_key")
            elif [ -n "${mine_dev[$rec_n]:-}" ]; then
                # The port is this bus's now: only the old instance goes.
                _nimbra_wine_reg_begin
                [ -z "$rec_key" ] || printf '\r\n[-%s]\r\n' "$rec_key" >>"$_nimbra_wine_regfile"
            else
                _nimbra_wine_drop_port "$rec_n" "$rec_dev" "$rec_key"
            fi
        done <"$state"
    fi
    # A link that names a device of this bus under another number, whoever made it.
    for entry in "$WINEPREFIX"/dosdevices/com*; do
        [ -L "$entry" ] || continue
        n=${entry##*/com}
        dev="$(readlink "$entry")"
        if [ -n "${bus_devs[$dev]:-}" ] && [ "${mine_dev[$n]:-}" != "$dev" ]; then
            _nimbra_wine_drop_port "$n" "$dev" ""
        fi
    done

    for n in "${!mine_dev[@]}"; do
        entry="$bus/COM$n"
        dev=${mine_dev[$n]}
        nimbra_wine_com_link "$n" "$dev"
        key=""
        if [ -f "$entry.usb" ]; then
            vid=$(sed -n 's/^vendor=//p' "$entry.usb")
            pid=$(sed -n 's/^product=//p' "$entry.usb")
            serial=$(sed -n 's/^serial=//p' "$entry.usb" | tr -c 'A-Za-z0-9_.\n-' '_')
            if [ -n "$vid" ] && [ -n "$pid" ]; then
                nimbra_wine_usb_port "$vid" "$pid" "${serial:-0}&$n" "COM$n"
                key="HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_${vid^^}&PID_${pid^^}\\${serial:-0}&$n"
            fi
        fi
        records+=("$n"$'\t'"$dev"$'\t'"$entry"$'\t'"$key")
    done
    local rc=0
    nimbra_wine_reg_commit || rc=$?
    if [ $rc -eq 0 ]; then
        if [ ${#records[@]} -gt 0 ]; then printf '%s\n' "${records[@]}" >"$state.new"; else : >"$state.new"; fi
        mv "$state.new" "$state"
    fi
    exec {_nimbra_lock}>&-
    return $rc
}

# The dialogs name "MS UI Gothic", a proportional Japanese font that a Debian
# machine does not have: IPA P Gothic (fonts-ipafont-gothic) is its proportional
# stand-in (IPAGothic, its fixed-width sister, set every Latin letter a full cell
# apart). The caption and the message boxes take "MS Shell Dlg", hence IPA P
# Gothic too, as long as Wine has no Tahoma. The caption's buttons are glyphs of
# Wine's Marlett (fonts-wine), which Debian's Wine looks for in the prefix's
# Fonts folder only: it is linked in there; without it a button draws as the
# letter "r". Wine's Tahoma stays out: captions would take its bold face, which
# has no Japanese and shows boxes. Changing these reapplies them to existing
# prefixes.
_nimbra_wine_fonts='"MS UI Gothic"="IPAPGothic"
"MS Shell Dlg"="IPAPGothic"
"MS Shell Dlg 2"="IPAPGothic"'
_nimbra_wine_font_files=(/usr/share/wine/fonts/marlett.ttf)

# Wine records the prefix's kind in its registry file.
_nimbra_wine_arch_ok() { grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg" 2>/dev/null; }

_nimbra_wine_init() {
    [ -f "$WINEPREFIX/.nimbra-ready" ] && _nimbra_wine_arch_ok &&
        [ "$(cat "$WINEPREFIX/.nimbra-fonts" 2>/dev/null)" = "$_nimbra_wine_fonts ${_nimbra_wine_font_files[*]}" ] && return 0
    mkdir -p "$(dirname "$WINEPREFIX")"
    if [ ! -f "${_nimbra_wine_font_files[0]}" ]; then
        echo "wine-env: Wine's own fonts are missing (caption buttons draw as letters): install fonts-wine (scripts/setup.sh)" >&2
    fi
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.nimbra-ready" ] || ! _nimbra_wine_arch_ok; then
            [ ! -d "$WINEPREFIX" ] || wineserver -k 2>/dev/null || true
            rm -rf "$WINEPREFIX"
            "$NIMBRA_WINE" wineboot -u >/dev/null 2>&1 || exit 1
        fi
        local marker="$_nimbra_wine_fonts ${_nimbra_wine_font_files[*]}"
        if [ "$(cat "$WINEPREFIX/.nimbra-fonts" 2>/dev/null)" != "$marker" ]; then
            local f fonts="$WINEPREFIX/drive_c/windows/Fonts"
            mkdir -p "$fonts"
            for f in "${_nimbra_wine_font_files[@]}"; do
                [ -e "$f" ] && ln -sfn "$f" "$fonts/${f##*/}"
            done
            _nimbra_wine_reg_begin
            printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n%s\r\n' \
                "${_nimbra_wine_fonts//$'\n'/$'\r\n'}" >>"$_nimbra_wine_regfile"
            nimbra_wine_reg_commit || exit 1
            printf '%s' "$marker" >"$WINEPREFIX/.nimbra-fonts"
        fi
        touch "$WINEPREFIX/.nimbra-ready"
    ) 9>"$WINEPREFIX.lock"
}

if ! _nimbra_wine_why=$("$NIMBRA_WINE" --check); then
    echo "wine-env: a $WINEARCH prefix cannot run here: $_nimbra_wine_why" >&2
    return 1 2>/dev/null || exit 1
fi
if ! _nimbra_wine_init; then
    echo "wine-env: could not initialise the Wine prefix $WINEPREFIX" >&2
    return 1 2>/dev/null || exit 1
fi
