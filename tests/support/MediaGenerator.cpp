/*
 * Builds small media files for the tests from a spec and reads files back for checking. The spec
 * can hold a moving test-pattern video, sine-tone audio tracks, text or bitmap subtitles and cover
 * pictures; the read side returns decoded samples, decoded pictures, tags, covers and per-packet
 * facts. On the writing side one TOutput owns the muxer, and each stream is a TTrack subclass that
 * creates its stream before the header is written. A loop then keeps advancing whichever
 * unfinished track has the earliest next timestamp, flushes every track and writes the trailer. On
 * the reading side a file is opened and probed, one stream is chosen, and each of its packets goes
 * through DecodeAll into a per-frame callback. Codec opening and stream probing run while holding
 * CodecLock, and every failure throws std::runtime_error naming the file and the step.
 */
#include "MediaGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Decoding.h"
#include "FFmpeg.h"

namespace {

// The message is "file: step"; the library's text for the error is appended in parentheses only
// when AError is negative, so the default 0 adds nothing. It always throws, so no caller continues
// past a failed step.
[[noreturn]] void Fail(const std::string& AFileName, const std::string& AStep, int AError = 0) {
  std::string Message = AFileName + ": " + AStep;
  if (AError < 0) {
    char Text[AV_ERROR_MAX_STRING_SIZE] = {};
    av::av_strerror(AError, Text, sizeof Text);
    Message += std::string(" (") + Text + ")";
  }
  throw std::runtime_error(Message);
}

// The file being made: its muxer context and its I/O, closed on every way out. A file
// that was not finished is removed, so no test finds half a file.
class TOutput {
public:
  // The muxer is chosen by AFormat's name. The one packet that every track reuses for writing is
  // allocated here too. The file on disk is not created until Begin.
  TOutput(const std::string& AFileName, const std::string& AFormat) : FileName(AFileName) {
    AVFormatContext* Raw = nullptr;
    const int Err = av::avformat_alloc_output_context2(&Raw, nullptr, AFormat.c_str(), AFileName.c_str());
    if (Err < 0 || !Raw) Fail(AFileName, "no muxer \"" + AFormat + "\"", Err);
    Context.reset(Raw);
    Packet.reset(av::av_packet_alloc());
    if (!Packet) Fail(AFileName, "no packet");
  }
  // Runs when a Fail thrown after construction unwinds the stack, so an aborted write closes the
  // I/O and deletes the partial file. After a successful End, pb is already null and Finished is
  // true, so nothing happens here.
  ~TOutput() {
    if (Context && Context->pb) av::avio_closep(&Context->pb);
    if (!Finished) std::remove(FileName.c_str());
  }
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  // Read by FindEncoder before each encoder is opened, because the global-header flag only has an
  // effect if it is set before avcodec_open2.
  bool NeedsGlobalHeader() const { return Context->oformat->flags & AVFMT_GLOBALHEADER; }

  // Every stream and all container metadata must already be configured, because the header is
  // written from them. Formats flagged AVFMT_NOFILE do their own I/O, so no file is opened for
  // them.
  void Begin() {
    if (!(Context->oformat->flags & AVFMT_NOFILE)) {
      const int Err = av::avio_open(&Context->pb, FileName.c_str(), AVIO_FLAG_WRITE);
      if (Err < 0) Fail(FileName, "cannot create the file", Err);
    }
    const int Err = av::avformat_write_header(Context.get(), nullptr);
    if (Err < 0) Fail(FileName, "cannot write the header", Err);
  }

  // APacket's timestamps are in ATimeBase; the muxer gets them in the stream's.
  void Write(AVPacket* APacket, AVStream* AStream, AVRational ATimeBase) {
    // Writing the header may have replaced the stream's time base with the muxer's own, so every
    // packet is rescaled. For example, 1500 in 1/1000 becomes 135000 in 1/90000.
    av::av_packet_rescale_ts(APacket, ATimeBase, AStream->time_base);
    APacket->stream_index = AStream->index;
    // The interleaving write buffers packets so they come out ordered across the streams. Any
    // error ends the whole file through Fail.
    const int Err = av::av_interleaved_write_frame(Context.get(), APacket);
    if (Err < 0) Fail(FileName, "cannot write a packet", Err);
  }

  void End() {
    // Finished becomes true only after both the trailer and the close succeed. A throw at either
    // step leaves it false, and the destructor then deletes the file.
    int Err = av::av_write_trailer(Context.get());
    if (Err < 0) Fail(FileName, "cannot write the trailer", Err);
    if (Context->pb) {
      Err = av::avio_closep(&Context->pb);
      if (Err < 0) Fail(FileName, "cannot close the file", Err);
    }
    Finished = true;
  }

  std::string FileName;
  // Owns the muxer context; the destructor closes its pb before the context is released.
  TOutputContextPtr Context;
  // Shared by every track's writes. Each writer unrefs it after writing, so it is empty for the
  // next use.
  TPacketPtr Packet;
  bool Finished = false;
};

// One stream of the file and its encoder. NextPts is the time of the next frame the
// track would produce, in TimeBase; the tracks are advanced in time order so the
// muxer gets them interleaved.
class TTrack {
public:
  // Keeps a reference to AOutput, so a track must not outlive the TOutput it writes to.
  explicit TTrack(TOutput& AOutput) : FOutput(AOutput) {}
  virtual ~TTrack() = default;
  TTrack(const TTrack&) = delete;
  TTrack& operator=(const TTrack&) = delete;

  // The writing loop calls EncodeNext only while Done is false. Each call must advance NextPts or
  // bring Done closer, or the loop would never end.
  virtual bool Done() const = 0;
  virtual void EncodeNext() = 0;
  // Sending a null frame drains the packets an encoder still holds, such as reordered B-frames or
  // the final audio frame.
  virtual void Flush() { Send(nullptr); }

  // Compared across tracks together with TimeBase using av_compare_ts, so tracks with different
  // time bases still interleave by real time.
  int64_t NextPts = 0;
  // A placeholder until OpenEncoder or TPictureTrack stores the real base.
  AVRational TimeBase{1, 1};

protected:
  // Rejects an encoder of the wrong media type and creates FCodec. It must run before OpenEncoder;
  // subclasses set the codec's fields in between the two calls.
  const AVCodec* FindEncoder(const std::string& AName, AVMediaType AType) {
    const AVCodec* Codec = av::avcodec_find_encoder_by_name(AName.c_str());
    if (!Codec || Codec->type != AType) Fail(FOutput.FileName, "no encoder \"" + AName + "\"");
    FCodec.reset(av::avcodec_alloc_context3(Codec));
    if (!FCodec) Fail(FOutput.FileName, "no codec context for \"" + AName + "\"");
    // The library's own Vorbis encoder counts as experimental.
    FCodec->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // Must be set before the encoder is opened, so that the codec's headers end up in the stream
    // parameters when the muxer wants them there.
    if (FOutput.NeedsGlobalHeader()) FCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return Codec;
  }

  // Opens the encoder and only then creates the stream and copies the codec parameters into it, so
  // the copy includes what opening filled in, such as extradata. ALanguage becomes the stream's
  // language tag only when it is not empty.
  void OpenEncoder(const AVCodec* ACodec, const std::string& ALanguage) {
    int Err;
    {
      // Opening runs while holding CodecLock, as every codec open in this file does.
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      Err = av::avcodec_open2(FCodec.get(), ACodec, nullptr);
    }
    if (Err < 0) Fail(FOutput.FileName, std::string("cannot open encoder \"") + ACodec->name + "\"", Err);
    FStream = av::avformat_new_stream(FOutput.Context.get(), nullptr);
    if (!FStream) Fail(FOutput.FileName, "no stream");
    // Only the starting value: the muxer may change it in Begin, which is why Write rescales each
    // packet from the codec's base.
    FStream->time_base = FCodec->time_base;
    Err = av::avcodec_parameters_from_context(FStream->codecpar, FCodec.get());
    if (Err < 0) Fail(FOutput.FileName, "cannot copy the encoder's parameters", Err);
    if (!ALanguage.empty()) av::av_dict_set(&FStream->metadata, "language", ALanguage.c_str(), 0);
    // NextPts and the encoder's packet timestamps are both counted in this base.
    TimeBase = FCodec->time_base;
  }

