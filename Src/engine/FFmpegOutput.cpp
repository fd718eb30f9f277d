// Creating an output: its format, its streams with their encoder settings, its
// meta-data and its file.
#include <algorithm>
#include <ctime>

#include <sys/stat.h>

#include "EncoderRanges.h"
#include "FFmpeg.h"
#include "LocalFiles.h"
#include "MyUtils.h"

namespace {

// The fraction nearest to AValue with numerator and denominator up to 255.
AVRational AspectFraction(double AValue) { return av::av_d2q(AValue, 255); }

// The sample aspect is the frame aspect times height over width, as the nearest fraction with
// terms up to 255: a 16/9 frame at 720x576 gives 16/9*576/720 = 1.4222, so 64/45. With a zero
// width or height, a 4:3 picture is assumed, so a 4/3 frame gives 1/1.
AVRational SampleAspect(float AFrameAspect, int AWidth, int AHeight) {
  return AWidth != 0 && AHeight != 0 ? AspectFraction(static_cast<double>(AFrameAspect) * AHeight / AWidth)
                               : AspectFraction(static_cast<double>(AFrameAspect) * 3 / 4);
}

// True when any comma-separated filter name, taken before its "=" and lower-cased, is one of crop,
// rotate, scale, transpose. Wrapping the name in commas means only whole names match:
// "scale=640:480" matches, "cale" or an empty name does not.
bool FilterChainResizes(const std::string& AFilters) {
  std::string Rest = LowerCase(AFilters);
  while (!Rest.empty()) {
    std::string Entry = SplitText(Rest, ",");
    const std::string Name = SplitText(Entry, "=", false);
    if (std::string(",crop,rotate,scale,transpose,").find("," + Name + ",") != std::string::npos) return true;
  }
  return false;
}

// The entry of AList (ended by a zero denominator) nearest to ARate; the first of
// equally near ones.
AVRational NearestFrameRate(AVRational ARate, const AVRational* AList) {
  // Best starts at the first entry, so a list that is empty at once still returns AList[0]; a
  // negative BestNum marks that no distance has been kept yet.
  AVRational Best = AList[0];
  __int128 BestNum = -1, BestDen = 1;
  for (const AVRational* P = AList; P->den; ++P) {
    // |a/b - c/d| = |ad - cb| / bd, compared by cross-multiplying.
    __int128 Num = static_cast<__int128>(ARate.num) * P->den - static_cast<__int128>(P->num) * ARate.den;
    // Only the size of the difference counts, so a rate just above and one just below are treated
    // alike.
    if (Num < 0) Num = -Num;
    const __int128 Den = static_cast<__int128>(ARate.den) * P->den;
    // Num/Den < BestNum/BestDen is tested without division; with a strict "<" an equally near
    // later entry never replaces an earlier one. For 30000/1001 against 24/1, 25/1, 30/1 the
    // distances are 6976/1001, 4975/1001 and 30/1001, so 30/1 is picked.
    if (BestNum < 0 || Num * BestDen < BestNum * Den) {
      Best = *P;
      BestNum = Num;
      BestDen = Den;
    }
  }
  return Best;
}

// Scans up to the AEnd sentinel, which itself is never compared with AValue.
template <class T>
bool Listed(const T* AList, T AValue, T AEnd) {
  for (const T* P = AList; *P != AEnd; ++P)
    if (*P == AValue) return true;
  return false;
}

// Takes the integer at the front of ARest, which then starts after it; false when
// there is none.
bool TakeInteger(std::string_view& ARest, int32_t& AValue) {
  // Number lies inside ARest, so the distance from ARest's start to the number's end is what gets
  // dropped, including anything before the number.
  const std::string_view Number = LeadingInteger(ARest);
  if (Number.empty()) return false;
  // An integer that is there but does not parse stops the whole parse instead of returning false.
  if (!ParseInteger(Number, AValue)) Fail("error parsing rc_override");
  ARest.remove_prefix(static_cast<size_t>(Number.data() + Number.size() - ARest.data()));
  return true;
}

// A frame number of an override and the comma after it.
int32_t TakeOverrideFrame(std::string_view& ARest) {
  int32_t Frame = 0;
  // Each frame number must be followed directly by a comma; anything else stops the parse.
  if (!TakeInteger(ARest, Frame) || ARest.empty() || ARest[0] != ',') Fail("error parsing rc_override");
  ARest.remove_prefix(1);
  return Frame;
}

// "start,end,q/start,end,q/...": a positive q is a quantiser, a negative one a
// quality factor in percent; a missing q is 0.
std::vector<RcOverride> ParseRcOverride(const std::string& AText) {
  std::vector<RcOverride> Entries;
  std::string_view Rest = AText.c_str();
  for (;;) {
    RcOverride Entry{};
    // An empty text already fails here, at the first start frame.
    Entry.start_frame = TakeOverrideFrame(Rest);
    Entry.end_frame = TakeOverrideFrame(Rest);
    int32_t Q = 0;
    TakeInteger(Rest, Q);
    // "0,100,5" gives qscale 5 and quality factor 1.0; "0,100,-80" gives qscale 0 and quality
    // factor 0.8; "0,100," gives 0 for both.
    Entry.qscale = Q > 0 ? Q : 0;
    Entry.quality_factor = Q > 0 ? 1.0f : -static_cast<float>(Q) / 100.0f;
    Entries.push_back(Entry);
    // Anything between the q and the next slash is skipped; without another slash the list ends.
    const size_t Slash = Rest.find('/');
    if (Slash == std::string_view::npos) break;
    Rest.remove_prefix(Slash + 1);
  }
  return Entries;
}

// The language is cut to three characters ("english" becomes "eng") and then cleared, so it
// applies to this one stream only.
void SetLanguage(AVStream* AStream, std::string& ALanguage) {
  if (ALanguage.empty()) return;
  av::av_dict_set(&AStream->metadata, "language", ALanguage.substr(0, 3).c_str(), 0);
  ALanguage.clear();
}

// ASeconds is taken as seconds since the epoch and written as a UTC ISO 8601 time with zero
// microseconds; the 27 characters fit in Text.
std::string CreationTime(int64_t ASeconds) {
  const std::time_t Time = static_cast<std::time_t>(ASeconds);
  std::tm Utc{};
  gmtime_r(&Time, &Utc);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S.000000Z", &Utc);
  return Text;
}

}  // namespace

