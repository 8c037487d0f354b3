#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the package and the demo need.
# Idempotent: installs only what is missing, refreshes the package lists only then.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fonts-noto-cjk
  # Qt's own texts in Japanese (the window's folder dialog), and what drives the
  # installed window under Xvfb in the package test as a person would.
  qt6-translations-l10n xdotool
  libgpiod-dev
  dpkg-dev file help2man lintian appstream desktop-file-utils man-db bash-completion
  # The Windows build (MinGW-w64 cross compilers with posix threads) and its tests
  # under Wine, with a Japanese font for the dialogs, Wine's own fonts (caption
  # buttons, message boxes), which Debian only recommends, and the sources of the
  # Japanese locale the tests build for Wine (code page 932).
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 xvfb fonts-ipafont-gothic fonts-wine locales
  # The 32-bit calling code, built for 32-bit Linux and run under user-mode QEMU
  # (the kernel runs no 32-bit program itself).
  gcc-multilib g++-multilib qemu-user
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The package lists may be missing or stale on a fresh machine: refresh them
# when the first attempt cannot find what it needs.
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
