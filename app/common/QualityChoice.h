// The MP3's rate control for one input: the user's choice, or what "Source" makes of
// the input. Plain values, so the window can show each row's quality before a batch.
#pragma once

#include <string>

#include "BatchTypes.h"
#include "OutputFormats.h"

// What the rule needs to know of an input's audio stream.
struct TSourceAudio {
  bool Lossless = false;  // its codec keeps every sample (FLAC, PCM, ALAC, APE, WavPack, TTA ...)
  int BitRate = 0;        // bit/s the stream states; 0 when it states none
  int SampleRate = 0;     // the MP3's sample rate; 0 when unknown
  bool Mp3 = false;       // an MP3 already: with nothing chosen its frames are kept
  std::string Codec;      // the libraries' codec name ("opus", "aac", "flac", ...); empty when unknown
  int BitDepth = 0;       // bits per sample a lossless stream keeps (16, 24, 32); 0 for lossy or unknown
  int Channels = 0;       // 0 when unknown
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

// What a format other than MP3 does with one input: keeps its packets, or encodes at
// Value, on the format's scale (OutputFormats.h).
struct TFormatQuality {
  bool Copy = false;
  int Value = -1;
};

// ASettings' Quality; without one, "Source": an input of the format's codec keeps its
// packets unless Reencode or its channels are more than the output keeps (KeepSurround);
// otherwise the format's default (WAV: the source's depth).
TFormatQuality ChooseFormatQuality(const TOutputFormat& AFormat, const TBatchSettings& ASettings,
                                   const TSourceAudio& ASource);
// The bits per sample an output of a format that keeps the depth gets: 16 for up to
// 16-bit and lossy sources, 24 above (WAV 32 above 24; FLAC has no more than 24).
int KeptBitDepth(const TOutputFormat& AFormat, int ASourceDepth);
// The Quality column: "VBR V0", "MP3 kept", "VBR 128 kbit/s", "quality 6", "level 5", "24-bit",
// "Opus kept".
std::string QualityText(const TOutputFormat& AFormat, const TBatchSettings& ASettings, const TSourceAudio& ASource);
