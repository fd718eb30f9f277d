// What reached an engine's options, what the engine knows of an option's name, and
// the options a run did not use.
#include <algorithm>
#include <cstring>

#include "FFmpeg.h"
#include "FFmpegRun.h"
#include "MyUtils.h"

namespace {

// The vocabulary's options that act on one kind of stream or on the inputs opened
// after them; the others act on any output (or decide which streams it gets).
const struct {
  TOptionScope Scope;
  const char* Names;  // blank-separated, with a blank at each end
} ScopedNames[] = {
    {TOptionScope::Video,
     " vcodec vb r s aspect pix_fmt rc_override vtag vstats vstats_file vhook vfilters intra_matrix inter_matrix"
     " newvideo vframes croptop cropbottom cropleft cropright padtop padbottom padleft padright padcolor vdt"
     " me_threshold top dc vc tvstd qscale intra sameq deinterlace psnr qphist vsync vglobal vbsf "},
    {TOptionScope::Audio, " acodec ab aq ar ac vol aframes sample_fmt atag alang absf newaudio async adrift_threshold "},
    {TOptionScope::Subtitle, " scodec slang newsubtitle sbsf "},
    {TOptionScope::Input, " itsoffset itsscale re loop_input "},
    {TOptionScope::Host, " L h version formats i y benchmark apre vpre spre "},
};

// Options the typed setters record under a name the vocabulary lacks.
const struct {
  const char* Name;
  TOptionScope Scope;
} TypedNames[] = {{"abr", TOptionScope::Audio},
                  {"write_id3v1", TOptionScope::Any},
                  {"id3v2_version", TOptionScope::Any},
                  {"max_probe_packets", TOptionScope::Input}};

// The name is wrapped in blanks so only a whole word matches: without them "i" would be found
// inside "pix_fmt" and come back as Video, not Host. The first list that holds the name wins, then
// the typed names, and any other name gets Any.
TOptionScope VocabularyScope(const std::string& AName) {
  const std::string Word = " " + AName + " ";
  for (const auto& S : ScopedNames)
    if (std::strstr(S.Names, Word.c_str())) return S.Scope;
  for (const auto& T : TypedNames)
    if (AName == T.Name) return T.Scope;
  return TOptionScope::Any;
}

// The stream kind an option of the libraries acts on, by its flags.
TOptionScope FlagScope(int AFlags) {
  // Only an option that decodes and does not encode acts on inputs; one flagged for both falls
  // through to the stream-kind test.
  if (!(AFlags & AV_OPT_FLAG_ENCODING_PARAM) && (AFlags & AV_OPT_FLAG_DECODING_PARAM)) return TOptionScope::Input;
  // Only a single stream kind gives that kind; no kind or several kinds give Any.
  const int Kinds = AFlags & (AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_SUBTITLE_PARAM);
  if (Kinds == AV_OPT_FLAG_VIDEO_PARAM) return TOptionScope::Video;
  if (Kinds == AV_OPT_FLAG_AUDIO_PARAM) return TOptionScope::Audio;
  if (Kinds == AV_OPT_FLAG_SUBTITLE_PARAM) return TOptionScope::Subtitle;
  return TOptionScope::Any;
}

// AV_OPT_SEARCH_FAKE_OBJ lets the search run on a class pointer with no object behind it; a null
// class finds nothing.
const AVOption* FindInClass(const AVClass* AClass, const std::string& AName) {
  if (!AClass) return nullptr;
  return av::av_opt_find(&AClass, AName.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// AEncoders picks the encoders (decoders are skipped) or else the muxers; the walk covers every
// registered one on each call and stops at the first private class with the name.
bool SomePrivateClassHas(bool AEncoders, const std::string& AName) {
  void* Opaque = nullptr;
  if (AEncoders) {
    while (const AVCodec* Codec = av::av_codec_iterate(&Opaque))
      if (av::av_codec_is_encoder(Codec) && FindInClass(Codec->priv_class, AName)) return true;
    return false;
  }
  while (const AVOutputFormat* Muxer = av::av_muxer_iterate(&Opaque))
    if (FindInClass(Muxer->priv_class, AName)) return true;
  return false;
}

// A library option as SetGenericOption resolves its name.
TOptionInfo LibraryOptionInfo(const std::string& AName) {
  // The order follows SetGenericOption's: codec table, format table, scaler, one-letter prefix,
  // then private options. So a name in both the codec and format tables is reported as Codec.
  if (const AVOption* O = FindInClass(av::avcodec_get_class(), AName)) return {TOptionHolder::Codec, FlagScope(O->flags)};
  if (const AVOption* O = FindInClass(av::avformat_get_class(), AName))
    return {TOptionHolder::Format, FlagScope(O->flags)};
  // The scaler is asked only when LoadVideoLibs succeeds, and its options always act on video.
  if (LoadVideoLibs() && FindInClass(av::sws_get_class(), AName)) return {TOptionHolder::Scaler, TOptionScope::Video};
  // "ab" is not in the codec table but "b" is, and the 'a' gives Audio; other first letters drop
  // through to the private options.
  if (AName.size() > 1 && FindInClass(av::avcodec_get_class(), AName.substr(1))) {
    switch (AName[0]) {
      case 'a': return {TOptionHolder::Codec, TOptionScope::Audio};
      case 'v': return {TOptionHolder::Codec, TOptionScope::Video};
      case 's': return {TOptionHolder::Codec, TOptionScope::Subtitle};
      default: break;
    }
  }
  if (SomePrivateClassHas(true, AName)) return {TOptionHolder::EncoderPrivate, TOptionScope::Any};
  if (SomePrivateClassHas(false, AName)) return {TOptionHolder::MuxerPrivate, TOptionScope::Any};
  // An empty info means nothing knows the name.
  return {};
}

// Null for scopes that are not a stream kind, which tells Why to skip the "no such stream" reason.
const char* StreamWord(TOptionScope AScope) {
  switch (AScope) {
    case TOptionScope::Video: return "video";
    case TOptionScope::Audio: return "audio";
    case TOptionScope::Subtitle: return "subtitle";
    default: return nullptr;
  }
}

}  // namespace

// Vocabulary names are answered even without the libraries; the library tables are searched only
// after AVLibsLoaded.
TOptionInfo TCustomFFmpeg::DescribeOption(const std::string& AName) {
  if (AName.empty()) return {};
  if (IsNamedOption(AName)) return {TOptionHolder::Vocabulary, VocabularyScope(AName)};
  if (!AVLibsLoaded()) return {};
  return LibraryOptionInfo(AName);
}

void TCustomFFmpeg::ApplyOptionSettings(const std::vector<TOptionSetting>& ASettings) {
  // Settings are applied in the order given.
  for (const TOptionSetting& Setting : ASettings) SetOptionByName(Setting.Name, Setting.Value);
}

void TCustomFFmpeg::ResetOptionUse() {
  FAppliedOptions.clear();
  FAppliedTraces.clear();
  FUnknownOptions.clear();
  FLibraryOptions.clear();
  FUsedLibraryOptions.clear();
  FUnusedOptions.clear();
  // With the depth back at 0, NoteOption records again.
  FNamedDepth = 0;
}

void TCustomFFmpeg::NoteOption(const std::string& AName, const std::string& AValue) {
  // Nothing is recorded while FNamedDepth is positive.
  if (FNamedDepth > 0) return;
  FAppliedOptions.push_back({AName, AValue, TOptionSource::Typed});
  // The trace goes at the same index as its applied option; InputsBefore keeps the input count at
  // this moment, which ReportUnusedOptions compares with the final count.
  FAppliedTraces.push_back({VocabularyScope(AName), InputFileCount});
}

void TCustomFFmpeg::NoteLibraryOption(const std::string& AGiven, const AVOption& AOption, void* AHolder) {
  // Library keeps the table's own name (the "b" behind "ab"), which is what ApplyGenericOptions
  // marks as used; an option on the scaler always acts on video.
  TLibraryOptionUse Use{AGiven, AOption.name, FlagScope(AOption.flags), AHolder == ScaleOpts.get()};
  if (Use.Scaler) Use.Scope = TOptionScope::Video;
  // "ab" finds "b" on the audio holder: the letter says which streams it is for.
  if (AGiven != AOption.name && AGiven.size() == std::strlen(AOption.name) + 1)
    for (int Type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE})
      if (AHolder == CodecOpts[Type].get())
        Use.Scope = Type == AVMEDIA_TYPE_VIDEO   ? TOptionScope::Video
                    : Type == AVMEDIA_TYPE_AUDIO ? TOptionScope::Audio
                                                 : TOptionScope::Subtitle;
  // Repeated options are all kept; Tell reports each name once.
  FLibraryOptions.push_back(Use);
}

void TCustomFFmpeg::ReportUnusedOptions(const std::set<std::string>& AUnusedPrivate) {
  // Has is indexed by media type; a stream without St or with a type outside the table is skipped.
  bool Has[CODEC_TYPE_COUNT] = {};
  for (const auto& Ost : RunTables->OutputStreams)
    if (Ost->St && Ost->St->codecpar->codec_type >= 0 && Ost->St->codecpar->codec_type < CODEC_TYPE_COUNT)
      Has[Ost->St->codecpar->codec_type] = true;
  // Scopes that are not a stream kind count as present.
  auto HasStreams = [&](TOptionScope AScope) {
    switch (AScope) {
      case TOptionScope::Video: return Has[AVMEDIA_TYPE_VIDEO];
      case TOptionScope::Audio: return Has[AVMEDIA_TYPE_AUDIO];
      case TOptionScope::Subtitle: return Has[AVMEDIA_TYPE_SUBTITLE];
      default: return true;
    }
  };
  // A name found in several lists is reported once, with the first reason given.
  std::set<std::string> Told;
  auto Tell = [&](const std::string& AName, const std::string& AWhy) {
    if (!Told.insert(AName).second) return;
    FUnusedOptions.push_back(AName);
    Log(0, "option '" + AName + "' was not used" + AWhy);
  };
  // A missing stream kind is named first; an Input option is explained by the inputs; anything
  // else gets AOtherwise.
  auto Why = [&](TOptionScope AScope, const char* AOtherwise) -> std::string {
    if (const char* Word = StreamWord(AScope); Word && !HasStreams(AScope))
      return std::string(": the output has no ") + Word + " stream";
    if (AScope == TOptionScope::Input) return ": it acts on inputs opened after it, and none was";
    return AOtherwise;
  };

  for (const auto& [Name, Reason] : FUnknownOptions) Tell(Name, Reason);
  for (size_t I = 0; I < FAppliedOptions.size(); ++I) {
    const TOptionTrace& Trace = FAppliedTraces[I];
    const std::string& Name = FAppliedOptions[I].Name;
    // Host options are always reported, whatever the streams.
    if (Trace.Scope == TOptionScope::Host) {
      Tell(Name, ": it does nothing in a conversion");
    } else if (Trace.InputsBefore == InputFileCount &&
               (Trace.Scope == TOptionScope::Input || !HasStreams(Trace.Scope))) {
      // Options set before an input opened may have acted on that input.
      Tell(Name, Why(Trace.Scope, ""));
    }
  }
  // A scaler option counts as used when any output has video; any other only when
  // ApplyGenericOptions marked its table name used.
  for (const TLibraryOptionUse& Use : FLibraryOptions) {
    const bool Used = Use.Scaler ? Has[AVMEDIA_TYPE_VIDEO] : FUsedLibraryOptions.count(Use.Library) > 0;
    if (!Used) Tell(Use.Given, Why(Use.Scope, " by any stream"));
  }
  // Private options are reported under the names the caller passes.
  for (const std::string& Name : AUnusedPrivate) Tell(Name, " by any stream");
}
