// One MP3 stream encoded in blocks on several threads: it decodes to the source's
// length like the one-thread encode, as close to the source, with the same LAME header,
// and nothing about its joins stands out from the rest of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BlockMp3Encoder.h"
#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace {

// A 16-bit WAV of Seconds: chords, noise bursts, silence and a sweep in turn, each part
// of an odd length so that the blocks' joins fall into every kind of sound.
std::string MixedSignal(const std::string& AFileName, double ASeconds, int ARate, int AChannels) {
  const int64_t Frames = static_cast<int64_t>(ASeconds * ARate);
  std::vector<int16_t> Samples(static_cast<size_t>(Frames) * AChannels);
  std::mt19937 Random(7);
  std::normal_distribution<double> Noise(0.0, 0.18);
  const double PartSeconds[] = {2.3, 0.7, 1.1, 3.1, 0.4};
  int64_t Start = 0;
  for (int Part = 0; Start < Frames; ++Part) {
    const int Kind = Part % 5;
    const int64_t End = std::min<int64_t>(Frames, Start + static_cast<int64_t>(PartSeconds[Kind] * ARate));
    for (int64_t I = Start; I < End; ++I) {
      const double T = static_cast<double>(I) / ARate;
      for (int C = 0; C < AChannels; ++C) {
        double V = 0;
        switch (Kind) {
          case 0: V = 0.3 * std::sin(2 * M_PI * (220.0 + 55 * C) * T) + 0.2 * std::sin(2 * M_PI * 1320.0 * T); break;
          case 1: V = Noise(Random); break;
          case 2: V = 0; break;
          case 3: V = 0.4 * std::sin(2 * M_PI * (100.0 + 900.0 * (T - static_cast<double>(Start) / ARate)) * T); break;
          default: V = 0.5 * ((I / 40) % 2 ? 1 : -1) * std::exp(-static_cast<double>(I - Start) / ARate * 8); break;
        }
        Samples[static_cast<size_t>(I) * AChannels + C] = static_cast<int16_t>(std::clamp(V, -1.0, 1.0) * 32767);
      }
    }
    Start = End;
  }
  std::ofstream Out(AFileName, std::ios::binary);
  const auto U32 = [&Out](uint32_t A) { Out.write(reinterpret_cast<const char*>(&A), 4); };
  const auto U16 = [&Out](uint16_t A) { Out.write(reinterpret_cast<const char*>(&A), 2); };
  const uint32_t Bytes = static_cast<uint32_t>(Samples.size() * 2);
  Out.write("RIFF", 4);
  U32(36 + Bytes);
  Out.write("WAVEfmt ", 8);
  U32(16);
  U16(1);
  U16(static_cast<uint16_t>(AChannels));
  U32(static_cast<uint32_t>(ARate));
  U32(static_cast<uint32_t>(ARate * AChannels * 2));
  U16(static_cast<uint16_t>(AChannels * 2));
  U16(16);
  Out.write("data", 4);
  U32(Bytes);
  Out.write(reinterpret_cast<const char*>(Samples.data()), Bytes);
  return AFileName;
}

struct TEncodeSettings {
  int BitRate = 0;        // bit/s, constant; 0: VBR
  float Quality = -1;     // VBR quality
};

void Encode(const std::string& AInput, const std::string& AOutput, const TEncodeSettings& ASettings, int AThreads) {
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  Engine.SetEncodeThreads(AThreads);
  ASSERT_TRUE(Engine.AddInputFile(AInput)) << Engine.LastError();
  Engine.SetAudioCodec("libmp3lame");
  if (ASettings.BitRate > 0) Engine.SetAudioBitrate(ASettings.BitRate);
  if (ASettings.Quality >= 0) Engine.SetAudioQuality(ASettings.Quality);
  ASSERT_TRUE(Engine.AddOutputFile(AOutput)) << Engine.LastError();
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
}

