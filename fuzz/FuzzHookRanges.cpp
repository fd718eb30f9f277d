// Hook ranges as a record's text gives them, and the engine's scan over them: a
// picture goes to the modules exactly when its time lies in one of the ranges, and
// the modules are dropped only once every range has passed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "AVOptionRecords.h"
#include "EngineInternals.h"
#include "FuzzSupport.h"

namespace {

class TRangeScan : public TCustomFFmpeg {
public:
  // The engine's decision for a picture at APts.
  THookAction Decide(int64_t APts) {
    TEngineInternals::DecideModuleHooking(*this, APts);
    return Internals(*this).HookAction;
  }
};

bool InSomeRange(const std::vector<THookRange>& ARanges, int64_t APts) {
  return std::any_of(ARanges.begin(), ARanges.end(),
                     [&](const THookRange& R) { return R.Start <= APts && APts <= R.End; });
}

bool AllPassed(const std::vector<THookRange>& ARanges, int64_t APts) {
  return std::all_of(ARanges.begin(), ARanges.end(), [&](const THookRange& R) { return R.End < APts; });
}

// Picture times, in order, near the ranges' edges and anywhere.
std::vector<int64_t> PictureTimes(FuzzedDataProvider& AInput, const std::vector<THookRange>& ARanges) {
  std::vector<int64_t> Times;
  const size_t Count = AInput.ConsumeIntegralInRange<size_t>(0, 64);
  for (size_t I = 0; I < Count && AInput.remaining_bytes() > 0; ++I) {
    if (ARanges.empty() || AInput.ConsumeBool()) {
      Times.push_back(AInput.ConsumeIntegral<int64_t>());
      continue;
    }
    const THookRange& R = ARanges[AInput.ConsumeIntegralInRange<size_t>(0, ARanges.size() - 1)];
    const int64_t Edge = AInput.ConsumeBool() ? R.Start : R.End;
    const int64_t Step = AInput.ConsumeIntegralInRange<int64_t>(-1, 1);
    Times.push_back((Step < 0 && Edge == INT64_MIN) || (Step > 0 && Edge == INT64_MAX) ? Edge : Edge + Step);
  }
  std::sort(Times.begin(), Times.end());
  return Times;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  FuzzedDataProvider Input(AData, ASize);
  const std::string Text = Input.ConsumeRandomLengthString(256);
  const std::vector<THookRange> Ranges = ParseHookRanges(Text);
  Require(Ranges.size() <= 1 + static_cast<size_t>(std::count(Text.begin(), Text.end(), ',')),
          "at most one range per piece");
  for (const THookRange& R : Ranges) Require(R.Start <= R.End && R.End >= 0, "a kept range is a range");

  TRangeScan Engine;
  Engine.SetHookRanges(Ranges);
  Internals(Engine).UsingVHook = true;
  for (const int64_t Pts : PictureTimes(Input, Ranges)) {
    const THookAction Action = Engine.Decide(Pts);
    if (Ranges.empty()) break;  // no list: the last decision stands
    Require((Action == haContinue) == InSomeRange(Ranges, Pts), "a picture is hooked exactly in a range");
    if (Action == haStop) {
      Require(AllPassed(Ranges, Pts), "hooking stops only after the last range");
      break;
    }
    Require(!AllPassed(Ranges, Pts), "hooking stops once every range has passed");
  }
  return 0;
}
