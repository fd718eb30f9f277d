// MP3 frames read out of their reservoir and packed again: the stream decodes to the very
// same samples, frames of several encodes join into one valid stream, and frames the
// reader does not understand are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "AVCodecHlpr.h"
#include "AVHolders.h"
#include "AVUtilHlpr.h"
#include "FFmpeg.h"
#include "Mp3Frames.h"
#include "TestSupport.h"

namespace {

using TFrameBytes = std::vector<std::vector<uint8_t>>;

struct TEncoding {
  int SampleRate = 44100;
  int Channels = 2;
  int64_t BitRate = 128000;  // 0: variable bit rate at quality 2
};

// Loud noise under a chord whose level swells: it takes more bits in some frames than
// others, so the encoder leans on its reservoir. ASeed makes each signal its own.
float SignalSample(int64_t AIndex, int AChannel, int ASampleRate, std::mt19937& ANoise) {
  const double T = double(AIndex) / ASampleRate;
  const double Swell = 0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * T);
  const double Chord = std::sin(2 * M_PI * 220 * T) + std::sin(2 * M_PI * (330 + AChannel) * T);
  return static_cast<float>(0.25 * Chord * Swell +
                            0.3 * Swell * std::uniform_real_distribution<double>(-1, 1)(ANoise));
}

// The encoder's packets, one frame each.
TFrameBytes EncodeMp3(const TEncoding& AEncoding, double ASeconds, unsigned ASeed) {
  const AVCodec* Codec = av::avcodec_find_encoder_by_name("libmp3lame");
  if (!Codec) throw std::runtime_error("no libmp3lame");
  TCodecContextPtr Enc(av::avcodec_alloc_context3(Codec));
  Enc->sample_rate = AEncoding.SampleRate;
  Enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av::av_channel_layout_default(&Enc->ch_layout, AEncoding.Channels);
  Enc->time_base = AVRational{1, AEncoding.SampleRate};
  if (AEncoding.BitRate > 0) {
    Enc->bit_rate = AEncoding.BitRate;
  } else {
    Enc->flags |= AV_CODEC_FLAG_QSCALE;
    Enc->global_quality = 2 * FF_QP2LAMBDA;
  }
  if (av::avcodec_open2(Enc.get(), Codec, nullptr) < 0) throw std::runtime_error("libmp3lame refused its settings");
  TFramePtr Frame(av::av_frame_alloc());
  TPacketPtr Packet(av::av_packet_alloc());
  TFrameBytes Frames;
  auto Drain = [&] {
    while (av::avcodec_receive_packet(Enc.get(), Packet.get()) >= 0) {
      Frames.emplace_back(Packet->data, Packet->data + Packet->size);
      av::av_packet_unref(Packet.get());
    }
  };
  std::mt19937 Noise(ASeed);
  const int64_t Total = static_cast<int64_t>(ASeconds * AEncoding.SampleRate);
  for (int64_t Done = 0; Done < Total; Done += Enc->frame_size) {
    Frame->nb_samples = Enc->frame_size;
    Frame->format = Enc->sample_fmt;
    Frame->sample_rate = Enc->sample_rate;
    av::av_channel_layout_copy(&Frame->ch_layout, &Enc->ch_layout);
    if (av::av_frame_get_buffer(Frame.get(), 0) < 0) throw std::runtime_error("no frame buffer");
    for (int I = 0; I < Enc->frame_size; ++I)
      for (int C = 0; C < AEncoding.Channels; ++C)
        reinterpret_cast<float*>(Frame->data[C])[I] = SignalSample(Done + I, C, AEncoding.SampleRate, Noise);
    Frame->pts = Done;
    if (av::avcodec_send_frame(Enc.get(), Frame.get()) < 0) throw std::runtime_error("encoding failed");
    av::av_frame_unref(Frame.get());
    Drain();
  }
  av::avcodec_send_frame(Enc.get(), nullptr);
  Drain();
  return Frames;
}

struct TDecoded {
  std::vector<std::vector<float>> PerFrame;  // each frame's samples, channel after channel
  int Errors = 0;
};