  // Hands a frame (null: the end) to the encoder and writes every packet it gives back.
  void Send(AVFrame* AFrame) {
    // On a null frame, AVERROR_EOF means the encoder was already drained, so that case is
    // accepted. Any other send error fails.
    int Err = av::avcodec_send_frame(FCodec.get(), AFrame);
    if (Err < 0 && !(AFrame == nullptr && Err == AVERROR_EOF)) Fail(FOutput.FileName, "cannot encode", Err);
    AVPacket* Packet = FOutput.Packet.get();
    // Receives until EAGAIN, meaning the encoder needs more input, or EOF, meaning it is fully
    // drained. Each packet is written in the encoder's time base and then unreffed so the shared
    // packet is empty again.
    while ((Err = av::avcodec_receive_packet(FCodec.get(), Packet)) >= 0) {
      FOutput.Write(Packet, FStream, FCodec->time_base);
      av::av_packet_unref(Packet);
    }
    if (Err != AVERROR(EAGAIN) && Err != AVERROR_EOF) Fail(FOutput.FileName, "cannot encode", Err);
  }

  TFramePtr NewFrame() {
    TFramePtr Frame(av::av_frame_alloc());
    if (!Frame) Fail(FOutput.FileName, "no frame");
    return Frame;
  }

  TOutput& FOutput;
  TCodecContextPtr FCodec;
  AVStream* FStream = nullptr;
};

// The sample formats StoreSample can write. An encoder whose list contains none of them is refused
// in the audio constructor.
bool WritableSampleFormat(AVSampleFormat AFormat) {
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

// AValue in [-1, 1], stored as the sample format AFormat holds it.
void StoreSample(uint8_t* ATarget, AVSampleFormat AFormat, double AValue) {
  // Examples: for U8, -1 → 1, 0 → 128 and 1 → 255; for S16, 1.0 → 32767. Only DBL and DBLP reach
  // the default branch, because WritableSampleFormat admits nothing else. memcpy writes without
  // assuming ATarget is aligned.
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_U8P:
      *ATarget = static_cast<uint8_t>(std::lround(128.0 + 127.0 * AValue));
      break;
    case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P: {
      const auto V = static_cast<int16_t>(std::lround(32767.0 * AValue));
      std::memcpy(ATarget, &V, sizeof V);
      break;
    }
    case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P: {
      const auto V = static_cast<int32_t>(std::lround(2147483647.0 * AValue));
      std::memcpy(ATarget, &V, sizeof V);
      break;
    }
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP: {
      const auto V = static_cast<float>(AValue);
      std::memcpy(ATarget, &V, sizeof V);
      break;
    }
    default:
      std::memcpy(ATarget, &AValue, sizeof AValue);
      break;
  }
}

// Samples are written straight in the encoder's own sample format: no resampler needed.
class TAudioEncoderTrack : public TTrack {
public:
  // Rejects a zero or negative sample rate or channel count before anything is opened.
  TAudioEncoderTrack(TOutput& AOutput, const TAudioTrack& ATrack, double ASeconds)
      : TTrack(AOutput), FTrack(ATrack) {
    if (ATrack.SampleRate <= 0 || ATrack.Channels <= 0)
      Fail(AOutput.FileName, "audio needs a sample rate and channels");
    const AVCodec* Codec = FindEncoder(ATrack.Codec, AVMEDIA_TYPE_AUDIO);
    FFormat = AV_SAMPLE_FMT_NONE;
    // Takes the first writable format in the encoder's own list. If the encoder lists no formats,
    // the loop never runs and the constructor fails.
    for (const AVSampleFormat* F = Codec->sample_fmts; F && *F != AV_SAMPLE_FMT_NONE; ++F)
      if (WritableSampleFormat(*F)) {
        FFormat = *F;
        break;
      }
    if (FFormat == AV_SAMPLE_FMT_NONE) Fail(AOutput.FileName, "no sample format to write for " + ATrack.Codec);
    FCodec->sample_fmt = FFormat;
    FCodec->sample_rate = ATrack.SampleRate;
    // Uses the default channel layout for the channel count, for example the usual stereo layout
    // for 2.
    av::av_channel_layout_default(&FCodec->ch_layout, ATrack.Channels);
    // A time base of 1/SampleRate makes pts count samples, so NextPts is a sample index.
    FCodec->time_base = AVRational{1, ATrack.SampleRate};
    if (ATrack.BitRate > 0) FCodec->bit_rate = ATrack.BitRate;
    OpenEncoder(Codec, ATrack.Language);

    const bool AnySize = Codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    // Example: an encoder with frame_size 1024 and no variable-size capability gets 1024. A
    // variable-size encoder, or one reporting 0, also uses 1024.
    FFrameSize = (FCodec->frame_size > 0 && !AnySize) ? FCodec->frame_size : 1024;
    FShortLastFrame = AnySize || (Codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    // One second at 44100 Hz gives FTotal 44100: that is 43 full frames of 1024 (44032 samples)
    // followed by a last frame of 68.
    FTotal = std::llround(ASeconds * ATrack.SampleRate);
  }

  bool Done() const override { return NextPts >= FTotal; }

  void EncodeNext() override {
    // The last frame holds only the samples still owed, for example 68 in the case above.
    const int Count = static_cast<int>(std::min<int64_t>(FFrameSize, FTotal - NextPts));
    // An encoder that takes whole frames only gets the last one padded with silence.
    const int Size = FShortLastFrame ? Count : FFrameSize;
    TFramePtr Frame = NewFrame();
    Frame->nb_samples = Size;
    Frame->format = FFormat;
    Frame->sample_rate = FTrack.SampleRate;
    av::av_channel_layout_copy(&Frame->ch_layout, &FCodec->ch_layout);
    const int Err = av::av_frame_get_buffer(Frame.get(), 0);
    if (Err < 0) Fail(FOutput.FileName, "no sample buffer", Err);

    const bool Planar = av::av_sample_fmt_is_planar(FFormat);
    const int Bytes = av::av_get_bytes_per_sample(FFormat);
    const int Channels = FTrack.Channels;
    // Every channel gets the same tone value. Planar formats use one plane per channel;
    // interleaved formats put the channels side by side. For example, interleaved stereo S16
    // places sample 3 of channel 1 at byte (3*2+1)*2 = 14.
    for (int I = 0; I < Size; ++I) {
      const double Value = I < Count ? ToneSample(FTrack.Frequencies, NextPts + I, FTrack.SampleRate) : 0.0;
      for (int C = 0; C < Channels; ++C) {
        uint8_t* Target = Planar ? Frame->extended_data[C] + size_t(I) * Bytes
                                 : Frame->extended_data[0] + (size_t(I) * Channels + C) * Bytes;
        StoreSample(Target, FFormat, Value);
      }
    }
    // pts is the index of the first sample. NextPts advances by Count and not Size, so padding
    // never counts toward FTotal and Done becomes true exactly at FTotal.
    Frame->pts = NextPts;
    NextPts += Count;
    Send(Frame.get());
  }

private:
  TAudioTrack FTrack;
  AVSampleFormat FFormat;
  int FFrameSize = 1024;
  bool FShortLastFrame = false;
  int64_t FTotal = 0;
};

class TVideoEncoderTrack : public TTrack {
public:
  TVideoEncoderTrack(TOutput& AOutput, const TVideoTrack& ATrack, double ASeconds)
      : TTrack(AOutput), FTrack(ATrack) {
    // Rejects a zero or negative size, or a frame rate with a non-positive numerator or
    // denominator.
    if (ATrack.Width <= 0 || ATrack.Height <= 0 || ATrack.FrameRate.num <= 0 || ATrack.FrameRate.den <= 0)
      Fail(AOutput.FileName, "video needs a size and a frame rate");
    const AVCodec* Codec = FindEncoder(ATrack.Codec, AVMEDIA_TYPE_VIDEO);
    // An encoder that lists no pixel formats is taken to accept yuv420p.
    bool HasYuv420 = !Codec->pix_fmts;
    for (const AVPixelFormat* F = Codec->pix_fmts; F && *F != AV_PIX_FMT_NONE; ++F)
      HasYuv420 = HasYuv420 || *F == AV_PIX_FMT_YUV420P;
    if (!HasYuv420) Fail(AOutput.FileName, ATrack.Codec + " does not take yuv420p pictures");
    FCodec->pix_fmt = AV_PIX_FMT_YUV420P;
    FCodec->width = ATrack.Width;
    FCodec->height = ATrack.Height;
    // The time base is the reciprocal of the frame rate, so consecutive frames have pts 0, 1, 2
    // and so on; 25/1 gives 1/25.
    FCodec->time_base = AVRational{ATrack.FrameRate.den, ATrack.FrameRate.num};
    FCodec->framerate = ATrack.FrameRate;
    FCodec->sample_aspect_ratio = ATrack.SampleAspect;
    FCodec->bit_rate = ATrack.BitRate;
    FCodec->gop_size = 12;
    FCodec->max_b_frames = ATrack.MaxBFrames;
    OpenEncoder(Codec, "");
    // Set after OpenEncoder, because the stream only exists from then on.
    FStream->avg_frame_rate = ATrack.FrameRate;
    FStream->sample_aspect_ratio = ATrack.SampleAspect;
    // Example: 2 s at 30000/1001 is 59.94, which rounds to 60 frames.
    FTotal = std::llround(ASeconds * ATrack.FrameRate.num / ATrack.FrameRate.den);
  }

