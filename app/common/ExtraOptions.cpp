/*
 * Checks user option lines of the form NAME=VALUE against the chosen output format before any
 * conversion runs. It builds throwaway encoder and muxer contexts for the format, plus a scratch
 * TCustomFFmpeg engine. Each line passes through, in order: fixed refusals, the format's own
 * rules, and then an actual set on the engine or on a library context, so any value those reject
 * fails here. Accepted results go into TCheckedOptions: the thread count, the tags, values the
 * engine parsed, and each line sorted into input or output settings. Texts are written for MP3,
 * and ForFormat rewrites them for other formats.
 */
#include "ExtraOptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "AVHolders.h"
#include "ConvertWorkflow.h"
#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

const char* const NoVideo = "has no effect on an MP3 (no video is written)";
const char* const NoSubtitles = "has no effect on an MP3 (no subtitles are written)";
const char* const NotAConversionOption = "is a switch of the command-line transcoder, not an option of a conversion";
const char* const ActsOnLaterInputs = "has no effect here: it acts on inputs opened after it, and each input is opened first";
const char* const ReadsInputs = "is an option for reading inputs: it has no effect on the MP3";

// MP3's own reasons to refuse an option of the engine's vocabulary; what acts on
// video, on subtitles or on nothing at all the engine says itself.
const struct {
  // Compared exactly, case included, with the part of the line before '='.
  const char* Name;
  const char* Reason;
} Refused[] = {
    {"vn", NoVideo}, {"sn", NoSubtitles},
    {"pass", "has no effect on an MP3 (libmp3lame encodes in one pass)"},
    {"passlogfile", "has no effect on an MP3 (libmp3lame encodes in one pass)"},
    {"dframes", "has no effect on an MP3 (no data streams are written)"},
    {"loop_output", "has no effect on an MP3 (it repeats animated pictures)"},
    {"alang", "has no effect on an MP3 (its tag records no stream language)"},
    {"atag", "has no effect on an MP3 (the format stores no codec tag)"},
    {"map", "cannot be used: the converter picks each input's audio stream (and its cover picture) itself"},
    {"map_meta_data", "cannot be used: the input's tags are carried already; metadata=KEY=VALUE sets one"},
    {"an", "cannot be used: an MP3 without its audio would be empty"},
    {"newaudio", "cannot be used: each MP3 gets one audio stream"},
    {"target", "cannot be used: it makes video CD and DVD files, and the output is always MP3"},
    {"v", "cannot be used: --log-level sets how much is told"},
    {"itsscale", ActsOnLaterInputs}, {"re", ActsOnLaterInputs}, {"loop_input", ActsOnLaterInputs},
};

// The reason an option of the vocabulary cannot act on an MP3, or null.
const char* ScopeRefusal(TOptionScope AScope) {
  // Only vocabulary options reach this (CheckLine checks); every other scope gives null.
  switch (AScope) {
    case TOptionScope::Video: return NoVideo;
    case TOptionScope::Subtitle: return NoSubtitles;
    case TOptionScope::Host: return NotAConversionOption;
    default: return nullptr;
  }
}

// A linear scan; the first entry that matches decides.
const char* RefusalOf(const std::string& AName) {
  for (const auto& R : Refused)
    if (AName == R.Name) return R.Reason;
  return nullptr;
}

// The objects whose options an MP3 output uses: the encoder's context with
// libmp3lame's own options, the muxer's with the MP3 muxer's.
struct TMp3Holders {
  // Points at the caller's format, which must outlive the holders.
  const TOutputFormat* Format = nullptr;
  const AVCodec* Codec = nullptr;
  TCodecContextPtr Encoder;
  TFormatContextPtr Muxer;
};

bool MakeMp3Holders(const TOutputFormat& AFormat, TMp3Holders& AHolders, std::string& AError) {
  AHolders.Format = &AFormat;
  // When the encoder is missing, Codec is null and Encoder stays empty, so the check below fails.
  AHolders.Codec = av::avcodec_find_encoder_by_name(AFormat.Encoder.c_str());
  if (AHolders.Codec) AHolders.Encoder.reset(av::avcodec_alloc_context3(AHolders.Codec));
  AVFormatContext* Muxer = nullptr;
  const std::string MuxerName = AvailableMuxer(AFormat, LibraryFormatParts());
  // When no muxer of that name exists, Muxer stays null and the check below fails.
  if (const AVOutputFormat* Format = av::av_guess_format(MuxerName.c_str(), nullptr, nullptr))
    av::avformat_alloc_output_context2(&Muxer, Format, nullptr, nullptr);
  AHolders.Muxer.reset(Muxer);
  // Both are required: CheckLibraryOption dereferences the encoder and the muxer, and their
  // priv_data, without checking.
  if (AHolders.Encoder && AHolders.Muxer) return true;
  AError = "the codec libraries have no " + AFormat.ShortName + " encoder (" + AFormat.Encoder + ") or no " +
           AFormat.ShortName + " muxer";
  return false;
}