// Decodes frames one packet each with the libraries' MP3 decoder.
TDecoded DecodeMp3(const TFrameBytes& AFrames) {
  const AVCodec* Codec = av::avcodec_find_decoder(AV_CODEC_ID_MP3);
  TCodecContextPtr Dec(av::avcodec_alloc_context3(Codec));
  Dec->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (av::avcodec_open2(Dec.get(), Codec, nullptr) < 0) throw std::runtime_error("no MP3 decoder");
  TFramePtr Frame(av::av_frame_alloc());
  TPacketPtr Packet(av::av_packet_alloc());
  TDecoded Result;
  for (const std::vector<uint8_t>& Bytes : AFrames) {
    // A packet that does not own its bytes: the decoder copies them.
    Packet->data = const_cast<uint8_t*>(Bytes.data());
    Packet->size = static_cast<int>(Bytes.size());
    if (av::avcodec_send_packet(Dec.get(), Packet.get()) < 0) ++Result.Errors;
    Packet->data = nullptr;
    Packet->size = 0;
    std::vector<float> Samples;
    while (av::avcodec_receive_frame(Dec.get(), Frame.get()) >= 0) {
      if (Frame->decode_error_flags || (Frame->flags & AV_FRAME_FLAG_CORRUPT)) ++Result.Errors;
      for (int C = 0; C < Frame->ch_layout.nb_channels; ++C) {
        const float* Plane = reinterpret_cast<const float*>(Frame->extended_data[C]);
        Samples.insert(Samples.end(), Plane, Plane + Frame->nb_samples);
      }
      av::av_frame_unref(Frame.get());
    }
    Result.PerFrame.push_back(std::move(Samples));
  }
  return Result;
}

std::vector<uint8_t> Joined(const TFrameBytes& AFrames) {
  std::vector<uint8_t> Bytes;
  for (const auto& Frame : AFrames) Bytes.insert(Bytes.end(), Frame.begin(), Frame.end());
  return Bytes;
}

// A stream's bytes cut into its frames again by their headers.
TFrameBytes SplitFrames(const std::vector<uint8_t>& AStream) {
  TFrameBytes Frames;
  size_t Pos = 0;
  while (Pos < AStream.size()) {
    TMp3Header Header;
    std::string Error;
    if (!ParseMp3Header(AStream.data() + Pos, AStream.size() - Pos, Header, Error) ||
        Pos + Header.Size > AStream.size())
      throw std::runtime_error("no frame at " + std::to_string(Pos) + ": " + Error);
    Frames.emplace_back(AStream.begin() + Pos, AStream.begin() + Pos + Header.Size);
    Pos += Header.Size;
  }
  return Frames;
}

std::vector<TMp3Frame> ReadFrames(const TFrameBytes& AFrames) {
  TMp3FrameReader Reader;
  std::vector<TMp3Frame> Frames;
  std::string Error;
  if (!Reader.ReadAll(Joined(AFrames), Frames, Error)) throw std::runtime_error(Error);
  return Frames;
}

std::vector<uint8_t> Repack(const std::vector<TMp3Frame>& AFrames, bool AGrow = true) {
  TMp3Repacker Packer(AGrow);
  std::vector<uint8_t> Out;
  for (size_t I = 0; I < AFrames.size(); ++I) {
    std::string Error;
    const TMp3Repacker::TAdd Added = Packer.Add(AFrames[I], Error);
    if (Added != TMp3Repacker::TAdd::Added) throw std::runtime_error("frame " + std::to_string(I) + ": " + Error);
    const std::vector<uint8_t> Done = Packer.TakeFinished();
    Out.insert(Out.end(), Done.begin(), Done.end());
  }
  Packer.Finish();
  const std::vector<uint8_t> Rest = Packer.TakeFinished();
  Out.insert(Out.end(), Rest.begin(), Rest.end());
  return Out;
}

class Mp3Frames : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }
};

