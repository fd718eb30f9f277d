// The engine against every audio encoder a front end offers: the rates, formats and
// layouts each takes, the resampler's tail, the downmix of 5.1 sources, sample-exact
// lengths and the tally of what was encoded.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "EncoderRanges.h"
#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

// Frequencies far apart, so the signal is like itself at no small shift but none.
const std::vector<double> Chord{440.0, 4980.0, 9010.0};

const AVCodec* Encoder(const std::string& AName) {
  const AVCodec* Codec = av::avcodec_find_encoder_by_name(AName.c_str());
  if (!Codec) ADD_FAILURE() << "no encoder " << AName;
  return Codec;
}

// The shift (in samples, within ±AMaxShift) at which the first decoded samples of
// channel 0 best match the generated chord at the decoded rate.
int BestShift(const TDecodedAudio& AAudio, int AMaxShift, int64_t ACount = 4096) {
  int Best = 0;
  double BestScore = -1e300;
  for (int Shift = -AMaxShift; Shift <= AMaxShift; ++Shift) {
    double Score = 0;
    for (int64_t I = 0; I < ACount && I < AAudio.Frames(); ++I)
      Score += AAudio.Samples[I * AAudio.Channels] * ToneSample(Chord, I + Shift, AAudio.SampleRate);
    if (Score > BestScore) {
      BestScore = Score;
      Best = Shift;
    }
  }
  return Best;
}

double RmsDb(const TDecodedAudio& AAudio, int AChannel) {
  double Sum = 0;
  for (int64_t I = 0; I < AAudio.Frames(); ++I) {
    const double X = AAudio.Samples[I * AAudio.Channels + AChannel];
    Sum += X * X;
  }
  return 10 * std::log10(Sum / std::max<int64_t>(AAudio.Frames(), 1));
}

double Peak(const TDecodedAudio& AAudio) {
  double Peak = 0;
  for (double X : AAudio.Samples) Peak = std::max(Peak, std::fabs(X));
  return Peak;
}

int64_t Rescaled(int64_t ASamples, int AFrom, int ATo) {
  return (ASamples * ATo + AFrom / 2) / AFrom;
}

// The samples AFile's audio holds. An M4A's edit list cuts its last frame's padding,
// but the libraries' demuxer gives that frame whole: there the packets' times tell
// where the sound ends, and the decoded count may only exceed it by less than a frame.
int64_t SoundLength(const std::string& AFile, const TDecodedAudio& ADecoded) {
  if (AFile.size() < 4 || AFile.compare(AFile.size() - 4, 4, ".m4a") != 0) return ADecoded.Frames();
  const TStreamPackets Packets = ReadPackets(AFile, AVMEDIA_TYPE_AUDIO);
  if (Packets.Packets.empty()) return 0;
  const TPacketInfo& Last = Packets.Packets.back();
  const int64_t Length = std::llround((Last.Pts + Last.Duration) * ADecoded.SampleRate);
  EXPECT_GE(ADecoded.Frames(), Length) << AFile;
  EXPECT_LT(ADecoded.Frames(), Length + 1024) << AFile;
  return Length;
}

class FFmpegEncoders : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // ASamples samples of the chord at ARate in a file of its own.
  std::string Chord(const std::string& AName, int ARate, int AChannels, int64_t ASamples,
                    const std::string& AFormat = "flac", const std::string& ACodec = "flac",
                    const std::vector<double>& AFrequencies = ::Chord) {
    TToneSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Codec = ACodec;
    Spec.SampleRate = ARate;
    Spec.Channels = AChannels;
    Spec.Seconds = static_cast<double>(ASamples) / ARate;
    Spec.Frequencies = AFrequencies;
    MakeTone(Spec);
    return Spec.FileName;
  }

  // Converts AInput to AOutput with AEncoder and whatever AOptions set; the run's
  // failure, "" when it ended well. The engine's tally lands in Tally.
  std::string Convert(const std::string& AInput, const std::string& AOutput, const std::string& AEncoder,
                      const std::function<void(TCustomFFmpeg&)>& AOptions = nullptr) {
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    if (!Engine.AddInputFile(AInput)) return "input: " + Engine.LastError();
    Engine.SetAudioCodec(AEncoder);
    if (AOptions) AOptions(Engine);
    if (!Engine.AddOutputFile(AOutput)) return "output: " + Engine.LastError();
    Engine.Run(false);
    Tally = Engine.AudioTally();
    return Internals(Engine).ExceptionRaised ? "run: " + Internals(Engine).ExceptionMessage : "";
  }

  TTempDir Dir;
  TAudioTally Tally;
};

}  // namespace

