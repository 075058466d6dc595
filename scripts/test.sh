#!/usr/bin/env bash
# Builds everything and runs every test: the host suite, the same suite under
# AddressSanitizer and UBSan with a bounded fuzz run, and the Windows suite
# under Wine on a private display. Installs what is missing first.
#
# Work is spread over the CPUs this process may use (nproc follows taskset and
# cgroup limits), so a small machine runs fewer tests at once rather than
# starving them. Every Wine, Xvfb and window-manager process the run starts is
# ended when it ends, passed, failed or interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
# Python's test scripts leave no __pycache__ in the checkout.
export PYTHONDONTWRITEBYTECODE=1
bash scripts/bootstrap.sh
jobs=$(nproc)

source scripts/wine-env.sh
# Each build and test step runs in a process group of its own, waited for in
# the background: bash acts on an interrupt only between commands, and ctest
# goes on to the next test after Ctrl-C. So an interrupt ends the step's whole
# group at once, and the EXIT trap then ends the Wine, Xvfb and window-manager
# processes.
step_group=
step() {
  setsid "$@" &
  step_group=$!
  wait "$step_group"
  step_group=
}
stop_step() {
  if [ -n "$step_group" ]; then
    kill -TERM -- "-$step_group" 2>/dev/null || true
    wait "$step_group" 2>/dev/null || true
  fi
}
end_sessions() {
  wine_session stop "$PWD/build/win32"
  wine_session stop "$PWD/build/win64"
}
trap end_sessions EXIT
trap 'stop_step; exit 130' INT TERM

echo "== host"
# Every relative link and anchor in README.md and docs/ leads somewhere.
step python3 scripts/check_links.py
cmake --preset host -DBUILD_TESTING=ON >/dev/null
step cmake --build --preset host -j "$jobs"
step ctest --preset host -j "$jobs"
step python3 scripts/pins.py list build/host

echo "== host under AddressSanitizer and UBSan, with the bounded fuzz run"
cmake --preset host-asan -DBUILD_TESTING=ON >/dev/null
step cmake --build --preset host-asan -j "$jobs"
step ctest --preset host-asan -j "$jobs"
step python3 scripts/pins.py list build/host-asan

# Each Windows suite runs in its tree's own prefix and a private display,
# which ctest starts before the first test and ends after the last
# (scripts/wine-env.sh); the EXIT trap ends them too if the run is cut short.
echo "== win32 under Wine"
cmake --preset win32 -DBUILD_TESTING=ON >/dev/null
step cmake --build --preset win32 -j "$jobs"
step ctest --preset win32 -j "$jobs"
step python3 scripts/pins.py list build/win32 --wine

echo "== win64 under Wine, in a 64-bit prefix"
# The 32-bit programs also run once in the 64-bit prefix, as on 64-bit Windows.
cmake --preset win64 -DBUILD_TESTING=ON -DE2E_WOW64_PROGRAMS="$PWD/build/win32/shell" >/dev/null
step cmake --build --preset win64 -j "$jobs"
step ctest --preset win64 -j "$jobs"
step python3 scripts/pins.py list build/win64 --wine

echo "== every test docs/DECISIONS.md pins exists in one of the trees"
step python3 scripts/pins.py check docs/DECISIONS.md build/host build/host-asan build/win32 build/win64

echo "== release: two builds of this tree, in two other folders, give the same files"
step bash scripts/release.sh --check
