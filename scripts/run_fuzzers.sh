#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each from its
# seed corpus in tests/fuzz/corpus (new inputs go to a scratch directory,
# never into the tree).  A crash, leak, timeout or sanitizer report fails.
#   scripts/run_fuzzers.sh <build-dir> <seconds-per-target> [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
seconds="$2"
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_record fuzz_context_list fuzz_expr fuzz_config fuzz_cm_requests fuzz_startd_requests)
fi
scratch="$(mktemp -d /tmp/qw_fuzz.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  log="$scratch/$t.log"
  if (cd "$scratch" && "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$scratch/$t" "$root/tests/fuzz/corpus/$t") >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "$t: ok, ${runs:-?} inputs, ${cov:-cov: ?}"
  else
    echo "$t: FAILED"
    tail -40 "$log"
    failed=1
  fi
done
exit $failed