// The new stream takes the type's bitstream filter chain, which starts empty again.
AVStream* TCustomFFmpeg::NewOutputStream(int AFileIndex, AVFormatContext* AOutput, AVMediaType AType,
                                         TBitstreamFilterChain& AChain) {
  // The limit is checked before a stream is allocated, so a full output gains nothing.
  if (AOutput->nb_streams >= static_cast<unsigned>(MAX_STREAMS))
    Fail(FormatText("Too many streams in one output (at most %d)", MAX_STREAMS));
  AVStream* Stream = av::avformat_new_stream(AOutput, nullptr);
  if (!Stream) Fail("Could not alloc stream");
  Stream->codecpar->codec_type = AType;
  // The chain goes to this file's slot for the new stream's index; clearing it after the move
  // gives the next stream of this type an empty chain whatever state the move left.
  BitstreamFilters[AFileIndex][Stream->index] = std::move(AChain);
  AChain.clear();
  return Stream;
}

// The encoder named by ACodecName (none named: with AGuessCodec the format's choice
// for the file name) and its context in AEntry; a bare context for a stream copy,
// which gives no encoder.
const AVCodec* TCustomFFmpeg::NewStreamEncoder(AVFormatContext* AOutput, AVMediaType AType,
                                               const std::string& ACodecName, bool AStreamCopy, bool AGuessCodec,
                                               TOutputStreamCodec& AEntry) {
  const AVCodec* Codec = nullptr;
  if (!AStreamCopy) {
    int32_t Id = 0;
    // With no name and AGuessCodec the format picks from the URL; with no name and no guessing,
    // FindCodec gets the empty name.
    if (ACodecName.empty() && AGuessCodec)
      Id = av::av_guess_codec(AOutput->oformat, nullptr, AOutput->url, nullptr, AType);
    else if (!FindCodec(ACodecName, AType, Id, true))
      Fail(LastErrorText);
    Codec = av::avcodec_find_encoder(static_cast<AVCodecID>(Id));
    // Without a matching encoder, Codec is null and the context is bare, so codec_id is set
    // explicitly to keep the wanted Id.
    AEntry.Codec.reset(av::avcodec_alloc_context3(Codec));
    if (AEntry.Codec) AEntry.Codec->codec_id = static_cast<AVCodecID>(Id);
  } else {
    AEntry.Codec.reset(av::avcodec_alloc_context3(nullptr));
  }
  // Either branch can fail to allocate; both end here.
  if (!AEntry.Codec) Fail("Could not alloc stream");
  AEntry.Codec->codec_type = AType;
  return Codec;
}

