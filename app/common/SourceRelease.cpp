#include "SourceRelease.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "MediaCheck.h"
#include "MyUtils.h"

namespace {

// A codec pads its last frame, and a decoder may give up to one frame more or less than
// the source held; a few milliseconds more cover the rounding of the lengths.
constexpr double SlackMs = 5.0;

std::string MinutesOf(int64_t AMs) {
  const int64_t Tenths = std::max<int64_t>(AMs, 0) / 100;
  return FormatText("%lld:%02lld.%lld", static_cast<long long>(Tenths / 600), static_cast<long long>(Tenths / 10 % 60),
                    static_cast<long long>(Tenths % 10));
}

}  // namespace

TSourceStamp StampOf(const std::string& APath) {
  struct stat St {};
  TSourceStamp Stamp;
  if (stat(APath.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return Stamp;
  Stamp.Valid = true;
  Stamp.Device = St.st_dev;
  Stamp.Inode = St.st_ino;
  Stamp.Size = St.st_size;
  Stamp.ModifiedNs = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  return Stamp;
}

std::string CheckOutputLength(const std::string& AOutput, int64_t AExpectedMs) {
  if (AExpectedMs <= 0) return "cannot be compared: the source's length is unknown";
  const TDecodedSummary Summary = DecodeAudioSummary(AOutput);
  if (!Summary.Ok) return "does not read back: " + Summary.Error;
  const double Ms = Summary.Seconds * 1000.0;
  const double FrameMs = Summary.SampleRate > 0 ? 1000.0 * Summary.LargestFrame / Summary.SampleRate : 0;
  if (std::fabs(Ms - static_cast<double>(AExpectedMs)) > FrameMs + SlackMs)
    return "decodes to " + MinutesOf(static_cast<int64_t>(Ms)) + " of " + MinutesOf(AExpectedMs);
  return std::string();
}

void TSourceRelease::Listed(const std::string& ASource, const TSourceStamp& AStamp) {
  TSource& Source = FSources[ASource];
  if (Source.Pending == 0) {
    Source = TSource();
    Source.Stamp = AStamp;
  } else if (!(Source.Stamp == AStamp)) {
    // Listed again after it changed: which of its outputs is the right one is unclear.
    Source.AllWhole = false;
  }
  ++Source.Pending;
}

bool TSourceRelease::Ended(const std::string& ASource, bool AWhole, TSourceStamp& AListed) {
  const auto It = FSources.find(ASource);
  if (It == FSources.end()) return false;
  TSource& Source = It->second;
  Source.AllWhole = Source.AllWhole && AWhole;
  if (--Source.Pending > 0) return false;
  const bool Release = Source.AllWhole && Source.Stamp.Valid;
  AListed = Source.Stamp;
  FSources.erase(It);
  return Release;
}