// The LAME header's frame count, encoder delay and padding, read from the stream's
// first frame.
struct TLameHeader {
  uint32_t Frames = 0;
  int Delay = -1;
  int Padding = -1;
};
TLameHeader LameHeaderOf(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  std::vector<uint8_t> Head(64 * 1024);
  In.read(reinterpret_cast<char*>(Head.data()), static_cast<std::streamsize>(Head.size()));
  Head.resize(static_cast<size_t>(In.gcount()));
  size_t At = 0;
  if (Head.size() > 10 && std::equal(Head.begin(), Head.begin() + 3, "ID3"))
    At = 10 + ((Head[6] & 0x7F) << 21 | (Head[7] & 0x7F) << 14 | (Head[8] & 0x7F) << 7 | (Head[9] & 0x7F));
  TLameHeader Header;
  for (size_t I = At; I + 120 + 24 < Head.size() && I < At + 64; ++I) {
    if (std::memcmp(&Head[I], "Info", 4) != 0 && std::memcmp(&Head[I], "Xing", 4) != 0) continue;
    const uint32_t Flags = Head[I + 7];
    size_t Field = I + 8;
    if (Flags & 1) {
      Header.Frames = Head[Field] << 24 | Head[Field + 1] << 16 | Head[Field + 2] << 8 | Head[Field + 3];
      Field += 4;
    }
    if (Flags & 2) Field += 4;
    if (Flags & 4) Field += 100;
    if (Flags & 8) Field += 4;
    const size_t Gapless = Field + 21;
    Header.Delay = Head[Gapless] << 4 | Head[Gapless + 1] >> 4;
    Header.Padding = (Head[Gapless + 1] & 0x0F) << 8 | Head[Gapless + 2];
    break;
  }
  return Header;
}

double SnrDb(const TDecodedAudio& ASource, const TDecodedAudio& AOut) {
  double Signal = 0, Error = 0;
  const size_t Count = std::min(ASource.Samples.size(), AOut.Samples.size());
  for (size_t I = 0; I < Count; ++I) {
    Signal += ASource.Samples[I] * ASource.Samples[I];
    const double D = ASource.Samples[I] - AOut.Samples[I];
    Error += D * D;
  }
  return 10 * std::log10(Signal / std::max(Error, 1e-20));
}

// The error energy of AOut against ASource in the window of AWidth frames from AFirst.
double ErrorEnergy(const TDecodedAudio& ASource, const TDecodedAudio& AOut, int64_t AFirst, int64_t AWidth) {
  double Error = 0;
  const int64_t Last = std::min({AFirst + AWidth, ASource.Frames(), AOut.Frames()});
  for (int64_t F = std::max<int64_t>(AFirst, 0); F < Last; ++F)
    for (int C = 0; C < ASource.Channels; ++C) {
      const size_t I = static_cast<size_t>(F) * ASource.Channels + C;
      const double D = ASource.Samples[I] - AOut.Samples[I];
      Error += D * D;
    }
  return Error;
}

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return 0;
  std::nth_element(AValues.begin(), AValues.begin() + AValues.size() / 2, AValues.end());
  return AValues[AValues.size() / 2];
}

class BlockMp3Encoder : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }
  TTempDir Dir;
};

