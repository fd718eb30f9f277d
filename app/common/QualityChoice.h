// The MP3's rate control for one input: the user's choice, or what "Source" makes of
// the input. Plain values, so the window can show each row's quality before a batch.
#pragma once

#include <string>

#include "BatchTypes.h"

// What the rule needs to know of an input's audio stream.
struct TSourceAudio {
  bool Lossless = false;  // its codec keeps every sample (FLAC, PCM, ALAC, APE, WavPack, TTA ...)
  int BitRate = 0;        // bit/s the stream states; 0 when it states none
  int SampleRate = 0;     // the MP3's sample rate; 0 when unknown
  bool Mp3 = false;       // an MP3 already: with nothing chosen its frames are kept
};

struct TMp3Rate {
  enum class TKind { Constant, Variable, Average, Copy };
  TKind Kind = TKind::Copy;
  int BitRate = -1;     // bit/s of Constant and Average
  int VbrQuality = -1;  // 0 (best) .. 9 of Variable
  bool FromSource = true;  // no rate chosen: "Source" decided it
};

// The best quality "Source" gives: VBR V0, or 320 kbit/s CBR with PreferCbr.
TMp3Rate BestMp3Rate(bool APreferCbr, int ASampleRate);

// The rate control of ASettings' choice (constant, variable or average); without one,
// "Source": a lossy stream that states its bit rate keeps it, brought into MP3's range
// at ASource's sample rate; a lossless stream, or one that states no rate, gets
// BestMp3Rate (ASettings.SourceCbr); an MP3 keeps its frames unless Reencode.
TMp3Rate ChooseMp3Rate(const TBatchSettings& ASettings, const TSourceAudio& ASource);

// "VBR V0", "320 kbit/s CBR", "ABR 192 kbit/s", "MP3 kept".
std::string Mp3RateText(const TMp3Rate& ARate);
