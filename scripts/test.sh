#!/usr/bin/env bash
# Runs every test: a warnings-as-errors debug build, the same tests under the
# address and undefined-behaviour sanitizers, the threaded parts under the
# thread sanitizer, the Windows build with its tests under Wine, and the Debian
# package installed, used and purged.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh tests

JOBS=${JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
# Most tests wait on a paced line or a logger's answer rather than compute, so
# twice as many run at once as there are cores.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}

run() {  # preset: configure, build and test (the presets say what each builds and runs)
  local preset=$1
  cmake --preset "$preset" -DNIMBRA_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$TEST_JOBS"
}

# Windows: the 64-bit build and its tests under Wine (in the build tree's own
# prefix), then the 32-bit deliverables, built and checked only: this machine's
# kernel runs no 32-bit Wine.
windows() {
  run windows
  # nimbra-update.exe under Wine against the Linux nimbra-sim of the debug build.
  ctest --preset debug -L wine -j "$TEST_JOBS"
  cmake --preset windows-i686 -DNIMBRA_WERROR=ON -DNIMBRA_BUILD_TESTS=OFF >/dev/null
  cmake --build --preset windows-i686 -j "$JOBS"
  # Its tests cannot run here; what the loader will see can still be checked (the
  # maker's DLLs bound by their own undecorated names), and its zip made. Its
  # 32-bit calling code runs under qemu-i386 in the debug build (test i386.calls).
  cmake -DOBJDUMP=i686-w64-mingw32-objdump -DPROGRAM=build/windows-i686/bin/Nimbra_Update.exe \
    "-DSATELLITES=build/windows-i686/bin/NimbraUpdateRes.dll;build/windows-i686/bin/lang/en/NimbraUpdateRes.dll" \
    -P tests/win32/CheckBinaries.cmake
  tests/platform/check_binding.sh i686-w64-mingw32-objdump build/windows-i686/bin
  cpack --preset windows-i686
}

run debug
run asan
run tsan
windows
./scripts/package-test.sh
