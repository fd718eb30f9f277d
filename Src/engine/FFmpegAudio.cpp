// The audio output path: conversion to the encoder's layout, rate and sample format,
// synchronisation with the input clock, framing through the FIFO, and encoding.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "FFmpegRun.h"
#include "MyUtils.h"

namespace {

// Silence inserted for one block never takes it beyond this many bytes of
// interleaved 16-bit input.
constexpr int MaxPaddedBlockBytes = 131072;

TAudioBlock AudioBlockOf(const AVFrame* AFrame) {
  TAudioBlock Block;
  Block.Frame = AFrame;
  Block.Channels = AFrame->ch_layout.nb_channels;
  Block.Rate = AFrame->sample_rate;
  Block.Format = static_cast<AVSampleFormat>(AFrame->format);
  return Block;
}

template <typename T>
void ScaleSamples(uint8_t* AData, int ACount, double AGain, double ALow, double AHigh) {
  T* Samples = reinterpret_cast<T*>(AData);
  for (int I = 0; I < ACount; ++I) {
    const double Scaled = std::clamp(Samples[I] * AGain, ALow, AHigh);
    Samples[I] = static_cast<T>(std::is_integral_v<T> ? std::llround(Scaled) : Scaled);
  }
}

// AGain on every sample of an encoder's frame; integers saturate at full scale, and
// floats at 1.0 as well, since not every encoder takes more.
void ScaleAudioFrame(AVFrame& AFrame, double AGain) {
  const auto Format = static_cast<AVSampleFormat>(AFrame.format);
  const int Channels = AFrame.ch_layout.nb_channels;
  const bool Planar = av::av_sample_fmt_is_planar(Format);
  const int Count = AFrame.nb_samples * (Planar ? 1 : Channels);
  for (int P = 0; P < (Planar ? Channels : 1); ++P) {
    uint8_t* Data = AFrame.extended_data[P];
    switch (Format) {
      case AV_SAMPLE_FMT_S16:
      case AV_SAMPLE_FMT_S16P: ScaleSamples<int16_t>(Data, Count, AGain, -32768.0, 32767.0); break;
      case AV_SAMPLE_FMT_S32:
      case AV_SAMPLE_FMT_S32P: ScaleSamples<int32_t>(Data, Count, AGain, -2147483648.0, 2147483647.0); break;
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_FLTP: ScaleSamples<float>(Data, Count, AGain, -1.0, 1.0); break;
      case AV_SAMPLE_FMT_DBL:
      case AV_SAMPLE_FMT_DBLP: ScaleSamples<double>(Data, Count, AGain, -1.0, 1.0); break;
      default: Fail("an audio gain cannot be applied to this encoder's sample format");
    }
  }
}

// Codecs whose every packet decodes to one whole frame of the encoder's frame size, so
// that the last one's unused part is padding.
bool WholeFrameCodec(AVCodecID AId) {
  switch (AId) {
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_OPUS: return true;
    default: return false;
  }
}

// A stream that carries its own downmix levels (AC-3, E-AC-3, DTS) is mixed down with
// them; the resampler's matrix is then scaled so that no output sample can pass full
// scale, float outputs as integer ones, so every source gets the same gain.
void SetDownmix(SwrContext* AResampler, const AVFrame* AFrame, int AOutChannels) {
  av::av_opt_set_double(AResampler, "rematrix_maxval", 1.0, 0);
  if (AFrame->ch_layout.nb_channels <= AOutChannels) return;
  const AVFrameSideData* Side = av::av_frame_get_side_data(AFrame, AV_FRAME_DATA_DOWNMIX_INFO);
  if (!Side || Side->size < sizeof(AVDownmixInfo)) return;
  const AVDownmixInfo* Info = reinterpret_cast<const AVDownmixInfo*>(Side->data);
  av::av_opt_set_double(AResampler, "center_mix_level", Info->center_mix_level, 0);
  av::av_opt_set_double(AResampler, "surround_mix_level", Info->surround_mix_level, 0);
  av::av_opt_set_double(AResampler, "lfe_mix_level", Info->lfe_mix_level, 0);
}

}  // namespace

