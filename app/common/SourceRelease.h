// When a converted file's source may leave for the trash: only once every output made
// from it has ended whole under its final name and reads back to the source's length.
// A source can feed several outputs (the tracks of one disc image); it is counted by
// its path, and one output that failed, stopped, came from damaged input or does not
// read back keeps it for good in this batch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// What a source was when it was listed: a source rewritten or replaced since then is not
// the one that was converted.
struct TSourceStamp {
  bool Valid = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const TSourceStamp& AOther) const = default;
};
TSourceStamp StampOf(const std::string& APath);

// Whether an output is what its source holds: empty when it decodes to AExpectedMs, else
// what is wrong ("decodes to 0:03.2 of 0:10.0"). Needs the libraries loaded.
using TOutputCheck = std::function<std::string(const std::string& AOutput, int64_t AExpectedMs)>;
std::string CheckOutputLength(const std::string& AOutput, int64_t AExpectedMs);

class TSourceRelease {
public:
  // One more output will be made from ASource, as it is now.
  void Listed(const std::string& ASource, const TSourceStamp& AStamp);
  // One output of ASource ended; AWhole: it is whole and reads back. True when it was the
  // last one pending and every one was whole: the source may go, if it is still as
  // AListed says (the stamp it had when first listed).
  bool Ended(const std::string& ASource, bool AWhole, TSourceStamp& AListed);

private:
  struct TSource {
    int Pending = 0;
    bool AllWhole = true;
    TSourceStamp Stamp;
  };
  std::map<std::string, TSource> FSources;
};