TEST_F(FFmpegEncoders, SampleRateIsTheInputsOrTheEncodersNearest) {
  const struct {
    const char* Encoder;
    int Rate;
    bool Given;
    int Expected;  // 0: refused
  } Cases[] = {
      {"libopus", 48000, false, 48000}, {"libopus", 44100, false, 48000}, {"libopus", 22050, false, 24000},
      {"libopus", 96000, false, 48000}, {"libopus", 44100, true, 0},      {"libopus", 16000, true, 16000},
      {"libmp3lame", 96000, false, 48000}, {"libmp3lame", 88200, false, 48000},
      // As near to 44100 as to 48000: the higher.
      {"libmp3lame", 46050, false, 48000}, {"libmp3lame", 46049, false, 44100}, {"libmp3lame", 96000, true, 0},
      {"aac", 192000, false, 96000}, {"aac", 44100, false, 44100}, {"aac", 50000, false, 48000},
      {"flac", 192000, true, 192000}, {"pcm_s24le", 12345, false, 12345}, {"libvorbis", 44100, false, 44100},
  };
  for (const auto& C : Cases) {
    const std::string Failure = FailureOf([&] { EXPECT_EQ(EncoderSampleRate(Encoder(C.Encoder), C.Rate, C.Given), C.Expected); });
    EXPECT_EQ(Failure.empty(), C.Expected != 0) << C.Encoder << " " << C.Rate << ": " << Failure;
  }
  EXPECT_EQ(FailureOf([] { EncoderSampleRate(Encoder("libopus"), 44100, true); }),
            "libopus takes no sample rate of 44100 Hz; it takes 48000, 24000, 16000, 12000, 8000 Hz");
}

TEST_F(FFmpegEncoders, SampleFormatKeepsTheInputsPrecisionInTheEncodersPacking) {
  const struct {
    const char* Encoder;
    AVSampleFormat Input;
    bool Given;
    AVSampleFormat Expected;  // NONE: refused
  } Cases[] = {
      {"libmp3lame", AV_SAMPLE_FMT_S16, false, AV_SAMPLE_FMT_S16P},
      {"libmp3lame", AV_SAMPLE_FMT_S32, false, AV_SAMPLE_FMT_S32P},
      {"libmp3lame", AV_SAMPLE_FMT_FLTP, false, AV_SAMPLE_FMT_FLTP},
      {"libmp3lame", AV_SAMPLE_FMT_DBL, false, AV_SAMPLE_FMT_S32P},
      {"flac", AV_SAMPLE_FMT_FLTP, false, AV_SAMPLE_FMT_S32},
      {"flac", AV_SAMPLE_FMT_U8, false, AV_SAMPLE_FMT_S16},
      {"flac", AV_SAMPLE_FMT_S16P, false, AV_SAMPLE_FMT_S16},
      {"libopus", AV_SAMPLE_FMT_S32, false, AV_SAMPLE_FMT_FLT},
      {"libopus", AV_SAMPLE_FMT_S16P, false, AV_SAMPLE_FMT_S16},
      {"aac", AV_SAMPLE_FMT_S16, false, AV_SAMPLE_FMT_FLTP},
      {"pcm_s24le", AV_SAMPLE_FMT_FLTP, false, AV_SAMPLE_FMT_S32},
      {"pcm_s16le", AV_SAMPLE_FMT_S16, true, AV_SAMPLE_FMT_S16},
      {"pcm_s16le", AV_SAMPLE_FMT_FLT, true, AV_SAMPLE_FMT_NONE},
  };
  for (const auto& C : Cases) {
    const std::string Failure = FailureOf(
        [&] { EXPECT_EQ(EncoderSampleFormat(Encoder(C.Encoder), C.Input, C.Given), C.Expected) << C.Encoder; });
    EXPECT_EQ(Failure.empty(), C.Expected != AV_SAMPLE_FMT_NONE) << C.Encoder << ": " << Failure;
  }
  EXPECT_EQ(FailureOf([] { EncoderSampleFormat(Encoder("pcm_s16le"), AV_SAMPLE_FMT_FLT, true); }),
            "pcm_s16le takes no sample format flt; it takes s16");
}

