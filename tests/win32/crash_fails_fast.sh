#!/usr/bin/env bash
# A program that crashes must end at once with the access violation as its
# status, on the test display and without one, so that its test fails instead
# of hanging until the timeout behind a modal "debug it?" box.
#
#   crash_fails_fast.sh WINE_RUN CRASHING_PROGRAM
set -u
wine_run=$1 program=$2
verdict=0
# The test display is the one of the run's Wine session.
DISPLAY=$("$wine_run" --print-env | sed -n 's/^DISPLAY=//p')
for where in display no-display; do
  if [ $where = display ] && [ -z "${DISPLAY:-}" ]; then
    echo "FAIL: no test display to crash on (no Wine session display)"
    verdict=1
    continue
  fi
  if [ $where = display ]; then
    timeout 60 "$wine_run" "$program" >/dev/null 2>&1
  else
    timeout 60 env -u DISPLAY WINE_ENV_NO_DISPLAY=1 "$wine_run" "$program" >/dev/null 2>&1
  fi
  status=$?
  # 0xC0000005 seen through an 8-bit exit status is 5; 124 is the watchdog
  if [ $status -eq 124 ]; then
    echo "FAIL ($where): the crashing program was still running after 60 s"
    verdict=1
  elif [ $status -ne 5 ]; then
    echo "FAIL ($where): exit status $status, want 5 (0xC0000005, access violation)"
    verdict=1
  else
    echo "ok ($where): ended with the access violation's status"
  fi
done
[ $verdict -eq 0 ] && echo "TEST RAN TO ITS END"  # the last line ctest requires
exit $verdict