  bool Done() const override { return NextPts >= FTotal; }

  void EncodeNext() override {
    TFramePtr Frame = NewFrame();
    Frame->format = AV_PIX_FMT_YUV420P;
    Frame->width = FTrack.Width;
    Frame->height = FTrack.Height;
    const int Err = av::av_frame_get_buffer(Frame.get(), 0);
    if (Err < 0) Fail(FOutput.FileName, "no picture buffer", Err);
    // The frame number moves the bar and shifts the background from picture to picture.
    const int N = static_cast<int>(NextPts);
    // Example: at width 320, frame 45 starts the bar at 360 % 320 = 40, and with a bar width of 32
    // it covers columns 40 to 71.
    const int BarLeft = (N * 8) % FTrack.Width;
    for (int Y = 0; Y < FTrack.Height; ++Y) {
      uint8_t* Row = Frame->data[0] + size_t(Y) * Frame->linesize[0];
      for (int X = 0; X < FTrack.Width; ++X) {
        const bool InBar = X >= BarLeft && X < BarLeft + FTrack.Width / 10;
        // The background stays in 16..215, below the bar's 235, which lets BarColumn find the bar
        // after decoding.
        Row[X] = InBar ? 235 : static_cast<uint8_t>(16 + (X + Y + N * 4) % 200);
      }
    }
    // The chroma planes are half size, rounded up: a width of 101 gives 51 chroma columns.
    for (int Y = 0; Y < (FTrack.Height + 1) / 2; ++Y) {
      uint8_t* U = Frame->data[1] + size_t(Y) * Frame->linesize[1];
      uint8_t* V = Frame->data[2] + size_t(Y) * Frame->linesize[2];
      for (int X = 0; X < (FTrack.Width + 1) / 2; ++X) {
        U[X] = static_cast<uint8_t>(64 + (X + N * 2) % 128);
        V[X] = static_cast<uint8_t>(64 + (Y + N * 3) % 128);
      }
    }
    // pts is the frame index, because the time base is one frame.
    Frame->pts = NextPts++;
    Send(Frame.get());
  }

private:
  TVideoTrack FTrack;
  int64_t FTotal = 0;
};

// What the text-based subtitle encoders parse their styles from.
constexpr const char* AssHeader =
    "[Script Info]\r\n"
    "ScriptType: v4.00+\r\n"
    "PlayResX: 384\r\n"
    "PlayResY: 288\r\n"
    "\r\n"
    "[V4+ Styles]\r\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\r\n"
    "\r\n"
    "[Events]\r\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// Owns an AVSubtitle's rectangles and texts until the encoder has read them.
struct TSubtitleHolder {
  AVSubtitle Value{};
  // Frees the rectangles and their strings or pixel buffers even when Fail throws partway through,
  // since everything was allocated with the library's allocator.
  ~TSubtitleHolder() { av::avsubtitle_free(&Value); }
};

class TSubtitleEncoderTrack : public TTrack {
public:
  // Uses a millisecond time base. The encoder is given a library-allocated copy of AssHeader
  // before it is opened.
  TSubtitleEncoderTrack(TOutput& AOutput, const TSubtitleTrack& ATrack) : TTrack(AOutput), FTrack(ATrack) {
    const AVCodec* Codec = FindEncoder(ATrack.Codec, AVMEDIA_TYPE_SUBTITLE);
    FCodec->time_base = AVRational{1, 1000};
    FCodec->subtitle_header = reinterpret_cast<uint8_t*>(av::av_strdup(AssHeader));
    if (!FCodec->subtitle_header) Fail(AOutput.FileName, "no memory for the subtitle header");
    FCodec->subtitle_header_size = static_cast<int>(std::strlen(AssHeader));
    OpenEncoder(Codec, ATrack.Language);
    // Starts NextPts at the first cue so the cue interleaves correctly with the other tracks. A
    // track with no cues is Done at once.
    if (!FTrack.Cues.empty()) NextPts = Milliseconds(FTrack.Cues[0].Start);
  }

  bool Done() const override { return FNext >= FTrack.Cues.size(); }

  void EncodeNext() override {
    // Cues are written in list order, one per call.
    const TSubtitleCue& Cue = FTrack.Cues[FNext++];
    const int64_t Start = Milliseconds(Cue.Start);
    // At least 1 ms: a cue from 2.0 to 2.0 gets Start 2000 and Duration 1.
    const int64_t Duration = std::max<int64_t>(1, Milliseconds(Cue.End) - Start);

    TSubtitleHolder Subtitle;
    AVSubtitle& Sub = Subtitle.Value;
    Sub.rects = static_cast<AVSubtitleRect**>(av::av_mallocz(sizeof(AVSubtitleRect*)));
    if (!Sub.rects) Fail(FOutput.FileName, "no memory for a subtitle");
    Sub.rects[0] = static_cast<AVSubtitleRect*>(av::av_mallocz(sizeof(AVSubtitleRect)));
    if (!Sub.rects[0]) Fail(FOutput.FileName, "no memory for a subtitle");
    Sub.num_rects = 1;
    Sub.rects[0]->type = SUBTITLE_ASS;
    const std::string Dialogue = "0,0,Default,,0,0,0,," + Cue.Text;
    Sub.rects[0]->ass = av::av_strdup(Dialogue.c_str());
    // Example: Start 1500 ms gives pts 1500000. Display times are relative to pts, running from 0
    // to Duration ms.
    Sub.pts = Start * 1000;  // AV_TIME_BASE
    Sub.start_display_time = 0;
    Sub.end_display_time = static_cast<uint32_t>(Duration);

    std::vector<uint8_t> Buffer(64 * 1024);
    // Returns the number of bytes written into the 64 KiB buffer, or a negative error.
    const int Size = av::avcodec_encode_subtitle(FCodec.get(), Buffer.data(), static_cast<int>(Buffer.size()), &Sub);
    if (Size < 0) Fail(FOutput.FileName, "cannot encode a subtitle", Size);

    AVPacket* Packet = FOutput.Packet.get();
    Packet->data = Buffer.data();
    Packet->size = Size;
    // In milliseconds, the codec's time base, which Write rescales for the stream.
    Packet->pts = Packet->dts = Start;
    Packet->duration = Duration;
    Packet->flags |= AV_PKT_FLAG_KEY;
    // The muxer copies a packet that is not reference-counted.
    FOutput.Write(Packet, FStream, FCodec->time_base);
    av::av_packet_unref(Packet);

    // After the last cue, NextPts stays where it is and Done ends the track.
    if (FNext < FTrack.Cues.size()) NextPts = Milliseconds(FTrack.Cues[FNext].Start);
  }

