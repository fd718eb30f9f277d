/*
 * Finds the processors this process may use and divides them into per-codec thread counts for the
 * conversions that run at once.
 */
#include "CodecThreads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

int32_t ProcessorsAvailable() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  // Affinity first, so a process confined to some CPUs counts only those.
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return std::max(CPU_COUNT(&Set), 1);
  return static_cast<int32_t>(std::max(std::thread::hardware_concurrency(), 1u));
}

int32_t FittedCodecThreads(const AVCodec* ACodec, int32_t ARunsAtOnce, int32_t AProcessors, int32_t AMaxThreads) {
  constexpr int ThreadKinds = AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS;
  if (!ACodec || ACodec->type != AVMEDIA_TYPE_VIDEO || !(ACodec->capabilities & ThreadKinds)) return 1;
  // Example: 16 processors, 3 runs, maximum 8 gives 16 / 3 = 5 threads.
  return std::clamp(AProcessors / std::max(ARunsAtOnce, 1), 1, std::max(AMaxThreads, 1));
}
