#!/usr/bin/env bash
# A long fuzzing campaign of the inspection core, apart from the test command.
#
#   scripts/fuzz-campaign.sh [-t SECONDS] [-j WORKERS] [-m MAX_LEN] [-b BUILD_DIR] [-w WORK_DIR] [TARGET...]
#
# Builds the host-asan tree (clang, AddressSanitizer, UBSan, libFuzzer), then
# fuzzes each target in turn (default: examine_view rva_lookup) for SECONDS
# (default 1800) with WORKERS processes (libFuzzer's fork mode; default: half
# the cores). Each target's corpus lives in WORK_DIR/TARGET/corpus, seeded
# from the committed corpus and kept between campaigns, so a second campaign
# goes on where the first stopped; the committed corpus is never written.
# Crashing, leaking and slow inputs land in WORK_DIR/TARGET/artifacts; turn
# each into a regression case (see tests/fuzz/) once its cause is fixed.
#
# Ends with one line per target: executions, and the inputs that crashed
# (sanitizer reports, broken listing invariants and leaks), timed out or ran
# out of memory. Exits non-zero when any did.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
workers=$(( $(nproc) / 2 ))
[ "$workers" -ge 1 ] || workers=1
max_len=4096
build_dir=build/host-asan
work_dir=build/fuzz-campaign
while getopts "t:j:m:b:w:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) workers=$OPTARG ;;
    m) max_len=$OPTARG ;;
    b) build_dir=$OPTARG ;;
    w) work_dir=$OPTARG ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(examine_view rva_lookup)

bash scripts/bootstrap.sh
cmake --preset host-asan -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=0
summary=()
for target in "${targets[@]}"; do
  fuzzer="$build_dir/tests/fuzz/fuzz_$target"
  dir="$work_dir/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n tests/fuzz/corpus/"$target"/* "$dir/corpus/" 2>/dev/null || true
  log="$dir/campaign-$(date -u +%Y%m%dT%H%M%SZ).log"
  echo "== $target: $seconds s with $workers workers; log $log"
  # Fork mode goes on after a finding, so one campaign counts all of them.
  set +e
  "$fuzzer" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -dict=tests/fuzz/pe.dict -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$log" 2>&1
  status=$?
  set -e
  # Fork mode's status lines read "#EXECS: cov: ... oom/timeout/crash: O/T/C time: ...".
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  triple=$(sed -nE 's/.*oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/p' <<<"$last")
  IFS=/ read -r ooms timeouts crashes <<<"${triple:-0/0/0}"
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  summary+=("$target: ${execs:-0} executions, $crashes crashes, $timeouts timeouts, $ooms out of memory, $artifacts inputs in $dir/artifacts (fuzzer exit $status)")
  if [ -z "$last" ] || [ "$crashes" -ne 0 ] || [ "$timeouts" -ne 0 ] || [ "$ooms" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    failed=1
  fi
done

echo "== campaign summary"
printf '%s\n' "${summary[@]}"
exit $failed
