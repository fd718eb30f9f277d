// The command-line transcoder's option vocabulary, by name, onto the engine's fields
// and setters. Names outside the vocabulary go to the libraries' own option tables.
#include <charconv>
#include <cmath>
#include <system_error>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// Picks the conversion that SetNamedOrLibraryOption applies before the handler runs. None and Text
// leave Int and Float at 0.
enum class TValueKind { None, Text, Integer, Int64, Float };

// An option's value, converted as its kind asks, and the engine's options that the
// direct stores write.
struct TOptionArgs {
  // References into the caller's strings. An instance lives only for one handler call.
  const std::string& Name;
  const std::string& Text;
  // The engine itself, seen as its options. Direct stores write here, while setters go through the
  // engine.
  TEngineOptions& Options;
  int64_t Int = 0;  // Integer and Int64
  // Filled only for the Float kind.
  double Float = 0;
};

using THandler = void (*)(TCustomFFmpeg&, const TOptionArgs&);

// One vocabulary entry. Name is matched exactly, without a leading dash.
struct TNamedOption {
  const char* Name;
  TValueKind Kind;
  THandler Handler;
};

// ---- Conversions. The whole value must be the number: a value that only begins
// with one is a mistake of the caller, not something to guess at.

[[noreturn]] void ConvertFailure(const TOptionArgs& AArgs, const char* AKindName) {
  // Thrown to the caller of SetOptionByName. For example, "12x" for threads gives: '12x' is not a
  // valid integer value for option threads.
  throw TConvertError("'" + AArgs.Text + "' is not a valid " + AKindName + " value for option " + AArgs.Name);
}

// The whole text as a floating-point number, a plus sign allowed as for integers.
bool ParseWholeFloat(const std::string& AText, double& AValue) {
  const char* First = AText.data();
  const char* Last = First + AText.size();
  // from_chars takes no plus sign; a sign before another sign is still refused.
  if (First != Last && *First == '+' && Last - First > 1 && First[1] != '-' && First[1] != '+') ++First;
  const auto [End, Error] = std::from_chars(First, Last, AValue);
  // Empty text, a parse error, or characters left after the number all return false. "1.5s" stops
  // before "s" and is refused.
  return First != Last && Error == std::errc() && End == Last;
}

int64_t ToInteger(const TOptionArgs& AArgs) {
  // Parsed as a 32-bit value and only then widened into Int, so Integer options never carry more
  // than 32 bits.
  int32_t Value = 0;
  if (!ParseInteger(AArgs.Text, Value)) ConvertFailure(AArgs, "integer");
  return Value;
}

int64_t ToInt64(const TOptionArgs& AArgs) {
  // The Int64 kind, used by fs, keeps the full 64-bit range.
  int64_t Value = 0;
  if (!ParseInteger(AArgs.Text, Value)) ConvertFailure(AArgs, "64-bit integer");
  return Value;
}

double ToFloat(const TOptionArgs& AArgs) {
  double Value = 0;
  // from_chars accepts "inf" and "nan", so the finiteness check is what refuses them.
  if (!ParseWholeFloat(AArgs.Text, Value) || !std::isfinite(Value)) ConvertFailure(AArgs, "floating-point");
  return Value;
}

// ---- Handler shapes that most entries share

void DoNothing(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  // Logged at engine level 1, and the value is ignored.
  AEngine.Log(1, "Do nothing: option - " + AArgs.Name);
}

template <void (TCustomFFmpeg::*Setter)(const std::string&)>
void CallText(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  (AEngine.*Setter)(AArgs.Text);
}

template <typename TArg, void (TCustomFFmpeg::*Setter)(TArg)>
void CallNumber(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  (AEngine.*Setter)(static_cast<TArg>(AArgs.Int));
}

template <void (TCustomFFmpeg::*Setter)(float)>
void CallFloat(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  (AEngine.*Setter)(static_cast<float>(AArgs.Float));
}

