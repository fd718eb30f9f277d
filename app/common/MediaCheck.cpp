/*
 * Reads a file's chosen audio stream back through the decoding libraries to check what it holds.
 * TAudioReader opens the input and decoder, then decodes packets of that stream while counting
 * samples and the largest frame. DecodeAudioSummary decodes everything, and HoldsAudio stops at
 * the first sample. ReadImageFacts only opens the file and reads the declared length and tags.
 * SoundInFirstSamples decodes until it finds sound or has seen enough samples.
 */
#include "MediaCheck.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "AVCodecHlpr.h"
#include "AVFormatHlpr.h"
#include "AVHolders.h"
#include "AVUtilHlpr.h"
#include "Decoding.h"
#include "LocalFiles.h"
#include "FFmpeg.h"

namespace {

// The first audio stream of a file, opened with its decoder.
struct TAudioReader {
  TInputContextPtr Input;
  TCodecContextPtr Decoder;
  int Index = -1;
  // The largest nb_samples of any frame Decode has seen.
  int LargestFrame = 0;

  // Every failing step leaves an error that names the file. Input is owned as soon as it opens, so
  // a later failure still closes it.
  bool Open(const std::string& AFileName, std::string& AError) {
    AVFormatContext* Raw = nullptr;
    TDictionary Options;
    KeepToFileProtocol(Options.Address());
    if (const int Err = av::avformat_open_input(&Raw, LocalFileUrl(AFileName).c_str(), nullptr, Options.Address());
        Err < 0) {
      AError = "cannot open " + AFileName + ": " + TCustomFFmpeg::ErrorText(Err);
      return false;
    }
    Input.reset(Raw);
    if (av::avformat_find_stream_info(Input.get(), nullptr) < 0) {
      AError = "cannot read the streams of " + AFileName;
      return false;
    }
    Index = av::av_find_best_stream(Input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (Index < 0) {
      AError = AFileName + " has no audio stream";
      return false;
    }
    const AVCodecParameters* Par = Input->streams[Index]->codecpar;
    Decoder.reset(av::avcodec_alloc_context3(av::avcodec_find_decoder(Par->codec_id)));
    if (!Decoder || av::avcodec_parameters_to_context(Decoder.get(), Par) < 0 ||
        av::avcodec_open2(Decoder.get(), Decoder->codec, nullptr) < 0) {
      AError = "no decoder for " + AFileName;
      return false;
    }
    return true;
  }

  // Decodes to the end, or until AEnough says so; false on a decoding error.
  bool Decode(int64_t& ASamples, const std::function<bool(int64_t)>& AEnough) {
    TPacketPtr Packet(av::av_packet_alloc());
    TFramePtr Frame(av::av_frame_alloc());
    bool Damaged = false;
    // Counts samples per channel of each decoded frame.
    const auto Count = [this, &ASamples](const AVFrame* AFrame) {
      ASamples += AFrame->nb_samples;
      LargestFrame = std::max(LargestFrame, AFrame->nb_samples);
    };
    bool Good = true;
    // AEnough is checked before each packet, so decoding stops once it is satisfied. Packets of
    // other streams are read and dropped.
    while (Good && !AEnough(ASamples) && av::av_read_frame(Input.get(), Packet.get()) >= 0) {
      if (Packet->stream_index == Index) Good = DecodePacket(Decoder.get(), Packet.get(), Frame.get(), Damaged, Count) >= 0;
      av::av_packet_unref(Packet.get());
    }
    // The decoder is flushed only when the file ended with no error and AEnough never stopped the
    // loop.
    if (!Good || AEnough(ASamples)) return Good;
    return DecodePacket(Decoder.get(), nullptr, Frame.get(), Damaged, Count) >= 0;
  }
};

}  // namespace

TDecodedSummary DecodeAudioSummary(const std::string& AFileName) {
  TDecodedSummary Summary;
  TAudioReader Reader;
  if (!Reader.Open(AFileName, Summary.Error)) return Summary;
  int64_t Samples = 0;
  // Never enough, so the whole stream is decoded.
  if (!Reader.Decode(Samples, [](int64_t) { return false; })) {
    Summary.Error = "decoding error in " + AFileName;
    return Summary;
  }
  const AVCodecParameters* Par = Reader.Input->streams[Reader.Index]->codecpar;
  Summary.Ok = true;
  Summary.SampleRate = Reader.Decoder->sample_rate;
  Summary.Channels = Reader.Decoder->ch_layout.nb_channels;
  // Seconds come from the decoded samples: 441000 samples at 44100 Hz give 10 s. A zero rate gives
  // 0.
  Summary.Seconds = Summary.SampleRate > 0 ? static_cast<double>(Samples) / Summary.SampleRate : 0;
  Summary.LargestFrame = Reader.LargestFrame;
  // The stream's own bit rate, or the container's overall one when the stream has none.
  Summary.BitRate = Par->bit_rate > 0 ? Par->bit_rate : Reader.Input->bit_rate;
  return Summary;
}

bool HoldsAudio(const std::string& AFileName) {
  TAudioReader Reader;
  std::string Ignored;
  if (!Reader.Open(AFileName, Ignored)) return false;
  int64_t Samples = 0;
  // Stops after the first frame that has samples. If a decoding error comes first, whatever was
  // decoded before it still counts.
  Reader.Decode(Samples, [](int64_t ASamples) { return ASamples > 0; });
  return Samples > 0;
}

TImageFacts ReadImageFacts(const std::string& AFileName) {
  TImageFacts Facts;
  TAudioReader Reader;
  // No packet is decoded here; only declared values are read.
  if (!Reader.Open(AFileName, Facts.Error)) return Facts;
  const AVStream* St = Reader.Input->streams[Reader.Index];
  Facts.Ok = true;
  Facts.SampleRate = Reader.Decoder->sample_rate;
  if (Facts.SampleRate <= 0) {
    Facts.Ok = false;
    Facts.Error = AFileName + ": its audio has no sample rate";
    return Facts;
  }
  const AVRational Rate{1, Facts.SampleRate};
  // The stream's duration is in its own time base and the container's in AV_TIME_BASE units;
  // either is rescaled to samples at the rate. For example, 10 s in AV_TIME_BASE units at 44100 Hz
  // gives 441000. With neither declared, Samples stays -1.
  if (St->duration != AV_NOPTS_VALUE && St->duration > 0)
    Facts.Samples = av::av_rescale_q(St->duration, St->time_base, Rate);
  else if (Reader.Input->duration != AV_NOPTS_VALUE && Reader.Input->duration > 0)
    Facts.Samples = av::av_rescale_q(Reader.Input->duration, AVRational{1, AV_TIME_BASE}, Rate);
  // The container's tag is looked at first, and the stream's is taken only when the container has
  // none.
  for (const AVDictionary* Tags : {static_cast<const AVDictionary*>(Reader.Input->metadata),
                                   static_cast<const AVDictionary*>(St->metadata)})
    if (const AVDictionaryEntry* Sheet = av::av_dict_get(Tags, "cuesheet", nullptr, 0); Sheet && Facts.CueSheetTag.empty())
      Facts.CueSheetTag = Sheet->value;
  return Facts;
}

namespace {

// Whether the first ASamples samples of a frame are all zero (unsigned 8-bit: all at
// the middle).
bool SilentFrame(const AVFrame* AFrame, int64_t ASamples) {
  const auto Format = static_cast<AVSampleFormat>(AFrame->format);
  const int Channels = AFrame->ch_layout.nb_channels;
  const bool Planar = av::av_sample_fmt_is_planar(Format);
  const int Bytes = av::av_get_bytes_per_sample(Format);
  const int64_t Samples = std::min<int64_t>(ASamples, AFrame->nb_samples);
  const uint8_t Zero = (Format == AV_SAMPLE_FMT_U8 || Format == AV_SAMPLE_FMT_U8P) ? 0x80 : 0;
  const int Planes = Planar ? Channels : 1;
  // A packed frame keeps every channel in one plane, so its length covers Channels values per
  // sample. A planar frame checks Samples values in each plane.
  const int64_t Length = Samples * Bytes * (Planar ? 1 : Channels);
  for (int P = 0; P < Planes; ++P) {
    const uint8_t* Data = AFrame->extended_data[P];
    for (int64_t I = 0; I < Length; ++I)
      if (Data[I] != Zero) return false;
  }
  return true;
}

}  // namespace

int SoundInFirstSamples(const std::string& AFileName, int64_t ASamples) {
  TAudioReader Reader;
  std::string Ignored;
  if (!Reader.Open(AFileName, Ignored)) return -1;
  TPacketPtr Packet(av::av_packet_alloc());
  TFramePtr Frame(av::av_frame_alloc());
  bool Damaged = false, Sound = false;
  int64_t Seen = 0;
  // Only samples before ASamples are checked. A frame that crosses the limit is checked up to it,
  // and a frame starting past it is only counted.
  const auto Look = [&](const AVFrame* AFrame) {
    if (Seen < ASamples && !SilentFrame(AFrame, ASamples - Seen)) Sound = true;
    Seen += AFrame->nb_samples;
  };
  while (!Sound && Seen < ASamples && av::av_read_frame(Reader.Input.get(), Packet.get()) >= 0) {
    const bool Ours = Packet->stream_index == Reader.Index;
    const int Result = Ours ? DecodePacket(Reader.Decoder.get(), Packet.get(), Frame.get(), Damaged, Look) : 0;
    av::av_packet_unref(Packet.get());
    // A decoding error in the stream gives -1.
    if (Result < 0) return -1;
  }
  // Flushes only when the file ended before enough samples were seen.
  if (!Sound && Seen < ASamples && DecodePacket(Reader.Decoder.get(), nullptr, Frame.get(), Damaged, Look) < 0)
    return -1;
  if (Sound) return 1;
  // Silence is known only once ASamples samples were seen, so a shorter stream gives -1.
  return Seen >= ASamples ? 0 : -1;
}
