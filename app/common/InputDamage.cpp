/*
 * Turns a conversion's reading figures into one line that names what was lost, joined with commas,
 * or into an empty line when nothing was lost.
 */
#include "InputDamage.h"

#include <algorithm>

#include "MyUtils.h"

namespace {

constexpr int64_t ShortfallMs = 1000;
constexpr int64_t ShortfallPerMille = 10;

// "0:07.6", "1:02:03.4": to the tenth, so that a second missing shows.
std::string Tenths(int64_t AMs) {
  // Negative times count as zero. Example: 7640 ms gives 76 tenths, which is whole seconds of 7000
  // ms plus ".6".
  const int64_t Tenth = std::max<int64_t>(AMs, 0) / 100;
  return FormatDuration(Tenth / 10 * 1000) + FormatText(".%lld", static_cast<long long>(Tenth % 10));
}

std::string Counted(int32_t ACount, const char* AWhat) {
  return FormatText("%d %s%s", ACount, AWhat, ACount == 1 ? "" : "s");
}

}  // namespace

std::string DamageOf(const TReadingFigures& AFigures) {
  // The allowed shortfall is 1 % of the expected length, never under a second. Example: an
  // expected 10000 ms allows 1000 ms, so 7600 ms decoded is short, because 8600 < 10000; an hour
  // allows 36 s.
  const int64_t Allowed = std::max(ShortfallMs, AFigures.ExpectedMs * ShortfallPerMille / 1000);
  const bool Short = AFigures.ExpectedMs > 0 && AFigures.DecodedMs + Allowed < AFigures.ExpectedMs;
  std::string Text;
  auto Add = [&Text](const std::string& APart) { Text += (Text.empty() ? "" : ", ") + APart; };
  if (Short) Add("decoded " + Tenths(AFigures.DecodedMs) + " of " + Tenths(AFigures.ExpectedMs));
  if (AFigures.DecodeErrors > 0) Add(Counted(AFigures.DecodeErrors, "decode error"));
  if (AFigures.ReadErrors > 0) Add(Counted(AFigures.ReadErrors, "read error"));
  return Text;
}