TEST_F(FFmpegEncoders, ChannelLayoutIsTheInputsOrOfTheNearestCount) {
  const AVChannelLayout Mono = AV_CHANNEL_LAYOUT_MONO, Stereo = AV_CHANNEL_LAYOUT_STEREO,
                        Surround = AV_CHANNEL_LAYOUT_5POINT1, Back = AV_CHANNEL_LAYOUT_5POINT1_BACK,
                        Quad = AV_CHANNEL_LAYOUT_QUAD;
  const struct {
    const char* Encoder;
    AVChannelLayout Input;
    bool Given;
    int ExpectedChannels;  // 0: refused
    uint64_t ExpectedMask;
  } Cases[] = {
      {"libmp3lame", Surround, false, 2, AV_CH_LAYOUT_STEREO}, {"libmp3lame", Mono, false, 1, AV_CH_LAYOUT_MONO},
      {"libmp3lame", Quad, false, 2, AV_CH_LAYOUT_STEREO},     {"libmp3lame", Surround, true, 0, 0},
      {"aac", Surround, false, 6, AV_CH_LAYOUT_5POINT1},  {"aac", Back, false, 6, AV_CH_LAYOUT_5POINT1_BACK},
      {"flac", Stereo, false, 2, AV_CH_LAYOUT_STEREO},         {"flac", Back, true, 6, AV_CH_LAYOUT_5POINT1_BACK},
      // Vorbis and Opus name no layouts but take the Vorbis channel orders only.
      {"libopus", Surround, false, 6, AV_CH_LAYOUT_5POINT1_BACK}, {"libopus", Surround, true, 6, AV_CH_LAYOUT_5POINT1_BACK},
      {"libvorbis", Surround, false, 6, AV_CH_LAYOUT_5POINT1_BACK}, {"libopus", Quad, false, 4, AV_CH_LAYOUT_QUAD},
  };
  for (const auto& C : Cases) {
    AVChannelLayout Result{};
    const std::string Failure = FailureOf([&] { EncoderChannelLayout(Encoder(C.Encoder), C.Input, C.Given, Result); });
    EXPECT_EQ(Failure.empty(), C.ExpectedChannels != 0) << C.Encoder << ": " << Failure;
    if (!Failure.empty()) continue;
    EXPECT_EQ(Result.nb_channels, C.ExpectedChannels) << C.Encoder << " from " << C.Input.nb_channels;
    EXPECT_EQ(Result.u.mask, C.ExpectedMask) << C.Encoder << " from " << C.Input.nb_channels;
    av::av_channel_layout_uninit(&Result);
  }
  AVChannelLayout Result{};
  EXPECT_EQ(FailureOf([&] { EncoderChannelLayout(Encoder("libmp3lame"), Surround, true, Result); }),
            "libmp3lame takes no 6 channels (5.1(side)); it takes mono, stereo");
}

// The command line's case: a 44.1 kHz input to Opus, nothing else said.
TEST_F(FFmpegEncoders, EncoderGetsItsNearestRateUnlessOneIsNamed) {
  const std::string In = Chord("chord.flac", 44100, 2, 44100);
  ASSERT_EQ(Convert(In, Dir.File("t.opus"), "libopus"), "");
  const TDecodedAudio Opus = DecodeAudio(Dir.File("t.opus"));
  EXPECT_EQ(Opus.SampleRate, 48000);
  EXPECT_EQ(Opus.Frames(), 48000);

  EXPECT_EQ(Convert(In, Dir.File("named.opus"), "libopus", [](TCustomFFmpeg& E) { E.SetAudioSampleRate(44100); }),
            "output: new_audio_stream fail: libopus takes no sample rate of 44100 Hz; it takes 48000, 24000, 16000, "
            "12000, 8000 Hz");
  EXPECT_EQ(Convert(In, Dir.File("five.mp3"), "libmp3lame", [](TCustomFFmpeg& E) { E.SetAudioChannels(6); }),
            "output: new_audio_stream fail: libmp3lame takes no 6 channels (5.1); it takes mono, stereo");
  // Named values the encoder takes are kept.
  ASSERT_EQ(Convert(In, Dir.File("low.opus"), "libopus", [](TCustomFFmpeg& E) { E.SetAudioSampleRate(16000); }), "");
  EXPECT_EQ(Tally.SampleRate, 16000);
}

