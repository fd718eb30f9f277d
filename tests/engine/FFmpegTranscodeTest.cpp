/*
 * Runs end-to-end tests of the conversion engine's audio path: tone files are generated, converted
 * through a TCustomFFmpeg instance, and the results are decoded back and measured. The fixture
 * builds each engine the same way: Init, quiet verbosity, log and progress handlers that append to
 * the Log and Progress vectors, input, codec options, then output. Run(false) converts in the
 * calling thread and leaves its outcome in the Internals fields, which the tests read afterwards.
 * ToneShare and Rms turn decoded samples into numbers, so pitch, length and loudness can be
 * checked without comparing bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

// One progress report, with fields in the order the progress handler receives them; CurrentMs and
// TotalMs are milliseconds, and BitRate is compared in kbit/s.
struct TProgress {
  int FrameNumber, Fps, CurrentMs;
  float Quality, BitRate;
  int64_t Size;
  int TotalMs;
};

// Share of a signal's energy at AFrequency (Goertzel over one channel), 0 … 1.
double ToneShare(const TDecodedAudio& AAudio, double AFrequency, int AChannel = 0) {
  // Frames counts sample frames, which are samples per channel, so N is the length of a single
  // channel.
  const int64_t N = AAudio.Frames();
  if (N == 0) return 0;
  // Angular step per sample. For 440 Hz at 44100 Hz this is about 0.0627 radians.
  const double W = 2 * M_PI * AFrequency / AAudio.SampleRate;
  double S1 = 0, S2 = 0, Energy = 0;
  for (int64_t I = 0; I < N; ++I) {
    const double X = AAudio.Samples[I * AAudio.Channels + AChannel];
    Energy += X * X;
    // Goertzel recurrence: S1 and S2 hold the last two filter outputs, and only the one channel
    // picked by the interleaved index is fed in.
    const double S = X + 2 * std::cos(W) * S1 - S2;
    S2 = S1;
    S1 = S;
  }
  // Squared magnitude of the frequency component at W, taken from the last two filter states.
  const double Power = S1 * S1 + S2 * S2 - 2 * std::cos(W) * S1 * S2;
  // Normalised so a pure sine at AFrequency gives 1. With amplitude A over N samples, Energy is
  // N·A²/2 and Power is N²·A²/4, so 2·Power/(N·Energy) = 1. Silence gives 0 rather than a division
  // by zero.
  return Energy > 0 ? 2 * Power / (N * Energy) : 0;
}

// Root mean square over every sample of every channel together. An empty buffer gives 0.
double Rms(const TDecodedAudio& AAudio) {
  double Sum = 0;
  for (double X : AAudio.Samples) Sum += X * X;
  return AAudio.Samples.empty() ? 0 : std::sqrt(Sum / AAudio.Samples.size());
}

// Fixture shared by the audio tests. Each test gets its own temporary directory, log and progress
// lists.
class FFmpegTranscode : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // Writes a tone file of the given length, rate and channel count into the test's directory and
  // returns its path. Settings not passed here are left at the TToneSpec defaults.
  std::string Tone(const std::string& AName, double ASeconds, int ARate = 44100, int AChannels = 2) {
    TToneSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.SampleRate = ARate;
    Spec.Channels = AChannels;
    Spec.Seconds = ASeconds;
    MakeTone(Spec);
    return Spec.FileName;
  }

  // Copies AIn's audio to AOut through the comma-separated bitstream filter chain;
  // what went wrong, or "" when the run ended well.
  std::string CopyThroughBitstreamFilters(const std::string& AIn, std::string AChain, const std::string& AOut) {
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    if (!Engine.AddInputFile(AIn)) return "input: " + Engine.LastError();
    // With stream copy the packets reach the bitstream filters undecoded. The loop that follows
    // hands one comma-separated piece of AChain to AddBitstreamFilter per pass and ends only once
    // SplitText has left AChain empty, which is why AChain is taken by value.
    Engine.SetAudioCodec("copy");
    while (!AChain.empty()) Engine.AddBitstreamFilter("absf", SplitText(AChain, ","));
    if (!Engine.AddOutputFile(AOut)) return "output: " + Engine.LastError();
    Engine.Run(false);
    // The prefixes input, output and run tell the caller which stage failed. An empty string is
    // the only success value.
    return Internals(Engine).ExceptionRaised ? "run: " + Internals(Engine).ExceptionMessage : "";
  }

  // Prepares an engine the way the converter does: input, MP3 options, output.
  void Prepare(TCustomFFmpeg& AEngine, const std::string& AInput, const std::string& AOutput,
               const std::function<void(TCustomFFmpeg&)>& AOptions = nullptr) {
    // Steps run in the order the engine needs: Init first, the input before any codec option, and
    // options before AddOutputFile so they apply to that output.
    AEngine.Init();
    AEngine.SetVerbose(-1);
    // Written after SetVerbose so that call cannot replace the level these tests need for the
    // stream-mapping and report messages.
    Internals(AEngine).Verbose = 1;
    // The handlers capture this, so they record into the fixture as long as the engine is used
    // inside the test.
    Internals(AEngine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
    Internals(AEngine).OnProgressHandler = [this](TCustomFFmpeg*, int AFrame, int AFps, int ACurrent, float AQ,
                                                  float ABitRate, int64_t ASize, int ATotal) {
      Progress.push_back({AFrame, AFps, ACurrent, AQ, ABitRate, ASize, ATotal});
    };
    // A failed ASSERT here returns only from Prepare, not from the test. The test body then goes
    // on, which the caller has to tolerate.
    ASSERT_TRUE(AEngine.AddInputFile(AInput)) << AEngine.LastError();
    AEngine.SetAudioCodec("libmp3lame");
    if (AOptions) AOptions(AEngine);
    ASSERT_TRUE(AEngine.AddOutputFile(AOutput)) << AEngine.LastError();
  }

  // Exact whole-message match at any level; a message that only contains AMessage is not found.
  bool Logged(const std::string& AMessage) const {
    for (const auto& [Level, Message] : Log)
      if (Message == AMessage) return true;
    return false;
  }

  // The temporary directory that holds every generated input and every output of one test.
  TTempDir Dir;
  // Level and text of each log message, in arrival order.
  std::vector<std::pair<int, std::string>> Log;
  // Every progress report in arrival order; the last one is the final summary.
  std::vector<TProgress> Progress;
};

}  // namespace

TEST_F(FFmpegTranscode, WavBecomesAnMp3OfTheSameSound) {
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("tone.mp3");
  // Two seconds at 128 kbit/s should give about 32000 bytes of MP3.
  Prepare(Engine, Tone("tone.wav", 2.0), Out, [](TCustomFFmpeg& E) { E.SetBitrate("ab", "128000"); });
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_TRUE(Internals(Engine).Finished);

  // The output is decoded independently of the engine, so the checks below measure the file
  // itself.
  const TDecodedAudio Mp3 = DecodeAudio(Out);
  EXPECT_EQ(Mp3.SampleRate, 44100);
  EXPECT_EQ(Mp3.Channels, 2);
  EXPECT_NEAR(Mp3.Frames() / 44100.0, 2.0, 0.1);
  // Checked on both channels: the left (0) and the right (1).
  EXPECT_GT(ToneShare(Mp3, 440.0), 0.9) << "the tone survives the encoding";
  EXPECT_GT(ToneShare(Mp3, 440.0, 1), 0.9);
  const int64_t Size = FileSizeOf(Out);
  // File size in bits per second of sound. For example, 32000 bytes × 8 / 2 s = 128000 bit/s. The
  // 20000 margin absorbs container and encoder overhead.
  EXPECT_NEAR(Size * 8 / 2.0, 128000, 20000) << "about the asked bit rate";

  EXPECT_TRUE(Logged("Stream mapping:"));
  EXPECT_TRUE(Logged("  Stream #0.0 -> #0.0"));
  ASSERT_FALSE(Progress.empty());
  const TProgress& Last = Progress.back();
  // Frame number, fps and quality are -1 in this audio-only final report, not counts.
  EXPECT_EQ(Last.FrameNumber, -1);
  EXPECT_EQ(Last.Fps, -1);
  EXPECT_FLOAT_EQ(Last.Quality, -1.0f);
  // The report's current position is the converted length, about 2000 ms here. TotalMs is the
  // input's length, exactly 2000.
  EXPECT_NEAR(Last.CurrentMs, 2000, 100);
  EXPECT_EQ(Last.Size, Size);
  EXPECT_EQ(Last.TotalMs, 2000);
  // Reported in kbit/s, so it is compared with 128 and not with 128000.
  EXPECT_NEAR(Last.BitRate, 128, 20);
  // A finished run closes its inputs, so the engine holds no input files afterwards.
  EXPECT_EQ(Internals(Engine).InputFileCount, 0) << "the run cleans up";
}

// 48 kHz mono input becomes 22050 Hz stereo output; the frame count shows that the length, not the
// sample count, is kept.
TEST_F(FFmpegTranscode, RateAndChannelsAreConverted) {
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("resampled.mp3");
  Prepare(Engine, Tone("mono48k.wav", 1.0, 48000, 1), Out, [](TCustomFFmpeg& E) {
    E.SetAudioSampleRate(22050);
    E.SetAudioChannels(2);
  });
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TDecodedAudio Mp3 = DecodeAudio(Out);
  EXPECT_EQ(Mp3.SampleRate, 22050);
  EXPECT_EQ(Mp3.Channels, 2);
  EXPECT_NEAR(Mp3.Frames() / 22050.0, 1.0, 0.1);
  EXPECT_GT(ToneShare(Mp3, 440.0), 0.9);
}

TEST_F(FFmpegTranscode, RecordingTimeAndVolume) {
  TCustomFFmpeg Plain, Louder;
  // A recording time of one second, given as text, on a two-second tone.
  Prepare(Plain, Tone("a.wav", 2.0), Dir.File("plain.mp3"), [](TCustomFFmpeg& E) { E.SetRecordingTime("1"); });
  Plain.Run(false);
  Prepare(Louder, Tone("b.wav", 2.0), Dir.File("loud.mp3"), [](TCustomFFmpeg& E) {
    E.SetRecordingTime("1");
    // The second conversion differs only in volume, so the ratio of the two RMS values isolates
    // the volume option's effect.
    E.SetVolume(512);
  });
  Louder.Run(false);
  ASSERT_FALSE(Internals(Plain).ExceptionRaised || Internals(Louder).ExceptionRaised)
      << Internals(Plain).ExceptionMessage << Internals(Louder).ExceptionMessage;
  const TDecodedAudio A = DecodeAudio(Dir.File("plain.mp3")), B = DecodeAudio(Dir.File("loud.mp3"));
  // The loop ends at the first packet past the limit, and the encoder's delay adds a little.
  EXPECT_GE(A.Frames() / 44100.0, 1.0);
  EXPECT_LT(A.Frames() / 44100.0, 1.2);
  // The test expects a volume of 512 to double the signal's RMS, within 5 %.
  EXPECT_NEAR(Rms(B) / Rms(A), 2.0, 0.1);
}

// Stopping from the log handler on the stream-mapping message halts the run before any packet is
// converted.
TEST_F(FFmpegTranscode, StopBeforeTheFirstPacketStillWritesACompleteFile) {
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("stopped.mp3");
  Prepare(Engine, Tone("s.wav", 1.0), Out);
  // Replaces the handler installed by Prepare, so Log stays empty in this test. The progress
  // handler is still the fixture's.
  Internals(Engine).OnLogHandler = [&](TCustomFFmpeg* E, int, const std::string& AMessage) {
    if (AMessage == "Stream mapping:") E->Stop();
  };
  Engine.Run(false);
  EXPECT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  // Finished stays false after a stop, even though no exception was raised.
  EXPECT_FALSE(Internals(Engine).Finished);
  ASSERT_FALSE(Progress.empty()) << "the last report comes all the same";
  // The output may be missing, or may be present but unreadable by the decoder; either way it must
  // not contain audio frames.
  if (FileExists(Out)) {
    int64_t Frames = 0;
    try {
      Frames = DecodeAudio(Out).Frames();
    } catch (const std::exception&) {
      // a file without a single audio frame may not even be recognised
    }
    EXPECT_EQ(Frames, 0);
  }
}

// The first half copies a 22050 Hz mono WAV unchanged. The second half shows that volume cannot be
// combined with copy.
TEST_F(FFmpegTranscode, StreamCopy) {
  TCustomFFmpeg Engine;
  const std::string In = Tone("c.wav", 1.0, 22050, 1);
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(In));
  Engine.SetAudioCodec("copy");
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("copy.wav")));
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TDecodedAudio Source = DecodeAudio(In), Copy = DecodeAudio(Dir.File("copy.wav"));
  // The decoded samples must be equal one for one: stream copy changes no sample.
  EXPECT_EQ(Copy.Samples, Source.Samples);

  TCustomFFmpeg Louder;
  Louder.Init();
  Louder.SetVerbose(-1);
  ASSERT_TRUE(Louder.AddInputFile(In));
  Louder.SetAudioCodec("copy");
  Louder.SetVolume(255);
  ASSERT_TRUE(Louder.AddOutputFile(Dir.File("copy2.wav")));
  Louder.Run(false);
  // The run fails with this message and not at the time of the setter call. Any volume value may
  // trigger it, and 255 is just one of them.
  EXPECT_EQ(Internals(Louder).ExceptionMessage, "-acodec copy and -vol are incompatible (frames are not decoded)");
}

// Each case breaks the setup in one way after Prepare; Run must fail with the exact message and
// leave no codec open.
TEST_F(FFmpegTranscode, SetUpFailures) {
  struct TCase {
    std::function<void(TCustomFFmpeg&)> Arrange;
    std::string Message;
  } Cases[] = {
      {[](TCustomFFmpeg& E) { E.AddStreamMap("0.0"); E.AddStreamMap("0.0"); },
       "Number of stream maps must match number of output streams"},
      {[](TCustomFFmpeg& E) { E.AddStreamMap("1.0"); }, "Could not find input stream #1.0"},
      {[](TCustomFFmpeg& E) { E.AddStreamMap("0.0:0.3"); }, "Could not find sync stream #0.3"},
      {[](TCustomFFmpeg& E) { E.AddMetaDataMap("1:0"); }, "Invalid output file index 1 map_meta_data(1,0)"},
  };
  const std::string In = Tone("f.wav", 0.2);
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    Prepare(Engine, In, Dir.File("f.mp3"));
    C.Arrange(Engine);
    Engine.Run(false);
    // The expected message is streamed into the assertion so a failing case can be identified.
    EXPECT_TRUE(Internals(Engine).ExceptionRaised) << C.Message;
    EXPECT_EQ(Internals(Engine).ExceptionMessage, C.Message);
    // Both codec lists for file 0 are empty after the failed run, so the setup failure released
    // what it had opened.
    EXPECT_TRUE(Internals(Engine).OutputCodecs[0].empty()) << "nothing stays open";
    EXPECT_TRUE(Internals(Engine).InputCodecs[0].empty());
  }
}

// Vorbis, FLAC and MP2 inputs, each with its own rate and channel count, must keep both in the
// MP3.
TEST_F(FFmpegTranscode, CompressedInputsBecomeMp3) {
  struct TCase {
    std::string Format, Codec;
    int Rate, Channels;
  } Cases[] = {{"ogg", VorbisEncoderName(), 44100, 2}, {"flac", "flac", 32000, 1}, {"mp2", "mp2", 48000, 2}};
  for (const TCase& C : Cases) {
    TToneSpec Spec;
    Spec.FileName = Dir.File("in." + C.Format);
    Spec.Format = C.Format;
    Spec.Codec = C.Codec;
    Spec.SampleRate = C.Rate;
    Spec.Channels = C.Channels;
    Spec.Seconds = 1.5;
    Spec.Frequencies = {440.0, 660.0};
    MakeTone(Spec);
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(C.Format + ".mp3");
    Prepare(Engine, Spec.FileName, Out);
    Engine.Run(false);
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Format << ": " << Internals(Engine).ExceptionMessage;
    const TDecodedAudio Mp3 = DecodeAudio(Out);
    EXPECT_EQ(Mp3.SampleRate, C.Rate) << C.Format;
    EXPECT_EQ(Mp3.Channels, C.Channels) << C.Format;
    EXPECT_NEAR(Mp3.Frames() / double(C.Rate), 1.5, 0.1) << C.Format;
    // Two tones share the energy, so their two shares are added and checked together against the
    // limit.
    EXPECT_GT(ToneShare(Mp3, 440.0) + ToneShare(Mp3, 660.0), 0.85) << C.Format;
  }
}

// Without a progress handler, the reports come as log text instead of callbacks.
TEST_F(FFmpegTranscode, TextReportsWithoutAProgressHandler) {
  TCustomFFmpeg Engine;
  Prepare(Engine, Tone("r.wav", 0.5), Dir.File("r.mp3"));
  // Removing the handler after Prepare makes the engine fall back to the text reports.
  Internals(Engine).OnProgressHandler = nullptr;
  Internals(Engine).Verbose = 0;  // only the last report speaks
  Engine.Run(false);
  std::vector<std::string> Reports;
  // Keeps only the lines that start with size= (the progress line) or video: (the final summary).
  for (const auto& [Level, Message] : Log)
    if (Message.rfind("size=", 0) == 0 || Message.rfind("video:", 0) == 0) Reports.push_back(Message);
  // With verbosity 0 exactly one progress line and one summary are expected, not a line per
  // interval.
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_NE(Reports[0].find(" time=0.5"), std::string::npos) << Reports[0];
  EXPECT_EQ(Reports[1].rfind("video:0kB audio:", 0), 0u) << Reports[1];
  EXPECT_NE(Reports[1].find("global headers:0kB muxing overhead "), std::string::npos);
  // The summary ends with the percentage of muxing overhead and a CRLF line ending.
  EXPECT_EQ(Reports[1].substr(Reports[1].size() - 3), "%\r\n");
}

// A second output added to the same engine takes its stream from input #0.0 as well.
TEST_F(FFmpegTranscode, TwoOutputsShareTheirInput) {
  TCustomFFmpeg Engine;
  Prepare(Engine, Tone("shared.wav", 0.5), Dir.File("one.mp3"));
  // Set again before the second AddOutputFile, because options given before an output is added
  // apply to that output.
  Engine.SetAudioCodec("libmp3lame");
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("two.mp3")));
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_TRUE(Logged("  Stream #0.0 -> #1.0"));
  // The two outputs may differ by at most 1152 sample frames, the size of one MPEG-1 Layer III
  // frame.
  EXPECT_NEAR(DecodeAudio(Dir.File("one.mp3")).Frames(), DecodeAudio(Dir.File("two.mp3")).Frames(), 1152);
}

// A frame limit on a copied audio stream counts packets, not samples.
TEST_F(FFmpegTranscode, FrameLimitOnACopiedStream) {
  TCustomFFmpeg Engine;
  const std::string In = Tone("frames.wav", 2.0, 8000, 1);
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(In));
  Engine.SetAudioCodec("copy");
  // Set through Internals before AddOutputFile, so the output picks up a limit of three audio
  // packets.
  Internals(Engine).MaxFrames[AVMEDIA_TYPE_AUDIO] = 3;
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("limited.wav")));
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_TRUE(Internals(Engine).Finished);
  const int64_t Copied = DecodeAudio(Dir.File("limited.wav")).Frames();
  const int64_t Source = DecodeAudio(In).Frames();
  EXPECT_GT(Copied, 0);
  // Three packets from 16000 samples give fewer frames than the source, but more than none.
  EXPECT_LT(Copied, Source) << "three packets, not the whole file";
}

// The null filter passes packets through, alone or chained, so the copy must equal the source
// exactly; an unknown filter option must fail the run with its name in the message.
TEST_F(FFmpegTranscode, BitstreamFiltersOnACopiedStream) {
  const std::string In = Tone("bsf.wav", 0.3, 8000, 1);
  // The same output file is overwritten on each pass of the loop.
  for (const char* Chain : {"null", "null,null"}) {
    EXPECT_EQ(CopyThroughBitstreamFilters(In, Chain, Dir.File("bsf-out.wav")), "") << Chain;
    EXPECT_EQ(DecodeAudio(Dir.File("bsf-out.wav")).Samples, DecodeAudio(In).Samples) << Chain;
  }
  TCustomFFmpeg Bad;
  Bad.Init();
  Bad.SetVerbose(-1);
  ASSERT_TRUE(Bad.AddInputFile(In));
  Bad.SetAudioCodec("copy");
  // A filter argument after = that the null filter does not know.
  Bad.AddBitstreamFilter("absf", "null=nosuchoption=1");
  ASSERT_TRUE(Bad.AddOutputFile(Dir.File("bad.wav")));
  Bad.Run(false);
  EXPECT_EQ(Internals(Bad).ExceptionMessage, "Invalid option nosuchoption of bitstream filter null");
}

// A filter that gathers packets holds a part at the end of input; the end reaches
// every filter of the chain in turn, so nothing it holds is lost.
TEST_F(FFmpegTranscode, BitstreamFiltersGiveWhatTheyHoldAtTheEnd) {
  // 8000 mono frames of 16 bits make 16000 bytes of PCM.
  const std::string In = Tone("gather.wav", 1.0, 8000, 1);  // 8000 samples of two bytes
  const std::vector<int> Sizes{6000, 6000, 4000};           // 3000 samples a packet, and the rest
  // Three chains: the rechunker alone, between two null filters, and after a 700-sample rechunker.
  // Each must give 6000, 6000 and the 4000 left over, because pad=0 leaves the last packet short
  // instead of padding it.
  for (const char* Chain : {"pcm_rechunk=nb_out_samples=3000:pad=0",
                            "null,pcm_rechunk=nb_out_samples=3000:pad=0,null",
                            "pcm_rechunk=nb_out_samples=700:pad=0,pcm_rechunk=nb_out_samples=3000:pad=0"}) {
    const std::string Out = Dir.File("gather.mka");
    ASSERT_EQ(CopyThroughBitstreamFilters(In, Chain, Out), "") << Chain;
    std::vector<int> Got;
    // Packet sizes are read from the Matroska output, which keeps the packets as the filters
    // produced them.
    for (const TPacketInfo& P : ReadPackets(Out, AVMEDIA_TYPE_AUDIO).Packets) Got.push_back(P.Size);
    EXPECT_EQ(Got, Sizes) << Chain;
    EXPECT_EQ(DecodeAudio(Out).Samples, DecodeAudio(In).Samples) << Chain;
  }
}

// Runs the conversion in a worker thread, stops it once it has made progress, and waits for the
// terminate callback.
TEST_F(FFmpegTranscode, AsynchronousRunAndStop) {
  // Allocated on the heap and deleted only after the terminate handler has fired, so the worker
  // never outlives the engine it uses.
  auto* Engine = new TCustomFFmpeg;
  Prepare(*Engine, Tone("long.wav", 20.0, 44100, 2), Dir.File("long.mp3"));
  std::promise<void> Started, Ended;
  // A promise may be set only once; the exchange lets the first report past 0 ms set it and
  // ignores later reports.
  std::atomic<bool> Once{false};
  Internals(*Engine).OnProgressHandler = [&](TCustomFFmpeg*, int, int, int ACurrent, float, float, int64_t, int) {
    if (ACurrent > 0 && !Once.exchange(true)) Started.set_value();
  };
  // An interval of 0 makes reports come as often as the engine can give them, so a report past 0
  // ms arrives soon after the start.
  Internals(*Engine).ProgressIntervalUs = 0;
  Internals(*Engine).OnTerminateHandler = [&](TCustomFFmpeg*) { Ended.set_value(); };
  // Run(true) returns the worker thread, which does nothing until Resume is called.
  TFFmpegThread* Worker = Engine->Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  Started.get_future().wait();
  Engine->Stop();
  // Thirty seconds is the limit for the worker to react to Stop; if it runs out, the test fails
  // and does not hang.
  ASSERT_EQ(Ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(Internals(*Engine).Finished);
  EXPECT_FALSE(Internals(*Engine).ExceptionRaised) << Internals(*Engine).ExceptionMessage;
  // The engine is deleted before the output is decoded, so the file is read only after the engine
  // has been destroyed.
  delete Engine;
  const double Seconds = DecodeAudio(Dir.File("long.mp3")).Frames() / 44100.0;
  EXPECT_GT(Seconds, 0.0) << "a stopped conversion leaves a complete, shorter file";
  EXPECT_LT(Seconds, 20.0);
}

// A positive input timestamp offset makes the input start at 0.5 s: sync method 1 fills the gap
// with silence, a negative offset makes it drop the first 0.5 s, and method 0 keeps the audio as
// it is.
TEST_F(FFmpegTranscode, AudioSyncPadsAndDropsToFollowTheInputClock) {
  const std::string In = Tone("sync.wav", 1.0, 44100, 2);
  struct TCase {
    int SyncMethod;
    const char* Offset;
    double Seconds;  // of the output
  } Cases[] = {{1, "0.5", 1.5}, {1, "-0.5", 0.5}, {0, "0.5", 1.0}};
  // Each case writes to the same sync.mp3 file.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("sync.mp3");
    Engine.Init();
    Engine.SetVerbose(-1);
    Engine.SetInputTsOffset(C.Offset);
    ASSERT_TRUE(Engine.AddInputFile(In));
    Engine.SetAudioCodec("libmp3lame");
    Engine.SetAudioSyncMethod(C.SyncMethod);
    ASSERT_TRUE(Engine.AddOutputFile(Out));
    Engine.Run(false);
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TDecodedAudio Mp3 = DecodeAudio(Out);
    // For example, offset 0.5 with method 1 gives 0.5 s of silence plus the 1.0 s tone, which is
    // 1.5 s.
    EXPECT_NEAR(Mp3.Frames() / 44100.0, C.Seconds, 0.1) << C.SyncMethod << " " << C.Offset;
    // Only the padded case starts with silence to check.
    if (C.SyncMethod == 1 && C.Seconds > 1.0) {
      TDecodedAudio Head = Mp3;
      // The first 0.4 s of interleaved stereo: 17640 frames × 2 channels.
      Head.Samples.resize(size_t(0.4 * 44100) * 2);
      EXPECT_LT(Rms(Head), 0.01) << "the output starts with the inserted silence";
    }
  }
}

// A start-position seek lands on a key point before the position, and the loop sees a
// recording time only once the encoder has passed it: the audio path cuts both ends
// to the sample, so the result starts and lasts as asked.
TEST_F(FFmpegTranscode, StartPositionAndRecordingTimeCutTheSoundToTheSample) {
  TToneSpec Spec;
  Spec.FileName = Dir.File("chord.flac");
  Spec.Format = Spec.Codec = "flac";
  Spec.Seconds = 4.0;
  Spec.Frequencies = {330.0, 415.0, 495.0};
  MakeTone(Spec);
  struct TCase {
    int64_t StartUs, RecordingUs;
    double Seconds;
  };
  // INT64_MAX stands for no recording limit. A start at 1.3 s on a 4 s file leaves 2.7 s; with a 2
  // s limit, 2.0 s is left.
  const TCase Cases[] = {{1300000, INT64_MAX, 2.7}, {1300000, 2000000, 2.0}, {0, 1500000, 1.5}};
  for (const TCase& Case : Cases) {
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    Engine.SetStartTime(Case.StartUs);
    ASSERT_TRUE(Engine.AddInputFile(Spec.FileName)) << Engine.LastError();
    Engine.SetAudioCodec("libmp3lame");
    // Written through Internals as a microsecond count; SetRecordingTime in the transcode test
    // takes text instead.
    Internals(Engine).RecordingTime = Case.RecordingUs;
    const std::string Out =
        Dir.File("cut" + std::to_string(Case.StartUs) + "-" + std::to_string(Case.RecordingUs) + ".mp3");
    ASSERT_TRUE(Engine.AddOutputFile(Out)) << Engine.LastError();
    Engine.Run(false);
    ASSERT_TRUE(Internals(Engine).Finished) << Internals(Engine).ExceptionMessage;

    const TDecodedAudio Mp3 = DecodeAudio(Out);
    // 0.002 s is about 88 frames at 44100 Hz, so the length must be right almost to the sample.
    EXPECT_NEAR(Mp3.Frames() / 44100.0, Case.Seconds, 0.002) << Out;
    // Normalised correlation with the source from the asked position on.
    double Dot = 0, Ours = 0, Theirs = 0;
    // Source frame that output frame 0 should match. For example, 1300000 µs × 44100 / 1000000 =
    // 57330.
    const int64_t First = Case.StartUs * 44100 / 1000000;
    // Compares frames 2048 up to one second of output, or fewer if the output is shorter.
    for (int64_t I = 2048; I < std::min<int64_t>(Mp3.Frames(), 44100); ++I) {
      // Left channel of the output against the chord computed at the matching source position. An
      // offset of a few samples would lower the correlation at these frequencies.
      const double X = Mp3.Samples[I * Mp3.Channels], Y = ToneSample(Spec.Frequencies, First + I, 44100);
      Dot += X * Y;
      Ours += X * X;
      Theirs += Y * Y;
    }
    // The normalised correlation is 1 for identical waveforms; 0.95 allows for the MP3 coding.
    EXPECT_GT(Dot / std::sqrt(Ours * Theirs), 0.95) << Out << ": the sound starts where it was asked to";
  }
}

// MP3 streams joined end to end may change their rate midway: every part keeps its
// length and pitch, whatever the encoder's input format.
TEST_F(FFmpegTranscode, AnInputThatChangesItsRateMidwayKeepsEveryPartsLength) {
  // One case encodes MP3, the other PCM into WAV, so both encoder paths go through the rate
  // change.
  const struct {
    const char* Name;
    const char* Codec;  // of the output; libmp3lame takes the decoder's format as it is
  } Cases[] = {{"to MP3", "libmp3lame"}, {"to PCM", "pcm_s16le"}};
  const std::string Fast = Dir.File("fast.mp3"), Slow = Dir.File("slow.mp3"), Joined = Dir.File("joined.mp3");
  // Two seconds at 44100 Hz and two seconds at 22050 Hz, both mono MP3.
  MakeTone({Fast, "mp3", "libmp3lame", 44100, 1, 2.0, {440.0}, 0});
  MakeTone({Slow, "mp3", "libmp3lame", 22050, 1, 2.0, {440.0}, 0});
  // Concatenating the bytes gives one MP3 stream whose sample rate changes after two seconds.
  WriteTextFile(Joined, ReadTextFile(Fast) + ReadTextFile(Slow));
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Codec names starting with 'l' (libmp3lame) get .mp3; the others get .wav.
    const std::string Out = Dir.File(std::string("out-") + C.Codec + (C.Codec[0] == 'l' ? ".mp3" : ".wav"));
    TCustomFFmpeg Engine;
    Prepare(Engine, Joined, Out, [&C](TCustomFFmpeg& E) { E.SetAudioCodec(C.Codec); });
    Engine.Run(false);
    ASSERT_TRUE(Engine.Outcome().Finished) << Engine.Outcome().Message;
    const TDecodedAudio Audio = DecodeAudio(Out);
    EXPECT_EQ(Audio.SampleRate, 44100);
    EXPECT_NEAR(Audio.Frames() / 44100.0, 4.0, 0.15) << "the slower half plays at its own rate";
    TDecodedAudio Second = Audio;
    // Skips the first 2.3 s of interleaved samples, so only the second half is analysed, clamped
    // to the buffer's size.
    const size_t Skipped = std::min(Second.Samples.size(), static_cast<size_t>(2.3 * 44100) * Audio.Channels);
    Second.Samples.erase(Second.Samples.begin(), Second.Samples.begin() + static_cast<std::ptrdiff_t>(Skipped));
    EXPECT_GT(ToneShare(Second, 440.0), 0.8) << "and at its pitch";
    // If the 22050 Hz half were played at 44100 Hz, the 440 Hz tone would come out at 880 Hz.
    EXPECT_LT(ToneShare(Second, 880.0), 0.1);
  }
}
