# Wine for the Windows build's tests, scripts and demo. Source it:
#
#   [NIMBRA_WINEPREFIX=DIR] source scripts/wine-env.sh
#
# DIR is the private Wine prefix (default build/windows/wineprefix); never the
# user's ~/.wine. The first use initialises
# it (wineboot, about 8 s) and sets the font replacements; later uses reuse it.
# Concurrent first uses wait for each other.
#
# Then, for a simulated bus (simulator/README.md, "Windows programs"):
#
#   nimbra_wine_attach_bus BUSDIR      COMn of the bus -> COM ports of the prefix,
#                                      plus the registry keys a driver would write
#   nimbra_wine_com_link N DEVICE      one COM port: dosdevices/comN -> DEVICE
#   nimbra_wine_usb_port VID PID INSTANCE COMn   one registry instance (queued)
#   nimbra_wine_reg_commit             imports the queued keys (one wine call)
#   nimbra_wine_path PATH              the Windows name of a Unix path (Z:\...)
#
# A Windows program finds the bus through NIMBRA_VIRTUAL_BUS; it accepts the Unix
# path (taken as seen through drive Z:) as well as a Windows one.

_nimbra_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${NIMBRA_WINEPREFIX:-$_nimbra_root/build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko: their installers would ask on a display, and nothing here uses them.
export WINEDLLOVERRIDES="mscoree,mshtml="
NIMBRA_WINE=${NIMBRA_WINE:-wine}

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
    for ((i = 0; i < ${#_nimbra_wine_links[@]}; i += 2)); do
        ln -sfn "${_nimbra_wine_links[i]}" "${_nimbra_wine_links[i + 1]}"
    done
    _nimbra_wine_links=()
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
# manager, which puts back the links of the table it read before the import.
_nimbra_wine_links=()
nimbra_wine_com_link() {  # N DEVICE
    local n=$1 dev=$2
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/com$n"
    _nimbra_wine_links+=("$dev" "$WINEPREFIX/dosdevices/com$n")
    _nimbra_wine_reg_begin
    printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"COM%s"=%s\r\n' \
        "$n" "$(_nimbra_reg_quote "$dev")" >>"$_nimbra_wine_regfile"
}

# Every bridge of a simulated bus: COMn -> the prefix's COM port n, its identity
# (COMn.usb) -> the registry instance "<serial>&<n>" under VID_&PID_.
nimbra_wine_attach_bus() {  # BUSDIR
    local bus=$1 entry n dev vid pid serial
    for entry in "$bus"/COM*; do
        [ -L "$entry" ] || continue
        n=${entry##*/COM}
        [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 255 ] || continue
        dev="$(readlink -f "$entry")" || continue
        nimbra_wine_com_link "$n" "$dev"
        [ -f "$entry.usb" ] || continue
        vid=$(sed -n 's/^vendor=//p' "$entry.usb")
        pid=$(sed -n 's/^product=//p' "$entry.usb")
        serial=$(sed -n 's/^serial=//p' "$entry.usb" | tr -c 'A-Za-z0-9_.\n-' '_')
        [ -n "$vid" ] && [ -n "$pid" ] || continue
        nimbra_wine_usb_port "$vid" "$pid" "${serial:-0}&$n" "COM$n"
    done
    nimbra_wine_reg_commit
}

_nimbra_wine_init() {
    [ -f "$WINEPREFIX/.nimbra-ready" ] && return 0
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        [ -f "$WINEPREFIX/.nimbra-ready" ] && exit 0
        rm -rf "$WINEPREFIX"
        "$NIMBRA_WINE" wineboot -u >/dev/null 2>&1 || exit 1
        # The dialogs name "MS UI Gothic"; a Debian machine has no such font. IPA
        # Gothic has the Japanese glyphs and metrics of the same kind.
        _nimbra_wine_reg_begin
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"MS UI Gothic"="IPAGothic"\r\n"MS Shell Dlg"="IPAGothic"\r\n"MS Shell Dlg 2"="IPAGothic"\r\n' \
            >>"$_nimbra_wine_regfile"
        nimbra_wine_reg_commit || exit 1
        touch "$WINEPREFIX/.nimbra-ready"
    ) 9>"$WINEPREFIX.lock"
}

if ! _nimbra_wine_init; then
    echo "wine-env: could not initialise the Wine prefix $WINEPREFIX" >&2
    return 1 2>/dev/null || exit 1
fi
