#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build side by side, each for the same
# number of seconds, and fails when any of them finds a crash, a leak, a
# sanitizer report or a broken invariant.
#
#   fuzz/run-fuzzers.sh BUILD_DIR SECONDS
#
# A target is named after its seed corpus folder fuzz/corpus/<name>/ and its
# program is BUILD_DIR/bin/<name>_fuzz. New inputs go to BUILD_DIR/corpus/,
# so the committed seeds never change; a failing input is left in
# BUILD_DIR/artifacts/<name>/ and belongs in fuzz/regressions/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: $0 BUILD_DIR SECONDS}")
seconds=${2:?usage: $0 BUILD_DIR SECONDS}
seeds=$PWD/fuzz/corpus  # absolute: a target may change its working directory

# Longest input per target: enough for a few rounds of answers or frames.
max_len() {
  case "$1" in
    frame_codec | poll_sequence | line) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# AddressSanitizer keeps freed memory in quarantine to catch late uses; its
# default of 256 MB per process, over hours of inputs of every size, lets a
# fuzzer's resident memory creep past the limit while its live heap stays a
# few MB. A smaller quarantine keeps long runs inside the limit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64"

names=()
pids=()
for dir in "$seeds"/*/; do
  name=$(basename "$dir")
  program="$build/bin/${name}_fuzz"
  [ -x "$program" ] || { echo "missing fuzz program $program" >&2; exit 1; }
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -max_len="$(max_len "$name")" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name/" \
    "$build/corpus/$name" "$seeds/$name" >"$build/logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
echo "fuzzing ${names[*]} for ${seconds} s each, side by side"

# Stop the fuzzers this script started when it is interrupted.
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM

failed=0
for k in "${!names[@]}"; do
  name=${names[$k]}
  log="$build/logs/$name.log"
  if wait "${pids[$k]}"; then
    runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "ok   $name: $runs inputs, $cov"
  else
    failed=1
    echo "FAIL $name (log $log):"
    tail -n 40 "$log" | sed 's/^/  /'
    ls "$build/artifacts/$name"/* 2>/dev/null | sed 's/^/  failing input: /' || true
  fi
done
exit $failed