// A 5.1 source with side channels (as AC-3 decodes) reaches Vorbis and Opus in their
// own channel order, the sound of each channel where it belongs.
TEST_F(FFmpegEncoders, SurroundSourcesReachVorbisAndOpusInTheirOrder) {
  const std::string In = Chord("side.flac", 48000, 6, 48000);
  for (const char* Encoder : {"libopus", "libvorbis"}) {
    const std::string Out = Dir.File(std::string("side.") + Encoder + ".ogg");
    ASSERT_EQ(Convert(In, Out, Encoder), "") << Encoder;
    const TDecodedAudio Decoded = DecodeAudio(Out);
    ASSERT_EQ(Decoded.Channels, 6) << Encoder;
    EXPECT_EQ(Decoded.Frames(), 48000) << Encoder;
    // The chord is on every channel but the low-passed LFE.
    for (int C : {0, 1, 2, 4, 5}) EXPECT_NEAR(RmsDb(Decoded, C), RmsDb(Decoded, 0), 1.0) << Encoder << " channel " << C;
  }
}

// The resampler holds the last samples of a stream back until it is told the input ended.
TEST_F(FFmpegEncoders, ResampledOutputHoldsEveryInputSampleAtTheNewRate) {
  const struct {
    int InRate;
    const char* Encoder;
    const char* Output;
    int OutRate;  // named with -ar when the encoder would otherwise keep the input's
  } Cases[] = {
      {96000, "libmp3lame", "a.mp3", 0}, {88200, "libmp3lame", "b.mp3", 0}, {192000, "libmp3lame", "c.mp3", 0},
      {44100, "libopus", "d.opus", 0},   {48000, "pcm_s16le", "e.wav", 44100}, {22050, "flac", "f.flac", 44100},
      {44100, "aac", "g.m4a", 32000},
  };
  for (const auto& C : Cases) {
    const int64_t Samples = C.InRate + 777;
    const std::string In = Chord(std::string(C.Output) + ".flac", C.InRate, 2, Samples);
    ASSERT_EQ(Convert(In, Dir.File(C.Output), C.Encoder,
                      [&](TCustomFFmpeg& E) {
                        if (C.OutRate) E.SetAudioSampleRate(C.OutRate);
                      }),
              "")
        << C.Output;
    const TDecodedAudio Out = DecodeAudio(Dir.File(C.Output));
    EXPECT_EQ(SoundLength(Dir.File(C.Output), Out), Rescaled(Samples, C.InRate, Out.SampleRate))
        << C.Output << " from " << C.InRate;
    EXPECT_EQ(Tally.Samples, Rescaled(Samples, C.InRate, Tally.SampleRate)) << C.Output;
  }
}

// The same 5.1 sound from every source format becomes stereo of the same level, and no
// mix of six channels passes full scale.
TEST_F(FFmpegEncoders, FiveOneSourcesOfEveryFormatMixDownAlike) {
  const struct {
    const char* Name;
    const char* Format;
    const char* Codec;
  } Sources[] = {{"s.flac", "flac", "flac"}, {"s.ac3", "ac3", "ac3"}, {"s.eac3", "eac3", "eac3"},
                 {"s.wav", "wav", "pcm_f32le"}};
  // Two tones well inside every encoder's band, each a sine of amplitude 0.25.
  const std::vector<double> Tones{440.0, 1250.0};
  const double SourceDb = 20 * std::log10(0.25);
  for (const auto& S : Sources) {
    const std::string In = Chord(S.Name, 48000, 6, 48000, S.Format, S.Codec, Tones);
    const std::string Out = Dir.File(std::string(S.Name) + ".wav");
    ASSERT_EQ(Convert(In, Out, "pcm_f32le", [](TCustomFFmpeg& E) { E.SetAudioChannels(2); }), "") << S.Name;
    const TDecodedAudio Mix = DecodeAudio(Out);
    ASSERT_EQ(Mix.Channels, 2) << S.Name;
    // Every channel holds the chord: the mix is the chord at its own level.
    EXPECT_NEAR(RmsDb(Mix, 0), SourceDb, 0.5) << S.Name;
    EXPECT_NEAR(RmsDb(Mix, 1), SourceDb, 0.5) << S.Name;
    EXPECT_LE(Peak(Mix), 1.0) << S.Name;
  }
}