  // Every packet is written during EncodeNext, so there is nothing to drain.
  void Flush() override {}

private:
  // Rounds to the nearest millisecond, halves away from zero: 1.2345 s gives 1235.
  static int64_t Milliseconds(double ASeconds) { return std::llround(ASeconds * 1000.0); }

  TSubtitleTrack FTrack;
  size_t FNext = 0;
};

// A cover picture as one packet of a still-picture stream, marked as attached.
class TPictureTrack : public TTrack {
public:
  // There is no encoder: the stream is described by the codec id of the named decoder, and the
  // bytes are written as they are. It uses a 1/90000 time base.
  TPictureTrack(TOutput& AOutput, const TCoverPicture& ACover) : TTrack(AOutput), FCover(ACover) {
    FStream = av::avformat_new_stream(FOutput.Context.get(), nullptr);
    if (!FStream) Fail(AOutput.FileName, "no picture stream");
    const AVCodec* Codec = av::avcodec_find_decoder_by_name(ACover.Codec.c_str());
    if (!Codec) Fail(AOutput.FileName, "no picture codec \"" + ACover.Codec + "\"");
    FStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    FStream->codecpar->codec_id = Codec->id;
    FStream->codecpar->width = ACover.Width;
    FStream->codecpar->height = ACover.Height;
    // Marks the stream as an attached picture, so readers see it as a cover and ReadCover finds it
    // by this flag.
    FStream->disposition = AV_DISPOSITION_ATTACHED_PIC;
    FStream->time_base = AVRational{1, 90000};
    if (!ACover.Description.empty()) av::av_dict_set(&FStream->metadata, "title", ACover.Description.c_str(), 0);
    // Kind is always stored as the stream's comment tag; Description becomes the title only when
    // it is not empty.
    av::av_dict_set(&FStream->metadata, "comment", ACover.Kind.c_str(), 0);
    TimeBase = FStream->time_base;
  }

  bool Done() const override { return FWritten; }

  // A single key packet at time 0. Done is true after this one call. On a tie at 0, tracks earlier
  // in the list go first.
  void EncodeNext() override {
    AVPacket* Packet = FOutput.Packet.get();
    // The muxer copies a packet that is not reference-counted.
    Packet->data = FCover.Bytes.data();
    Packet->size = static_cast<int>(FCover.Bytes.size());
    Packet->pts = Packet->dts = 0;
    Packet->flags |= AV_PKT_FLAG_KEY;
    FOutput.Write(Packet, FStream, TimeBase);
    av::av_packet_unref(Packet);
    FWritten = true;
  }

  void Flush() override {}

private:
  TCoverPicture FCover;
  bool FWritten = false;
};

// Most significant byte first: 3 is appended as 00 00 00 03.
void PutBigEndian32(std::string& ATarget, uint32_t AValue) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) ATarget += static_cast<char>((AValue >> Shift) & 0xFF);
}

// Each group of 3 bytes becomes 4 digits, and a short final group is padded with '='. A single
// byte gives two digits plus "==", and the output is always 4*ceil(n/3) characters long.
std::string Base64(const std::string& AData) {
  static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Text;
  for (size_t I = 0; I < AData.size(); I += 3) {
    const size_t Bytes = std::min<size_t>(3, AData.size() - I);
    uint32_t Group = 0;
    for (size_t K = 0; K < 3; ++K) Group = (Group << 8) | (K < Bytes ? uint8_t(AData[I + K]) : 0);
    for (size_t K = 0; K < 4; ++K) Text += K <= Bytes ? Digits[(Group >> (18 - 6 * K)) & 63] : '=';
  }
  return Text;
}

// The FLAC picture block that Ogg files carry, base64-encoded, in a comment.
std::string PictureBlockComment(const TCoverPicture& ACover) {
  // Any codec other than png is labeled image/jpeg. The fields are appended in order, each string
  // preceded by its length as a 32-bit big-endian number.
  const std::string Mime = ACover.Codec == "png" ? "image/png" : "image/jpeg";
  std::string Block;
  PutBigEndian32(Block, 3);  // front cover
  PutBigEndian32(Block, static_cast<uint32_t>(Mime.size()));
  Block += Mime;
  PutBigEndian32(Block, static_cast<uint32_t>(ACover.Description.size()));
  Block += ACover.Description;
  PutBigEndian32(Block, static_cast<uint32_t>(ACover.Width));
  PutBigEndian32(Block, static_cast<uint32_t>(ACover.Height));
  PutBigEndian32(Block, 24);
  PutBigEndian32(Block, 0);
  PutBigEndian32(Block, static_cast<uint32_t>(ACover.Bytes.size()));
  Block.append(ACover.Bytes.begin(), ACover.Bytes.end());
  return Base64(Block);
}

// The format names treated as Ogg, which carry the cover as a comment instead of as a picture
// stream.
bool IsOggFormat(const std::string& AFormat) { return AFormat == "ogg" || AFormat == "opus" || AFormat == "oga"; }

}  // namespace

// The average of unit sines, halved, so the result stays within [-0.5, 0.5]. Sample 0 is 0 for any
// set of frequencies. An empty list or a rate of 0 or less gives silence.
double ToneSample(const std::vector<double>& AFrequencies, int64_t ASampleIndex, int ASampleRate) {
  if (AFrequencies.empty() || ASampleRate <= 0) return 0.0;
  const double T = double(ASampleIndex) / ASampleRate;
  double Sum = 0;
  for (double F : AFrequencies) Sum += std::sin(2.0 * M_PI * F * T);
  // Half scale leaves lossy encoders room to overshoot without clipping.
  return 0.5 * Sum / double(AFrequencies.size());
}

// Uses libvorbis when it is available, and the library's own Vorbis encoder otherwise.
std::string VorbisEncoderName() {
  return av::avcodec_find_encoder_by_name("libvorbis") ? "libvorbis" : "vorbis";
}

void MakeMedia(const TMediaSpec& ASpec) {
  // Checked before TOutput exists, so no file is touched. Every later failure unwinds through
  // TOutput, which deletes the partial file.
  if (ASpec.Seconds <= 0) Fail(ASpec.FileName, "a file needs a duration");
  TOutput Output(ASpec.FileName, ASpec.Format);
  std::vector<std::unique_ptr<TTrack>> Tracks;
  // Tracks are created video first, then audio, then subtitle. This order fixes the stream indices
  // and decides ties in the writing loop.
  if (ASpec.HasVideo) Tracks.push_back(std::make_unique<TVideoEncoderTrack>(Output, ASpec.Video, ASpec.Seconds));
  for (const TAudioTrack& Audio : ASpec.Audio)
    Tracks.push_back(std::make_unique<TAudioEncoderTrack>(Output, Audio, ASpec.Seconds));
  if (ASpec.HasSubtitle) Tracks.push_back(std::make_unique<TSubtitleEncoderTrack>(Output, ASpec.Subtitle));
  // Checked before the pictures are added, so a spec with only a cover still fails.
  if (Tracks.empty()) Fail(ASpec.FileName, "a file needs at least one stream");
  const bool Ogg = IsOggFormat(ASpec.Format);
  // For Ogg formats, MorePictures are dropped and only Cover is carried, as a comment on the first
  // audio stream.
  if (!ASpec.Cover.Bytes.empty() && !Ogg)
    Tracks.push_back(std::make_unique<TPictureTrack>(Output, ASpec.Cover));
  for (const TCoverPicture& Picture : ASpec.MorePictures)
    if (!Ogg) Tracks.push_back(std::make_unique<TPictureTrack>(Output, Picture));

  // Container tags must be set before Begin, since the header is written from them.
  for (const auto& [Key, Value] : ASpec.Tags) av::av_dict_set(&Output.Context->metadata, Key.c_str(), Value.c_str(), 0);
  AVStream* FirstAudio = nullptr;
  // The first audio stream by index. StreamTags and the Ogg cover are dropped when the file has no
  // audio.
  for (unsigned I = 0; I < Output.Context->nb_streams && !FirstAudio; ++I)
    if (Output.Context->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) FirstAudio = Output.Context->streams[I];
  if (FirstAudio) {
    for (const auto& [Key, Value] : ASpec.StreamTags)
      av::av_dict_set(&FirstAudio->metadata, Key.c_str(), Value.c_str(), 0);
    if (!ASpec.Cover.Bytes.empty() && Ogg)
      av::av_dict_set(&FirstAudio->metadata, "METADATA_BLOCK_PICTURE", PictureBlockComment(ASpec.Cover).c_str(), 0);
  }

  Output.Begin();
  // The strict < keeps the earlier track on a tie. With video and audio both at 0, video goes
  // first, then audio, then any picture track at 0.
  for (;;) {
    TTrack* Earliest = nullptr;
    for (auto& Track : Tracks)
      if (!Track->Done() &&
          (!Earliest || av::av_compare_ts(Track->NextPts, Track->TimeBase, Earliest->NextPts, Earliest->TimeBase) < 0))
        Earliest = Track.get();
    if (!Earliest) break;
    Earliest->EncodeNext();
  }
  // Runs after every track is Done, in list order, so packets the encoders held back come out
  // last.
  for (auto& Track : Tracks) Track->Flush();
  Output.End();
}

