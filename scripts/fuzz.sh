#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh fuzz), makes their seeds with the test
# media generator and runs each target for a bounded time; any crash, leak, timeout or
# broken promise fails the script, leaving the input that caused it in the run folder.
#   scripts/fuzz.sh [SECONDS_PER_PARSER [SECONDS_FOR_MEDIA [TARGET...]]]
# Defaults: 30 s per parser target, 60 s for the media target, every target.
# Each run's folder (corpus, findings, log) is build-fuzz/runs/TARGET; a later run goes on
# from the corpus an earlier one left.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
parser_seconds=${1:-30}
media_seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(named_options extra_options matrix rc_override hook_ranges settings output_naming media)
fi

"$top/scripts/setup.sh"
# clang and its libFuzzer runtime build the targets.
"$top/scripts/setup.sh" clang libclang-rt-14-dev
dir=$("$top/scripts/build.sh" fuzz)
seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/fuzz/pemmet-fuzz-seeds" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/support/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for target in "${targets[@]}"; do
  seconds=$parser_seconds
  # Media inputs are larger and each one is a whole conversion.
  limits=(-max_len=4096 -timeout=10 -rss_limit_mb=2048)
  if [ "$target" = media ]; then
    seconds=$media_seconds
    limits=(-max_len=65536 -timeout=30 -rss_limit_mb=3072)
  fi
  # Inputs that once found a fault, kept beside the seeds so each run tries them first.
  regressions=()
  if [ -d "$top/fuzz/regressions/$target" ]; then regressions=("$top/fuzz/regressions/$target"); fi
  run="$dir/runs/$target"
  # libFuzzer ends a timed run without running destructors: the targets' scratch folders
  # go in the run's own temporary folder, emptied here.
  rm -rf "$run/tmp"
  mkdir -p "$run/corpus" "$run/findings" "$run/tmp"
  echo "== $target: $seconds s" >&2
  if (cd "$run" && TMPDIR="$run/tmp" "$dir/fuzz/fuzz_$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$run/findings/" corpus "$seeds/$target" "${regressions[@]}" >"$run/log" 2>&1); then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log" >&2 || true
    grep -E '^stat::number_of_executed_units' "$run/log" >&2 || true
  else
    failed+=("$target")
    tail -n 40 "$run/log" >&2
    echo "== $target FAILED; input and log in $run" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no faults in ${targets[*]}" >&2