// Each output decodes to exactly the source's samples, starting where the source starts.
TEST_F(FFmpegEncoders, EveryEncoderKeepsTheLengthToTheSample) {
  const struct {
    const char* Encoder;
    const char* Extension;
  } Encoders[] = {{"libopus", "opus"}, {"libvorbis", "ogg"}, {"aac", "m4a"},     {"flac", "flac"},
                  {"pcm_s16le", "wav"}, {"libmp3lame", "mp3"}, {"pcm_s24le", "wav"}};
  const struct {
    int Rate;
    int Channels;
    int64_t Samples;
  } Inputs[] = {{44100, 2, 44100 * 3 + 77}, {48000, 1, 48000 * 2 + 1001}, {44100, 1, 1000}};
  for (const auto& E : Encoders)
    for (const auto& I : Inputs) {
      const std::string Name = FormatText("%s-%d-%d-%lld", E.Encoder, I.Rate, I.Channels, static_cast<long long>(I.Samples));
      const std::string In = Chord(Name + ".src.flac", I.Rate, I.Channels, I.Samples);
      const std::string Out = Dir.File(Name + "." + E.Extension);
      ASSERT_EQ(Convert(In, Out, E.Encoder), "") << Name;
      const TDecodedAudio Decoded = DecodeAudio(Out);
      const int64_t Expected = Rescaled(I.Samples, I.Rate, Decoded.SampleRate);
      EXPECT_EQ(Decoded.Channels, I.Channels) << Name;
      EXPECT_EQ(SoundLength(Out, Decoded), Expected) << Name;
      EXPECT_EQ(BestShift(Decoded, 40, std::min<int64_t>(Expected, 4096)), 0) << Name;
      EXPECT_EQ(Tally.Encoder, E.Encoder) << Name;
      EXPECT_EQ(Tally.Samples, Rescaled(I.Samples, I.Rate, Tally.SampleRate)) << Name;
    }
}

// The tally tells what a player without gapless information decodes: the delay, the
// samples and the padding fill whole frames of the frame codecs.
TEST_F(FFmpegEncoders, TallyAddsUpToTheEncodersFrames) {
  const struct {
    const char* Encoder;
    const char* Extension;
    int FrameSize;  // 0: no padding
    int Delay;
  } Cases[] = {{"aac", "m4a", 1024, 1024}, {"libmp3lame", "mp3", 1152, 0}, {"libopus", "opus", 960, 312},
               {"flac", "flac", 0, 0},     {"pcm_s16le", "wav", 0, 0},      {"ac3", "ac3", 1536, 0}};
  const int64_t Samples = 44100 * 2 + 333;
  for (const auto& C : Cases) {
    const std::string In = Chord(std::string(C.Encoder) + ".src.flac", 44100, 2, Samples);
    ASSERT_EQ(Convert(In, Dir.File(std::string("t.") + C.Extension), C.Encoder), "") << C.Encoder;
    EXPECT_EQ(Tally.Encoder, C.Encoder);
    const int64_t Expected = Rescaled(Samples, 44100, Tally.SampleRate);
    EXPECT_EQ(Tally.Samples, Expected) << C.Encoder;
    if (C.Delay) {
      EXPECT_EQ(Tally.Delay, C.Delay) << C.Encoder;
    }
    if (C.FrameSize == 0) {
      EXPECT_EQ(Tally.Padding, 0) << C.Encoder;
      continue;
    }
    EXPECT_EQ((Tally.Delay + Tally.Samples + Tally.Padding) % C.FrameSize, 0) << C.Encoder;
    EXPECT_EQ(Tally.Delay + Tally.Samples + Tally.Padding, Tally.Packets * C.FrameSize) << C.Encoder;
    EXPECT_LT(Tally.Padding, C.FrameSize) << C.Encoder;
  }
  TCustomFFmpeg Idle;
  EXPECT_EQ(Idle.AudioTally().Samples, 0) << "no run, no tally";
}