// A file with one tone track and no language tag.
void MakeTone(const TToneSpec& ASpec) {
  TMediaSpec Media;
  Media.FileName = ASpec.FileName;
  Media.Format = ASpec.Format;
  Media.Seconds = ASpec.Seconds;
  Media.Audio.push_back({ASpec.Codec, ASpec.SampleRate, ASpec.Channels, ASpec.Frequencies, ASpec.BitRate, ""});
  MakeMedia(Media);
}

// Adds the audio track only when WithAudio is set.
void MakeVideo(const TVideoSpec& ASpec) {
  TMediaSpec Media;
  Media.FileName = ASpec.FileName;
  Media.Format = ASpec.Format;
  Media.Seconds = ASpec.Seconds;
  Media.HasVideo = true;
  Media.Video = ASpec.Video;
  if (ASpec.WithAudio) Media.Audio.push_back(ASpec.Audio);
  MakeMedia(Media);
}

// The text subtitle always comes with an audio track.
void MakeSubtitled(const TSubtitledSpec& ASpec) {
  TMediaSpec Media;
  Media.FileName = ASpec.FileName;
  Media.Format = ASpec.Format;
  Media.Seconds = ASpec.Seconds;
  Media.Audio.push_back(ASpec.Audio);
  Media.HasSubtitle = true;
  Media.Subtitle = ASpec.Subtitle;
  MakeMedia(Media);
}

// Two audio streams in the order given, so AFirst becomes the first audio stream and gets any
// stream tags.
void MakeTwoAudioStreams(const std::string& AFileName, const TAudioTrack& AFirst, const TAudioTrack& ASecond,
                         double ASeconds, const std::string& AFormat) {
  TMediaSpec Media;
  Media.FileName = AFileName;
  Media.Format = AFormat;
  Media.Seconds = ASeconds;
  Media.Audio = {AFirst, ASecond};
  MakeMedia(Media);
}

namespace {

// The inverse of StoreSample, but with power-of-two divisors: an S16 32767 loads as 0.99997 and a
// U8 255 as 0.9921875.
double LoadSample(const uint8_t* ASource, AVSampleFormat AFormat) {
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_U8P:
      return (double(*ASource) - 128.0) / 128.0;
    case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P: {
      int16_t V;
      std::memcpy(&V, ASource, sizeof V);
      return V / 32768.0;
    }
    case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P: {
      int32_t V;
      std::memcpy(&V, ASource, sizeof V);
      return V / 2147483648.0;
    }
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP: {
      float V;
      std::memcpy(&V, ASource, sizeof V);
      return V;
    }
    default: {
      double V;
      std::memcpy(&V, ASource, sizeof V);
      return V;
    }
  }
}

}  // namespace

// Every packet of stream AIndex through the decoder, then its end; each frame to
// AKeep. A packet the decoder calls invalid data costs its frames; any other error fails.
template <typename TKeep>
void DecodeAll(const std::string& AFileName, AVFormatContext* AInput, int AIndex, AVCodecContext* ACodec,
               AVPacket* APacket, AVFrame* AFrame, TKeep&& AKeep) {
  // Packets of other streams are only unreffed. Damaged is passed to every DecodePacket call of
  // this decode.
  bool Damaged = false;
  while (av::av_read_frame(AInput, APacket) >= 0) {
    if (APacket->stream_index == AIndex)
      if (const int Err = DecodePacket(ACodec, APacket, AFrame, Damaged, AKeep); Err < 0 && Err != AVERROR_INVALIDDATA)
        Fail(AFileName, "cannot decode", Err);
    av::av_packet_unref(APacket);
  }
  // The final drain with a null packet fails on every error, AVERROR_INVALIDDATA included.
  if (const int Err = DecodePacket(ACodec, nullptr, AFrame, Damaged, AKeep); Err < 0)
    Fail(AFileName, "cannot decode", Err);
}

