// Whether an input was read whole: a conversion that ran to its end may still have
// skipped what its decoder could not read, or stopped early at a cut-off file.
#pragma once

#include <cstdint>
#include <string>

struct TReadingFigures {
  int64_t DecodedMs = 0;   // sound the conversion took from its input
  int64_t ExpectedMs = 0;  // what it was to take, from the length the container declares; 0: unknown
  int32_t DecodeErrors = 0;
  int32_t ReadErrors = 0;
};

// Empty when the input was read whole; otherwise what was lost, for a person to read:
// "decoded 0:07.6 of 0:10.0, 3 decode errors". Short means more than a second, or
// more than 1 % of a long input, missing.
std::string DamageOf(const TReadingFigures& AFigures);