int TCustomFFmpeg::LeadInSamples(const InputStream& AIst, int ARate, int ASamples) const {
  const int64_t Target = InputSeekTargets[AIst.FileIndex];
  if (Target == NoPtsValue || AIst.Pts >= Target) return 0;
  const int64_t Samples = ((Target - AIst.Pts) * ARate + 500000) / 1000000;
  return static_cast<int>(std::min<int64_t>(Samples, ASamples));
}

int TCustomFFmpeg::DoAudioOut(AVFormatContext*, OutputStream& AOst, InputStream& AIst, AVFrame* AFrame) {
  TAudioBlock Block = AudioBlockOf(AFrame);
  if (Block.Channels <= 0 || Block.Rate <= 0) return 0;
  const bool Convert = NeedsAudioConversion(AOst, Block);
  if (Convert) PrepareResampler(AOst, Block);
  if (!SkipLeadIn(AOst, AIst, Block)) return 0;
  if (!CutToSampleRange(AIst, Block)) return 0;
  if (!CutAtRecordingTime(Block)) return 0;
  const int Taken = Block.Samples;
  if (!SyncAudio(AOst, AIst, Block)) return Taken;
  if (!QueueAudioBlock(AOst, Block, Convert)) return Taken;
  EncodeQueuedAudio(AOst);
  return Taken;
}

// An input may change its layout or its rate midway (MP3 streams joined end to end do):
// from then on every block goes through the resampler, which follows each change.
bool TCustomFFmpeg::NeedsAudioConversion(OutputStream& AOst, const TAudioBlock& ABlock) {
  const AVCodecContext* Enc = AOst.Encoder;
  if (ABlock.Channels != Enc->ch_layout.nb_channels || ABlock.Rate != Enc->sample_rate) AOst.AudioResample = true;
  return AOst.AudioResample || ABlock.Format != Enc->sample_fmt;
}