// A negative AStreamIndex picks the best audio stream. A given index must still point at an audio
// stream.
TDecodedAudio DecodeAudio(const std::string& AFileName, int AStreamIndex) {
  AVFormatContext* Raw = nullptr;
  int Err = av::avformat_open_input(&Raw, AFileName.c_str(), nullptr, nullptr);
  if (Err < 0) Fail(AFileName, "cannot open", Err);
  TInputContextPtr Input(Raw);
  {
    std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
    Err = av::avformat_find_stream_info(Input.get(), nullptr);
  }
  if (Err < 0) Fail(AFileName, "no stream information", Err);
  const int Index = AStreamIndex >= 0 ? AStreamIndex
                                      : av::av_find_best_stream(Input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (Index < 0 || Index >= int(Input->nb_streams) ||
      Input->streams[Index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    Fail(AFileName, "no such audio stream");
  const AVCodecParameters* Par = Input->streams[Index]->codecpar;
  const AVCodec* Decoder = av::avcodec_find_decoder(Par->codec_id);
  if (!Decoder) Fail(AFileName, "no decoder");
  TCodecContextPtr Codec(av::avcodec_alloc_context3(Decoder));
  if (!Codec || av::avcodec_parameters_to_context(Codec.get(), Par) < 0) Fail(AFileName, "no decoder context");
  {
    std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
    Err = av::avcodec_open2(Codec.get(), Decoder, nullptr);
  }
  if (Err < 0) Fail(AFileName, "cannot open the decoder", Err);

  TDecodedAudio Result;
  // Read after the decoder is opened, so the values are the decoder's.
  Result.SampleRate = Codec->sample_rate;
  Result.Channels = Codec->ch_layout.nb_channels;
  TPacketPtr Packet(av::av_packet_alloc());
  TFramePtr Frame(av::av_frame_alloc());
  if (!Packet || !Frame) Fail(AFileName, "no packet or frame");
  // Converts each frame to doubles interleaved by frame, whatever the decoder's planar or packed
  // layout.
  const auto Keep = [&Result](const AVFrame* AFrame) {
    const auto Format = static_cast<AVSampleFormat>(AFrame->format);
    const bool Planar = av::av_sample_fmt_is_planar(Format);
    const int Bytes = av::av_get_bytes_per_sample(Format);
    const int Channels = AFrame->ch_layout.nb_channels;
    for (int I = 0; I < AFrame->nb_samples; ++I)
      for (int C = 0; C < Channels; ++C)
        Result.Samples.push_back(LoadSample(Planar ? AFrame->extended_data[C] + size_t(I) * Bytes
                                                   : AFrame->extended_data[0] + (size_t(I) * Channels + C) * Bytes,
                                            Format));
  };
  DecodeAll(AFileName, Input.get(), Index, Codec.get(), Packet.get(), Frame.get(), Keep);
  // As a gapless player reads an MP4: to the length its edit list states. The
  // demuxer takes the priming off the start, the decoder leaves the padding at the end.
  const AVStream* Stream = Input->streams[Index];
  // Example: a duration of 44100 in base 1/44100 at 44100 Hz gives Stated 44100. If 45056 frames
  // were decoded, Samples is cut to 44100 × Channels. The result is only ever shortened.
  if (std::strstr(Input->iformat->name, "mp4") && Stream->start_time == 0 && Stream->duration > 0 &&
      Result.SampleRate > 0) {
    const int64_t Stated = av::av_rescale_q(Stream->duration, Stream->time_base, AVRational{1, Result.SampleRate});
    if (Stated < Result.Frames()) Result.Samples.resize(static_cast<size_t>(Stated) * Result.Channels);
  }
  return Result;
}

// ---------------------------------------------------------------------------
// Video and packet checks, bitmap subtitles

namespace {

// An opened file with its stream information; AType's first stream, or AIndex.
struct TOpenedInput {
  // The opening steps run in the constructor, so a failure throws before the object exists.
  TOpenedInput(const std::string& AFileName, AVMediaType AType, int AIndex) {
    AVFormatContext* Raw = nullptr;
    int Err = av::avformat_open_input(&Raw, AFileName.c_str(), nullptr, nullptr);
    if (Err < 0) Fail(AFileName, "cannot open", Err);
    Input.reset(Raw);
    {
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      Err = av::avformat_find_stream_info(Input.get(), nullptr);
    }
    if (Err < 0) Fail(AFileName, "no stream information", Err);
    Index = AIndex;
    // A non-negative AIndex is used without a type check, and the first stream of AType otherwise.
    // Found checks the range; callers check the type.
    if (Index < 0)
      for (unsigned I = 0; I < Input->nb_streams && Index < 0; ++I)
        if (Input->streams[I]->codecpar->codec_type == AType) Index = static_cast<int>(I);
  }
  bool Found() const { return Index >= 0 && Index < int(Input->nb_streams); }
  AVStream* Stream() const { return Input->streams[Index]; }

  // A decoder for the stream, opened.
  TCodecContextPtr OpenDecoder(const std::string& AFileName) const {
    const AVCodec* Decoder = av::avcodec_find_decoder(Stream()->codecpar->codec_id);
    if (!Decoder) Fail(AFileName, "no decoder");
    TCodecContextPtr Codec(av::avcodec_alloc_context3(Decoder));
    if (!Codec || av::avcodec_parameters_to_context(Codec.get(), Stream()->codecpar) < 0)
      Fail(AFileName, "no decoder context");
    Codec->pkt_timebase = Stream()->time_base;
    int Err;
    {
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      Err = av::avcodec_open2(Codec.get(), Decoder, nullptr);
    }
    if (Err < 0) Fail(AFileName, "cannot open the decoder", Err);
    return Codec;
  }

  TInputContextPtr Input;
  int Index = -1;
};

// Size and format are always kept. Pixels are copied only for 8-bit planar formats with at least 3
// components; any other format leaves Planes as they were. Rows are packed tightly, without the
// linesize padding.
void KeepPlanes(const AVFrame* AFrame, TDecodedPicture& APicture) {
  APicture.Width = AFrame->width;
  APicture.Height = AFrame->height;
  APicture.Format = AFrame->format;
  const AVPixFmtDescriptor* Desc = av::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(AFrame->format));
  if (!Desc || !(Desc->flags & AV_PIX_FMT_FLAG_PLANAR) || Desc->comp[0].depth != 8 || Desc->nb_components < 3) return;
  for (int P = 0; P < 3; ++P) {
    // Rounds the chroma size up: width 101 with a shift of 1 gives -((-101) >> 1) = 51.
    const int W = P ? -((-AFrame->width) >> Desc->log2_chroma_w) : AFrame->width;
    const int H = P ? -((-AFrame->height) >> Desc->log2_chroma_h) : AFrame->height;
    APicture.PlaneWidth[P] = W;
    APicture.Planes[P].resize(size_t(W) * H);
    for (int Y = 0; Y < H; ++Y)
      std::memcpy(APicture.Planes[P].data() + size_t(Y) * W, AFrame->data[P] + size_t(Y) * AFrame->linesize[P], W);
  }
}

// The pattern's background stays below 216; its bar is 235.
int BarColumn(const AVFrame* AFrame) {
  // Scans the middle row for the first column above 225. Returns -1 when there is none or the
  // frame is not a 4:2:0 format.
  if (AFrame->format != AV_PIX_FMT_YUV420P && AFrame->format != AV_PIX_FMT_YUVJ420P) return -1;
  const uint8_t* Row = AFrame->data[0] + size_t(AFrame->height / 2) * AFrame->linesize[0];
  for (int X = 0; X < AFrame->width; ++X)
    if (Row[X] > 225) return X;
  return -1;
}

}  // namespace

// First is filled only from the first frame, while Last is overwritten by every frame. Bars and
// Times get one entry per frame in decoding order, with Times in seconds and NaN when a frame has
// no timestamp.
TDecodedVideo DecodeVideo(const std::string& AFileName, int AStreamIndex) {
  TOpenedInput In(AFileName, AVMEDIA_TYPE_VIDEO, AStreamIndex);
  if (!In.Found() || In.Stream()->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) Fail(AFileName, "no such video stream");
  TCodecContextPtr Codec = In.OpenDecoder(AFileName);
  TDecodedVideo Result;
  Result.Codec = av::avcodec_get_name(In.Stream()->codecpar->codec_id);
  Result.Width = In.Stream()->codecpar->width;
  Result.Height = In.Stream()->codecpar->height;
  Result.Format = In.Stream()->codecpar->format;
  Result.FrameRate = In.Stream()->avg_frame_rate;
  const AVRational Tb = In.Stream()->time_base;
  TPacketPtr Packet(av::av_packet_alloc());
  TFramePtr Frame(av::av_frame_alloc());
  if (!Packet || !Frame) Fail(AFileName, "no packet or frame");
  const auto Keep = [&Result, Tb](const AVFrame* AFrame) {
    if (Result.Times.empty()) KeepPlanes(AFrame, Result.First);
    KeepPlanes(AFrame, Result.Last);
    Result.Bars.push_back(BarColumn(AFrame));
    const int64_t Ts = AFrame->best_effort_timestamp;
    Result.Times.push_back(Ts == AV_NOPTS_VALUE ? NAN : Ts * av_q2d(Tb));
  };
  DecodeAll(AFileName, In.Input.get(), In.Index, Codec.get(), Packet.get(), Frame.get(), Keep);
  return Result;
}

// PNG gets an RGB24 gradient and any other codec a YUVJ420P pattern. The encoded picture is
// returned with its size; Description and Kind are left empty.
TCoverPicture MakeCover(const std::string& ACodec, int AWidth, int AHeight) {
  const AVCodec* Codec = av::avcodec_find_encoder_by_name(ACodec.c_str());
  if (!Codec) Fail("cover", "no encoder \"" + ACodec + "\"");
  TCodecContextPtr Context(av::avcodec_alloc_context3(Codec));
  if (!Context) Fail("cover", "no codec context");
  const bool Png = ACodec == "png";
  Context->pix_fmt = Png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUVJ420P;
  Context->width = AWidth;
  Context->height = AHeight;
  Context->time_base = AVRational{1, 25};
  int Err;
  {
    std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
    Err = av::avcodec_open2(Context.get(), Codec, nullptr);
  }
  if (Err < 0) Fail("cover", "cannot open the encoder", Err);
  TFramePtr Frame(av::av_frame_alloc());
  if (!Frame) Fail("cover", "no frame");
  Frame->format = Context->pix_fmt;
  Frame->width = AWidth;
  Frame->height = AHeight;
  if ((Err = av::av_frame_get_buffer(Frame.get(), 0)) < 0) Fail("cover", "no picture buffer", Err);
  if (Png) {
    for (int Y = 0; Y < AHeight; ++Y)
      for (int X = 0; X < AWidth; ++X) {
        uint8_t* Pixel = Frame->data[0] + size_t(Y) * Frame->linesize[0] + size_t(X) * 3;
        // A horizontal red ramp and a vertical green ramp: at width 64, X = 63 gives 255. The max
        // guards a width or height of 1.
        Pixel[0] = static_cast<uint8_t>(X * 255 / std::max(1, AWidth - 1));
        Pixel[1] = static_cast<uint8_t>(Y * 255 / std::max(1, AHeight - 1));
        Pixel[2] = 128;
      }
  } else {
    for (int Plane = 0; Plane < 3; ++Plane) {
      const int W = Plane ? (AWidth + 1) / 2 : AWidth, H = Plane ? (AHeight + 1) / 2 : AHeight;
      for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X)
          Frame->data[Plane][size_t(Y) * Frame->linesize[Plane] + X] =
              static_cast<uint8_t>(Plane ? 96 + (X + Y) % 64 : (X * 7 + Y * 3) % 256);
    }
  }
  Frame->pts = 0;
  TPacketPtr Packet(av::av_packet_alloc());
  if (!Packet) Fail("cover", "no packet");
  // Sends the picture, starts draining, then takes one packet. Any failure in the chain reports
  // that step's error.
  if ((Err = av::avcodec_send_frame(Context.get(), Frame.get())) < 0 ||
      (Err = av::avcodec_send_frame(Context.get(), nullptr)) < 0 ||
      (Err = av::avcodec_receive_packet(Context.get(), Packet.get())) < 0)
    Fail("cover", "cannot encode the picture", Err);
  TCoverPicture Cover;
  Cover.Codec = ACodec;
  Cover.Width = AWidth;
  Cover.Height = AHeight;
  Cover.Bytes.assign(Packet->data, Packet->data + Packet->size);
  return Cover;
}

// Container tags come first. The audio stream's tags are added only for keys not already present,
// compared without case.
TTagList ReadTags(const std::string& AFileName) {
  TOpenedInput In(AFileName, AVMEDIA_TYPE_AUDIO, -1);
  TTagList Tags;
  auto Has = [&](const char* AKey) {
    for (const auto& Tag : Tags)
      if (strcasecmp(Tag.first.c_str(), AKey) == 0) return true;
    return false;
  };
  const AVDictionaryEntry* Entry = nullptr;
  // The loop ends with Entry null, so the stream loop starts from its dictionary's beginning.
  while ((Entry = av::av_dict_get(In.Input->metadata, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    Tags.emplace_back(Entry->key, Entry->value);
  if (In.Found())
    while ((Entry = av::av_dict_get(In.Stream()->metadata, "", Entry, AV_DICT_IGNORE_SUFFIX)))
      if (!Has(Entry->key)) Tags.emplace_back(Entry->key, Entry->value);
  return Tags;
}

// Reads only the first stream flagged as an attached picture. A file without one gives a Cover
// with no bytes.
TCoverPicture ReadCover(const std::string& AFileName) {
  TOpenedInput In(AFileName, AVMEDIA_TYPE_AUDIO, -1);
  TCoverPicture Cover;
  for (unsigned I = 0; I < In.Input->nb_streams; ++I) {
    const AVStream* St = In.Input->streams[I];
    if (!(St->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    Cover.Codec = av::avcodec_get_name(St->codecpar->codec_id);
    Cover.Width = St->codecpar->width;
    Cover.Height = St->codecpar->height;
    Cover.Bytes.assign(St->attached_pic.data, St->attached_pic.data + St->attached_pic.size);
    if (const AVDictionaryEntry* Title = av::av_dict_get(St->metadata, "title", nullptr, 0))
      Cover.Description = Title->value;
    break;
  }
  return Cover;
}

// Returns an empty result when the file has no stream of AMediaType. A decoder is opened only for
// subtitles, to collect their texts.
TStreamPackets ReadPackets(const std::string& AFileName, int AMediaType) {
  const auto Type = static_cast<AVMediaType>(AMediaType);
  TOpenedInput In(AFileName, Type, -1);
  TStreamPackets Result;
  if (!In.Found()) return Result;
  Result.Codec = av::avcodec_get_name(In.Stream()->codecpar->codec_id);
  TCodecContextPtr Codec;
  if (Type == AVMEDIA_TYPE_SUBTITLE) Codec = In.OpenDecoder(AFileName);
  const AVRational Tb = In.Stream()->time_base;
  TPacketPtr Packet(av::av_packet_alloc());
  if (!Packet) Fail(AFileName, "no packet");
  while (av::av_read_frame(In.Input.get(), Packet.get()) >= 0) {
    if (Packet->stream_index == In.Index) {
      TPacketInfo Info;
      // Times are in seconds; a packet without pts gets NaN.
      Info.Pts = Packet->pts == AV_NOPTS_VALUE ? NAN : Packet->pts * av_q2d(Tb);
      Info.Duration = Packet->duration * av_q2d(Tb);
      Info.Size = Packet->size;
      Info.Key = Packet->flags & AV_PKT_FLAG_KEY;
      // Starts from a fixed value and, for each byte, XORs it in and multiplies by a fixed factor,
      // so equal bytes give equal hashes. An empty packet keeps the starting value.
      Info.Hash = 1469598103934665603ull;
      for (int I = 0; I < Packet->size; ++I) Info.Hash = (Info.Hash ^ Packet->data[I]) * 1099511628211ull;
      Result.Packets.push_back(Info);
      if (Codec) {
        TSubtitleHolder Subtitle;
        int Got = 0;
        if (av::avcodec_decode_subtitle2(Codec.get(), &Subtitle.Value, &Got, Packet.get()) >= 0 && Got) {
          std::string Text;
          for (unsigned R = 0; R < Subtitle.Value.num_rects; ++R) {
            const AVSubtitleRect* Rect = Subtitle.Value.rects[R];
            // The rects of one subtitle are joined without a separator. A bitmap rect counts as
            // "bitmap"; other rects give their ASS text, their plain text, or nothing.
            Text += Rect->type == SUBTITLE_BITMAP ? "bitmap" : Rect->ass ? Rect->ass : Rect->text ? Rect->text : "";
          }
          Result.Texts.push_back(Text);
        }
      }
    }
    av::av_packet_unref(Packet.get());
  }
  return Result;
}

namespace {

class TBitmapSubtitleTrack : public TTrack {
public:
  // Uses a 720x576 canvas and a millisecond time base; NextPts starts at the first cue as in the
  // text track.
  TBitmapSubtitleTrack(TOutput& AOutput, const TSubtitleTrack& ATrack) : TTrack(AOutput), FTrack(ATrack) {
    const AVCodec* Codec = FindEncoder(ATrack.Codec, AVMEDIA_TYPE_SUBTITLE);
    FCodec->time_base = AVRational{1, 1000};
    FCodec->width = 720;
    FCodec->height = 576;
    OpenEncoder(Codec, ATrack.Language);
    if (!FTrack.Cues.empty()) NextPts = std::llround(FTrack.Cues[0].Start * 1000.0);
  }

  bool Done() const override { return FNext >= FTrack.Cues.size(); }

  void EncodeNext() override {
    const TSubtitleCue& Cue = FTrack.Cues[FNext++];
    const int64_t Start = std::llround(Cue.Start * 1000.0);
    const int64_t Duration = std::max<int64_t>(1, std::llround(Cue.End * 1000.0) - Start);
    TSubtitleHolder Subtitle;
    AVSubtitle& Sub = Subtitle.Value;
    Sub.rects = static_cast<AVSubtitleRect**>(av::av_mallocz(sizeof(AVSubtitleRect*)));
    if (!Sub.rects) Fail(FOutput.FileName, "no memory for a subtitle");
    Sub.rects[0] = static_cast<AVSubtitleRect*>(av::av_mallocz(sizeof(AVSubtitleRect)));
    if (!Sub.rects[0]) Fail(FOutput.FileName, "no memory for a subtitle");
    Sub.num_rects = 1;
    AVSubtitleRect& Rect = *Sub.rects[0];
    Rect.type = SUBTITLE_BITMAP;
    Rect.x = 100;
    Rect.y = 500;
    Rect.w = 64;
    Rect.h = 16;
    Rect.nb_colors = 4;
    Rect.linesize[0] = Rect.w;
    Rect.data[0] = static_cast<uint8_t*>(av::av_malloc(size_t(Rect.w) * Rect.h));
    Rect.data[1] = static_cast<uint8_t*>(av::av_mallocz(4 * sizeof(uint32_t)));
    if (!Rect.data[0] || !Rect.data[1]) Fail(FOutput.FileName, "no memory for a subtitle");
    // Palette indices form 8x8 blocks cycling through 4 entries, shifted by FNext, which is
    // already incremented. For the first cue, X = 8 and Y = 0 give (1+0+1) % 4 = 2.
    for (int Y = 0; Y < Rect.h; ++Y)
      for (int X = 0; X < Rect.w; ++X) Rect.data[0][Y * Rect.w + X] = static_cast<uint8_t>(((X / 8) + Y / 8 + FNext) % 4);
    const uint32_t Palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    std::memcpy(Rect.data[1], Palette, sizeof Palette);
    // Uses the same timing as the text track: pts in microseconds, display times in milliseconds.
    Sub.pts = Start * 1000;
    Sub.start_display_time = 0;
    Sub.end_display_time = static_cast<uint32_t>(Duration);

    // A 256 KiB output buffer, since bitmap packets are larger than text ones.
    std::vector<uint8_t> Buffer(256 * 1024);
    const int Size = av::avcodec_encode_subtitle(FCodec.get(), Buffer.data(), static_cast<int>(Buffer.size()), &Sub);
    if (Size < 0) Fail(FOutput.FileName, "cannot encode a subtitle", Size);
    AVPacket* Packet = FOutput.Packet.get();
    Packet->data = Buffer.data();
    Packet->size = Size;
    Packet->pts = Packet->dts = Start;
    Packet->duration = Duration;
    Packet->flags |= AV_PKT_FLAG_KEY;
    FOutput.Write(Packet, FStream, FCodec->time_base);
    av::av_packet_unref(Packet);
    if (FNext < FTrack.Cues.size()) NextPts = std::llround(FTrack.Cues[FNext].Start * 1000.0);
  }

  void Flush() override {}

private:
  TSubtitleTrack FTrack;
  size_t FNext = 0;
};

// Encodes the tracks in time order into AOutput and finishes the file.
void WriteTracks(TOutput& AOutput, std::vector<std::unique_ptr<TTrack>>& ATracks) {
  AOutput.Begin();
  for (;;) {
    TTrack* Earliest = nullptr;
    for (auto& Track : ATracks)
      if (!Track->Done() &&
          (!Earliest || av::av_compare_ts(Track->NextPts, Track->TimeBase, Earliest->NextPts, Earliest->TimeBase) < 0))
        Earliest = Track.get();
    if (!Earliest) break;
    Earliest->EncodeNext();
  }
  for (auto& Track : ATracks) Track->Flush();
  AOutput.End();
}

}  // namespace

// Always writes one audio track followed by one bitmap subtitle track; tags and covers are not
// written.
void MakeBitmapSubtitled(const TSubtitledSpec& ASpec) {
  if (ASpec.Seconds <= 0) Fail(ASpec.FileName, "a file needs a duration");
  TOutput Output(ASpec.FileName, ASpec.Format);
  std::vector<std::unique_ptr<TTrack>> Tracks;
  Tracks.push_back(std::make_unique<TAudioEncoderTrack>(Output, ASpec.Audio, ASpec.Seconds));
  Tracks.push_back(std::make_unique<TBitmapSubtitleTrack>(Output, ASpec.Subtitle));
  WriteTracks(Output, Tracks);
}

void MakeVideoWithSizeChange(const std::string& AFileName, int AFirstWidth, int AFirstHeight, int ASecondWidth,
                             int ASecondHeight, int AFrames, const std::string& AFormat) {
  TOutput Output(AFileName, AFormat);
  // Uses the MPEG-4 encoder; the file is still removed if no such encoder exists.
  const AVCodec* Codec = av::avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!Codec) Fail(AFileName, "no MPEG-4 encoder");
  // Each part gets its own encoder at 25 fps, with no B-frames and with global headers never
  // requested.
  auto OpenEncoder = [&](int AWidth, int AHeight) {
    TCodecContextPtr Enc(av::avcodec_alloc_context3(Codec));
    if (!Enc) Fail(AFileName, "no codec context");
    Enc->pix_fmt = AV_PIX_FMT_YUV420P;
    Enc->width = AWidth;
    Enc->height = AHeight;
    Enc->time_base = AVRational{1, 25};
    Enc->framerate = AVRational{25, 1};
    Enc->bit_rate = 400000;
    Enc->gop_size = 12;
    Enc->max_b_frames = 0;
    int Err;
    {
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      Err = av::avcodec_open2(Enc.get(), Codec, nullptr);
    }
    if (Err < 0) Fail(AFileName, "cannot open the MPEG-4 encoder", Err);
    return Enc;
  };
  TCodecContextPtr First = OpenEncoder(AFirstWidth, AFirstHeight);
  // The stream's parameters come from the first encoder only, so the second size never appears in
  // them.
  AVStream* Stream = av::avformat_new_stream(Output.Context.get(), nullptr);
  if (!Stream) Fail(AFileName, "no stream");
  Stream->time_base = First->time_base;
  Stream->avg_frame_rate = AVRational{25, 1};
  if (av::avcodec_parameters_from_context(Stream->codecpar, First.get()) < 0) Fail(AFileName, "no stream parameters");
  // Begin comes only after the stream is set up, because the header is written from it.
  Output.Begin();

  // Unlike TTrack::Send, any send error fails, EOF included. Each encoder is drained exactly once.
  auto Send = [&](AVCodecContext* AEnc, AVFrame* AFrame) {
    int Err = av::avcodec_send_frame(AEnc, AFrame);
    if (Err < 0) Fail(AFileName, "cannot encode", Err);
    AVPacket* Packet = Output.Packet.get();
    while ((Err = av::avcodec_receive_packet(AEnc, Packet)) >= 0) {
      Output.Write(Packet, Stream, AEnc->time_base);
      av::av_packet_unref(Packet);
    }
    if (Err != AVERROR(EAGAIN) && Err != AVERROR_EOF) Fail(AFileName, "cannot encode", Err);
  };
  // Shared by both parts, so the second part continues the count: with AFrames 10 it runs from 10
  // to 19.
  int64_t Pts = 0;
  auto EncodePart = [&](AVCodecContext* AEnc) {
    for (int I = 0; I < AFrames; ++I, ++Pts) {
      TFramePtr Frame(av::av_frame_alloc());
      if (!Frame) Fail(AFileName, "no frame");
      Frame->format = AV_PIX_FMT_YUV420P;
      Frame->width = AEnc->width;
      Frame->height = AEnc->height;
      if (av::av_frame_get_buffer(Frame.get(), 0) < 0) Fail(AFileName, "no picture buffer");
      for (int P = 0; P < 3; ++P) {
        const int H = P ? (AEnc->height + 1) / 2 : AEnc->height;
        const int W = P ? (AEnc->width + 1) / 2 : AEnc->width;
        for (int Y = 0; Y < H; ++Y)
          for (int X = 0; X < W; ++X)
            Frame->data[P][size_t(Y) * Frame->linesize[P] + X] =
                static_cast<uint8_t>(P ? 128 : 16 + (X + Y + 4 * Pts) % 200);
      }
      Frame->pts = Pts;
      Send(AEnc, Frame.get());
    }
    // Drains the encoder fully before the next one opens, so all of a part's packets come before
    // the next part's.
    Send(AEnc, nullptr);
  };
  EncodePart(First.get());
  // The second encoder is opened only after the first part is fully written.
  TCodecContextPtr Second = OpenEncoder(ASecondWidth, ASecondHeight);
  EncodePart(Second.get());
  Output.End();
}
