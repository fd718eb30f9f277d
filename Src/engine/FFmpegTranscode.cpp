// One whole conversion: the run tables and stream mapping, opening the codecs and
// writing the headers, the main loop, and the orderly finish.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "FFmpegRun.h"
#include "MyUtils.h"

namespace {

// The media type as the stream's codec parameters record it; mapping, set-up and the main loop all
// compare input and output streams by it.
AVMediaType TypeOf(const AVStream* AStream) { return AStream->codecpar->codec_type; }

// The microsecond time base: input file offsets and each input stream's Pts and NextPts are held
// in it, and CorrectTimestamps rescales between it and each stream's own base.
constexpr AVRational MicroSeconds{1, 1000000};

// The encoder's rate control takes each record's picture number ("in:N", records end
// with ';') as an index into its table of records and stops the whole process on one
// outside it: a damaged or foreign log is refused before the encoder sees it. Read
// without sscanf, which measures the whole rest of the text at every call.
bool PassLogIndexable(const char* AStats) {
  // The ';' terminators are counted first so each picture number can be checked against the total:
  // for "in:0 ...;in:1 ...;" Records is 2, and only 0 and 1 pass.
  long Records = 0;
  for (const char* P = std::strchr(AStats, ';'); P; P = std::strchr(P + 1, ';')) ++Records;
  // An empty log, or one with no complete record, gives the encoder no table to index, and is
  // refused.
  if (Records == 0) return false;
  const char* Record = AStats;
  for (long I = 0; I < Records; ++I) {
    while (std::isspace(static_cast<unsigned char>(*Record))) ++Record;
    if (std::strncmp(Record, "in:", 3) != 0) return false;
    char* End = nullptr;
    const long Picture = std::strtol(Record + 3, &End, 10);
    // End equal to Record + 3 means no digits followed "in:"; a negative number, or one equal to
    // or above the record count, would index outside the encoder's table.
    if (End == Record + 3 || Picture < 0 || Picture >= Records) return false;
    // The count above guarantees a ';' for each of the Records records, so strchr finds one here;
    // any text after the last ';' is never examined.
    Record = std::strchr(Record, ';') + 1;
  }
  return true;
}

}  // namespace

// Each conversion gets fresh run tables; the four stages run in this order, each using what the
// stage before put into the tables.
void TCustomFFmpeg::Transcode() {
  RunTables = std::make_unique<TRunTables>();
  try {
    SetUpRun();
    OpenCodecsAndHeaders();
    RunMainLoop();
    FinishRun();
  } catch (...) {
    // Whatever is thrown, the tables are released before the exception passes on, so no half-built
    // run stays attached to the object.
    ReleaseRunTables();
    throw;
  }
  ReleaseRunTables();
}

// Resetting the pointer destroys the run tables; Transcode calls it on both its success and its
// failure path.
void TCustomFFmpeg::ReleaseRunTables() { RunTables.reset(); }

// ---------------------------------------------------------------------------
// Set-up: tables, stream mapping, stream parameters

void TCustomFFmpeg::SetUpRun() {
  // Tallies from an earlier run are cleared, so this run starts from none.
  AudioTallies.clear();
  AllocateRunPackets();
  // Input streams must be tabled before the maps are checked against their counts and before any
  // output picks its source.
  BuildInputStreamTable();
  CheckStreamMaps(CountOutputStreams());
  MapOutputStreams();
  TRunTables& R = *RunTables;
  // The ordinal counts output streams across all files and names that stream's two-pass log.
  for (size_t I = 0; I < R.OutputStreams.size(); ++I) SetUpOutputStream(*R.OutputStreams[I], static_cast<int>(I));
  OpenVStatsFile();
  for (int F = 0; F < OutputFileCount; ++F) av::av_dump_format(OutputFiles[F].get(), F, OutputFiles[F]->url, 1);
  LogStreamMapping();
}

// Two packets reused through the whole run; a failed allocation of either stops the set-up before
// any stream is touched.
void TCustomFFmpeg::AllocateRunPackets() {
  TRunTables& R = *RunTables;
  R.Packet.reset(av::av_packet_alloc());
  R.CopyPacket.reset(av::av_packet_alloc());
  if (!R.Packet || !R.CopyPacket) Fail("av_mallocz fail");
}

// One record per stream of every input, file by file.
void TCustomFFmpeg::BuildInputStreamTable() {
  TRunTables& R = *RunTables;
  for (int F = 0; F < InputFileCount; ++F) {
    InputFileState State;
    // IstIndex is where file F's first stream sits in the flat table, so stream S of file F is at
    // IstIndex + S; for files of 2 and 3 streams the IstIndex values are 0 and 2.
    State.IstIndex = static_cast<int32_t>(R.InputStreams.size());
    State.NbStreams = static_cast<int32_t>(InputFiles[F]->nb_streams);
    R.Files.push_back(State);
    for (int S = 0; S < State.NbStreams; ++S) {
      auto Ist = std::make_unique<InputStream>();
      Ist->FileIndex = F;
      Ist->Index = S;
      Ist->St = InputFiles[F]->streams[S];
      // A stream past the end of the file's list of decoder contexts gets none; video set-up and
      // the decoder opening refuse such a stream when it must be decoded.
      Ist->Decoder = S < static_cast<int>(InputCodecs[F].size()) ? InputCodecs[F][S].get() : nullptr;
      Ist->RateEmu = InputRateEmu[F] != 0;
      // With rate emulation each stream's clock starts when the table is built.
      if (Ist->RateEmu) Ist->Start = av::av_gettime();
      R.InputStreams.push_back(std::move(Ist));
    }
  }
}

int TCustomFFmpeg::CountOutputStreams() {
  int Count = 0;
  for (int F = 0; F < OutputFileCount; ++F) {
    // An output file with no streams stops the run; otherwise the count is the sum over all output
    // files.
    if (OutputFiles[F]->nb_streams == 0) Fail("Output file does not contain any stream");
    Count += static_cast<int>(OutputFiles[F]->nb_streams);
  }
  return Count;
}

