// One input packet: decoding, the input clock, volume and rate emulation, the
// dispatch to every output stream it feeds, stream copy, and the packet writer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Decoding.h"
#include "FFmpegRun.h"
#include "MyUtils.h"

namespace {

constexpr AVRational MicroSeconds{1, 1000000};

template <class T>
T Clamp(int64_t AValue) {
  return static_cast<T>(std::clamp<int64_t>(AValue, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The gain AVolume / 256 on every sample; integers round towards minus infinity as
// an arithmetic shift does, and every format saturates instead of wrapping.
void ApplyVolume(AVFrame* AFrame, int AVolume) {
  const AVSampleFormat Format = static_cast<AVSampleFormat>(AFrame->format);
  const bool Planar = av::av_sample_fmt_is_planar(Format);
  const int Channels = AFrame->ch_layout.nb_channels;
  const int Planes = Planar ? Channels : 1;
  const int Count = AFrame->nb_samples * (Planar ? 1 : Channels);
  const double Gain = AVolume / 256.0;
  for (int P = 0; P < Planes; ++P) {
    uint8_t* Data = AFrame->extended_data[P];
    for (int I = 0; I < Count; ++I) switch (Format) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: {
          int16_t& S = reinterpret_cast<int16_t*>(Data)[I];
          S = Clamp<int16_t>((static_cast<int64_t>(S) * AVolume + 128) >> 8);
          break;
        }
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P: {
          int32_t& S = reinterpret_cast<int32_t*>(Data)[I];
          S = Clamp<int32_t>((static_cast<int64_t>(S) * AVolume + 128) >> 8);
          break;
        }
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P: {
          uint8_t& S = Data[I];
          S = static_cast<uint8_t>(Clamp<int8_t>(((static_cast<int64_t>(S) - 128) * AVolume + 128) >> 8) + 128);
          break;
        }
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: {
          float& S = reinterpret_cast<float*>(Data)[I];
          S = std::clamp(static_cast<float>(S * Gain), -1.0f, 1.0f);
          break;
        }
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP: {
          double& S = reinterpret_cast<double*>(Data)[I];
          S = std::clamp(S * Gain, -1.0, 1.0);
          break;
        }
        default: return;
      }
  }
}

// Where a stream's clock starts. A first packet without a decoding time (Matroska gives
// none to the first pictures of a stream with B-frames) is decoded that many pictures
// before it is shown: the clock starts there, so that the decoding times that follow
// continue it instead of looking like a jump back.
int64_t FirstClockTime(const InputStream& AIst, const AVPacket* APacket) {
  if (!APacket || APacket->dts != NoPtsValue || APacket->pts == NoPtsValue) return AIst.Pts;
  const AVStream* St = AIst.St;
  int64_t Step = APacket->duration > 0 ? av::av_rescale_q(APacket->duration, St->time_base, MicroSeconds) : 0;
  if (Step <= 0 && St->avg_frame_rate.num > 0 && St->avg_frame_rate.den > 0)
    Step = av::av_rescale_q(1, av_inv_q(St->avg_frame_rate), MicroSeconds);
  const int Delay = St->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? std::max(St->codecpar->video_delay, 0) : 0;
  return av::av_rescale_q(APacket->pts, St->time_base, MicroSeconds) - Delay * Step;
}

}  // namespace

int TCustomFFmpeg::OutputPacket(InputStream& AIst, int AIstIndex, const AVPacket* APacket) {
  // Whichever way the packet ends, a damaged one is counted once.
  AIst.Damaged = APacket && (APacket->flags & AV_PKT_FLAG_CORRUPT);
  struct TCountDamage {
    TCustomFFmpeg& Engine;
    InputStream& Ist;
    ~TCountDamage() {
      if (Ist.Damaged) Engine.NoteDecodeError(Ist);
    }
  } CountDamage{*this, AIst};
  if (AIst.NextPts == NoPtsValue) AIst.NextPts = FirstClockTime(AIst, APacket);
  if (APacket && APacket->dts != NoPtsValue)
    AIst.Pts = AIst.NextPts = av::av_rescale_q(APacket->dts, AIst.St->time_base, MicroSeconds);

  const AVMediaType Type = AIst.St->codecpar->codec_type;
  if (AIst.DecodingNeeded && Type == AVMEDIA_TYPE_VIDEO) {
    if (DecodeVideo(AIst, AIstIndex, APacket) < 0) return -1;
  } else if (AIst.DecodingNeeded && Type == AVMEDIA_TYPE_SUBTITLE) {
    if (DecodeSubtitle(AIst, AIstIndex, APacket) < 0) return -1;
  } else if (AIst.DecodingNeeded) {
    if (Type != AVMEDIA_TYPE_AUDIO) return -1;
    int Frames = 0;
    const int Decoded = DecodePacket(AIst.Decoder, APacket, AIst.Decoded.get(), AIst.Damaged, [&](AVFrame* AFrame) {
      AIst.Pts = AIst.NextPts;
      if (++Frames == 2 && APacket && Verbose > 0)
        Log(0, FormatText("Multiple frames in a packet from stream %d", APacket->stream_index));
      if (AFrame->sample_rate > 0)
        AIst.NextPts += static_cast<int64_t>(AFrame->nb_samples) * 1000000 / AFrame->sample_rate;
      if (AudioVolume != 256) ApplyVolume(AFrame, AudioVolume);
      DispatchAudio(AIst, AIstIndex, AFrame);
    });
    if (Decoded < 0 && !AIst.MeasuredOnly) return -1;
  } else if (APacket) {
    // A copied stream's clock moves by the packet's own duration.
    AIst.Pts = AIst.NextPts;
    if (APacket->duration > 0)
      AIst.NextPts += av::av_rescale_q(APacket->duration, AIst.St->time_base, MicroSeconds);
    else if (Type == AVMEDIA_TYPE_AUDIO && AIst.St->codecpar->frame_size > 0 && AIst.St->codecpar->sample_rate > 0)
      AIst.NextPts += static_cast<int64_t>(AIst.St->codecpar->frame_size) * 1000000 / AIst.St->codecpar->sample_rate;
    else if (Type == AVMEDIA_TYPE_VIDEO && AIst.St->avg_frame_rate.num > 0)
      AIst.NextPts += av::av_rescale_q(1, av_inv_q(AIst.St->avg_frame_rate), MicroSeconds);
  }

  if (AIst.RateEmu) {
    // Read no faster than the input plays: its clock against the wall clock.
    const int64_t Ahead = AIst.Pts - (av::av_gettime() - AIst.Start);
    if (Ahead > 50000) Platform::SleepMs(Ahead / 1000);
    ++AIst.Frame;
  }

  if (APacket && (StartTime == 0 || AIst.Pts >= StartTime)) {
    bool Copied = false;
    for (auto& Ost : RunTables->OutputStreams)
      if (Ost->SourceIndex == AIstIndex && !Ost->EncodingNeeded) Copied |= CopyPacket(AIst, *Ost, APacket);
    if (Copied && Type == AVMEDIA_TYPE_AUDIO) NoteCopiedAudio(AIst, APacket);
  }
  if (!APacket) FlushEncoders(AIstIndex);
  return 0;
}

void TCustomFFmpeg::DispatchAudio(InputStream& AIst, int AIstIndex, AVFrame* AFrame) {
  if (StartTime != 0 && AIst.Pts < StartTime) return;
  if (AIst.MeasuredOnly && OnAudioOutputHandler) {
    // The copied packets are what the output gets; this is their sound.
    OnAudioOutputHandler(*AFrame);
    return;
  }
  if (!PlaceInSampleRange(AIst, AFrame)) return;
  int Taken = 0;
  for (auto& Ost : RunTables->OutputStreams)
    if (Ost->SourceIndex == AIstIndex && Ost->EncodingNeeded) {
      if (Ost->Encoder->codec_type != AVMEDIA_TYPE_AUDIO) throw FFMpegException("invalid codec_type");
      Taken = std::max(Taken, DoAudioOut(OutputFiles[Ost->FileIndex].get(), *Ost, AIst, AFrame));
    }
  if (AFrame->sample_rate > 0) NoteAudioTaken(AIst, Taken, AVRational{1, AFrame->sample_rate});
}

// A copied packet lasts its duration, else one frame of the stream's samples.
void TCustomFFmpeg::NoteCopiedAudio(InputStream& AIst, const AVPacket* APacket) {
  const AVCodecParameters* Par = AIst.St->codecpar;
  if (APacket->duration > 0)
    NoteAudioTaken(AIst, APacket->duration, AIst.St->time_base);
  else if (Par->frame_size > 0 && Par->sample_rate > 0)
    NoteAudioTaken(AIst, Par->frame_size, AVRational{1, Par->sample_rate});
}

void TCustomFFmpeg::NoteAudioTaken(InputStream& AIst, int64_t ACount, AVRational AUnit) {
  AIst.Taken.Add(ACount, AUnit);
  TInputReading& Reading = InputReadings[AIst.FileIndex];
  // Of several audio streams, the longest tells how much of the input was heard.
  Reading.DecodedUs = std::max(Reading.DecodedUs, AIst.Taken.Us());
}

void TCustomFFmpeg::NoteDecodeError(const InputStream& AIst) { ++InputReadings[AIst.FileIndex].DecodeErrors; }

bool TCustomFFmpeg::ReadOnAfterError(int AFile, int AError) {
  if (AError == AVERROR_EOF || AError == AVERROR_EXIT || StopWanted()) return false;
  ++InputReadings[AFile].ReadErrors;
  AVIOContext* Io = InputFiles[AFile]->pb;
  if (!Io || Io->error || av::avio_feof(Io)) return false;
  // A demuxer that fails where it failed before would fail there for ever.
  const int64_t Pos = av::avio_seek(Io, 0, SEEK_CUR);
  int64_t& Last = RunTables->Files[AFile].FailedReadPos;
  if (Pos < 0 || Pos <= Last) return false;
  Last = Pos;
  if (Verbose >= 0) Log(1, FormatText("Error while reading input #%d: %s; reading on", AFile, ErrorText(AError).c_str()));
  return true;
}

TInputReading TCustomFFmpeg::InputReading(int AFile) const {
  if (AFile < 0 || AFile >= MAX_FILES) return TInputReading();
  return InputReadings[AFile];
}

namespace {

// How long a decoded picture lasts: its packet's duration, else one frame of the
// stream's rate.
int64_t PictureDurationUs(const InputStream& AIst, const AVFrame* APicture) {
  if (APicture->pkt_duration > 0) return av::av_rescale_q(APicture->pkt_duration, AIst.St->time_base, MicroSeconds);
  for (const AVRational Rate : {AIst.St->avg_frame_rate, AIst.St->r_frame_rate, AIst.Decoder->framerate})
    if (Rate.num > 0 && Rate.den > 0) return av::av_rescale_q(1, av_inv_q(Rate), MicroSeconds);
  return 0;
}

// When a decoded picture is shown. A decoder that works on several pictures at once
// gives each later than its packet came, so the packets' clock runs ahead of it: such a
// picture keeps the time the decoder carried through for it.
int64_t PictureTimeUs(const InputStream& AIst, const AVFrame* APicture) {
  if (!(AIst.Decoder->active_thread_type & FF_THREAD_FRAME) || APicture->best_effort_timestamp == NoPtsValue)
    return AIst.NextPts;
  return av::av_rescale_q(APicture->best_effort_timestamp, AIst.St->time_base, MicroSeconds);
}

}  // namespace

int TCustomFFmpeg::DecodeVideo(InputStream& AIst, int AIstIndex, const AVPacket* APacket) {
  const int Decoded = DecodePacket(AIst.Decoder, APacket, AIst.Decoded.get(), AIst.Damaged, [&](AVFrame* AFrame) {
    AIst.Quality = static_cast<float>(AFrame->quality);
    AIst.Pts = PictureTimeUs(AIst, AFrame);
    AIst.NextPts = AIst.Pts + PictureDurationUs(AIst, AFrame);
    AVFrame* Picture = AFrame;
    PreProcessVideoFrame(AIst, Picture);
    if (StartTime == 0 || AIst.Pts >= StartTime)
      for (auto& Ost : RunTables->OutputStreams)
        if (Ost->SourceIndex == AIstIndex && Ost->EncodingNeeded) {
          if (Ost->Encoder->codec_type != AVMEDIA_TYPE_VIDEO) throw FFMpegException("invalid codec_type");
          DoVideoOut(OutputFiles[Ost->FileIndex].get(), *Ost, AIst, Picture);
        }
  });
  return Decoded < 0 ? -1 : 0;
}

int TCustomFFmpeg::DecodeSubtitle(InputStream& AIst, int AIstIndex, const AVPacket* APacket) {
  // Subtitle decoders that hold events back are rare; the end of input has nothing to give.
  if (!APacket) return 0;
  AIst.Pts = AIst.NextPts;
  TSubtitle Subtitle;
  int Got = 0;
  if (av::avcodec_decode_subtitle2(AIst.Decoder, Subtitle.Get(), &Got, const_cast<AVPacket*>(APacket)) < 0) {
    AIst.Damaged = true;
    return -1;
  }
  if (!Got) return 0;
  if (StartTime == 0 || AIst.Pts >= StartTime)
    for (auto& Ost : RunTables->OutputStreams)
      if (Ost->SourceIndex == AIstIndex && Ost->EncodingNeeded) {
        if (Ost->Encoder->codec_type != AVMEDIA_TYPE_SUBTITLE) throw FFMpegException("invalid codec_type");
        DoSubtitleOut(OutputFiles[Ost->FileIndex].get(), *Ost, AIst, Subtitle.Get(), APacket->pts);
      }
  return 0;
}

bool TCustomFFmpeg::CopyPacket(InputStream& AIst, OutputStream& AOst, const AVPacket* APacket) {
  // Copies start at the first key frame.
  if (AOst.FrameNumber == 0 && !(APacket->flags & AV_PKT_FLAG_KEY)) return false;
  const AVMediaType Type = AIst.St->codecpar->codec_type;
  if (Type == AVMEDIA_TYPE_AUDIO) AudioSize += APacket->size;
  if (Type == AVMEDIA_TYPE_VIDEO) {
    VideoSize += APacket->size;
    ++AOst.SyncOpts;
  }
  AVPacket* Out = RunTables->CopyPacket.get();
  if (av::av_packet_ref(Out, APacket) < 0) throw FFMpegException("out of memory: a packet could not be copied");
  const AVRational In = AIst.St->time_base, OutTb = AOst.St->time_base;
  Out->stream_index = AOst.Index;
  Out->pts = APacket->pts != NoPtsValue ? av::av_rescale_q(APacket->pts, In, OutTb) : NoPtsValue;
  Out->dts = APacket->dts != NoPtsValue ? av::av_rescale_q(APacket->dts, In, OutTb)
                                        : av::av_rescale_q(AIst.Pts, MicroSeconds, OutTb);
  Out->duration = av::av_rescale_q(APacket->duration, In, OutTb);
  Out->pos = -1;
  WriteFrame(OutputFiles[AOst.FileIndex].get(), Out, nullptr, AOst);
  av::av_packet_unref(Out);
  ++AOst.FrameNumber;
  return true;
}

void TCustomFFmpeg::FlushEncoders(int AIstIndex) {
  for (auto& Ost : RunTables->OutputStreams) {
    if (Ost->SourceIndex != AIstIndex || !Ost->EncodingNeeded) continue;
    AVCodecContext* Enc = Ost->Encoder;
    if (Enc->codec_type == AVMEDIA_TYPE_SUBTITLE) continue;  // nothing is held back
    if (Enc->codec_type == AVMEDIA_TYPE_AUDIO) FlushAudioFifo(*Ost);
    if (Enc->codec_type == AVMEDIA_TYPE_VIDEO)
      DrainVideoEncoder(*Ost, true);
    else
      DrainEncoder(*Ost, true);
  }
}

// The resampler's last samples join the queue; an encoder that takes a short last frame
// gets the remainder as it is, any other a whole frame closed with silence.
void TCustomFFmpeg::FlushAudioFifo(OutputStream& AOst) {
  FlushResampler(AOst);
  EncodeQueuedAudio(AOst);
  const int Left = av::av_audio_fifo_size(AOst.Fifo.get());
  if (Left <= 0) return;
  const AVCodecContext* Enc = AOst.Encoder;
  const bool ShortLast = Enc->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  int Samples = Left;
  if (!ShortLast && Enc->frame_size > Left) {
    QueueSilence(AOst, Enc->frame_size - Left);
    AOst.ClosingSilence += Enc->frame_size - Left;
    Samples = Enc->frame_size;
  }
  EncodeFifoSamples(AOst, Samples, "out of memory: the last samples could not be taken from the audio queue");
}

// ---------------------------------------------------------------------------
// Packet writer

namespace {

// The libraries' Ogg demuxer finds where a Vorbis stream starts from its first page of
// sound, but not when that page is also the last (a stream under a second): it then
// loses the first block's half. A page of its own for the first packet avoids that.
bool FirstPacketOnPageOfItsOwn(const AVFormatContext* AOutput) {
  return AOutput->nb_streams == 1 && std::string(AOutput->oformat->name) == "ogg" &&
         AOutput->streams[0]->codecpar->codec_id == AV_CODEC_ID_VORBIS;
}

}  // namespace

// Muxers and their indexes want each stream's decoding times to rise (the NUT muxer
// aborts the process at its trailer otherwise); a damaged input can give two packets
// one time, or step back. Such a packet goes just after the one before it.
void TCustomFFmpeg::KeepDtsRising(AVPacket* APacket, OutputStream& AOst) {
  if (APacket->dts == NoPtsValue) return;
  if (AOst.LastMuxDts != NoPtsValue && APacket->dts <= AOst.LastMuxDts) {
    const int64_t Next = AOst.LastMuxDts + 1;
    if (!AOst.DtsStepTold && Verbose >= 0)
      Log(1, FormatText("Decoding times of output stream #%d.%d do not rise (%lld after %lld): moved after the last",
                        AOst.FileIndex, AOst.Index, static_cast<long long>(APacket->dts),
                        static_cast<long long>(AOst.LastMuxDts)));
    AOst.DtsStepTold = true;
    if (APacket->pts != NoPtsValue && APacket->pts < Next) APacket->pts = Next;
    APacket->dts = Next;
  }
  AOst.LastMuxDts = APacket->dts;
}

void TCustomFFmpeg::MuxPacket(AVFormatContext* AOutput, AVPacket* APacket, OutputStream& AOst) {
  KeepDtsRising(APacket, AOst);
  const int64_t End = (APacket->pts != NoPtsValue ? APacket->pts : APacket->dts) + std::max<int64_t>(APacket->duration, 0);
  if (APacket->pts != NoPtsValue || APacket->dts != NoPtsValue) AOst.MuxedEnd = std::max(AOst.MuxedEnd, End);
  const bool First = AOst.FirstPacketMuxed == false;
  AOst.FirstPacketMuxed = true;
  int R = av::av_interleaved_write_frame(AOutput, APacket);
  if (R >= 0 && First && FirstPacketOnPageOfItsOwn(AOutput)) R = av::av_write_frame(AOutput, nullptr);
  // A full disk or a size limit says so, with the file it hit.
  if (R < 0) throw FFMpegException(std::string(AOutput->url ? AOutput->url : "") + ": cannot write: " + ErrorText(R));
}

void TCustomFFmpeg::WriteFrame(AVFormatContext* AOutput, AVPacket* APacket, AVCodecContext* ACodec, OutputStream& AOst) {
  if (AOst.BitstreamFilters.empty()) {
    MuxPacket(AOutput, APacket, AOst);
    return;
  }
  // The chain takes the reference it is given; the caller's packet stays as it was.
  TPacketPtr Own(av::av_packet_clone(APacket));
  if (!Own) throw FFMpegException("out of memory: a packet could not be copied for its bitstream filters");
  FilterPacket(AOutput, AOst, 0, Own.get(), ACodec);
}

void TCustomFFmpeg::FilterPacket(AVFormatContext* AOutput, OutputStream& AOst, size_t AStage, AVPacket* APacket,
                                 AVCodecContext* ACodec) {
  if (AStage == AOst.BitstreamFilters.size()) {
    if (!APacket) return;
    APacket->stream_index = AOst.Index;
    MuxPacket(AOutput, APacket, AOst);
    return;
  }
  // The filter takes an empty packet for the end of its stream: such a packet passes by.
  if (APacket && APacket->size == 0 && APacket->side_data_elems == 0) {
    FilterPacket(AOutput, AOst, AStage + 1, APacket, ACodec);
    return;
  }
  AVBSFContext* Filter = AOst.BitstreamFilters[AStage].get();
  TPacketPtr Kept;
  if (APacket) {
    Kept.reset(av::av_packet_clone(APacket));
    if (!Kept) throw FFMpegException("out of memory: a packet could not be copied for its bitstream filters");
  }
  int Given = 0;
  int Ret;
  // A filter with output waiting refuses more input until that output is taken.
  while ((Ret = av::av_bsf_send_packet(Filter, APacket)) == AVERROR(EAGAIN)) {
    const int Before = Given;
    Ret = DrainBitstreamFilter(AOutput, AOst, AStage, ACodec, Given);
    if (Ret < 0) break;
    if (Given == Before) {
      Ret = AVERROR_BUG;  // it neither takes nor gives: asking again would never end
      break;
    }
  }
  if (Ret >= 0) Ret = DrainBitstreamFilter(AOutput, AOst, AStage, ACodec, Given);
  if (Ret < 0) {
    ReportBitstreamFilterFailure(Filter, AOst, ACodec, Ret);
    if (Kept) FilterPacket(AOutput, AOst, AStage + 1, Kept.get(), ACodec);  // the next filter sees it unchanged
  }
  // The end of the stream goes on down the chain once this filter has given all it held.
  if (!APacket) FilterPacket(AOutput, AOst, AStage + 1, nullptr, ACodec);
}

int TCustomFFmpeg::DrainBitstreamFilter(AVFormatContext* AOutput, OutputStream& AOst, size_t AStage,
                                        AVCodecContext* ACodec, int& AGiven) {
  AVBSFContext* Filter = AOst.BitstreamFilters[AStage].get();
  for (;;) {
    TPacketPtr Got(av::av_packet_alloc());
    if (!Got) throw FFMpegException("out of memory: no packet for a bitstream filter's output");
    const int Ret = av::av_bsf_receive_packet(Filter, Got.get());
    if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF) return 0;
    if (Ret < 0) return Ret;
    ++AGiven;
    FilterPacket(AOutput, AOst, AStage + 1, Got.get(), ACodec);
  }
}

void TCustomFFmpeg::FlushBitstreamFilters(OutputStream& AOst) {
  if (AOst.BitstreamFilters.empty()) return;
  FilterPacket(OutputFiles[AOst.FileIndex].get(), AOst, 0, nullptr, AOst.EncodingNeeded ? AOst.Encoder : nullptr);
}

void TCustomFFmpeg::ReportBitstreamFilterFailure(const AVBSFContext* AFilter, const OutputStream& AOst,
                                                 const AVCodecContext* ACodec, int AError) {
  if (!OnLogHandler && !ExitOnError) return;
  const std::string Text = FormatText("%s failed for stream %d, codec %s", AFilter->filter->name, AOst.Index,
                                      ACodec && ACodec->codec ? ACodec->codec->name : "copy");
  const std::string Message = FormatOpenError(Text, AError);
  if (ExitOnError) throw FFMpegException(Message);
  Log(0, Message);
}
