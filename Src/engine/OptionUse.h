// The values that describe an engine's options from outside: a setting by name, what
// the engine knows of a name, and what reached it.
#pragma once

#include <string>
#include <vector>

// One option by name and value, as the vocabulary and the libraries take it.
struct TOptionSetting {
  std::string Name;
  std::string Value;
  bool operator==(const TOptionSetting&) const = default;
};

// How an option reached the engine: through a typed setter, or by name and value
// (SetOptionByName: a line of option text, a checked setting, a command-line argument).
enum class TOptionSource { Typed, Named };

struct TAppliedOption {
  std::string Name;
  std::string Value;
  TOptionSource Source = TOptionSource::Typed;
};

// What an option acts on. Input: the inputs opened after it. Host: nothing in a
// conversion (a switch of the command-line transcoder).
enum class TOptionScope { Unknown, Any, Video, Audio, Subtitle, Input, Host };

// Who takes an option of that name: the vocabulary, the libraries' generic codec,
// format or scaler options, or some encoder's or muxer's own options.
enum class TOptionHolder { None, Vocabulary, Codec, Format, Scaler, EncoderPrivate, MuxerPrivate };

struct TOptionInfo {
  TOptionHolder Holder = TOptionHolder::None;
  TOptionScope Scope = TOptionScope::Unknown;
  bool Known() const { return Holder != TOptionHolder::None; }
};