// MP3's texts for another format: "an MP3" as "an Opus file", "the MP3" as "the output".
std::string ForFormat(std::string AText, const TOutputFormat& AFormat) {
  if (AFormat.IsMp3()) return AText;
  // "an" for aac and opus, "a" for the rest.
  const std::string Article = AFormat.Name == "aac" || AFormat.Name == "opus" ? "an " : "a ";
  const std::string Noun = Article + AFormat.ShortName + " file";
  // The longer phrases come first, so "the MP3 encoder (libmp3lame)" is replaced whole before "the
  // MP3" can split it.
  const std::pair<std::string, std::string> Swaps[] = {
      {"the MP3 encoder (libmp3lame)", "the " + AFormat.ShortName + " encoder (" + AFormat.Encoder + ")"},
      {"the MP3 muxer", "the " + AFormat.ShortName + " muxer"},
      {"an MP3", Noun}, {"the MP3", "the output"}, {"each MP3", "each output"}};
  // Each search resumes after the inserted text, so a replacement is never scanned again.
  for (const auto& [From, To] : Swaps)
    for (size_t At = AText.find(From); At != std::string::npos; At = AText.find(From, At + To.size()))
      AText.replace(At, From.size(), To);
  return AText;
}

// The names of the constants an option of AHolder takes, from its unit.
std::string ConstantsOf(void* AHolder, const AVOption& AOption) {
  std::string Names;
  if (!AOption.unit) return Names;
  // Constants belong to an option when they share its unit string.
  for (const AVOption* O = av::av_opt_next(AHolder, nullptr); O; O = av::av_opt_next(AHolder, O))
    if (O->type == AV_OPT_TYPE_CONST && O->unit && std::strcmp(O->unit, AOption.unit) == 0)
      Names += (Names.empty() ? "" : ", ") + std::string(O->name);
  return Names;
}

// A hint added to a refused value: for an int option from 0 to 9 with constants, it reads " (from
// 0 to 9, or one of: ...)".
std::string RangeOf(void* AHolder, const AVOption& AOption) {
  const std::string Constants = ConstantsOf(AHolder, AOption);
  const std::string Named = Constants.empty() ? std::string() : ", or one of: " + Constants;
  switch (AOption.type) {
    // A minimum below 0 means the bool also takes -1, shown as auto.
    case AV_OPT_TYPE_BOOL: return AOption.min < 0 ? " (auto, 0 or 1)" : " (0 or 1)";
    case AV_OPT_TYPE_INT:
    case AV_OPT_TYPE_INT64:
    case AV_OPT_TYPE_UINT64:
      return FormatText(" (from %lld to %lld", static_cast<long long>(AOption.min),
                        static_cast<long long>(AOption.max)) + Named + ")";
    case AV_OPT_TYPE_DOUBLE:
    case AV_OPT_TYPE_FLOAT: return FormatText(" (from %g to %g)", AOption.min, AOption.max) + Named;
    case AV_OPT_TYPE_FLAGS: return Constants.empty() ? std::string() : " (flags: " + Constants + ")";
    default: return Constants.empty() ? std::string() : " (one of: " + Constants + ")";
  }
}

// Sets the value on the holder the option belongs to, as the conversion will.
bool ValueTaken(void* AHolder, const std::string& AName, const std::string& AValue, std::string& AWhy) {
  // With search flags 0, only the holder's own options are searched, not its children's. A value
  // that is taken stays set on the holder, which the later lines share.
  if (av::av_opt_set(AHolder, AName.c_str(), AValue.c_str(), 0) >= 0) return true;
  const AVOption* Option = av::av_opt_find(AHolder, AName.c_str(), nullptr, 0, 0);
  AWhy = "'" + AValue + "' is not a value " + AName + " takes" + (Option ? RangeOf(AHolder, *Option) : std::string());
  return false;
}