// Options given by name and value: the setter needs to know which of them it got.
template <void (TCustomFFmpeg::*Setter)(const std::string&, const std::string&)>
void CallNamed(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  (AEngine.*Setter)(AArgs.Name, AArgs.Text);
}

// Direct stores bypass the setters' range rules on purpose: the transcoder's
// options did.
template <typename TField, TField TEngineOptions::*Field>
void StoreInteger(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  // No range check; the cast truncates Int to the field's type.
  AArgs.Options.*Field = static_cast<TField>(AArgs.Int);
}

template <float TEngineOptions::*Field>
void StoreFloat(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  AArgs.Options.*Field = static_cast<float>(AArgs.Float);
}

template <std::string TEngineOptions::*Field>
void StoreText(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  AArgs.Options.*Field = AArgs.Text;
}

template <typename TField, TField TEngineOptions::*Field>
void SwitchOn(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  // For bool fields, 1 becomes true.
  AArgs.Options.*Field = static_cast<TField>(1);
}

// A count or size below 0 means nothing: the run would end before its first frame.
void RefuseNegative(const TOptionArgs& AArgs, const char* AWhat, const char* ANote = "") {
  // Only Int is checked, so this fits only the Integer and Int64 kinds. For example, vol given -1
  // fails with: vol takes a volume of 0 or more (256 leaves the sound as it is), not -1.
  if (AArgs.Int < 0)
    Fail(FormatText("%s takes %s of 0 or more%s, not %s", AArgs.Name.c_str(), AWhat, ANote, AArgs.Text.c_str()));
}

template <int Type>
void StoreMaxFrames(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  RefuseNegative(AArgs, "a frame count");
  // Type indexes MaxFrames as the vocabulary uses it: 0 from vframes, 1 from aframes, 2 from
  // dframes.
  AArgs.Options.MaxFrames[Type] = static_cast<int32_t>(AArgs.Int);
}

void StoreFileSizeLimit(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  RefuseNegative(AArgs, "a size in bytes", " (0: no limit)");
  // A 64-bit limit, so sizes past 2 GiB can be given.
  AArgs.Options.LimitFileSize = AArgs.Int;
}

void StoreVolume(TCustomFFmpeg&, const TOptionArgs& AArgs) {
  RefuseNegative(AArgs, "a volume", " (256 leaves the sound as it is)");
  AArgs.Options.AudioVolume = static_cast<int32_t>(AArgs.Int);
}

// The bit rate's own option decides what it takes; a value it refuses is no bit rate.
void SetBitrateOrFail(TCustomFFmpeg& AEngine, const TOptionArgs& AArgs) {
  // The same handler serves b, vb and ab. SetBitrate gets the option's name to tell them apart,
  // and its false result becomes a failure.
  if (AEngine.SetBitrate(AArgs.Name, AArgs.Text)) return;
  Fail(FormatText("'%s' is not a bit rate %s takes: a whole number of bits per second, 0 or more", AArgs.Text.c_str(),
                  AArgs.Name.c_str()));
}

template <AVMediaType Type>
void NewStream(TCustomFFmpeg& AEngine, const TOptionArgs&) {
  // The value is not read. Each call adds a stream of Type to the output given last.
  AEngine.AddStreamToLastOutput(Type);
}

using E = TCustomFFmpeg;
using O = TEngineOptions;
using K = TValueKind;

