// How many threads a codec of a run gets: the user's count when one was given, else
// a share of the processors for a video codec that can use more than one.
#pragma once

#include <cstdint>

struct AVCodec;

// The processors this process may run on (its affinity, as a job scheduler or
// taskset(1) sets it), at least 1.
int32_t ProcessorsAvailable();

// Threads for ACodec when no count was given: the processors divided among the
// conversions that run at once (ARunsAtOnce, at least 1), for a video codec that can
// work on frames or slices in threads (or has threads of its own); 1 for anything else,
// whose extra threads would only add delay. Never above AMaxThreads.
int32_t FittedCodecThreads(const AVCodec* ACodec, int32_t ARunsAtOnce, int32_t AProcessors, int32_t AMaxThreads);