// Why a generic codec option cannot act on the MP3 encoder; empty when it can.
std::string CodecOptionUse(const AVOption& AOption) {
  // Without the encoding flag, the option only acts on decoding. The audio flag makes it usable;
  // otherwise it is for subtitles or for video.
  if (!(AOption.flags & AV_OPT_FLAG_ENCODING_PARAM)) return ReadsInputs;
  if (AOption.flags & AV_OPT_FLAG_AUDIO_PARAM) return std::string();
  return AOption.flags & AV_OPT_FLAG_SUBTITLE_PARAM ? NoSubtitles : NoVideo;
}

const AVOption* FindIn(void* AHolder, const std::string& AName) {
  // A codec or muxer without private options may have a null priv_data; it finds nothing.
  return AHolder ? av::av_opt_find(AHolder, AName.c_str(), nullptr, 0, 0) : nullptr;
}

// A library option as the engine resolves its name: the codec options, the format's,
// the scaler's, a codec option after a stream letter ("acutoff"), then the encoder's
// and the muxer's own. AEncoder tells whether it acts on the encoder.
bool CheckLibraryOption(TMp3Holders& AHolders, const TOptionInfo& AInfo, const std::string& AName,
                        const std::string& AValue, bool& AEncoder, std::string& AWhy) {
  // The lookups run in the order given above; the first holder that has the name decides.
  AVCodecContext* Encoder = AHolders.Encoder.get();
  auto Refuse = [&](const std::string& AReason) {
    AWhy = AName + " " + ForFormat(AReason, *AHolders.Format);
    return false;
  };
  auto CodecOption = [&](const AVOption& AOption, const std::string& AOwnName) {
    if (const std::string Why = CodecOptionUse(AOption); !Why.empty()) return Refuse(Why);
    AEncoder = true;
    return ValueTaken(Encoder, AOwnName, AValue, AWhy);
  };
  if (const AVOption* Option = FindIn(Encoder, AName)) return CodecOption(*Option, AName);
  // Muxer options without the encoding flag act when reading a file, so they are refused.
  if (const AVOption* Option = FindIn(AHolders.Muxer.get(), AName))
    return Option->flags & AV_OPT_FLAG_ENCODING_PARAM ? ValueTaken(AHolders.Muxer.get(), AName, AValue, AWhy)
                                                      : Refuse(ReadsInputs);
  if (AInfo.Holder == TOptionHolder::Scaler) return Refuse(NoVideo);
  // Tried only after the full name failed everywhere above: "acutoff" sets the encoder's "cutoff",
  // while a 'v' or 's' prefix is refused.
  if (AName.size() > 1 && (AName[0] == 'a' || AName[0] == 'v' || AName[0] == 's'))
    if (const AVOption* Option = FindIn(Encoder, AName.substr(1))) {
      if (AName[0] != 'a') return Refuse(AName[0] == 'v' ? NoVideo : NoSubtitles);
      return CodecOption(*Option, AName.substr(1));
    }
  // Options private to the encoder, such as libmp3lame's own.
  if (FindIn(Encoder->priv_data, AName)) {
    AEncoder = true;
    return ValueTaken(Encoder->priv_data, AName, AValue, AWhy);
  }
  if (FindIn(AHolders.Muxer->priv_data, AName)) return ValueTaken(AHolders.Muxer->priv_data, AName, AValue, AWhy);
  // A name the engine knows but neither object holds is said to have no effect; an unknown name
  // gets the plain message.
  if (AInfo.Known())
    return Refuse("is not an option of the MP3 encoder (libmp3lame) or the MP3 muxer: it has no effect on an MP3");
  AWhy = "unknown option name '" + AName + "'";
  return false;
}

// The whole text as a number.
bool ParseNumber(const std::string& AText, double& AValue) {
  // The whole text must be consumed: "5x" and "" fail, while leading blanks are skipped by strtod.
  char* End = nullptr;
  AValue = std::strtod(AText.c_str(), &End);
  return !AText.empty() && End && *End == '\0';
}

bool SampleFormatTaken(const AVCodec& ACodec, const std::string& AValue, std::string& AWhy) {
  // An unknown name gives AV_SAMPLE_FMT_NONE, which the loop never compares because it stops
  // there. With no sample_fmts list, the list of names is empty.
  const AVSampleFormat Format = av::av_get_sample_fmt(AValue.c_str());
  std::string Names;
  for (const AVSampleFormat* F = ACodec.sample_fmts; F && *F != AV_SAMPLE_FMT_NONE; ++F) {
    if (*F == Format) return true;
    Names += (Names.empty() ? "" : ", ") + std::string(av::av_get_sample_fmt_name(*F));
  }
  AWhy = "sample_fmt takes a sample format " + std::string(ACodec.name) + " encodes: " + Names;
  return false;
}

