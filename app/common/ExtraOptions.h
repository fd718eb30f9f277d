// The user's extra option lines ("--opt NAME=VALUE"), checked against what an
// audio-to-MP3 conversion does with each before anything is converted.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OptionUse.h"
#include "OutputFormats.h"

using TTagList = std::vector<std::pair<std::string, std::string>>;

// The user's lines as one parse left them: settings for the engine, sorted by what
// takes them, and the values the driver reads before a run.
struct TCheckedOptions {
  std::vector<TOptionSetting> InputSettings;   // the start position and the input's offset, read as it opens
  std::vector<TOptionSetting> OutputSettings;  // the rest, in the order given
  TTagList Tags;                   // "metadata=KEY=VALUE" lines: tags that win over the input's
  int ThreadCount = 0;             // "threads=N"; 0 when not given
  bool EncoderOptions = false;     // an option of the encoder was given: an input of its codec is encoded again
  int64_t StartUs = 0;             // "ss"; 0 when not given
  int64_t RecordingUs = 0;         // "t"; 0 when not given
  int32_t SampleRate = 0;          // "ar"; 0 when not given
};

// Every line's value parsed and range-checked by the option that will use it: the
// engine's setter for its named options (tried on an engine of the check's own), the
// AVOption of the MP3 encoder (libmp3lame) or the MP3 muxer for the libraries' own.
// An option that cannot act on an audio-to-MP3 conversion is refused with the reason:
// what it acts on is the engine's knowledge (TCustomFFmpeg::DescribeOption: video,
// subtitles, nothing at all, no such option), stream maps, another codec and the
// like are MP3's rules. The libraries must be loaded. False with the reason, which
// names the line.
// For another format than MP3 the same holds of its encoder and muxer, and of its own
// rules (channels, rates, quality, codec and muxer names).
bool CheckExtraOptions(const std::vector<std::string>& ALines, const TOutputFormat& AFormat, TCheckedOptions& AResult,
                       std::string& AError);
inline bool CheckExtraOptions(const std::vector<std::string>& ALines, TCheckedOptions& AResult, std::string& AError) {
  return CheckExtraOptions(ALines, Mp3Format(), AResult, AError);
}

// The user's tags over the input's: each replaces the tag of its name (in any case),
// and one with an empty value removes it.
void ApplyUserTags(const TTagList& AUserTags, TTagList& ATags);
