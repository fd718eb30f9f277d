// The user's extra option lines ("--opt NAME=VALUE"), checked against what an
// audio-to-MP3 conversion does with each before anything is converted.
#pragma once

#include <string>
#include <utility>
#include <vector>

using TTagList = std::vector<std::pair<std::string, std::string>>;

struct TCheckedOptions {
  std::vector<std::string> Lines;  // what the engine takes, in the order given
  TTagList Tags;                   // "metadata=KEY=VALUE" lines: tags that win over the input's
  int ThreadCount = 0;             // "threads=N"; 0 when not given
  bool EncoderOptions = false;     // an option of the MP3 encoder was given: an MP3 input is encoded again
};

// Every line's value parsed and range-checked by the option that will use it: the
// engine's setter for its named options, the AVOption of the MP3 encoder (libmp3lame)
// or the MP3 muxer for the libraries' own. An option that cannot act on an
// audio-to-MP3 conversion (video, subtitles, stream maps, another codec, ...) is
// refused with the reason. The libraries must be loaded. False with the reason,
// which names the line.
bool CheckExtraOptions(const std::vector<std::string>& ALines, TCheckedOptions& AResult, std::string& AError);

// The user's tags over the input's: each replaces the tag of its name (in any case),
// and one with an empty value removes it.
void ApplyUserTags(const TTagList& AUserTags, TTagList& ATags);