// The rules of an MP3 that the engine's own setters leave open; empty when the value
// passes them.
std::string Mp3RuleBroken(const TMp3Holders& AHolders, const std::string& AName, const std::string& AValue) {
  // An aq that is not a number passes here and is left to the engine's own setter. Since the bound
  // is below 10, 9.5 is taken.
  int Number = 0;
  double Quality = 0;
  std::string Why;
  if (AName == "ac" && (!ParseInteger(AValue, Number) || Number < 1 || Number > 2))
    return "ac takes the channels of an MP3, from 1 to 2";
  // A rate passes only when Mp3SampleRate returns it unchanged.
  if (AName == "ar" && (!ParseInteger(AValue, Number) || Number <= 0 || Mp3SampleRate(Number) != Number))
    return "ar takes a sample rate MP3 has: 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000";
  if (AName == "aq" && ParseNumber(AValue, Quality) && (Quality < 0 || Quality >= 10))
    return "aq takes LAME's variable bit rate quality, from 0 (best) to 9";
  if (AName == "acodec" && AValue != "libmp3lame" && AValue != "copy")
    return "acodec takes libmp3lame or copy: the output is an MP3";
  if (AName == "f" && AValue != "mp3") return "f takes mp3 alone: the output is always an MP3";
  if (AName == "sample_fmt" && !SampleFormatTaken(*AHolders.Codec, AValue, Why)) return Why;
  return std::string();
}

// The same rules of the other formats.
std::string FormatRuleBroken(const TMp3Holders& AHolders, const std::string& AName, const std::string& AValue) {
  const TOutputFormat& Format = *AHolders.Format;
  if (Format.IsMp3()) return Mp3RuleBroken(AHolders, AName, AValue);
  int Number = 0;
  double Quality = 0;
  std::string Why;
  // The channel limit: 2 unless the format allows surround. For example, with MaySurround and
  // MaxChannels 8, ac=6 passes.
  const int Most = Format.MaySurround ? Format.MaxChannels : 2;
  if (AName == "ac" && (!ParseInteger(AValue, Number) || Number < 1 || Number > Most))
    return FormatText("ac takes the channels of %s output, from 1 to %d", Format.ShortName.c_str(), Most);
  // A rate that is not a number fails here, before the list is searched. The list is
  // zero-terminated and is checked only when the encoder publishes one.
  if (AName == "ar" && (!ParseInteger(AValue, Number) || Number <= 0)) return "ar takes a sample rate in Hz";
  if (AName == "ar" && AHolders.Codec->supported_samplerates) {
    std::string Rates;
    for (const int* Rate = AHolders.Codec->supported_samplerates; *Rate; ++Rate) {
      if (*Rate == Number) return std::string();
      Rates += (Rates.empty() ? "" : ", ") + std::to_string(*Rate);
    }
    return "ar takes a sample rate " + Format.Encoder + " encodes: " + Rates;
  }
  // aq applies only to formats whose quality scale is Level.
  if (AName == "aq" && Format.Scale != TQualityScale::Level)
    return "aq has no effect on " + ForFormat("an MP3", Format) + "; --quality chooses its quality";
  if (AName == "aq" && ParseNumber(AValue, Quality) && (Quality < Format.QualityMin || Quality > Format.QualityMax))
    return FormatText("aq takes %s's quality, from %d to %d", Format.ShortName.c_str(), Format.QualityMin,
                      Format.QualityMax);
  if (AName == "acodec" && AValue != Format.Encoder && AValue != "copy")
    return "acodec takes " + Format.Encoder + " or copy: the output is " + ForFormat("an MP3", Format);
  // f must name one of the format's muxers; the message offers the first of them.
  if (AName == "f" && std::find(Format.Muxers.begin(), Format.Muxers.end(), AValue) == Format.Muxers.end())
    return "f takes " + Format.Muxers.front() + ": the output is always " + ForFormat("an MP3", Format);
  if (AName == "sample_fmt" && !SampleFormatTaken(*AHolders.Codec, AValue, Why)) return Why;
  return std::string();
}

// The values the driver reads before a run, from the engine that parsed them.
void KeepParsedValue(const TCustomFFmpeg& AScratch, const std::string& AName, TCheckedOptions& AResult) {
  // The driver receives the numbers as the engine parsed them, not the raw text.
  if (AName == "ss") AResult.StartUs = AScratch.ChosenStartUs();
  if (AName == "t") AResult.RecordingUs = AScratch.ChosenRecordingUs();
  if (AName == "ar") AResult.SampleRate = AScratch.ChosenSampleRate();
}