// Encoded in blocks on three threads against one thread, at several rates and modes:
// the same length (the source's), the same header, a similarity to the source within
// 0.1 dB, and at the joins no more error than a one-thread encode has in the same place
// than elsewhere. MPEG-2 frames (24 kHz) are half as long; 320 kbit/s leaves the
// reservoir least room.
TEST_F(BlockMp3Encoder, BlocksJoinIntoTheStreamOneEncoderWouldMake) {
  const struct {
    const char* Name;
    double Seconds;
    int Rate, Channels;
    TEncodeSettings Settings;
  } Cases[] = {
      {"three minutes at 192 kbit per s", 180, 44100, 2, {192000, -1}},
      {"320 kbit per s", 40, 44100, 2, {320000, -1}},
      {"VBR quality 2", 40, 48000, 2, {0, 2}},
      {"mono 64 kbit per s at 24 kHz", 40, 24000, 1, {64000, -1}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Input = MixedSignal(Dir.File(std::string(Case.Name) + ".wav"), Case.Seconds, Case.Rate, Case.Channels);
    const std::string One = Dir.File(std::string(Case.Name) + "-1.mp3"), Blocks = Dir.File(std::string(Case.Name) + "-3.mp3");
    Encode(Input, One, Case.Settings, 1);
    Encode(Input, Blocks, Case.Settings, 3);
    const TDecodedAudio Source = DecodeAudio(Input), Single = DecodeAudio(One), Joined = DecodeAudio(Blocks);
    ASSERT_EQ(Single.Frames(), Source.Frames());
    ASSERT_EQ(Joined.Frames(), Source.Frames());
    const TLameHeader SingleHeader = LameHeaderOf(One), JoinedHeader = LameHeaderOf(Blocks);
    EXPECT_GT(JoinedHeader.Frames, 0u);
    EXPECT_EQ(JoinedHeader.Frames, SingleHeader.Frames);
    EXPECT_EQ(JoinedHeader.Delay, SingleHeader.Delay);
    EXPECT_EQ(JoinedHeader.Padding, SingleHeader.Padding);
    EXPECT_GE(SnrDb(Source, Joined), SnrDb(Source, Single) - 0.1);

    // Windows of two frames: those centred on a join (a block's first frame begins
    // where the decoder's delay puts it) against all the others.
    const int FrameSamples = Case.Rate >= 32000 ? 1152 : 576;
    const int64_t Delay = SingleHeader.Delay + 528 + 1;
    const int64_t Width = 2 * FrameSamples;
    std::vector<double> Elsewhere, AtJoins;
    for (int64_t First = 0; First + Width <= Source.Frames(); First += Width) {
      const double Ours = ErrorEnergy(Source, Joined, First, Width), Theirs = ErrorEnergy(Source, Single, First, Width);
      if (Theirs > 0) Elsewhere.push_back(Ours / Theirs);
    }
    for (int64_t Frame = TBlockMp3Encoder::BlockFrames; Frame * FrameSamples < Source.Frames();
         Frame += TBlockMp3Encoder::BlockFrames) {
      const int64_t First = Frame * FrameSamples - Delay - Width / 2;
      const double Theirs = ErrorEnergy(Source, Single, First, Width);
      if (Theirs > 0) AtJoins.push_back(ErrorEnergy(Source, Joined, First, Width) / Theirs);
    }
    ASSERT_FALSE(AtJoins.empty());
    const double MostElsewhere = *std::max_element(Elsewhere.begin(), Elsewhere.end());
    for (double Ratio : AtJoins) EXPECT_LE(Ratio, MostElsewhere);
    EXPECT_LE(Median(AtJoins), 1.25 * Median(Elsewhere)) << Median(AtJoins) << " against " << Median(Elsewhere);
  }
}

// A stream shorter than one block is that block alone, started at the stream's start:
// its frames are the one-thread encode's, their main data only placed anew, so the two
// decode to the very same samples.
TEST_F(BlockMp3Encoder, AStreamOfOneBlockDecodesAsTheOneThreadEncode) {
  const std::string Input = MixedSignal(Dir.File("short.wav"), 2.5, 44100, 2);
  Encode(Input, Dir.File("one.mp3"), {128000, -1}, 1);
  Encode(Input, Dir.File("blocks.mp3"), {128000, -1}, 4);
  const TDecodedAudio One = DecodeAudio(Dir.File("one.mp3")), Blocks = DecodeAudio(Dir.File("blocks.mp3"));
  ASSERT_EQ(Blocks.Frames(), One.Frames());
  EXPECT_TRUE(Blocks.Samples == One.Samples);
  EXPECT_NE(ReadTextFile(Dir.File("one.mp3")), ReadTextFile(Dir.File("blocks.mp3"))) << "the blocks' path was not taken";
}

}  // namespace
