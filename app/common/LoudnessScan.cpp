/*
 * Decodes the chosen audio stream of a local file and feeds every decoded frame to a meter,
 * writing nothing. It opens the input with the protocol limited through KeepToFileProtocol, then
 * probes the streams and opens the decoder under CodecLock. It reads the tags when asked, reads
 * packets to the end, flushes the decoder and reports whether the meter took every frame.
 */
#include "LoudnessScan.h"

#include "AVCodecHlpr.h"
#include "AVFormatHlpr.h"
#include "AVHolders.h"
#include "AVUtilHlpr.h"
#include "Decoding.h"
#include "FFmpeg.h"
#include "LocalFiles.h"
#include "Mp3Tags.h"

bool MeasureFileLoudness(const std::string& AFileName, TLoudnessMeter& AMeter, const std::atomic<bool>* AStop,
                         std::string& AError, std::vector<std::pair<std::string, std::string>>* ATags) {
  AVFormatContext* Raw = nullptr;
  TDictionary Options;
  KeepToFileProtocol(Options.Address());
  if (const int Err = av::avformat_open_input(&Raw, LocalFileUrl(AFileName).c_str(), nullptr, Options.Address());
      Err < 0) {
    AError = "cannot open " + AFileName + ": " + TCustomFFmpeg::ErrorText(Err);
    return false;
  }
  // From here the input is owned, so every later return closes it.
  TInputContextPtr Input(Raw);
  TCodecContextPtr Decoder;
  int Index = -1;
  {
    std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
    if (av::avformat_find_stream_info(Input.get(), nullptr) >= 0)
      Index = av::av_find_best_stream(Input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (Index >= 0) {
      const AVCodecParameters* Par = Input->streams[Index]->codecpar;
      Decoder.reset(av::avcodec_alloc_context3(av::avcodec_find_decoder(Par->codec_id)));
      if (Decoder && (av::avcodec_parameters_to_context(Decoder.get(), Par) < 0 ||
                      av::avcodec_open2(Decoder.get(), Decoder->codec, nullptr) < 0))
        Decoder.reset();
    }
  }
  if (Index < 0 || !Decoder) {
    AError = "cannot decode the sound of " + AFileName;
    return false;
  }
  if (ATags) *ATags = Mp3TagsOf(Input.get(), Index);
  TPacketPtr Packet(av::av_packet_alloc());
  TFramePtr Frame(av::av_frame_alloc());
  if (!Packet || !Frame) {
    AError = "out of memory";
    return false;
  }
  bool Damaged = false;
  bool Measured = true;
  // Measured turns false at the first frame the meter rejects and stays false, yet AddFrame is
  // still called for every later frame.
  const auto Measure = [&](const AVFrame* AFrame) { Measured = AMeter.AddFrame(*AFrame) && Measured; };
  // A packet that does not decode is passed over, as the conversion passes it over.
  while (av::av_read_frame(Input.get(), Packet.get()) >= 0) {
    // Packets of other streams are read and released without decoding.
    if (Packet->stream_index == Index) DecodePacket(Decoder.get(), Packet.get(), Frame.get(), Damaged, Measure);
    av::av_packet_unref(Packet.get());
    // The stop flag is checked once per packet read.
    if (AStop && AStop->load()) {
      AError = "stopped";
      return false;
    }
  }
  // A null packet flushes the decoder, so frames it holds back are measured too.
  DecodePacket(Decoder.get(), nullptr, Frame.get(), Damaged, Measure);
  if (!Measured) {
    AError = "the sound of " + AFileName + " cannot be measured";
    return false;
  }
  return true;
}