TEST_F(Mp3Frames, RepackedStreamsDecodeToTheSameSamples) {
  std::vector<std::pair<std::string, TEncoding>> Cases;
  for (int Kbits : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320})
    Cases.push_back({"44.1 kHz stereo " + std::to_string(Kbits) + " kbit/s", {44100, 2, Kbits * 1000}});
  Cases.push_back({"48 kHz mono 64 kbit/s", {48000, 1, 64000}});
  Cases.push_back({"32 kHz stereo 96 kbit/s", {32000, 2, 96000}});
  Cases.push_back({"44.1 kHz stereo variable", {44100, 2, 0}});
  Cases.push_back({"MPEG-2 22.05 kHz stereo 64 kbit/s", {22050, 2, 64000}});
  Cases.push_back({"MPEG-2 16 kHz mono 32 kbit/s", {16000, 1, 32000}});
  Cases.push_back({"MPEG-2.5 8 kHz mono 16 kbit/s", {8000, 1, 16000}});
  int ReservoirUsed = 0, Padded = 0;
  for (const auto& [Name, Encoding] : Cases) {
    SCOPED_TRACE(Name);
    const TFrameBytes Original = EncodeMp3(Encoding, 1.0, 7);
    ASSERT_GT(Original.size(), 10u);
    const std::vector<TMp3Frame> Frames = ReadFrames(Original);
    for (const TMp3Frame& Frame : Frames) {
      ReservoirUsed += Frame.MainDataBegin > 0;
      Padded += Frame.Header.Padding;
    }
    const std::vector<uint8_t> Packed = Repack(Frames);
    // One encode's frames fit where they were: no frame grows.
    EXPECT_EQ(Packed.size(), Joined(Original).size());
    const TFrameBytes PackedFrames = SplitFrames(Packed);
    ASSERT_EQ(PackedFrames.size(), Original.size());
    const TDecoded Before = DecodeMp3(Original), After = DecodeMp3(PackedFrames);
    EXPECT_EQ(Before.Errors, 0);
    EXPECT_EQ(After.Errors, 0);
    ASSERT_EQ(After.PerFrame.size(), Before.PerFrame.size());
    for (size_t I = 0; I < Before.PerFrame.size(); ++I)
      ASSERT_TRUE(After.PerFrame[I] == Before.PerFrame[I]) << "frame " << I << " decodes differently";
  }
  EXPECT_GT(ReservoirUsed, 100) << "the encodes lean on the reservoir";
  EXPECT_GT(Padded, 10) << "padded frames are among them";
}

// Frames of two encodes joined: the second's first frames pointed into its own
// reservoir, which the first encode's frames do not hold.
TEST_F(Mp3Frames, FramesOfTwoEncodesJoinIntoOneValidStream) {
  const TEncoding Encoding{44100, 2, 128000};
  const TFrameBytes A = EncodeMp3(Encoding, 1.0, 1), B = EncodeMp3(Encoding, 1.0, 2);
  ASSERT_EQ(A.size(), B.size());
  const std::vector<TMp3Frame> FramesA = ReadFrames(A), FramesB = ReadFrames(B);
  // The join where B's frame leans on its reservoir the most.
  size_t Join = 10;
  for (size_t I = 10; I + 10 < FramesB.size(); ++I)
    if (FramesB[I].MainDataBegin > FramesB[Join].MainDataBegin) Join = I;
  ASSERT_GT(FramesB[Join].MainDataBegin, 0);

  std::vector<TMp3Frame> Mixed(FramesA.begin(), FramesA.begin() + Join);
  Mixed.insert(Mixed.end(), FramesB.begin() + Join, FramesB.end());
  const TFrameBytes Packed = SplitFrames(Repack(Mixed));
  ASSERT_EQ(Packed.size(), A.size());
  const TDecoded OfA = DecodeMp3(A), OfB = DecodeMp3(B), Joint = DecodeMp3(Packed);
  EXPECT_EQ(Joint.Errors, 0);
  for (size_t I = 0; I < Join; ++I) ASSERT_TRUE(Joint.PerFrame[I] == OfA.PerFrame[I]) << "frame " << I;
  // Past the decoder's overlap with the frame before, each frame is B's own.
  for (size_t I = Join + 2; I < B.size(); ++I) ASSERT_TRUE(Joint.PerFrame[I] == OfB.PerFrame[I]) << "frame " << I;

  // Joined as bytes, B's frame at the join reads the wrong reservoir.
  TFrameBytes Naive(A.begin(), A.begin() + Join);
  Naive.insert(Naive.end(), B.begin() + Join, B.end());
  EXPECT_FALSE(DecodeMp3(Naive).PerFrame[Join + 2] == OfB.PerFrame[Join + 2]);
}