// One resampler does rate, layout and format; a change of the input makes a new one.
void TCustomFFmpeg::PrepareResampler(OutputStream& AOst, const TAudioBlock& ABlock) {
  if (AOst.Resample && AOst.ResampleInFormat == ABlock.Format && AOst.ResampleInRate == ABlock.Rate &&
      AOst.ResampleInChannels == ABlock.Channels)
    return;
  FlushResampler(AOst);
  AVCodecContext* Enc = AOst.Encoder;
  AVChannelLayout InLayout{};
  if (ABlock.Frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av::av_channel_layout_default(&InLayout, ABlock.Channels);
  else
    av::av_channel_layout_copy(&InLayout, &ABlock.Frame->ch_layout);
  SwrContext* Raw = nullptr;
  const int Err = av::swr_alloc_set_opts2(&Raw, &Enc->ch_layout, Enc->sample_fmt, Enc->sample_rate, &InLayout,
                                          ABlock.Format, ABlock.Rate, 0, nullptr);
  av::av_channel_layout_uninit(&InLayout);
  AOst.Resample.reset(Raw);
  if (Err >= 0) SetDownmix(Raw, ABlock.Frame, Enc->ch_layout.nb_channels);
  if (Err < 0 || av::swr_init(Raw) < 0) {
    AOst.Resample.reset();
    Fail(FormatText("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", ABlock.Channels, ABlock.Rate,
                    Enc->ch_layout.nb_channels, Enc->sample_rate));
  }
  AOst.ResampledIn = AOst.ResampledOut = 0;
  AOst.ResampleInFormat = ABlock.Format;
  AOst.ResampleInRate = ABlock.Rate;
  AOst.ResampleInChannels = ABlock.Channels;
}

// A start-position seek lands on an earlier key point: what lies before the asked
// position is decoded but not heard.
bool TCustomFFmpeg::SkipLeadIn(const OutputStream& AOst, const InputStream& AIst, TAudioBlock& ABlock) const {
  const int BlockSamples = ABlock.Frame->nb_samples;
  ABlock.Skip = LeadInSamples(AIst, ABlock.Rate, BlockSamples);
  if (ABlock.Skip >= BlockSamples) return false;
  ABlock.Samples = BlockSamples - ABlock.Skip;
  ABlock.Start = static_cast<double>(AOst.SyncIst->Pts - StartTime) / 1000000.0 +
                 static_cast<double>(ABlock.Skip) / ABlock.Rate;
  return true;
}

// Each decoded frame's place on the input's own sample count: the first frame after
// opening (or the seek) is placed by its time, the next ones follow it sample by
// sample, so that no rounding of times moves a cut. A frame past the range ends the
// input's reading. False when nothing of the frame lies in the range.
bool TCustomFFmpeg::PlaceInSampleRange(InputStream& AIst, const AVFrame* AFrame) {
  const TSampleRange& Range = InputSampleRanges[AIst.FileIndex];
  if (!Range.Set() || AFrame->sample_rate <= 0) return true;
  if (AIst.NextSample < 0) {
    const int64_t Time = AFrame->pts != NoPtsValue ? AFrame->pts : AFrame->best_effort_timestamp;
    if (Time == NoPtsValue && Range.First > 0) Fail("The input's audio has no times: it cannot be cut to the sample");
    AIst.NextSample =
        Time == NoPtsValue ? 0 : av::av_rescale_q(Time, AIst.St->time_base, AVRational{1, AFrame->sample_rate});
    if (AIst.NextSample > Range.First)
      Fail(FormatText("Reading could not start at sample %lld (it starts at %lld): the track cannot be cut there",
                      static_cast<long long>(Range.First), static_cast<long long>(AIst.NextSample)));
  }
  AIst.FrameSample = AIst.NextSample;
  AIst.NextSample += AFrame->nb_samples;
  if (Range.Count >= 0 && AIst.FrameSample >= Range.First + Range.Count) {
    RunTables->Files[AIst.FileIndex].EofReached = true;
    return false;
  }
  return AIst.NextSample > Range.First;
}

// The part of a block inside the input's sample range, timed from the range's start.
bool TCustomFFmpeg::CutToSampleRange(const InputStream& AIst, TAudioBlock& ABlock) const {
  const TSampleRange& Range = InputSampleRanges[AIst.FileIndex];
  if (!Range.Set()) return true;
  const int64_t First = AIst.FrameSample + ABlock.Skip;
  if (First < Range.First) {
    const int Drop = static_cast<int>(std::min<int64_t>(Range.First - First, ABlock.Samples));
    ABlock.Skip += Drop;
    ABlock.Samples -= Drop;
  }
  const int64_t Place = AIst.FrameSample + ABlock.Skip;
  if (Range.Count >= 0)
    ABlock.Samples = static_cast<int>(std::min<int64_t>(ABlock.Samples, Range.First + Range.Count - Place));
  if (ABlock.Samples <= 0) return false;
  ABlock.Start = static_cast<double>(Place - Range.First) / ABlock.Rate;
  return true;
}

// The main loop ends a recording time once the muxed output reaches it, which the
// encoder's latency makes late; the samples beyond it are not taken in.
bool TCustomFFmpeg::CutAtRecordingTime(TAudioBlock& ABlock) const {
  if (RecordingTime == INT64_MAX) return true;
  const double Left = static_cast<double>(RecordingTime) / 1000000.0 - ABlock.Start;
  if (Left <= 0) return false;
  ABlock.Samples = static_cast<int>(std::min<int64_t>(ABlock.Samples, std::llround(Left * ABlock.Rate)));
  return ABlock.Samples > 0;
}

// Keeps the encoder's sample count in step with the input clock: without a sync
// method it follows the clock; with one, a large gap is closed by dropping samples or
// queueing silence (at the start, or past the drift threshold), a small one by the
// resampler's compensation. False when nothing of the block is left.
bool TCustomFFmpeg::SyncAudio(OutputStream& AOst, InputStream& AIst, TAudioBlock& ABlock) {
  const AVCodecContext* Enc = AOst.Encoder;
  const int64_t Queued = AudioHeldBack(AOst);
  if (AudioSyncMethod == 0) {
    AOst.SyncOpts = std::llround(Enc->sample_rate * ABlock.Start) - Queued;
    return true;
  }
  const double Delta = Enc->sample_rate * ABlock.Start - AOst.SyncOpts - Queued;
  if (!(std::fabs(Delta) > 50)) return true;
  if (AIst.IsStart || std::fabs(Delta) > Enc->sample_rate * AudioDriftThreshold) {
    const int64_t InDelta = static_cast<int64_t>(Delta * ABlock.Rate / Enc->sample_rate);
    if (InDelta < 0) return DropAudioSamples(AIst, ABlock, -InDelta, Delta);
    PadAudioWithSilence(AOst, AIst, ABlock, InDelta, Delta);
  } else if (AudioSyncMethod > 1 && AOst.Resample) {
    CompensateAudioDrift(AOst, Delta);
  }
  return true;
}

bool TCustomFFmpeg::DropAudioSamples(InputStream& AIst, TAudioBlock& ABlock, int64_t ASamples, double ADelta) {
  const int Drop = static_cast<int>(std::min<int64_t>(ASamples, ABlock.Samples));
  ABlock.Skip += Drop;
  ABlock.Samples -= Drop;
  if (Verbose > 2) Log(1, FormatText("discarding %d audio samples", static_cast<int>(-ADelta)));
  if (ABlock.Samples == 0) return false;
  AIst.IsStart = false;
  return true;
}

// ASamples input samples' worth of silence, as far as the block limit allows.
void TCustomFFmpeg::PadAudioWithSilence(OutputStream& AOst, InputStream& AIst, const TAudioBlock& ABlock,
                                        int64_t ASamples, double ADelta) {
  const AVCodecContext* Enc = AOst.Encoder;
  const int64_t BlockBytes = static_cast<int64_t>(ABlock.Samples) * 2 * ABlock.Channels;
  int64_t PadBytes = ASamples * 2 * ABlock.Channels;
  if (BlockBytes + PadBytes <= MaxPaddedBlockBytes)
    AIst.IsStart = false;
  else
    PadBytes = std::max<int64_t>(0, MaxPaddedBlockBytes - BlockBytes);
  const int64_t PadOut = PadBytes / (2 * ABlock.Channels) * Enc->sample_rate / ABlock.Rate;
  if (PadOut > 0) QueueSilence(AOst, static_cast<int>(PadOut));
  if (Verbose > 2) Log(1, FormatText("adding %d audio samples of silence", static_cast<int>(ADelta)));
}

void TCustomFFmpeg::QueueSilence(OutputStream& AOst, int ASamples) {
  const AVCodecContext* Enc = AOst.Encoder;
  if (!AOst.Silence.Reserve(ASamples, Enc->ch_layout.nb_channels, Enc->sample_fmt)) Fail("out of memory: no room for silence");
  av::av_samples_set_silence(AOst.Silence.Planes(), 0, ASamples, Enc->ch_layout.nb_channels, Enc->sample_fmt);
  if (av::av_audio_fifo_write(AOst.Fifo.get(), reinterpret_cast<void**>(AOst.Silence.Planes()), ASamples) < 0)
    Fail("out of memory: the audio queue cannot grow");
}

void TCustomFFmpeg::CompensateAudioDrift(OutputStream& AOst, double ADelta) {
  const int SampleRate = AOst.Encoder->sample_rate;
  const int Comp = std::clamp(static_cast<int>(ADelta), -AudioSyncMethod, AudioSyncMethod);
  if (Verbose > 2)
    Log(1, FormatText("compensating audio timestamp drift:%.2f compensation:%d in:%d", ADelta, Comp, SampleRate));
  av::swr_set_compensation(AOst.Resample.get(), Comp, SampleRate);
}

// The block from its first kept sample on goes into the FIFO, through the resampler
// when it needs converting. False when the resampler refused it and the run goes on.
bool TCustomFFmpeg::QueueAudioBlock(OutputStream& AOst, const TAudioBlock& ABlock, bool AConvert) {
  const AVCodecContext* Enc = AOst.Encoder;
  const bool Planar = av::av_sample_fmt_is_planar(ABlock.Format);
  const int BytesPerSample = av::av_get_bytes_per_sample(ABlock.Format);
  std::vector<const uint8_t*>& In = AOst.InPlanes;  // kept: no allocation per block
  In.resize(Planar ? ABlock.Channels : 1);
  for (size_t P = 0; P < In.size(); ++P)
    In[P] = ABlock.Frame->extended_data[P] +
            static_cast<size_t>(ABlock.Skip) * BytesPerSample * (Planar ? 1 : ABlock.Channels);

  int Written;
  if (AConvert) {
    const int Capacity = av::swr_get_out_samples(AOst.Resample.get(), ABlock.Samples);
    if (Capacity < 0) Fail("swr_get_out_samples() failed: the resampler cannot tell its output's size");
    if (!AOst.Converted.Reserve(std::max(Capacity, 1), Enc->ch_layout.nb_channels, Enc->sample_fmt))
      Fail("out of memory: no room for resampled audio");
    uint8_t** Out = AOst.Converted.Planes();
    const int Got = av::swr_convert(AOst.Resample.get(), Out, Capacity, In.data(), ABlock.Samples);
    Written = Got > 0 ? av::av_audio_fifo_write(AOst.Fifo.get(), reinterpret_cast<void**>(Out), Got) : 0;
    if (Got >= 0) {
      AOst.ResampledIn += ABlock.Samples;
      AOst.ResampledOut += Got;
    }
    if (Got < 0) {
      if (ExitOnError) Fail("swr_convert() failed: the audio could not be resampled");
      Log(0, "swr_convert() failed: the audio could not be resampled");
      return false;
    }
  } else {
    Written = av::av_audio_fifo_write(AOst.Fifo.get(), reinterpret_cast<void**>(const_cast<uint8_t**>(In.data())),
                                      ABlock.Samples);
  }
  if (Written < 0) Fail("out of memory: the audio queue cannot grow");
  return true;
}

// Frame-based encoders get exactly their frame size; the others all there is.
void TCustomFFmpeg::EncodeQueuedAudio(OutputStream& AOst) {
  const AVCodecContext* Enc = AOst.Encoder;
  const bool Variable = Enc->frame_size <= 1 || (Enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  const int FrameSize = Variable ? av::av_audio_fifo_size(AOst.Fifo.get()) : Enc->frame_size;
  while (FrameSize > 0 && av::av_audio_fifo_size(AOst.Fifo.get()) >= FrameSize)
    EncodeFifoSamples(AOst, FrameSize, "out of memory: samples could not be taken from the audio queue");
}

void TCustomFFmpeg::EncodeFifoSamples(OutputStream& AOst, int ASamples, const char* AAllocFailure) {
  const AVCodecContext* Enc = AOst.Encoder;
  AVFrame* Frame = AOst.EncoderFrame.get();
  av::av_frame_unref(Frame);
  Frame->nb_samples = ASamples;
  Frame->format = Enc->sample_fmt;
  Frame->sample_rate = Enc->sample_rate;
  av::av_channel_layout_copy(&Frame->ch_layout, &Enc->ch_layout);
  if (av::av_frame_get_buffer(Frame, 0) < 0) Fail(AAllocFailure);
  av::av_audio_fifo_read(AOst.Fifo.get(), reinterpret_cast<void**>(Frame->extended_data), ASamples);
  if (AudioGain != 1.0) ScaleAudioFrame(*Frame, AudioGain);
  if (OnAudioOutputHandler) OnAudioOutputHandler(*Frame);
  Frame->pts = AOst.SyncOpts;
  AOst.SyncOpts += ASamples;
  AOst.EncodedSamples += ASamples;
  EncodeAudioFrame(AOst, Frame);
}

void TCustomFFmpeg::EncodeAudioFrame(OutputStream& AOst, AVFrame* AFrame) {
  if (AOst.Blocks) {
    try {
      AOst.Blocks->Send(*AFrame);
    } catch (const std::runtime_error& AError) {
      Fail(AError.what());
    }
  } else if (av::avcodec_send_frame(AOst.Encoder, AFrame) < 0) {
    Fail(FormatText("Error while encoding audio for output stream #%d.%d", AOst.FileIndex, AOst.Index));
  }
  DrainEncoder(AOst, false);
}

// The encoder's next packet into APacket; false when it has none ready (or, at the end
// of input, none left).
bool TCustomFFmpeg::NextEncodedPacket(OutputStream& AOst, AVPacket* APacket, bool AEndOfInput) {
  if (AOst.Blocks) {
    try {
      return AOst.Blocks->Receive(*APacket, AEndOfInput);
    } catch (const std::runtime_error& AError) {
      Fail(AError.what());
    }
  }
  const int Ret = av::avcodec_receive_packet(AOst.Encoder, APacket);
  if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF) return false;
  if (Ret < 0) Fail(FormatText("Error while encoding output stream #%d.%d", AOst.FileIndex, AOst.Index));
  return true;
}

// Writes every packet the encoder has ready; at the end of input the encoder is told
// so first and gives what it still holds, its last packet with the stream's end trim.
void TCustomFFmpeg::DrainEncoder(OutputStream& AOst, bool AEndOfInput) {
  AVCodecContext* Enc = AOst.Encoder;
  if (AEndOfInput && AOst.Blocks) {
    try {
      AOst.Blocks->Finish();
    } catch (const std::runtime_error& AError) {
      Fail(AError.what());
    }
  } else if (AEndOfInput && av::avcodec_send_frame(Enc, nullptr) < 0) {
    return;
  }
  const bool TrimLast = AEndOfInput && Enc->codec_type == AVMEDIA_TYPE_AUDIO && WholeFrameCodec(Enc->codec_id);
  TPacketPtr Held;
  AVPacket* Packet = AOst.EncodedPacket.get();
  while (NextEncodedPacket(AOst, Packet, AEndOfInput)) {
    Packet->stream_index = AOst.Index;
    av::av_packet_rescale_ts(Packet, Enc->time_base, AOst.St->time_base);
    if (Enc->codec_type == AVMEDIA_TYPE_AUDIO) {
      AudioSize += Packet->size;
      ++AOst.EncodedPackets;
      Packet->flags |= AV_PKT_FLAG_KEY;
    }
    if (TrimLast) {
      if (Held) WriteFrame(OutputFiles[AOst.FileIndex].get(), Held.get(), Enc, AOst);
      Held.reset(av::av_packet_clone(Packet));
      if (!Held) Fail("out of memory: the last packets could not be kept");
    } else {
      WriteFrame(OutputFiles[AOst.FileIndex].get(), Packet, Enc, AOst);
    }
    av::av_packet_unref(Packet);
  }
  if (!Held) return;
  SetClosingTrim(AOst, Held.get());
  WriteFrame(OutputFiles[AOst.FileIndex].get(), Held.get(), Enc, AOst);
}

int64_t TCustomFFmpeg::ClosingPadding(const OutputStream& AOst) const {
  const AVCodecContext* Enc = AOst.Encoder;
  if (!WholeFrameCodec(Enc->codec_id) || Enc->frame_size <= 1) return AOst.ClosingSilence;
  const int64_t Samples = AOst.EncodedSamples - AOst.ClosingSilence;
  return std::max<int64_t>(0, AOst.EncodedPackets * Enc->frame_size - std::max(Enc->initial_padding, 0) - Samples);
}

// An encoder trims its last packet by what that packet holds beyond the input; a last
// packet that is padding alone (LAME's) would leave the frame before it untrimmed.
void TCustomFFmpeg::SetClosingTrim(const OutputStream& AOst, AVPacket* APacket) const {
  const int64_t Padding = ClosingPadding(AOst);
  if (Padding < AOst.Encoder->frame_size || Padding > UINT32_MAX) return;
  size_t Size = 0;
  uint8_t* Trim = av::av_packet_get_side_data(APacket, AV_PKT_DATA_SKIP_SAMPLES, &Size);
  if (!Trim || Size < 10) Trim = av::av_packet_new_side_data(APacket, AV_PKT_DATA_SKIP_SAMPLES, 10);
  if (!Trim) Fail("out of memory: no room for the last packet's trim");
  AV_WL32(Trim + 4, static_cast<uint32_t>(Padding));
}

void TCustomFFmpeg::FlushResampler(OutputStream& AOst) {
  if (!AOst.Resample) return;
  const AVCodecContext* Enc = AOst.Encoder;
  const bool Exact = AudioSyncMethod <= 1 && AOst.ResampleInRate > 0;
  const int64_t Total =
      Exact ? (AOst.ResampledIn * Enc->sample_rate + AOst.ResampleInRate / 2) / AOst.ResampleInRate : INT64_MAX;
  for (;;) {
    const int Capacity = av::swr_get_out_samples(AOst.Resample.get(), 0);
    if (Capacity <= 0) return;
    if (!AOst.Converted.Reserve(Capacity, Enc->ch_layout.nb_channels, Enc->sample_fmt))
      Fail("out of memory: no room for resampled audio");
    uint8_t** Out = AOst.Converted.Planes();
    const int Got = av::swr_convert(AOst.Resample.get(), Out, Capacity, nullptr, 0);
    if (Got <= 0) return;
    const int Kept = static_cast<int>(std::clamp<int64_t>(Total - AOst.ResampledOut, 0, Got));
    AOst.ResampledOut += Kept;
    if (Kept > 0 && av::av_audio_fifo_write(AOst.Fifo.get(), reinterpret_cast<void**>(Out), Kept) < 0)
      Fail("out of memory: the audio queue cannot grow");
  }
}

int64_t TCustomFFmpeg::AudioHeldBack(const OutputStream& AOst) const {
  const int64_t Held = AOst.Resample ? av::swr_get_delay(AOst.Resample.get(), AOst.Encoder->sample_rate) : 0;
  return av::av_audio_fifo_size(AOst.Fifo.get()) + Held;
}

void TCustomFFmpeg::RecordAudioTallies() {
  AudioTallies.clear();
  for (const auto& Ost : RunTables->OutputStreams) {
    const AVCodecContext* Enc = Ost->Encoder;
    if (!Ost->EncodingNeeded || !Enc || Enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    TAudioTally Tally;
    Tally.Encoder = Enc->codec && Enc->codec->name ? Enc->codec->name : "";
    Tally.SampleRate = Enc->sample_rate;
    Tally.Samples = Ost->EncodedSamples - Ost->ClosingSilence;
    Tally.Delay = std::max(Enc->initial_padding, 0);
    Tally.Packets = Ost->EncodedPackets;
    Tally.Padding = ClosingPadding(*Ost);
    AudioTallies.push_back(Tally);
  }
}

TAudioTally TCustomFFmpeg::AudioTally(int AAudioStream) const {
  if (AAudioStream < 0 || static_cast<size_t>(AAudioStream) >= AudioTallies.size()) return TAudioTally();
  return AudioTallies[static_cast<size_t>(AAudioStream)];
}