// Stream maps, when given, name one existing input stream and sync stream for every
// output stream.
void TCustomFFmpeg::CheckStreamMaps(int AOutputStreamCount) {
  // Maps are all or nothing: once any are given there must be exactly one per output stream, taken
  // in the order MapOutputStreams walks the outputs.
  if (StreamMapCount > 0 && StreamMapCount != AOutputStreamCount)
    Fail("Number of stream maps must match number of output streams");
  const TRunTables& R = *RunTables;
  auto Exists = [&](int AFile, int AStream) {
    // Bounds come from R.Files, so BuildInputStreamTable must have run first.
    return AFile >= 0 && AFile < InputFileCount && AStream >= 0 && AStream < R.Files[AFile].NbStreams;
  };
  for (int M = 0; M < StreamMapCount; ++M) {
    const TStreamMap& Map = StreamMaps[M];
    if (!Exists(Map.FileIndex, Map.StreamIndex))
      Fail(FormatText("Could not find input stream #%d.%d", Map.FileIndex, Map.StreamIndex));
    if (!Exists(Map.SyncFileIndex, Map.SyncStreamIndex))
      Fail(FormatText("Could not find sync stream #%d.%d", Map.SyncFileIndex, Map.SyncStreamIndex));
  }
}

// One record per stream of every output, each with the input stream it is made from:
// the stream map's, or else one chosen by type.
void TCustomFFmpeg::MapOutputStreams() {
  TRunTables& R = *RunTables;
  // N runs on across file boundaries, so StreamMaps[N] is the map of the N-th output stream
  // overall.
  for (int F = 0, N = 0; F < OutputFileCount; ++F)
    for (unsigned S = 0; S < OutputFiles[F]->nb_streams; ++S, ++N) {
      auto Ost = std::make_unique<OutputStream>();
      Ost->FileIndex = F;
      Ost->Index = static_cast<int32_t>(S);
      Ost->St = OutputFiles[F]->streams[S];
      Ost->Setup = &OutputCodecs[F][S];
      Ost->Encoder = Ost->Setup->Codec.get();
      const int Source = StreamMapCount > 0 ? MappedSource(*Ost, StreamMaps[N]) : ChosenSource(*Ost);
      Ost->SourceIndex = Source;
      // Clearing Discard lets the main loop pass the source's packets on and keeps FreeSource and
      // FreeSourceOfProgram from offering it first again.
      R.InputStreams[Source]->Discard = false;
      R.OutputStreams.push_back(std::move(Ost));
    }
}

int TCustomFFmpeg::MappedSource(OutputStream& AOst, const TStreamMap& AMap) {
  const TRunTables& R = *RunTables;
  // CheckStreamMaps already proved the file and stream indexes, so this flat index lies inside the
  // table.
  const int Source = R.Files[AMap.FileIndex].IstIndex + AMap.StreamIndex;
  if (TypeOf(R.InputStreams[Source]->St) != TypeOf(AOst.St))
    FailMapping(AOst, FormatText("Codec type mismatch for mapping #%d.%d -> #%d.%d", AMap.FileIndex, AMap.StreamIndex,
                                 AOst.FileIndex, AOst.Index));
  // The sync stream is taken from the map as well and may differ from the source stream.
  AOst.SyncIst = R.InputStreams[R.Files[AMap.SyncFileIndex].IstIndex + AMap.SyncStreamIndex].get();
  return Source;
}

int TCustomFFmpeg::ChosenSource(OutputStream& AOst) {
  const AVMediaType Type = TypeOf(AOst.St);
  // With a program id set, only that program's streams are eligible; when none fits, the mapping
  // fails rather than falling back to other streams.
  const int Source = ProgramId != 0 ? ProgramSource(Type) : FreeSource(Type);
  if (Source < 0)
    FailMapping(AOst, FormatText("Could not find input stream matching output stream #%d.%d", AOst.FileIndex,
                                 AOst.Index));
  // Without a map an output syncs on its own source.
  AOst.SyncIst = RunTables->InputStreams[Source].get();
  return Source;
}

// The first input stream of the type in the chosen program that no output takes yet,
// or -1.
int TCustomFFmpeg::ProgramSource(AVMediaType AType) const {
  // Every input's programs with the wanted id are tried in file order, and the first free stream
  // of the type wins.
  for (int I = 0; I < InputFileCount; ++I)
    for (unsigned P = 0; P < InputFiles[I]->nb_programs; ++P) {
      const AVProgram* Program = InputFiles[I]->programs[P];
      if (Program->id != ProgramId) continue;
      const int Source = FreeSourceOfProgram(I, *Program, AType);
      if (Source >= 0) return Source;
    }
  return -1;
}

int TCustomFFmpeg::FreeSourceOfProgram(int AFileIndex, const AVProgram& AProgram, AVMediaType AType) const {
  const TRunTables& R = *RunTables;
  for (unsigned K = 0; K < AProgram.nb_stream_indexes; ++K) {
    // A program's stream indexes count within its own file, hence the file's IstIndex offset.
    const int Candidate = R.Files[AFileIndex].IstIndex + static_cast<int>(AProgram.stream_index[K]);
    // Only untaken streams qualify; unlike FreeSource there is no second pass over streams already
    // taken.
    if (R.InputStreams[Candidate]->Discard && TypeOf(R.InputStreams[Candidate]->St) == AType) return Candidate;
  }
  return -1;
}

// The first input stream of the type that no output takes yet; several outputs may
// share one input: failing that, the last one of the type. -1 when there is none.
int TCustomFFmpeg::FreeSource(AVMediaType AType) const {
  const TRunTables& R = *RunTables;
  for (size_t I = 0; I < R.InputStreams.size(); ++I)
    if (R.InputStreams[I]->Discard && TypeOf(R.InputStreams[I]->St) == AType) return static_cast<int>(I);
  // The second pass runs from the end and ignores Discard, so two audio outputs with a single
  // audio input both take that input.
  for (size_t I = R.InputStreams.size(); I-- > 0;)
    if (TypeOf(R.InputStreams[I]->St) == AType) return static_cast<int>(I);
  return -1;
}