TEST_F(Mp3Frames, AFrameWhoseMainDataDoesNotFitIsReported) {
  const TFrameBytes B = EncodeMp3({44100, 2, 128000}, 1.0, 3);
  const std::vector<TMp3Frame> Frames = ReadFrames(B);
  // A frame whose main data is larger than its own area needs a reservoir; first in a
  // stream it has none.
  size_t Needy = 0;
  while (Needy < Frames.size() && int(Frames[Needy].MainData.size()) <= Frames[Needy].Header.DataAreaSize()) ++Needy;
  ASSERT_LT(Needy, Frames.size());
  std::string Error;
  TMp3Repacker Strict(false);
  EXPECT_EQ(Strict.Add(Frames[Needy], Error), TMp3Repacker::TAdd::DoesNotFit);
  EXPECT_NE(Error.find("fits in no frame of 128 kbit/s"), std::string::npos) << Error;
  EXPECT_EQ(Strict.FrameCount(), 0);
  Strict.Finish();
  EXPECT_TRUE(Strict.TakeFinished().empty());

  // Allowed to grow, it takes a larger size and decodes as it did.
  TMp3Repacker Growing(true);
  ASSERT_EQ(Growing.Add(Frames[Needy], Error), TMp3Repacker::TAdd::Added) << Error;
  Growing.Finish();
  const TFrameBytes Grown = SplitFrames(Growing.TakeFinished());
  ASSERT_EQ(Grown.size(), 1u);
  TMp3Header Header;
  ASSERT_TRUE(ParseMp3Header(Grown[0].data(), Grown[0].size(), Header, Error)) << Error;
  EXPECT_GT(Header.BitRate, 128000);
  TMp3FrameReader Reader;
  TMp3Frame Again;
  ASSERT_TRUE(Reader.Read(Grown[0].data(), Grown[0].size(), Again, Error)) << Error;
  EXPECT_EQ(Again.MainDataBegin, 0);
  EXPECT_EQ(Again.MainData, Frames[Needy].MainData);

  // Another sample rate cannot join the stream.
  const std::vector<TMp3Frame> Other = ReadFrames(EncodeMp3({48000, 2, 128000}, 0.2, 3));
  EXPECT_EQ(Growing.Add(Other[0], Error), TMp3Repacker::TAdd::Refused);
}

TEST_F(Mp3Frames, FramesItDoesNotUnderstandAreRefused) {
  const TFrameBytes Good = EncodeMp3({44100, 2, 128000}, 0.5, 4);
  const std::vector<TMp3Frame> Frames = ReadFrames(Good);
  size_t Leaning = 1;
  while (Leaning < Frames.size() && Frames[Leaning].MainDataBegin == 0) ++Leaning;
  ASSERT_LT(Leaning, Frames.size());
  const struct {
    const char* Says;
    size_t Frame;
    std::function<void(std::vector<uint8_t>&)> Damage;
  } Cases[] = {
      {"no frame sync", 0, [](auto& F) { F[1] &= 0x1F; }},
      {"not Layer III", 0, [](auto& F) { F[1] = (F[1] & ~0x06) | 0x04; }},
      {"a reserved MPEG version", 0, [](auto& F) { F[1] = (F[1] & ~0x18) | 0x08; }},
      {"free format", 0, [](auto& F) { F[2] &= 0x0F; }},
      {"a reserved bit rate index", 0, [](auto& F) { F[2] |= 0xF0; }},
      {"a reserved sample rate index", 0, [](auto& F) { F[2] |= 0x0C; }},
      {"a reserved emphasis", 0, [](auto& F) { F[3] = (F[3] & ~3) | 2; }},
      {"where its header says", 0, [](auto& F) { F.pop_back(); }},
      {"points before the stream", Leaning, [](auto&) {}},
      // Every part2_3_length at its largest: far more main data than there is room for.
      {"reaches past its frame", 0, [](auto& F) {
         for (int Granule = 0; Granule < 2; ++Granule)
           for (int Channel = 0; Channel < 2; ++Channel) {
             const int Bit = 4 * 8 + 20 + (Granule * 2 + Channel) * 59;  // after header, mdb, private, scfsi
             for (int B = Bit; B < Bit + 12; ++B) F[B / 8] |= uint8_t(0x80 >> (B % 8));
           }
       }},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Bytes = Good[C.Frame];
    C.Damage(Bytes);
    TMp3FrameReader Reader;
    TMp3Frame Frame;
    std::string Error;
    EXPECT_FALSE(Reader.Read(Bytes.data(), Bytes.size(), Frame, Error)) << C.Says;
    EXPECT_NE(Error.find(C.Says), std::string::npos) << C.Says << ": " << Error;
  }
}

}  // namespace
