#!/usr/bin/env bash
# Runs every test: a warnings-as-errors debug build, the same tests under the
# address and undefined-behaviour sanitizers, the threaded parts under the
# thread sanitizer, the Windows builds (64-bit and 32-bit) with their tests under
# Wine, and the Debian package installed, used and purged.
#
# Most tests wait on a paced line or a logger's answer rather than compute (the
# debug build's take a fifth of one core), so the work runs in three lanes at
# once: the builds one after the other (they use every core), the Linux builds'
# tests as each build is ready, and the Windows builds' tests under Wine followed
# by the package test. Each stage's output is printed whole when it ends, with
# its time; the last lines sum the stages up.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh tests

JOBS=${JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
# Twice as many tests at once as there are cores.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
# What was compiled before comes from the compiler cache, where there is one
# (build folders made anew, such as the package's, included).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi

LOGS=build/test-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
START=$SECONDS

# stage NAME COMMAND...: COMMAND's output goes to $LOGS/NAME.log, printed whole
# (one stage at a time) when it ends, with its time. Marks NAME done or failed
# for the lanes that wait on it; after a failure no lane starts another stage.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  if [ -e "$LOGS/FAILED" ]; then
    echo "not started: an earlier stage failed" >"$LOGS/$name.log"
    : >"$LOGS/$name.failed"
    return 1
  fi
  "$@" >"$LOGS/$name.log" 2>&1 || rc=$?
  local took=$((SECONDS - t0)) result=ok
  [ $rc -eq 0 ] || result="FAILED (exit $rc)"
  printf '%-28s %5d s  %s  (ended at %d s)\n' "$name" "$took" "$result" $((SECONDS - START)) >>"$LOGS/summary"
  (
    flock 9
    echo "======== $name: $took s, $result"
    cat "$LOGS/$name.log"
  ) 9>"$LOGS/.print"
  if [ $rc -eq 0 ]; then
    : >"$LOGS/$name.done"
  else
    : >"$LOGS/$name.failed"
    : >"$LOGS/FAILED"
  fi
  return $rc
}

# await NAME...: until those stages are done; false once a stage has failed.
await() {
  local name
  for name in "$@"; do
    until [ -e "$LOGS/$name.done" ]; do
      [ ! -e "$LOGS/FAILED" ] || return 1
      sleep 1
    done
  done
}

build() {  # preset [cmake -D options]: configure and build (the presets say what each builds)
  local preset=$1
  shift
  cmake --preset "$preset" -DNIMBRA_WERROR=ON "$@" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
}

# The i686 build's tests under Wine need a kernel that runs 32-bit programs.
# Elsewhere (no IA-32 emulation, as on some virtual machines) they cannot run at
# all: what needs no Wine still runs (the loader's view of the binaries, the
# manifests, the zip, both stand-in conventions), the Wine tests are reported
# skipped with the reason, here and at the end.
WINE32_MISSING=""
if ! why=$(WINEARCH=win32 scripts/wine-run.sh --check); then
  WINE32_MISSING=$why
fi
windows_i686_tests() {
  if [ -z "$WINE32_MISSING" ]; then
    ctest --preset windows-i686 -j "$TEST_JOBS"
  else
    echo "NOT RUN here: the i686 build's tests under Wine: $WINE32_MISSING"
    ctest --preset windows-i686 -j "$TEST_JOBS" -LE wine
  fi
}

# Lane 2: the Linux builds' tests, each once its build is there.
linux_tests() {
  await debug && stage test-debug ctest --preset debug -j "$TEST_JOBS" -LE wine || return 1
  await asan && stage test-asan ctest --preset asan -j "$TEST_JOBS" || return 1
  await tsan && stage test-tsan ctest --preset tsan -j "$TEST_JOBS"
}

# Lane 3: the Windows builds' own tests under Wine, then the Windows programs
# against the debug build's nimbra-sim (the 64-bit and the 32-bit ones, each in
# prefixes of their own, at once), then the package, built, installed, used and
# purged (scripts/package-test.sh, as root).
windows_tests() {
  await debug windows windows-i686 || return 1
  stage test-windows ctest --preset windows -j "$TEST_JOBS" || return 1
  stage test-windows-i686 windows_i686_tests || return 1
  # One ctest at a time in a build folder (they share its records).
  await test-debug && stage test-wine ctest --preset debug -L wine -j "$TEST_JOBS" || return 1
  stage package-test ./scripts/package-test.sh
}

# Lane 1: the builds, one after the other.
builds() {
  stage debug build debug &&
    stage windows build windows &&
    stage windows-i686 build windows-i686 -DNIMBRA_BUILD_TESTS=ON &&
    stage asan build asan &&
    stage tsan build tsan
}

linux_tests &
linux_lane=$!
windows_tests &
windows_lane=$!
rc=0
builds || rc=1
wait "$linux_lane" || rc=1
wait "$windows_lane" || rc=1

echo "======== $((SECONDS - START)) s in all"
cat "$LOGS/summary"
if [ -n "$WINE32_MISSING" ]; then
  echo "NOT RUN here: the i686 build's tests under Wine (ctest -L wine of build/windows-i686, wine32.* of build/debug): $WINE32_MISSING"
fi
for f in "$LOGS"/*.failed; do
  [ -e "$f" ] || continue
  n=${f##*/}
  echo "FAILED: ${n%.failed} ($LOGS/${n%.failed}.log)"
done
exit $rc