// The start position is the input's: it decides where reading starts.
bool ActsOnTheInput(const std::string& AName, const TOptionInfo& AInfo) {
  // ss always goes with the input, whatever scope the engine gives it.
  return AName == "ss" || (AInfo.Holder == TOptionHolder::Vocabulary && AInfo.Scope == TOptionScope::Input);
}

bool CheckLine(const std::string& ALine, TMp3Holders& AHolders, TCustomFFmpeg& AScratch, TCheckedOptions& AResult,
               std::string& AWhy) {
  // With no '=', the whole line is the name and the value is empty.
  const size_t Equal = ALine.find('=');
  const std::string Name = ALine.substr(0, Equal);
  const std::string Value = Equal == std::string::npos ? std::string() : ALine.substr(Equal + 1);
  if (Name == "threads") {
    int Count = 0;
    // threads is handled here alone, and is kept out of both settings lists.
    if (!ParseInteger(Value, Count) || Count < 1 || Count > TCustomFFmpeg::MaxThreadCount) {
      AWhy = FormatText("threads takes a count from 1 to %d", TCustomFFmpeg::MaxThreadCount);
      return false;
    }
    AResult.ThreadCount = Count;
    return true;
  }
  if (Name == "metadata") {
    // Split at the first '=': metadata=artist=A=B gives the key artist and the value A=B. An empty
    // key fails; an empty value is allowed.
    const size_t KeyEnd = Value.find('=');
    if (KeyEnd == std::string::npos || KeyEnd == 0) {
      AWhy = ForFormat("metadata takes KEY=VALUE: a tag of the MP3 (an empty VALUE removes the input's tag)",
                       *AHolders.Format);
      return false;
    }
    AResult.Tags.emplace_back(Value.substr(0, KeyEnd), Value.substr(KeyEnd + 1));
    return true;
  }
  const TOptionInfo Info = TCustomFFmpeg::DescribeOption(Name);
  // The table's reasons come before the scope reasons.
  const char* Reason = RefusalOf(Name);
  if (!Reason && Info.Holder == TOptionHolder::Vocabulary) Reason = ScopeRefusal(Info.Scope);
  if (Reason) {
    AWhy = Name + " " + ForFormat(Reason, *AHolders.Format);
    return false;
  }
  // The format's rules run first; then the engine's setter throws on a value it cannot parse.
  if (Info.Holder == TOptionHolder::Vocabulary) {
    AWhy = FormatRuleBroken(AHolders, Name, Value);
    if (!AWhy.empty()) return false;
    try {
      AScratch.SetOptionByName(Name, Value);
    } catch (const std::exception& E) {
      AWhy = E.what();
      return false;
    }
    KeepParsedValue(AScratch, Name, AResult);
  } else if (!CheckLibraryOption(AHolders, Info, Name, Value, AResult.EncoderOptions, AWhy)) {
    return false;
  }
  (ActsOnTheInput(Name, Info) ? AResult.InputSettings : AResult.OutputSettings).push_back({Name, Value});
  return true;
}

}  // namespace

bool CheckExtraOptions(const std::vector<std::string>& ALines, const TOutputFormat& AFormat, TCheckedOptions& AResult,
                       std::string& AError) {
  // With no lines, this returns before building holders, so a missing encoder is only reported
  // when options are given.
  AResult = TCheckedOptions{};
  if (ALines.empty()) return true;
  TMp3Holders Holders;
  if (!MakeMp3Holders(AFormat, Holders, AError)) return false;
  TCustomFFmpeg Scratch;
  Scratch.LeaveLibraryLogLevel();
  Scratch.Init();
  // The first failing line stops the check, and it is named in the error.
  for (const std::string& Line : ALines) {
    std::string Why;
    if (!CheckLine(Line, Holders, Scratch, AResult, Why)) {
      AError = "--opt " + Line + ": " + Why;
      return false;
    }
  }
  return true;
}

// Each user tag removes every tag of the same key, case ignored, then adds itself unless its value
// is empty. So ("Artist", "") drops both "ARTIST" and "artist" and adds nothing, and a later user
// tag replaces an earlier one with the same key.
void ApplyUserTags(const TTagList& AUserTags, TTagList& ATags) {
  for (const auto& [Key, Value] : AUserTags) {
    const std::string Lower = LowerCase(Key);
    ATags.erase(std::remove_if(ATags.begin(), ATags.end(),
                               [&](const auto& ATag) { return LowerCase(ATag.first) == Lower; }),
                ATags.end());
    if (!Value.empty()) ATags.emplace_back(Key, Value);
  }
}
