#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, and no others:
#
#   scripts/setup.sh demo      build the programs and the window (scripts/demo.sh)
#   scripts/setup.sh package   ... and make and check the Debian package
#   scripts/setup.sh windows   ... and the Windows build, run under Wine
#   scripts/setup.sh tests     everything the tests use (scripts/test.sh); the default
#
# Several purposes may be named. Idempotent: installs only what is missing,
# refreshes the package lists only then. With --print first, lists the packages
# of the purposes instead, one a line, and installs nothing.
set -euo pipefail

# What the build needs: compilers, the libraries the programs and their tests link,
# Qt for the window (and a Japanese font for its texts), help2man for the manual
# pages the configuration makes.
BUILD=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libgpiod-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fonts-noto-cjk
  # Qt's own texts in Japanese (the window's folder dialog).
  qt6-translations-l10n
  help2man
)
# The Debian package and its checks, with what drives the installed window under
# Xvfb in the package test as a person would.
PACKAGE=(dpkg-dev file lintian appstream desktop-file-utils man-db bash-completion xvfb xdotool)
# The Windows build (MinGW-w64 cross compilers with posix threads) and its tests
# under Wine, 64-bit and 32-bit (wine32 comes from Debian's i386 architecture,
# which this script adds), with a Japanese font for the dialogs, Wine's own fonts
# (caption buttons, message boxes), which Debian only recommends, and the sources
# of the Japanese locale the tests build for Wine (code page 932); its 32-bit
# calling code, built for 32-bit Linux and run as it is where the kernel runs
# 32-bit programs, else under user-mode QEMU.
WINDOWS=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 xvfb fonts-ipafont-gothic fonts-wine
  locales gcc-multilib g++-multilib qemu-user
  tmux  # the console test reads what a terminal shows of the Windows command line
)

print=0
if [ "${1:-}" = "--print" ]; then
  print=1
  shift
fi
purposes=("$@")
[ ${#purposes[@]} -gt 0 ] || purposes=(tests)
wanted=()
for purpose in "${purposes[@]}"; do
  case $purpose in
    demo) wanted+=("${BUILD[@]}") ;;
    package) wanted+=("${BUILD[@]}" "${PACKAGE[@]}") ;;
    windows) wanted+=("${BUILD[@]}" "${WINDOWS[@]}") ;;
    tests) wanted+=("${BUILD[@]}" "${PACKAGE[@]}" "${WINDOWS[@]}") ;;
    *)
      echo "setup: unknown purpose '$purpose' (demo, package, windows or tests)" >&2
      exit 2
      ;;
  esac
done

if [ $print -eq 1 ]; then
  printf '%s\n' "${wanted[@]}" | sort -u
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
refreshed=0
apt_install() {  # packages...
  echo "setup: installing $*"
  # The package lists may be missing or stale on a fresh machine: refresh them
  # when the first attempt cannot find what it needs.
  if [ $refreshed -eq 1 ] || ! $SUDO apt-get install -y -q --no-install-recommends "$@"; then
    [ $refreshed -eq 1 ] || $SUDO apt-get update -q
    refreshed=1
    $SUDO apt-get install -y -q --no-install-recommends "$@"
  fi
}

# Packages of another architecture (name:arch) first, on their own: the
# architecture is added and the lists refreshed for it, and installing them
# may upgrade packages of the machine's own architecture, which must happen
# before anything else is installed or built.
foreign=() native=()
for p in "${missing[@]}"; do
  if [[ $p == *:* ]]; then foreign+=("$p"); else native+=("$p"); fi
done
for p in "${foreign[@]}"; do
  arch=${p##*:}
  if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the $arch architecture"
    $SUDO dpkg --add-architecture "$arch"
    $SUDO apt-get update -q
    refreshed=1
  fi
done
[ ${#foreign[@]} -eq 0 ] || apt_install "${foreign[@]}"
[ ${#native[@]} -eq 0 ] || apt_install "${native[@]}"