// The output's layout goes to the log before a mapping failure is raised.
void TCustomFFmpeg::FailMapping(const OutputStream& AOst, const std::string& AMessage) {
  // The dump goes out before Fail so the log shows which output could not be mapped.
  av::av_dump_format(OutputFiles[AOst.FileIndex].get(), AOst.FileIndex, OutputFiles[AOst.FileIndex]->url, 1);
  Fail(AMessage);
}

void TCustomFFmpeg::LogStreamMapping() {
  // Logged unless verbosity is negative or no log handler is set.
  if (Verbose < 0 || !OnLogHandler) return;
  Log(1, "Stream mapping:");
  for (const auto& Ost : RunTables->OutputStreams) {
    const InputStream& Ist = *RunTables->InputStreams[Ost->SourceIndex];
    Log(1, FormatText("  Stream #%d.%d -> #%d.%d", Ist.FileIndex, Ist.Index, Ost->FileIndex, Ost->Index));
    // The sync note appears only when a stream map named a sync stream other than the source.
    if (Ost->SyncIst != &Ist) Log(1, FormatText(" [sync #%d.%d]", Ost->SyncIst->FileIndex, Ost->SyncIst->Index));
  }
}

void TCustomFFmpeg::SetUpOutputStream(OutputStream& AOst, int AOrdinal) {
  InputStream& Ist = *RunTables->InputStreams[AOst.SourceIndex];
  AVStream* St = AOst.St;
  AVCodecContext* Enc = AOst.Encoder;
  const AVCodecParameters* In = Ist.St->codecpar;

  // An output's own language wins; otherwise the input's is copied, cut to three characters, so
  // "english" becomes "eng".
  if (!av::av_dict_get(St->metadata, "language", nullptr, 0))
    if (const AVDictionaryEntry* Lang = av::av_dict_get(Ist.St->metadata, "language", nullptr, 0))
      av::av_dict_set(&St->metadata, "language", std::string(Lang->value).substr(0, 3).c_str(), 0);
  St->disposition = Ist.St->disposition;

  if (AOst.Setup->StreamCopy) {
    // A codec tag set on the encoder context overrides the tag that the parameter copy brings
    // over.
    const uint32_t ForcedTag = Enc ? Enc->codec_tag : 0;
    if (av::avcodec_parameters_copy(St->codecpar, In) < 0) Fail("av_mallocz fail");
    const AVCodecTag* const* Table = OutputFiles[AOst.FileIndex]->oformat->codec_tag;
    // With neither a forced tag nor a conflict in the muxer's table, the input's tag stays as
    // copied.
    if (ForcedTag)
      St->codecpar->codec_tag = ForcedTag;
    else if (Table && !av::av_codec_get_id(Table, In->codec_tag) && av::av_codec_get_tag(Table, In->codec_id))
      St->codecpar->codec_tag = 0;  // the muxer chooses its own tag for this codec
    // Copied packets keep the input's time base, since nothing is re-encoded.
    St->time_base = Ist.St->time_base;
    switch (In->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        // A volume of 256 and a gain of 1.0 are the unchanged values; anything else needs decoded
        // samples.
        if (AudioVolume != 256) Fail("-acodec copy and -vol are incompatible (frames are not decoded)");
        if (AudioGain != 1.0) Fail("-acodec copy and an audio gain are incompatible (frames are not decoded)");
        // An audio output handler needs samples, so an input that nothing else decodes is decoded
        // just to be measured, with no encoding.
        if (OnAudioOutputHandler && !Ist.DecodingNeeded) Ist.DecodingNeeded = Ist.MeasuredOnly = true;
        if ((St->codecpar->block_align == 1 && In->codec_id == AV_CODEC_ID_MP3) || In->codec_id == AV_CODEC_ID_AC3)
          St->codecpar->block_align = 0;
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (OnCustomHookHandler) Fail("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
        if (UsingVHook) Fail("-vcodec copy and -vhook are incompatible (frames are not decoded)");
        break;
      case AVMEDIA_TYPE_SUBTITLE: break;
      default: Fail("invalid codec_type of output stream");
    }
    // Copied streams open no encoder and take no two-pass log.
    return;
  }

  switch (Enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // The encoder's channel count and the input's sample rate must both be known before the
      // audio queue is sized.
      if (Enc->ch_layout.nb_channels <= 0 || In->sample_rate <= 0)
        Fail(FormatText("Input stream #%d.%d holds no sound that can be read (no channels or sample rate)",
                        Ist.FileIndex, Ist.Index));
      // The queue starts with room for 1024 samples per channel, in the encoder's sample format.
      AOst.Fifo.reset(av::av_audio_fifo_alloc(Enc->sample_fmt, Enc->ch_layout.nb_channels, 1024));
      if (!AOst.Fifo) Fail("out of memory: no audio queue for an output stream");
      // Resampling is needed when the rates differ or when an audio sync method above 1 is chosen.
      AOst.AudioResample = Enc->sample_rate != In->sample_rate || AudioSyncMethod > 1;
      Ist.DecodingNeeded = AOst.EncodingNeeded = true;
      // A real encoding overrides a measure-only decode set earlier by a copied output of the same
      // input.
      Ist.MeasuredOnly = false;
      break;
    case AVMEDIA_TYPE_VIDEO: SetUpVideoEncoding(AOst, Ist); break;
    case AVMEDIA_TYPE_SUBTITLE: SetUpSubtitleEncoding(AOst, Ist); break;
    default: Fail("invalid codec_type of output stream");
  }

  if (Enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
    // The name is prefix, ordinal and ".log", such as "ffmpeg2pass-0.log" with no prefix given,
    // cut to 1023 characters.
    const std::string Name =
        ((PassLogFilePrefix.empty() ? std::string("ffmpeg2pass") : PassLogFilePrefix) + "-" +
         std::to_string(AOrdinal) + ".log")
            .substr(0, 1023);
    if (Enc->flags & AV_CODEC_FLAG_PASS1) {
      // The first pass only writes statistics, so the log is just created.
      AOst.LogFile = CreateSideFile(Name);
    } else {
      TMyFilePtr File(av::my_fopen(Name.c_str(), "r"));
      if (!File) Fail("creat open fail: " + Name);
      av::my_fseek(File.get(), 0, SEEK_END);
      // A failed ftell (-1) gives an empty buffer instead of a negative size.
      const long Size = std::max(0L, av::my_ftell(File.get()));
      av::my_fseek(File.get(), 0, SEEK_SET);
      char* Stats = static_cast<char*>(av::av_malloc(static_cast<size_t>(Size) + 1));
      if (!Stats) Fail("Could not allocate log buffer");
      const size_t Read = av::my_fread(Stats, 1, static_cast<size_t>(Size), File.get());
      // The terminator goes after the bytes actually read, so a short read still leaves a proper
      // string.
      Stats[Read] = 0;
      Enc->stats_in = Stats;  // freed with the encoder
      // The check comes after stats_in is set, so the buffer already belongs to the encoder when
      // the check fails.
      if (!PassLogIndexable(Stats)) Fail("Two-pass log is damaged: " + Name);
    }
  }
}

namespace {

// A new picture in the encoder's format and size.
bool AllocatePicture(TFramePtr& APicture, const AVCodecContext* AEnc) {
  APicture.reset(av::av_frame_alloc());
  if (!APicture) return false;
  APicture->format = AEnc->pix_fmt;
  APicture->width = AEnc->width;
  APicture->height = AEnc->height;
  // False when the frame cannot be allocated or the encoder has no pixel format; in the latter
  // case the frame exists but holds no buffer.
  return AEnc->pix_fmt != AV_PIX_FMT_NONE && av::av_frame_get_buffer(APicture.get(), 0) >= 0;
}

}  // namespace

void TCustomFFmpeg::SetUpVideoEncoding(OutputStream& AOst, InputStream& AIst) {
  RequireVideoLibs();
  AVCodecContext* Enc = AOst.Encoder;
  // Video set-up needs the input's decoder context for its size and pixel format.
  const AVCodecContext* Dec = AIst.Decoder;
  if (!Dec) Fail(FormatText("Unsupported codec (id=%d) for input stream #%d.%d", AIst.St->codecpar->codec_id,
                            AIst.FileIndex, AIst.Index));
  // A size the set-up cannot know would give a scaler or an encoder of no size.
  if (Dec->width <= 0 || Dec->height <= 0)
    Fail(FormatText("Unknown frame size of input stream #%d.%d", AIst.FileIndex, AIst.Index));
  if (Enc->width <= 0 || Enc->height <= 0)
    Fail(FormatText("Unknown frame size for output stream #%d.%d: set a frame size", AOst.FileIndex, AOst.Index));
  // Crop trims the decoded picture and padding adds to the encoded one: a 720x576 input cropped 8
  // left and 8 right is 704 wide before scaling.
  const int CropWidth = CropLeft + CropRight, CropHeight = CropTop + CropBottom;
  const int PadWidth = PadLeft + PadRight, PadHeight = PadTop + PadBottom;
  if (Dec->width - CropWidth <= 0)
    Fail("Horizontal crop dimensions are outside the range of the original image.\n"
         "Remember to crop first and scale second.");
  if (Dec->height - CropHeight <= 0)
    Fail("Vertical crop dimensions are outside the range of the original image.\n"
         "Remember to crop first and scale second.");
  if (Enc->width - PadWidth <= 0 || Enc->height - PadHeight <= 0)
    Fail(FormatText("Padding leaves no room for the picture of output stream #%d.%d", AOst.FileIndex, AOst.Index));

  AOst.VideoCrop = CropWidth + CropHeight != 0;
  AOst.VideoPad = PadWidth + PadHeight != 0;
  // Scaling is needed unless the cropped and padded input equals the encoder's size and the pixel
  // formats match; 720 - 16 + 16 = 720 wide in the same format needs none.
  AOst.VideoResample = Enc->width != Dec->width - CropWidth + PadWidth ||
                       Enc->height != Dec->height - CropHeight + PadHeight || Enc->pix_fmt != Dec->pix_fmt;
  if (AOst.VideoCrop) {
    AOst.TopBand = CropTop;
    AOst.LeftBand = CropLeft;
    AOst.BottomBand = CropBottom;
    AOst.RightBand = CropRight;
  }
  if (AOst.VideoPad) {
    AOst.PadTop = PadTop;
    AOst.PadBottom = PadBottom;
    AOst.PadLeft = PadLeft;
    AOst.PadRight = PadRight;
    // Padding without scaling still needs a picture of the encoder's size to place the input into.
    if (!AOst.VideoResample && !AllocatePicture(AOst.PictTmp, Enc)) Fail("avpicture_alloc fail");
  }
  if (AOst.VideoResample) {
    if (!ScalerConverts(Dec->pix_fmt, Enc->pix_fmt)) {
      const char* Name = av::av_get_pix_fmt_name(Dec->pix_fmt);
      Fail(FormatText("Pixel format %s of input stream #%d.%d cannot be converted", Name ? Name : "none",
                      AIst.FileIndex, AIst.Index));
    }
    if (!AllocatePicture(AOst.PictTmp, Enc)) Fail("Cannot allocate temp picture, check pix fmt");
    // A sws_flags value in the scale options replaces the stored flags, and stays in force for
    // later streams.
    int64_t Flags = SwsFlags;
    if (ScaleOpts && av::av_opt_get_int(ScaleOpts.get(), "sws_flags", 0, &Flags) >= 0)
      SwsFlags = static_cast<int32_t>(Flags);
    // The scaler maps the cropped input area onto the output area less the padding.
    AOst.ImgResampleCtx.reset(av::sws_getContext(Dec->width - CropWidth, Dec->height - CropHeight, Dec->pix_fmt,
                                                 Enc->width - PadWidth, Enc->height - PadHeight, Enc->pix_fmt,
                                                 SwsFlags, nullptr, nullptr, nullptr));
    if (!AOst.ImgResampleCtx) Fail("Cannot get resampling context");
    AOst.ResampleHeight = FiltersActive ? Dec->height : Dec->height - CropHeight;
  }
  AOst.EncodingNeeded = AIst.DecodingNeeded = true;
  // Cleared so any message found after ConfigureFilters belongs to this attempt.
  LastErrorText.clear();
  if (FiltersActive && ConfigureFilters(AIst, AOst) != 0)
    Fail(LastErrorText.empty() ? std::string("Error opening filters!") : "Error opening filters: " + LastErrorText);
}

namespace {

// The styles of a plain ASS script: what text subtitles look like when the input does
// not say.
constexpr const char* DefaultAssHeader =
    "[Script Info]\r\n"
    "ScriptType: v4.00+\r\n"
    "PlayResX: 384\r\n"
    "PlayResY: 288\r\n"
    "\r\n"
    "[V4+ Styles]\r\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n"
    "\r\n"
    "[Events]\r\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

}  // namespace

void TCustomFFmpeg::SetUpSubtitleEncoding(OutputStream& AOst, InputStream& AIst) {
  AVCodecContext* Enc = AOst.Encoder;
  // A missing or invalid time base becomes milliseconds.
  if (Enc->time_base.num <= 0 || Enc->time_base.den <= 0) Enc->time_base = AVRational{1, 1000};
  // Text encoders take their styles from a header (some cannot start without one): the
  // input's when it has one in that form, otherwise plain defaults.
  const AVCodecParameters* In = AIst.St->codecpar;
  const AVCodecDescriptor* Output = av::avcodec_descriptor_get(Enc->codec_id);
  // A header the encoder already has is kept, and only text subtitle encoders are given one.
  if (!Enc->subtitle_header && Output && (Output->props & AV_CODEC_PROP_TEXT_SUB)) {
    // Only ASS or SSA extradata is taken as a header; any other input gets the defaults.
    const bool InputHeader =
        In->extradata_size > 0 && (In->codec_id == AV_CODEC_ID_ASS || In->codec_id == AV_CODEC_ID_SSA);
    const uint8_t* Header = InputHeader ? In->extradata : reinterpret_cast<const uint8_t*>(DefaultAssHeader);
    const size_t Size = InputHeader ? static_cast<size_t>(In->extradata_size) : std::strlen(DefaultAssHeader);
    // One byte more than the header, zeroed by av_mallocz, so the copy also ends in a terminator.
    Enc->subtitle_header = static_cast<uint8_t*>(av::av_mallocz(Size + 1));
    if (!Enc->subtitle_header) Fail("av_mallocz fail");
    std::copy_n(Header, Size, Enc->subtitle_header);
    Enc->subtitle_header_size = static_cast<int>(Size);
  }
  AOst.EncodingNeeded = AIst.DecodingNeeded = true;
}

// ---------------------------------------------------------------------------
// Codecs, bitstream filters, meta-data and headers

namespace {

// "name" or "name=key=value:key=value": a filter with its options.
TBsfContextPtr MakeBitstreamFilter(const std::string& ASpec, const AVStream* AStream) {
  std::string Args = ASpec;
  // The text before the first '=' names the filter; whatever follows is read as ':'-separated
  // key=value pairs.
  const std::string Name = SplitText(Args, "=");
  const AVBitStreamFilter* Filter = av::av_bsf_get_by_name(Name.c_str());
  AVBSFContext* Raw = nullptr;
  if (!Filter || av::av_bsf_alloc(Filter, &Raw) < 0) Fail("Unknown bitstream filter " + Trim(ASpec));
  TBsfContextPtr Context(Raw);
  while (!Args.empty()) {
    std::string Pair = SplitText(Args, ":");
    const std::string Key = SplitText(Pair, "=");
    if (av::av_opt_set(Context.get(), Key.c_str(), Pair.c_str(), AV_OPT_SEARCH_CHILDREN) < 0)
      Fail("Invalid option " + Key + " of bitstream filter " + Name);
  }
  // Parameters come from the stream as it stands, and OpenCodecsAndHeaders copies each filter's
  // output back into it, so a stream's filters chain one on another.
  av::avcodec_parameters_copy(Context->par_in, AStream->codecpar);
  Context->time_base_in = AStream->time_base;
  if (av::av_bsf_init(Context.get()) < 0) Fail("Cannot initialise bitstream filter " + Name);
  return Context;
}

void FillDictionary(TDictionary& ADict, const std::map<std::string, std::string>& AOptions) {
  // Flags 0: each value is copied into the dictionary, replacing any entry of the same name.
  for (const auto& [Name, Value] : AOptions) av::av_dict_set(ADict.Address(), Name.c_str(), Value.c_str(), 0);
}

// The options of one run given through name=value lines, and those an open took: the
// libraries take what they know out of the dictionary they are handed.
struct TOptionUse {
  std::set<std::string> Given, Taken;
  void Offered(const std::map<std::string, std::string>& AOptions, const TDictionary& ALeft) {
    for (const auto& Option : AOptions) {
      Given.insert(Option.first);
      // An option counts as taken when it is gone from the dictionary the open handed back; the
      // match is case-sensitive, so only the exact name counts.
      if (!av::av_dict_get(ALeft.Get(), Option.first.c_str(), nullptr, AV_DICT_MATCH_CASE)) Taken.insert(Option.first);
    }
  }
};

}  // namespace

void TCustomFFmpeg::OpenCodecsAndHeaders() {
  TRunTables& R = *RunTables;
  TOptionUse Use;
  // Encoders' options given while every stream is copied reach no open at all.
  for (const auto& Option : CodecPrivateOptions) Use.Given.insert(Option.first);
  for (auto& Ost : R.OutputStreams) {
    // Copied streams open no encoder.
    if (!Ost->EncodingNeeded) continue;
    AVCodecContext* Enc = Ost->Encoder;
    const AVCodec* Codec = av::avcodec_find_encoder(Enc->codec_id);
    if (!Codec) Fail(FormatText("Unsupported codec for output stream #%d.%d", Ost->FileIndex, Ost->Index));
    TDictionary Options;
    FillDictionary(Options, Ost->Setup->PrivateOptions);
    FitCodecThreads(Enc, Codec);
    {
      // Opening codecs is serialised by CodecLock.
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      if (av::avcodec_open2(Enc, Codec, Options.Address()) < 0)
        Fail(FormatText("Error while opening codec for output stream #%d.%d - maybe incorrect parameters such as "
                        "bit_rate, rate, width or height",
                        Ost->FileIndex, Ost->Index));
    }
    // Options is read after the open, which has removed what it used.
    Use.Offered(Ost->Setup->PrivateOptions, Options);
    // The block encoder is made only for the libmp3lame encoder with more than one encode thread;
    // its construction errors become run failures.
    if (EncodeThreads > 1 && Enc->codec_type == AVMEDIA_TYPE_AUDIO && std::strcmp(Codec->name, "libmp3lame") == 0) {
      try {
        Ost->Blocks = std::make_unique<TBlockMp3Encoder>(*Enc, EncodeThreads);
      } catch (const std::runtime_error& AError) {
        Fail(AError.what());
      }
    }
    ExtraSize += Enc->extradata_size;
    // Stream parameters and time base come from the opened encoder, so the muxer sees what the
    // encoder actually uses.
    av::avcodec_parameters_from_context(Ost->St->codecpar, Enc);
    Ost->St->time_base = Enc->time_base;
    Ost->EncoderFrame.reset(av::av_frame_alloc());
    Ost->EncodedPacket.reset(av::av_packet_alloc());
    if (!Ost->EncoderFrame || !Ost->EncodedPacket) Fail("av_mallocz fail");
  }
  // Filters are built once every encoder is open so they see final parameters; each filter's
  // output parameters replace the stream's.
  for (auto& Ost : R.OutputStreams)
    for (const std::string& Spec : BitstreamFilters[Ost->FileIndex][Ost->Index]) {
      Ost->BitstreamFilters.push_back(MakeBitstreamFilter(Spec, Ost->St));
      av::avcodec_parameters_copy(Ost->St->codecpar, Ost->BitstreamFilters.back()->par_out);
    }

  // Decoders are opened only for inputs that some output needs decoded, but every input's clock is
  // reset either way.
  for (auto& Ist : R.InputStreams) {
    if (Ist->DecodingNeeded) {
      AVCodecContext* Dec = Ist->Decoder;
      const AVCodec* Codec = Dec ? av::avcodec_find_decoder(Dec->codec_id) : nullptr;
      if (!Codec)
        Fail(FormatText("Unsupported codec (id=%d) for input stream #%d.%d", Dec ? Dec->codec_id : 0, Ist->FileIndex,
                        Ist->Index));
      FitCodecThreads(Dec, Codec);
      // The lock holds for the rest of the block, covering the open and the frame allocation.
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      if (av::avcodec_open2(Dec, Codec, nullptr) < 0)
        Fail(FormatText("Error while opening codec for input stream #%d.%d", Ist->FileIndex, Ist->Index));
      Ist->Decoded.reset(av::av_frame_alloc());
      if (!Ist->Decoded) Fail("av_mallocz fail");
    }
    Ist->Pts = 0;
    Ist->NextPts = NoPtsValue;
    Ist->IsStart = true;
  }

  for (int M = 0; M < MetaDataMapCount; ++M) {
    const TMetaDataMap& Map = MetaDataMaps[M];
    if (Map.OutFile < 0 || Map.OutFile >= OutputFileCount)
      Fail(FormatText("Invalid output file index %d map_meta_data(%d,%d)", Map.OutFile, Map.OutFile, Map.InFile));
    if (Map.InFile < 0 || Map.InFile >= InputFileCount)
      Fail(FormatText("Invalid input file index %d map_meta_data(%d,%d)", Map.InFile, Map.OutFile, Map.InFile));
    // Both indexes are checked first; with flags 0, an input entry replaces an output entry of the
    // same key.
    av::av_dict_copy(&OutputFiles[Map.OutFile]->metadata, InputFiles[Map.InFile]->metadata, 0);
  }

  // The SDP is printed only when every output file uses the rtp muxer.
  bool WantSdp = true;
  for (int F = 0; F < OutputFileCount; ++F) {
    TDictionary Options;
    FillDictionary(Options, OutputMuxing[F].PrivateOptions);
    const AVClass* const* MuxerClass = &OutputFiles[F]->oformat->priv_class;
    // "preload" is set only for a muxer whose options list it, from the file's PreloadUs.
    if (*MuxerClass &&
        av::av_opt_find(const_cast<const AVClass**>(MuxerClass), "preload", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      av::av_dict_set(Options.Address(), "preload", std::to_string(OutputMuxing[F].PreloadUs).c_str(), 0);
    // The time scale option is added before the header is written so the muxer receives it;
    // Offered runs after, once the muxer has taken its options.
    KeepEditListExact(F, Options);
    WriteOutputHeader(F, Options);
    Use.Offered(OutputMuxing[F].PrivateOptions, Options);
    if (std::string(OutputFiles[F]->oformat->name) != "rtp") WantSdp = false;
  }
  std::set<std::string> Unused;
  // An option offered to some open but taken by none is reported as unused.
  for (const std::string& Name : Use.Given)
    if (!Use.Taken.count(Name)) Unused.insert(Name);
  ReportUnusedOptions(Unused);
  if (WantSdp && OnLogHandler) {
    std::vector<AVFormatContext*> Files;
    for (int F = 0; F < OutputFileCount; ++F) Files.push_back(OutputFiles[F].get());
    char Sdp[2048] = {};
    // One session description covers all output files.
    av::av_sdp_create(Files.data(), OutputFileCount, Sdp, sizeof Sdp);
    Log(1, "SDP: " + Trim(Sdp));
  }
  // The clock for progress reports starts once every header is written.
  TimerStart = av::av_gettime();
}

// An MP4 family file keeps its edit list (the encoder's delay cut off the front, the
// last frame's padding off the end) in the movie's time scale, milliseconds unless told
// otherwise: at the audio's own rate it holds the exact count of samples.
void TCustomFFmpeg::KeepEditListExact(int AFileIndex, TDictionary& AOptions) {
  const AVFormatContext* Output = OutputFiles[AFileIndex].get();
  const AVClass* const* MuxerClass = &Output->oformat->priv_class;
  // Left alone when the muxer has no "movie_timescale" option or the caller already set one.
  if (!*MuxerClass || av::av_dict_get(AOptions.Get(), "movie_timescale", nullptr, 0) ||
      !av::av_opt_find(const_cast<const AVClass**>(MuxerClass), "movie_timescale", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    return;
  // The first video or audio stream decides: a video stream before any audio leaves the scale
  // alone, while audio first at 44100 Hz gives a time scale of 44100.
  for (unsigned S = 0; S < Output->nb_streams; ++S) {
    const AVCodecParameters* Par = Output->streams[S]->codecpar;
    if (Par->codec_type == AVMEDIA_TYPE_VIDEO) return;  // the pictures' clock keeps its scale
    if (Par->codec_type == AVMEDIA_TYPE_AUDIO && Par->sample_rate > 0) {
      av::av_dict_set_int(AOptions.Address(), "movie_timescale", Par->sample_rate, 0);
      return;
    }
  }
}

// An MP3 output with a tag of the engine's own gets it first, then the muxer's header
// with the muxer's ID3v2 turned off: its Xing/LAME frame follows the tag, as it would
// its own, and is found there again at the end.
void TCustomFFmpeg::WriteOutputHeader(int AFileIndex, TDictionary& AOptions) {
  AVFormatContext* Output = OutputFiles[AFileIndex].get();
  const TId3v2Tag& Tag = OutputMuxing[AFileIndex].Id3v2Tag;
  // A version the caller asks of the muxer wins: 3 or 4 in this tag, any other the
  // muxer's own way (0: no ID3v2 tag).
  int Version = Tag.Version;
  // The asked version overrides only when the tag has a version of its own: tag 3 with
  // id3v2_version=4 writes 4, and tag 0 stays 0.
  if (const AVDictionaryEntry* Asked = av::av_dict_get(AOptions.Get(), "id3v2_version", nullptr, 0); Asked && Version)
    Version = std::atoi(Asked->value);
  const bool OwnTag =
      (Version == 3 || Version == 4) && std::string(Output->oformat->name) == "mp3" && Output->pb;
  if (OwnTag) {
    // The muxer's ID3v2 is turned off and the options go to avformat_init_output, which starts the
    // muxer before any bytes are written.
    av::av_dict_set(AOptions.Address(), "id3v2_version", "0", 0);
    if (av::avformat_init_output(Output, AOptions.Address()) < 0)
      Fail(FormatText("Could not write header for output file #%d (incorrect codec parameters ?)", AFileIndex));
    TId3v2Tag Whole = Tag;
    Whole.Version = Version;
    // The muxer names itself in the "encoder" tag when it starts, as its own tag would.
    const AVDictionaryEntry* Encoder = av::av_dict_get(Output->metadata, "encoder", nullptr, 0);
    const bool Named = std::any_of(Whole.Texts.begin(), Whole.Texts.end(),
                                   [](const TId3TextFrame& F) { return F.Id == "TSSE"; });
    // A TSSE frame is added from the "encoder" entry only when the tag has none already.
    if (Encoder && !Named) Whole.Texts.push_back({"TSSE", "", {Encoder->value}});
    // The muxer's ID3v1 tag, written at the end, takes its fields by the frames' names.
    for (const TId3TextFrame& F : Whole.Texts)
      if (F.Id != "TXXX") av::av_dict_set(&Output->metadata, F.Id.c_str(), Id3JoinedValues(F).c_str(), 0);
    const std::vector<uint8_t> Bytes = Id3v2TagBytes(Whole);
    // The tag bytes go straight to the I/O context, ahead of whatever write_header writes.
    av::avio_write(Output->pb, Bytes.data(), static_cast<int>(Bytes.size()));
  }
  // With the own tag the options were already handed to avformat_init_output, so none are passed
  // again.
  if (av::avformat_write_header(Output, OwnTag ? nullptr : AOptions.Address()) < 0)
    Fail(FormatText("Could not write header for output file #%d (incorrect codec parameters ?)", AFileIndex));
}

// ---------------------------------------------------------------------------
// Main loop

void TCustomFFmpeg::CorrectTimestamps(InputStream& AIst, AVPacket* APacket) {
  const AVRational Tb = AIst.St->time_base;
  // The file's offset in microseconds, rescaled to the stream's base: 2 s in a 1/90000 base is
  // 180000 ticks.
  const int64_t Offset = av::av_rescale_q(InputTsOffsets[AIst.FileIndex], MicroSeconds, Tb);
  if (APacket->dts != NoPtsValue) APacket->dts += Offset;
  if (APacket->pts != NoPtsValue) APacket->pts += Offset;
  // A scale of 0 means none, and streams at or past MAX_STREAMS are never scaled.
  const double Scale = AIst.Index < MAX_STREAMS ? InputTsScale[AIst.FileIndex][AIst.Index] : 0;
  if (Scale != 0) {
    if (APacket->pts != NoPtsValue) APacket->pts = std::llround(APacket->pts * Scale);
    if (APacket->dts != NoPtsValue) APacket->dts = std::llround(APacket->dts * Scale);
  }
  // No correction when timestamps are to be copied unchanged, or when the stream has no expected
  // next time yet.
  if (APacket->dts != NoPtsValue && AIst.NextPts != NoPtsValue && !CopyTs) {
    const int64_t Dts = av::av_rescale_q(APacket->dts, Tb, MicroSeconds);
    const int64_t Delta = Dts - AIst.NextPts;
    // A jump beyond the threshold (in seconds) either way counts, as does a dts more than a
    // microsecond behind Pts; with a threshold of 10, a dts 12 s past NextPts gives a Delta of
    // 12000000.
    if (std::fabs(static_cast<double>(Delta)) > DtsDeltaThreshold * 1000000.0 || Dts + 1 < AIst.Pts) {
      // The file's offset absorbs the jump, so later packets of every stream of that file shift by
      // the same amount.
      InputTsOffsets[AIst.FileIndex] -= Delta;
      if (Verbose > 2)
        Log(1, FormatText("timestamp discontinuity %lld, new offset= %lld", static_cast<long long>(Delta),
                          static_cast<long long>(InputTsOffsets[AIst.FileIndex])));
      // This packet is shifted too, in its own stream's base.
      const int64_t Shift = av::av_rescale_q(Delta, MicroSeconds, Tb);
      APacket->dts -= Shift;
      if (APacket->pts != NoPtsValue) APacket->pts -= Shift;
    }
  }
}

void TCustomFFmpeg::RunMainLoop() {
  TRunTables& R = *RunTables;
  AVPacket* Packet = R.Packet.get();
  int64_t LastReport = TimerStart;
  while (!StopWanted()) {
    // Each pass reads from the file furthest behind, by input time when InputSync is set and by
    // output time otherwise; files at their end are passed over.
    double OptsMin = 1e100, IptsMin = 1e100;
    int Chosen = -1;
    for (auto& Ost : R.OutputStreams) {
      const InputStream& Ist = *R.InputStreams[Ost->SourceIndex];
      const AVMediaType Type = TypeOf(Ost->St);
      // Encoded video is measured by frames sent to the encoder, in the encoder's base; every
      // other output by the end of what has been muxed.
      const double Opts = (Type == AVMEDIA_TYPE_VIDEO && Ost->EncodingNeeded)
                              ? Ost->SyncOpts * av_q2d(Ost->Encoder->time_base)
                              : Ost->MuxedEnd * av_q2d(Ost->St->time_base);
      const double Ipts = static_cast<double>(Ist.Pts);
      if (!R.Files[Ist.FileIndex].EofReached) {
        if (Ipts < IptsMin) {
          IptsMin = Ipts;
          if (InputSync) Chosen = Ist.FileIndex;
        }
        if (Opts < OptsMin) {
          OptsMin = Opts;
          if (!InputSync) Chosen = Ist.FileIndex;
        }
      }
      // Any output at its type's frame limit ends the run; the type check bounds the MaxFrames
      // index.
      if (Type >= 0 && Type < 4 && Ost->FrameNumber >= MaxFrames[Type]) {
        Chosen = -1;
        break;
      }
    }
    // No readable file is left, or a frame limit was reached.
    if (Chosen < 0) break;
    // The run stops once the least output time reaches RecordingTime in seconds: with 10000000 it
    // stops when OptsMin is 10.0 or more.
    if (!(static_cast<double>(RecordingTime) / 1000000 > OptsMin)) break;
    // Only the first output file's size is checked against the limit.
    if (LimitFileSize != 0 && OutputFiles[0]->pb && av::avio_seek(OutputFiles[0]->pb, 0, SEEK_CUR) > LimitFileSize)
      break;

    if (const int Err = av::av_read_frame(InputFiles[Chosen].get(), Packet); Err < 0) {
      if (Err == AVERROR(EAGAIN)) {
        Platform::SleepMs(10);  // a live input has nothing yet
        continue;
      }
      // ReadOnAfterError decides whether the error is passed over; otherwise the file is taken as
      // ended, and with Shortest the whole run ends.
      if (ReadOnAfterError(Chosen, Err)) continue;
      R.Files[Chosen].EofReached = true;
      if (Shortest) break;
      continue;
    }
    if (DoPktDump)
      av::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, Packet, DoHexDump,
                           Packet->stream_index < R.Files[Chosen].NbStreams
                               ? InputFiles[Chosen]->streams[Packet->stream_index]
                               : InputFiles[Chosen]->streams[0]);
    // Packets of streams missing from the table, or used by no output, are dropped unread.
    if (Packet->stream_index >= R.Files[Chosen].NbStreams ||
        R.InputStreams[R.Files[Chosen].IstIndex + Packet->stream_index]->Discard) {
      av::av_packet_unref(Packet);
      continue;
    }
    const int IstIndex = R.Files[Chosen].IstIndex + Packet->stream_index;
    InputStream& Ist = *R.InputStreams[IstIndex];
    CorrectTimestamps(Ist, Packet);
    // A packet that fails is logged and skipped unless ExitOnError turns it into a run failure.
    if (OutputPacket(Ist, IstIndex, Packet) < 0) {
      av::av_packet_unref(Packet);
      const std::string Message = FormatText("Error while decoding stream #%d.%d", Ist.FileIndex, Ist.Index);
      if (ExitOnError) Fail(Message);
      if (Verbose >= 0) Log(1, Message);
      continue;
    }
    av::av_packet_unref(Packet);
    const int64_t Now = av::av_gettime();
    // Progress is reported at most once per ProgressIntervalUs.
    if (Now - LastReport > ProgressIntervalUs) {
      LastReport = Now;
      PrintReport(false);
    }
  }
}

void TCustomFFmpeg::FinishRun() {
  TRunTables& R = *RunTables;
  for (size_t I = 0; I < R.InputStreams.size(); ++I)
    if (R.InputStreams[I]->DecodingNeeded) OutputPacket(*R.InputStreams[I], static_cast<int>(I), nullptr);
  RecordAudioTallies();
  // The filters are flushed before the trailers, so their last packets still reach the files.
  for (auto& Ost : R.OutputStreams) FlushBitstreamFilters(*Ost);
  // The trailer flushes what is still buffered: a write that fails here leaves the
  // output incomplete, and the run must not end as a success.
  for (int F = 0; F < OutputFileCount; ++F)
    if (const int Err = av::av_write_trailer(OutputFiles[F].get()); Err < 0)
      throw FFMpegException(std::string(OutputFiles[F]->url ? OutputFiles[F]->url : "") +
                            ": cannot write: " + ErrorText(Err));
  PrintReport(true);
  // Finished holds only when no stop was asked, so a stopped run that still wrote its trailers is
  // not taken as complete.
  Finished = !StopWanted();
}
