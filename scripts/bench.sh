#!/usr/bin/env bash
# Sets up the machine, builds the release configuration in build-bench and runs a benchmark:
#   scripts/bench.sh [args]        the audio benchmark against the peer tools (pemmet-bench-audio --rounds 5 ...)
#   scripts/bench.sh batch [args]  pemmet-convert -j 1 against -j 2, then each format against soundconverter -b (pemmet-bench-batch --rounds 5 ...)
#   scripts/bench.sh many [args]   batches of many short files: scale and throughput (pemmet-bench-many --files N ...)
#   scripts/bench.sh loudness [args]  what --replaygain track costs (pemmet-bench-loudness --rounds 5 ...)
#   scripts/bench.sh threads [args] one 1080p video conversion, -threads 1 against the fitted threads (pemmet-bench-threads)
#   scripts/bench.sh formats [args] each output format against its encoder command (pemmet-bench-formats --rounds 5 --minutes 10)
#   scripts/bench.sh start [args]  the start of pemmet-convert against a bare load of four libraries (pemmet-bench-start)
#   scripts/bench.sh blocks [args] one long MP3 on one encoder against several (pemmet-bench-blocks --threads 2 ...)
# Benchmarks are run by hand only: neither CTest nor CI starts them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

bench=pemmet-bench-audio
case "${1:-}" in
  batch) bench=pemmet-bench-batch; shift ;;
  many) bench=pemmet-bench-many; shift ;;
  loudness) bench=pemmet-bench-loudness; shift ;;
  threads) bench=pemmet-bench-threads; shift ;;
  start) bench=pemmet-bench-start; shift ;;
  formats) bench=pemmet-bench-formats; shift ;;
  blocks) bench=pemmet-bench-blocks; shift ;;
esac

# The peers the engine is measured against.
PEERS=()
case "$bench" in
  pemmet-bench-audio) PEERS=(lame vorbis-tools) ;;
  pemmet-bench-many) PEERS=(lame) ;;
  pemmet-bench-formats) PEERS=(lame opus-tools vorbis-tools flac) ;;
  pemmet-bench-batch) PEERS=(soundconverter) ;;
esac
"$top/scripts/setup.sh" "${PEERS[@]}"

dir="$top/build-bench"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$dir" -j "$(nproc)" --target "$bench" >&2
exec "$dir/bench/$bench" "$@"