void TCustomFFmpeg::NewVideoStream(int AFileIndex, AVFormatContext* AOutput) {
  // The per-stream options are used up by this stream, whatever happens.
  struct TReset {
    TCustomFFmpeg& E;
    // The destructor runs however the function leaves, by return or by exception.
    ~TReset() {
      E.VideoDisable = 0;
      E.VideoCodecName.clear();
      E.VideoStreamCopy = 0;
    }
  } Reset{*this};

  AVStream* Stream = NewOutputStream(AFileIndex, AOutput, AVMEDIA_TYPE_VIDEO, VideoBsfChain);
  TOutputStreamCodec Entry;
  const AVCodec* Codec =
      NewStreamEncoder(AOutput, AVMEDIA_TYPE_VIDEO, VideoCodecName, VideoStreamCopy != 0, true, Entry);
  AVCodecContext* Enc = Entry.Codec.get();
  // For a stream copy only a count above 1 is used; the encode branch sets the count again below.
  if (ThreadCount > 1) Enc->thread_count = ThreadCount;
  if (VideoCodecTag) Enc->codec_tag = VideoCodecTag;
  // Bit 1 of VideoGlobalHeader forces a global header, 0 follows the format's flag, and a value
  // such as 2 gives none. The flag also goes into the video option context that
  // ApplyGenericOptions applies.
  if ((VideoGlobalHeader & 1) || (VideoGlobalHeader == 0 && (AOutput->oformat->flags & AVFMT_GLOBALHEADER))) {
    Enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    CodecOpts[AVMEDIA_TYPE_VIDEO]->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (VideoGlobalHeader & 2) {
    Enc->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    CodecOpts[AVMEDIA_TYPE_VIDEO]->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }

  if (VideoStreamCopy) {
    Entry.StreamCopy = true;
    // A copied stream still gets a sample aspect from the given frame size and aspect.
    Stream->sample_aspect_ratio = SampleAspect(FrameAspectRatio, FrameWidth, FrameHeight);
  } else {
    // Without a given rate, 25 fps is used.
    const AVRational Fps = FrameRate.num ? FrameRate : AVRational{25, 1};
    ApplyGenericOptions(Enc, CodecOpts[AVMEDIA_TYPE_VIDEO].get(), AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    // The time base is the inverse of the rate: 25/1 gives 1/25.
    Enc->time_base = AVRational{Fps.den, Fps.num};
    if (Codec && Codec->supported_framerates) {
      // An encoder with a fixed list of rates gets the nearest one: 24/1 against 25/1 and 30/1
      // becomes 25/1.
      const AVRational Picked = NearestFrameRate(Fps, Codec->supported_framerates);
      Enc->time_base = AVRational{Picked.den, Picked.num};
    }
    // The frame rate is kept as the exact inverse of the time base chosen above.
    Enc->framerate = AVRational{Enc->time_base.den, Enc->time_base.num};
    // Padding adds to the frame size: 640x480 with PadTop and PadBottom of 8 gives 640x496, and
    // the sample aspect below is computed on that padded size.
    Enc->width = FrameWidth + PadLeft + PadRight;
    Enc->height = FrameHeight + PadTop + PadBottom;
    Entry.SizeGiven = FrameSizeGiven;
    Entry.RateGiven = FrameRateGiven;
    Enc->sample_aspect_ratio = SampleAspect(FrameAspectRatio, Enc->width, Enc->height);
    Stream->sample_aspect_ratio = Enc->sample_aspect_ratio;
    Enc->pix_fmt = static_cast<AVPixelFormat>(FramePixFmt);
    // A pixel format the encoder does not list is replaced by its first listed one; an encoder
    // without a list keeps the requested one.
    if (Codec && Codec->pix_fmts && !Listed(Codec->pix_fmts, Enc->pix_fmt, AV_PIX_FMT_NONE))
      Enc->pix_fmt = Codec->pix_fmts[0];
    // A GOP size of 0 makes every frame an intra frame.
    if (IntraOnly) Enc->gop_size = 0;
    if (VideoQScale != 0 || SameQuality) {
      Enc->flags |= AV_CODEC_FLAG_QSCALE;
      // The quantiser becomes a lambda: with FF_QP2LAMBDA of 118, a qscale of 5 gives 590. The
      // same-quality option alone sets the flag with quality 0.
      Entry.Quality = FF_QP2LAMBDA * VideoQScale;
      Enc->global_quality = static_cast<int>(Entry.Quality);
    }
    // The context frees its matrices itself.
    if (IntraMatrix) {
      // The 64 values of an 8x8 matrix are copied into av_malloc memory, so the context owns its
      // copy and IntraMatrix stays this object's.
      Enc->intra_matrix = static_cast<uint16_t*>(av::av_malloc(64 * sizeof(uint16_t)));
      std::copy_n(IntraMatrix.get(), 64, Enc->intra_matrix);
    }
    if (InterMatrix) {
      Enc->inter_matrix = static_cast<uint16_t*>(av::av_malloc(64 * sizeof(uint16_t)));
      std::copy_n(InterMatrix.get(), 64, Enc->inter_matrix);
    }
    // An encoded stream gets the count as given, also when it is 1 or less.
    Enc->thread_count = ThreadCount;
    if (!VideoRcOverride.empty()) {
      const std::vector<RcOverride> Overrides = ParseRcOverride(VideoRcOverride);
      // The overrides go into av_malloc memory with their count, so the context holds them for as
      // long as it lives.
      Enc->rc_override = static_cast<RcOverride*>(av::av_malloc(Overrides.size() * sizeof(RcOverride)));
      std::copy(Overrides.begin(), Overrides.end(), Enc->rc_override);
      Enc->rc_override_count = static_cast<int>(Overrides.size());
    }
    // Only when no option set it, the initial occupancy is three quarters of the buffer: 1835008
    // gives 1376256.
    if (Enc->rc_initial_buffer_occupancy == 0) Enc->rc_initial_buffer_occupancy = Enc->rc_buffer_size * 3 / 4;
    // The precision is given in bits and stored as an offset from 8: 9 gives 1.
    Enc->intra_dc_precision = IntraDcPrecision - 8;
    if (DoPsnr) Enc->flags |= AV_CODEC_FLAG_PSNR;
    // Pass values other than 1 and 2 set neither pass flag.
    if (DoPass == 1) Enc->flags |= AV_CODEC_FLAG_PASS1;
    if (DoPass == 2) Enc->flags |= AV_CODEC_FLAG_PASS2;
    // The private options are kept with the entry.
    Entry.PrivateOptions = CodecPrivateOptions;
  }
  // The stream's parameters are copied from the context as it stands now, so the muxer sees them
  // before any encoder is opened.
  av::avcodec_parameters_from_context(Stream->codecpar, Enc);
  // Entries are pushed in the order their streams were created, one per stream.
  OutputCodecs[AFileIndex].push_back(std::move(Entry));
}

void TCustomFFmpeg::NewAudioStream(int AFileIndex, AVFormatContext* AOutput) {
  struct TReset {
    TCustomFFmpeg& E;
    ~TReset() {
      E.AudioDisable = 0;
      E.AudioCodecName.clear();
      E.AudioStreamCopy = 0;
      E.AudioLanguage.clear();
    }
  } Reset{*this};

  AVStream* Stream = NewOutputStream(AFileIndex, AOutput, AVMEDIA_TYPE_AUDIO, AudioBsfChain);
  TOutputStreamCodec Entry;
  const AVCodec* Codec =
      NewStreamEncoder(AOutput, AVMEDIA_TYPE_AUDIO, AudioCodecName, AudioStreamCopy != 0, true, Entry);
  AVCodecContext* Enc = Entry.Codec.get();
  if (ThreadCount > 1) Enc->thread_count = ThreadCount;
  if (AudioCodecTag) Enc->codec_tag = AudioCodecTag;
  // Unlike video, audio has no option for this; only the format's flag decides.
  if (AOutput->oformat->flags & AVFMT_GLOBALHEADER) {
    Enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    CodecOpts[AVMEDIA_TYPE_AUDIO]->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // The ranges are set before the copy test, so a copied stream gets them as well.
  SetAudioEncoderRanges(Codec, Enc);
  if (AudioStreamCopy) {
    Entry.StreamCopy = true;
  } else {
    ApplyGenericOptions(Enc, CodecOpts[AVMEDIA_TYPE_AUDIO].get(), AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    // Only a value above -99999 asks for a fixed audio quality.
    if (AudioQScale > -99999) {
      Enc->flags |= AV_CODEC_FLAG_QSCALE;
      Entry.Quality = FF_QP2LAMBDA * AudioQScale;
      Enc->global_quality = static_cast<int>(Entry.Quality);
    }
    Enc->thread_count = ThreadCount;
    Entry.PrivateOptions = CodecPrivateOptions;
  }
  // Audio time is counted in samples: 44100 Hz gives 1/44100.
  Enc->time_base = AVRational{1, Enc->sample_rate};
  SetLanguage(Stream, AudioLanguage);
  av::avcodec_parameters_from_context(Stream->codecpar, Enc);
  OutputCodecs[AFileIndex].push_back(std::move(Entry));
}

// The rate, layout and sample format the encoder gets: the caller's or the input's,
// within what the encoder takes (EncoderRanges.h). A stream copy keeps them.
void TCustomFFmpeg::SetAudioEncoderRanges(const AVCodec* ACodec, AVCodecContext* AEnc) {
  // The input's own layout while the channel count is still its own; a native or
  // unspecified layout holds nothing to free.
  AVChannelLayout Wanted{};
  // The mask is used only when its set bits match the channel count: 0x3 with 2 channels gives
  // native stereo, while 0x3 with 6 channels gives the default 6-channel layout.
  if (AudioChannelMask && __builtin_popcountll(AudioChannelMask) == AudioChannels) {
    Wanted.order = AV_CHANNEL_ORDER_NATIVE;
    Wanted.nb_channels = AudioChannels;
    Wanted.u.mask = AudioChannelMask;
  } else {
    av::av_channel_layout_default(&Wanted, AudioChannels);
  }
  EncoderChannelLayout(ACodec, Wanted, AudioChannelsGiven, AEnc->ch_layout);
  AEnc->sample_rate = EncoderSampleRate(ACodec, AudioSampleRate, AudioSampleRateGiven);
  AEnc->sample_fmt = EncoderSampleFormat(ACodec, static_cast<AVSampleFormat>(AudioSampleFmt), AudioSampleFmtGiven);
}

void TCustomFFmpeg::NewSubtitleStream(int AFileIndex, AVFormatContext* AOutput) {
  struct TReset {
    TCustomFFmpeg& E;
    ~TReset() {
      E.SubtitleDisable = 0;
      E.SubtitleCodecName.clear();
      E.SubtitleStreamCopy = 0;
      E.SubtitleLanguage.clear();
    }
  } Reset{*this};

  AVStream* Stream = NewOutputStream(AFileIndex, AOutput, AVMEDIA_TYPE_SUBTITLE, SubtitleBsfChain);
  TOutputStreamCodec Entry;
  // A subtitle stream gets a named encoder only, never the format's choice.
  NewStreamEncoder(AOutput, AVMEDIA_TYPE_SUBTITLE, SubtitleCodecName, SubtitleStreamCopy != 0, false, Entry);
  // The returned encoder is not needed here; the context alone carries a subtitle stream's
  // settings.
  AVCodecContext* Enc = Entry.Codec.get();
  if (SubtitleStreamCopy) {
    Entry.StreamCopy = true;
  } else {
    ApplyGenericOptions(Enc, CodecOpts[AVMEDIA_TYPE_SUBTITLE].get(),
                        AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    Entry.PrivateOptions = CodecPrivateOptions;
  }
  SetLanguage(Stream, SubtitleLanguage);
  av::avcodec_parameters_from_context(Stream->codecpar, Enc);
  OutputCodecs[AFileIndex].push_back(std::move(Entry));
}

void TCustomFFmpeg::AddStreamToLastOutput(AVMediaType AType) {
  // Streams can only go to an output that already exists.
  if (OutputFileCount <= 0) Fail("At least one output file must be specified");
  // A stream added later belongs to its own output's row of filter chains.
  const int Index = OutputFileCount - 1;
  AVFormatContext* Output = OutputFiles[Index].get();
  if (AType == AVMEDIA_TYPE_VIDEO)
    NewVideoStream(Index, Output);
  else if (AType == AVMEDIA_TYPE_AUDIO)
    NewAudioStream(Index, Output);
  else
    NewSubtitleStream(Index, Output);
}

// An output that failed after it was listed leaves the list before it is released.
void TCustomFFmpeg::ReleaseUnlistedOutput(int AFileIndex) {
  // Clears the codec entries, the muxing settings and every filter chain of AFileIndex, so
  // leftovers of an earlier attempt at that index do not carry over.
  OutputCodecs[AFileIndex].clear();
  OutputMuxing[AFileIndex] = TOutputMuxing();
  for (TBitstreamFilterChain& Chain : BitstreamFilters[AFileIndex]) Chain.clear();
}

namespace {
bool SameFile(const std::string& A, const std::string& B) {
  struct stat SA, SB;
  // Device and inode are compared, so two different paths to one file match; when either stat
  // fails, as for an output not yet created, the files count as different.
  return stat(A.c_str(), &SA) == 0 && stat(B.c_str(), &SB) == 0 && SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}
}  // namespace

bool TCustomFFmpeg::FailOutput(const std::string& AMessage) {
  // The chosen formats are cleared so the next output starts without them; returning false lets
  // callers write "return FailOutput(...)".
  LastErrorText = AMessage;
  OutputFormat = nullptr;
  InputFormat = nullptr;
  return false;
}

bool TCustomFFmpeg::AddOutputFile(const std::string& AFileName) {
  // The stream options ("vn", "acodec", "copy", ...) belong to this output only, also
  // for a stream type it does not get.
  struct TResetAtEnd {
    TCustomFFmpeg& E;
    ~TResetAtEnd() {
      E.VideoDisable = E.AudioDisable = E.SubtitleDisable = 0;
      E.VideoStreamCopy = E.AudioStreamCopy = E.SubtitleStreamCopy = 0;
      E.VideoCodecName.clear();
      E.AudioCodecName.clear();
      E.SubtitleCodecName.clear();
    }
  } Reset{*this};
  // The reset above runs on every return, so the stream options are used up even by an output that
  // fails.
  if (!CheckNewOutput(AFileName)) return false;
  FiltersActive = !VideoFilters.empty();
  TOutputContextPtr Output;
  if (!CreateOutputContext(AFileName, Output)) return false;
  const int Index = OutputFileCount;
  // The row for the index this output will get is cleared before any stream is added to it.
  ReleaseUnlistedOutput(Index);

  // On failure before StoreOutputFile, Output still owns the context and frees it.
  if (!AddWantedStreams(Index, Output.get())) return false;
  SetOutputMetaData(Output.get());

  // The raw pointer is kept before the move, since Output is empty afterwards.
  AVFormatContext* Listed = Output.get();
  StoreOutputFile(std::move(Output));
  // From here on the output is listed, and a failure has to take it off again.
  if (!OpenOutputFile(AFileName, Listed)) return false;
  SetOutputMuxing(Index, Listed);
  OutputFormat = nullptr;
  InputFormat = nullptr;
  return true;
}

// The options and the file name allow another output.
bool TCustomFFmpeg::CheckNewOutput(const std::string& AFileName) {
  if (!VideoFilters.empty() && (CropTop || CropBottom || CropLeft || CropRight))
    return FailOutput("Cannot enable crop options and filters at the same time.");
  if (FilterChainResizes(VideoFilters) && (PadTop || PadBottom || PadLeft || PadRight))
    return FailOutput(
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, rotate, scale, "
        "transpose, etc.)");
  // The limit is checked before any context is allocated.
  if (OutputFileCount >= MAX_FILES) return FailOutput(FormatText("Too many output files (at most %d)", MAX_FILES));
  // Writing over a file that is being read would destroy the input.
  for (int I = 0; I < InputFileCount; ++I)
    if (InputFiles[I]->url && SameFile(AFileName, InputFiles[I]->url))
      return FailOutput(FormatText("Output file '%s' is input file #%d", AFileName.c_str(), I));
  return true;
}

// The muxer context in the chosen format, or the one the file name suggests.
bool TCustomFFmpeg::CreateOutputContext(const std::string& AFileName, TOutputContextPtr& AOutput) {
  // A format chosen earlier by option wins; otherwise the file name's extension decides.
  if (!OutputFormat) OutputFormat = av::av_guess_format(nullptr, AFileName.c_str(), nullptr);
  if (!OutputFormat) return FailOutput("Unable to find a suitable output format for '" + AFileName + "'");
  AVFormatContext* Raw = nullptr;
  if (av::avformat_alloc_output_context2(&Raw, OutputFormat, nullptr, AFileName.c_str()) < 0 || !Raw)
    return FailOutput(FormatOpenError(AFileName, AVERROR(ENOMEM)));
  AOutput.reset(Raw);
  return true;
}

// A stream type the output gets: its format or the options ask for one, the inputs
// have one (when there are inputs yet), and it is not disabled.
bool TCustomFFmpeg::WantedStreamTypes(bool& AVideo, bool& AAudio, bool& ASubtitle) {
  // A type is wanted when copied, when the format has a default codec for it, or when a codec is
  // named: a format with no subtitle codec and no subtitle codec name gets no subtitle stream.
  AVideo = VideoStreamCopy || OutputFormat->video_codec != AV_CODEC_ID_NONE || !VideoCodecName.empty();
  AAudio = AudioStreamCopy || OutputFormat->audio_codec != AV_CODEC_ID_NONE || !AudioCodecName.empty();
  ASubtitle = SubtitleStreamCopy || OutputFormat->subtitle_codec != AV_CODEC_ID_NONE || !SubtitleCodecName.empty();
  // Once inputs exist, a type also needs an input stream of that type; an exception from the check
  // becomes a failure instead.
  if (InputFileCount > 0) {
    bool HasVideo, HasAudio, HasSubtitle;
    try {
      CheckInputStreamTypes(HasVideo, HasAudio, HasSubtitle);
    } catch (const std::exception& E) {
      return FailOutput(std::string("check_audio_video_sub_inputs fail: ") + E.what());
    }
    AVideo = AVideo && HasVideo;
    AAudio = AAudio && HasAudio;
    ASubtitle = ASubtitle && HasSubtitle;
  }
  // Disabling a type overrides everything above.
  AVideo = AVideo && !VideoDisable;
  AAudio = AAudio && !AudioDisable;
  ASubtitle = ASubtitle && !SubtitleDisable;
  return true;
}

bool TCustomFFmpeg::AddWantedStreams(int AFileIndex, AVFormatContext* AOutput) {
  bool WantVideo, WantAudio, WantSubtitle;
  if (!WantedStreamTypes(WantVideo, WantAudio, WantSubtitle)) return false;
  // The table fixes the order video, audio, subtitle, so stream indexes follow that order.
  const struct {
    bool Wanted;
    void (TCustomFFmpeg::*Add)(int, AVFormatContext*);
    const char* What;
  } Streams[] = {{WantVideo, &TCustomFFmpeg::NewVideoStream, "new_video_stream fail: "},
                 {WantAudio, &TCustomFFmpeg::NewAudioStream, "new_audio_stream fail: "},
                 {WantSubtitle, &TCustomFFmpeg::NewSubtitleStream, "new_subtitle_stream fail: "}};
  for (const auto& S : Streams) {
    if (!S.Wanted) continue;
    try {
      (this->*S.Add)(AFileIndex, AOutput);
    } catch (const std::exception& E) {
      // The row is cleared; the streams already added stay in AOutput and are freed with it.
      ReleaseUnlistedOutput(AFileIndex);
      return FailOutput(S.What + std::string(E.what()));
    }
  }
  return true;
}

void TCustomFFmpeg::SetOutputMetaData(AVFormatContext* AOutput) {
  // Empty values are skipped, and the others are cut to ALimit characters: a genre keeps at most
  // 31.
  auto SetMeta = [&](const char* AKey, const std::string& AValue, size_t ALimit) {
    if (!AValue.empty()) av::av_dict_set(&AOutput->metadata, AKey, AValue.substr(0, ALimit).c_str(), 0);
  };
  // The free-form entries go in first, so a named field below with the same key replaces its
  // value.
  for (const auto& [Key, Value] : MetaData) av::av_dict_set(&AOutput->metadata, Key.c_str(), Value.c_str(), 0);
  // A timestamp of 0 adds no creation time.
  if (RecTimestamp) SetMeta("creation_time", CreationTime(RecTimestamp), 64);
  SetMeta("title", Title, 511);
  SetMeta("artist", Author, 511);
  SetMeta("copyright", Copyright, 511);
  SetMeta("comment", Comment, 511);
  SetMeta("album", Album, 511);
  if (Year > 0) SetMeta("date", std::to_string(Year), 511);
  if (Track > 0) SetMeta("track", std::to_string(Track), 511);
  SetMeta("genre", Genre, 31);
}

// The listed output's file, when its format writes one; a failure takes the output off
// the list again.
bool TCustomFFmpeg::OpenOutputFile(const std::string& AFileName, AVFormatContext* AListed) {
  // A format that needs a numbered file name fails when the name holds no number pattern.
  if ((AListed->oformat->flags & AVFMT_NEEDNUMBER) && av::av_filename_number_test(AListed->url) == 0)
    return UnlistLastOutput(FormatOpenError(AListed->url, -33));
  // A format that writes no file stays listed without opening anything.
  if (AListed->oformat->flags & AVFMT_NOFILE) return true;
  TDictionary Options;
  if (LocalFiles)
    KeepToFileProtocol(Options.Address());
  else
    AddNetworkTimeouts(Options);
  // The interrupt callback lets a stop request break off an open that blocks.
  const AVIOInterruptCB Interrupt = OutputInterruptCallback();
  const bool Opened = WithFifoPeer(AFileName, true, [&] {
    const int Err = av::avio_open2(&AListed->pb, LibraryFileName(AFileName).c_str(), AVIO_FLAG_WRITE, &Interrupt,
                                   Options.Address());
    if (Err >= 0) return true;
    if (StopWanted() || Err == AVERROR_EXIT)
      LastErrorText = "Could not open '" + AFileName + "': stopped";
    else if (Err == AVERROR(ETIMEDOUT))
      LastErrorText = FormatText("Could not open '%s': timed out: no answer within %d s", AFileName.c_str(),
                             static_cast<int>(NetworkTimeoutSeconds));
    else
      LastErrorText = "Could not open '" + AFileName + "': " + ErrorText(Err);
    return false;
  });
  // A copy is passed, since the message is assigned back to LastErrorText.
  if (!Opened) return UnlistLastOutput(std::string(LastErrorText));
  return true;
}

bool TCustomFFmpeg::UnlistLastOutput(const std::string& AMessage) {
  // The failed output must be the last one listed; Failed takes its context, which is freed only
  // after its row has been cleared.
  --OutputFileCount;
  TOutputContextPtr Failed = std::move(OutputFiles[OutputFileCount]);
  ReleaseUnlistedOutput(OutputFileCount);
  return FailOutput(AMessage);
}

void TCustomFFmpeg::SetOutputMuxing(int AFileIndex, AVFormatContext* AOutput) {
  // Seconds become microseconds: a preload of 0.5 gives 500000, and a maximum delay of 0.7 gives
  // 700000.
  OutputMuxing[AFileIndex].PreloadUs = static_cast<int64_t>(MuxPreload * 1000000);
  AOutput->max_delay = static_cast<int>(MuxMaxDelay * 1000000);
  OutputMuxing[AFileIndex].Loop = LoopOutput;
  OutputMuxing[AFileIndex].PrivateOptions = FormatPrivateOptions;
  OutputMuxing[AFileIndex].Id3v2Tag = Id3v2Tag;
  ApplyGenericOptions(AOutput, FormatOpts.get(), AV_OPT_FLAG_ENCODING_PARAM);
}