// Searched linearly in this order, and the first exact, case-sensitive match wins. NamedOptions
// lists the entries in the same order.
const TNamedOption Vocabulary[] = {
    // Meaningless inside a component: accepted and reported.
    {"L", K::None, DoNothing},
    {"h", K::None, DoNothing},
    {"version", K::None, DoNothing},
    {"formats", K::None, DoNothing},
    {"i", K::None, DoNothing},
    {"y", K::None, DoNothing},
    {"benchmark", K::None, DoNothing},
    {"apre", K::None, DoNothing},
    {"vpre", K::None, DoNothing},
    {"spre", K::None, DoNothing},

    // Setters
    {"f", K::Text, CallText<&E::SetFormat>},
    {"map", K::Text, CallText<&E::AddStreamMap>},
    {"map_meta_data", K::Text, CallText<&E::AddMetaDataMap>},
    {"t", K::Text, CallText<&E::SetRecordingTime>},
    {"ss", K::Text, CallText<&E::SetStartTimeSpec>},
    {"itsoffset", K::Text, CallText<&E::SetInputTsOffset>},
    {"itsscale", K::Text, CallText<&E::SetInputTsScale>},
    {"timestamp", K::Text, CallText<&E::SetRecTimestamp>},
    {"title", K::Text, CallText<&E::SetTitle>},
    {"metadata", K::Text, CallText<&E::AddMetaDataText>},
    {"author", K::Text, CallText<&E::SetAuthor>},
    {"copyright", K::Text, CallText<&E::SetCopyright>},
    {"comment", K::Text, CallText<&E::SetComment>},
    {"genre", K::Text, CallText<&E::SetGenre>},
    {"album", K::Text, CallText<&E::SetAlbum>},
    {"target", K::Text, CallText<&E::SetTargetSpec>},
    {"b", K::Text, SetBitrateOrFail},
    {"vb", K::Text, SetBitrateOrFail},
    {"ab", K::Text, SetBitrateOrFail},
    {"r", K::Text, CallText<&E::SetFrameRate>},
    {"s", K::Text, CallText<&E::SetFrameSize>},
    {"aspect", K::Text, CallText<&E::SetAspectRatio>},
    {"pix_fmt", K::Text, CallText<&E::SetPixelFormat>},
    {"rc_override", K::Text, CallText<&E::SetRcOverride>},
    {"vcodec", K::Text, CallText<&E::SetVideoCodec>},
    {"acodec", K::Text, CallText<&E::SetAudioCodec>},
    {"scodec", K::Text, CallText<&E::SetSubtitleCodec>},
    {"vtag", K::Text, CallText<&E::SetVideoTag>},
    {"atag", K::Text, CallText<&E::SetAudioTag>},
    {"vstats", K::None, [](E& AEngine, const TOptionArgs&) { AEngine.SetVStats(true); }},
    {"vstats_file", K::Text, CallText<&E::SetVStatsFile>},
    {"vhook", K::Text, CallText<&E::AddVideoHook>},
    {"vfilters", K::Text, CallText<&E::SetVideoFilters>},
    {"intra_matrix", K::Text, CallText<&E::SetIntraMatrix>},
    {"inter_matrix", K::Text, CallText<&E::SetInterMatrix>},
    {"newvideo", K::None, NewStream<AVMEDIA_TYPE_VIDEO>},
    {"newaudio", K::None, NewStream<AVMEDIA_TYPE_AUDIO>},
    {"newsubtitle", K::None, NewStream<AVMEDIA_TYPE_SUBTITLE>},
    {"sample_fmt", K::Text, CallText<&E::SetSampleFormat>},
    {"tvstd", K::Text, CallText<&E::SetVideoStandard>},
    {"absf", K::Text, CallNamed<&E::AddBitstreamFilter>},
    {"vbsf", K::Text, CallNamed<&E::AddBitstreamFilter>},
    {"sbsf", K::Text, CallNamed<&E::AddBitstreamFilter>},

    // Integers
    {"v", K::Integer, CallNumber<int32_t, &E::SetVerbose>},
    {"threads", K::Integer, CallNumber<int32_t, &E::SetThreadCount>},
    {"vframes", K::Integer, StoreMaxFrames<0>},
    {"aframes", K::Integer, StoreMaxFrames<1>},
    {"dframes", K::Integer, StoreMaxFrames<2>},
    {"loop_output", K::Integer, StoreInteger<int32_t, &O::LoopOutput>},
    {"vsync", K::Integer, StoreInteger<int32_t, &O::VideoSyncMethod>},
    {"async", K::Integer, StoreInteger<int32_t, &O::AudioSyncMethod>},
    {"vglobal", K::Integer, StoreInteger<int32_t, &O::VideoGlobalHeader>},
    {"programid", K::Integer, StoreInteger<int32_t, &O::ProgramId>},
    {"croptop", K::Integer, CallNumber<int32_t, &E::SetCropTop>},
    {"cropbottom", K::Integer, CallNumber<int32_t, &E::SetCropBottom>},
    {"cropleft", K::Integer, CallNumber<int32_t, &E::SetCropLeft>},
    {"cropright", K::Integer, CallNumber<int32_t, &E::SetCropRight>},
    {"padtop", K::Integer, CallNumber<int32_t, &E::SetPadTop>},
    {"padbottom", K::Integer, CallNumber<int32_t, &E::SetPadBottom>},
    {"padleft", K::Integer, CallNumber<int32_t, &E::SetPadLeft>},
    {"padright", K::Integer, CallNumber<int32_t, &E::SetPadRight>},
    {"padcolor", K::Text, CallText<&E::SetPadColorText>},
    {"vdt", K::Integer, StoreInteger<int32_t, &O::VideoDiscard>},
    {"me_threshold", K::Integer, CallNumber<int32_t, &E::SetMeThreshold>},
    {"top", K::Integer, CallNumber<int32_t, &E::SetTopFieldFirst>},
    {"dc", K::Integer, StoreInteger<int32_t, &O::IntraDcPrecision>},
    {"pass", K::Integer, CallNumber<int32_t, &E::SetPass>},
    {"ar", K::Integer, CallNumber<int32_t, &E::SetAudioSampleRate>},
    {"ac", K::Integer, CallNumber<int32_t, &E::SetAudioChannels>},
    {"vol", K::Integer, StoreVolume},
    {"vc", K::Integer, CallNumber<int32_t, &E::SetVideoChannel>},
    {"fs", K::Int64, StoreFileSizeLimit},

    // Floating-point values
    {"qscale", K::Float, CallFloat<&E::SetVideoQScale>},
    {"aq", K::Float, StoreFloat<&O::AudioQScale>},
    {"adrift_threshold", K::Float, StoreFloat<&O::AudioDriftThreshold>},
    {"dts_delta_threshold", K::Float, StoreFloat<&O::DtsDeltaThreshold>},
    {"muxdelay", K::Float, StoreFloat<&O::MuxMaxDelay>},
    {"muxpreload", K::Float, StoreFloat<&O::MuxPreload>},

    // Texts stored as they are
    {"alang", K::Text, StoreText<&O::AudioLanguage>},
    {"slang", K::Text, StoreText<&O::SubtitleLanguage>},
    {"passlogfile", K::Text, StoreText<&O::PassLogFilePrefix>},

    // Switches: the value is not read
    {"intra", K::None, SwitchOn<int32_t, &O::IntraOnly>},
    {"vn", K::None, SwitchOn<int32_t, &O::VideoDisable>},
    {"an", K::None, SwitchOn<int32_t, &O::AudioDisable>},
    {"sn", K::None, SwitchOn<int32_t, &O::SubtitleDisable>},
    {"sameq", K::None, SwitchOn<int32_t, &O::SameQuality>},
    {"deinterlace", K::None, SwitchOn<int32_t, &O::DoDeinterlace>},
    {"psnr", K::None, SwitchOn<int32_t, &O::DoPsnr>},
    {"qphist", K::None, SwitchOn<int32_t, &O::QpHist>},
    {"dump", K::None, SwitchOn<int32_t, &O::DoPktDump>},
    {"hex", K::None, SwitchOn<int32_t, &O::DoHexDump>},
    {"re", K::None, SwitchOn<int32_t, &O::RateEmu>},
    {"loop_input", K::None, SwitchOn<int32_t, &O::LoopInput>},
    {"copyts", K::None, SwitchOn<bool, &O::CopyTs>},
    {"shortest", K::None, SwitchOn<int32_t, &O::Shortest>},
    {"xerror", K::None, SwitchOn<bool, &O::ExitOnError>},
    {"isync", K::None, SwitchOn<int32_t, &O::InputSync>},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> TCustomFFmpeg::NamedOptions() {
  std::vector<std::pair<std::string, std::string>> List;
  for (const TNamedOption& Option : Vocabulary) {
    // The kind as a label for listings. Switches and valueless options get an empty label.
    const char* Kind = "";
    switch (Option.Kind) {
      case TValueKind::None: Kind = ""; break;
      case TValueKind::Text: Kind = "text"; break;
      case TValueKind::Integer: Kind = "integer"; break;
      case TValueKind::Int64: Kind = "64-bit integer"; break;
      case TValueKind::Float: Kind = "number"; break;
    }
    List.emplace_back(Option.Name, Kind);
  }
  return List;
}

// Checks only the vocabulary. Names that only the libraries take return false here.
bool TCustomFFmpeg::IsNamedOption(const std::string& AName) {
  for (const TNamedOption& Option : Vocabulary)
    if (AName == Option.Name) return true;
  return false;
}

void TCustomFFmpeg::SetOptionByName(const std::string& AName, const std::string& AValue) {
  // The setters below record nothing of their own: the option is recorded whole.
  struct TNamed {
    // Raised for the length of the call so that setters can tell they were reached through a named
    // option and record nothing themselves.
    int32_t& Depth;
    explicit TNamed(int32_t& ADepth) : Depth(ADepth) { ++Depth; }
    ~TNamed() { --Depth; }
  };
  {
    // The scope restores the depth before recording. It also restores it when a conversion or
    // handler throws, and in that case nothing is recorded.
    TNamed Named(FNamedDepth);
    if (!SetNamedOrLibraryOption(AName, AValue)) return;
  }
  // Only options that were taken are recorded. Unknown ones go to FUnknownOptions instead.
  FAppliedOptions.push_back({AName, AValue, TOptionSource::Named});
  // The trace keeps the option's scope and the count of inputs opened so far, which places the
  // option among the inputs. Library options get TOptionScope::Any.
  FAppliedTraces.push_back({IsNamedOption(AName) ? DescribeOption(AName).Scope : TOptionScope::Any, InputFileCount});
}

bool TCustomFFmpeg::SetNamedOrLibraryOption(const std::string& AName, const std::string& AValue) {
  for (const TNamedOption& Option : Vocabulary) {
    if (AName != Option.Name) continue;
    TOptionArgs Args{AName, AValue, *this};
    switch (Option.Kind) {
      // A failed conversion throws TConvertError before the handler runs, so the engine is left
      // unchanged.
      case TValueKind::Integer: Args.Int = ToInteger(Args); break;
      case TValueKind::Int64: Args.Int = ToInt64(Args); break;
      case TValueKind::Float: Args.Float = ToFloat(Args); break;
      case TValueKind::Text:
      case TValueKind::None: break;
    }
    Option.Handler(*this, Args);
    return true;
  }
  // Every parameter of the codec, format and scaler libraries is reachable by its
  // own name; one that none of them takes is told when the run begins.
  if (SetGenericOption(AName, AValue)) return true;
  // A blank name is refused without being recorded as unknown.
  if (Trim(AName).empty()) return false;
  // This separates a name nothing knows from a known name that no stream took, and a missing value
  // is reported for the latter.
  if (!DescribeOption(AName).Known())
    FUnknownOptions.emplace_back(AName, ": no option of the engine or the libraries has that name");
  else
    FUnknownOptions.emplace_back(AName, Trim(AValue).empty() ? ": it was given no value" : " by any stream");
  return false;
}
