#!/usr/bin/env bash
# Configures and builds one configuration: "release" (default), "asan"
# (AddressSanitizer and UndefinedBehaviorSanitizer), "tsan" (ThreadSanitizer) or "fuzz"
# (clang's libFuzzer targets and what they need only, with both sanitizers of "asan").
# Further arguments go to CMake's configuration step (scripts/package.sh sets the
# install prefix). Prints the build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
targets=()
case "$config" in
  release) dir="$top/build"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir="$top/build-asan"; args=(-DCMAKE_BUILD_TYPE=Debug -DPEMMET_SANITIZE=ON) ;;
  tsan)    dir="$top/build-tsan"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMMET_SANITIZE_THREAD=ON) ;;
  fuzz)    dir="$top/build-fuzz"; targets=(--target fuzzers)
           args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMMET_FUZZ=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [release|asan|tsan|fuzz] [cmake arguments]" >&2; exit 2 ;;
esac
shift || true
args+=("$@")
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" >&2
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >&2
echo "$dir"
