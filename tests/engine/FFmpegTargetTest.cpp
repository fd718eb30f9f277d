/*
 * These tests check the target presets that SetTarget and SetTargetSpec apply to a TCustomFFmpeg.
 * A preset picks the codecs, muxer, frame size, frame rate and pixel format, and sets option
 * values and audio settings. Each test reads the result back through Internals and the captured
 * log. The norm is either named or detected. Detection first looks at the engine's frame rate,
 * then at the video streams of the inputs, then uses a fallback norm. The fixture sends every log
 * line into Log, and several tests rely on which messages appear and in what order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

// A value kept for the encoder's or muxer's own options; "-" when there is none.
std::string PrivateValue(const std::map<std::string, std::string>& AOptions, const std::string& AName) {
  // Returning "-" for a missing option lets the table use "-" for "none set", which cannot be
  // confused with a real value.
  const auto It = AOptions.find(AName);
  return It == AOptions.end() ? "-" : It->second;
}

// These are the exact lines logged when a norm is detected rather than named.
const char* const TargetPal = "Assuming PAL for target.";
const char* const TargetNtsc = "Assuming NTSC for target.";

class FFmpegTarget : public ::testing::Test {
protected:
  // The default engine is initialised and its log captured before each test. Tests that call Init
  // again must call Attach again, because the handler is cleared.
  void SetUp() override {
    LoadSystemLibraries();
    Engine.Init();
    Attach(Engine);
  }
  void Attach(TCustomFFmpeg& AEngine) {
    // The handler keeps the level with each message, so tests can tell the level-1 notices apart
    // from anything else that was logged.
    Internals(AEngine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
  }
  // Returns only the messages at ALevel, in the order they were logged.
  std::vector<std::string> LogMessages(int ALevel) const {
    std::vector<std::string> Result;
    for (const auto& [Level, Message] : Log)
      if (Level == ALevel) Result.push_back(Message);
    return Result;
  }
  // Opens a generated input quietly: the library's stream dump stays out of the output.
  void AddQuietInput(const std::string& AFileName) {
    // The verbosity is saved and restored around the open, so what a test sets before adding
    // inputs still applies afterwards.
    const int32_t Verbose = Internals(Engine).Verbose;
    Engine.SetVerbose(-1);
    ASSERT_TRUE(Engine.AddInputFile(AFileName)) << Engine.LastError();
    Engine.SetVerbose(Verbose);
  }

  TCustomFFmpeg Engine;
  // Holds every log line as a (level, message) pair, in the order logged.
  std::vector<std::pair<int, std::string>> Log;
};

// What a preset must leave behind. Rate-control values of -1 mean "the library's
// default": the preset does not touch them.
struct TPresetCase {
  // Kind and Norm are passed to SetTarget as given. Empty codec names mean the preset chooses no
  // codec.
  const char* Kind;
  const char* Norm;
  const char* VideoCodec;
  const char* AudioCodec;
  const char* Format;
  int32_t Width, Height;
  AVRational Rate;
  int32_t PixFmt;  // -1: not set
  // A value of -1 in these fields means the preset must leave the option at the value an
  // untouched, freshly initialised engine has.
  int64_t Gop, VideoBitRate, MaxRate, MinRate, BufSize, AudioBitRate, PacketSize;
  const char* MuxRate;     // "-": none
  const char* ScanOffset;  // "-": none
  int32_t SampleRate;
  float MuxPreload;
  float Aspect;  // 0: none set
  const char* AspectLog;  // null: none
};

// DV rows only check the frame geometry, rate, pixel format, sample rate and preload. Their
// rate-control columns are all -1, and they expect no aspect message.
const TPresetCase PresetCases[] = {
    {"vcd", "pal", "mpeg1video", "mp2", "vcd", 352, 288, {25, 1}, -1, 15, 1150000, 1150000, 1150000, 327680,
     224000, 2324, "1411200", "-", 44100, 0.44f, 4.0f / 3, "Assuming 4:3 for aspect ratio"},
    {"vcd", "ntsc", "mpeg1video", "mp2", "vcd", 352, 240, {30000, 1001}, -1, 18, 1150000, 1150000, 1150000,
     327680, 224000, 2324, "1411200", "-", 44100, 0.44f, 4.0f / 3, "Assuming 4:3 for aspect ratio"},
    {"svcd", "pal", "mpeg2video", "mp2", "svcd", 480, 576, {25, 1}, -1, 15, 2040000, 2516000, 0, 1835008,
     224000, 2324, "-", "1", 44100, 0.5f, 4.0f / 3, "Assuming 4:3 for aspect ratio"},
    {"svcd", "ntsc", "mpeg2video", "mp2", "svcd", 480, 480, {30000, 1001}, -1, 18, 2040000, 2516000, 0,
     1835008, 224000, 2324, "-", "1", 44100, 0.5f, 4.0f / 3, "Assuming 4:3 for aspect ratio"},
    {"dvd", "pal", "mpeg2video", "ac3", "dvd", 720, 576, {25, 1}, -1, 15, 6000000, 9000000, 0, 1835008, 448000,
     2048, "10080000", "-", 48000, 0.5f, 16.0f / 9, "Assuming 16:9 for aspect ratio"},
    {"dvd", "film", "mpeg2video", "ac3", "dvd", 720, 480, {24000, 1001}, -1, 18, 6000000, 9000000, 0, 1835008,
     448000, 2048, "10080000", "-", 48000, 0.5f, 16.0f / 9, "Assuming 16:9 for aspect ratio"},
    {"dv", "pal", "", "", "dv", 720, 576, {25, 1}, AV_PIX_FMT_YUV420P, -1, -1, -1, -1, -1, -1, -1, "-", "-",
     48000, 0.5f, 0, nullptr},
    {"dv", "ntsc", "", "", "dv", 720, 480, {30000, 1001}, AV_PIX_FMT_YUV411P, -1, -1, -1, -1, -1, -1, -1, "-",
     "-", 48000, 0.5f, 0, nullptr},
    {"dv", "film", "", "", "dv", 720, 480, {24000, 1001}, AV_PIX_FMT_YUV411P, -1, -1, -1, -1, -1, -1, -1, "-",
     "-", 48000, 0.5f, 0, nullptr},
    {"dv50", "pal", "", "", "dv", 720, 576, {25, 1}, AV_PIX_FMT_YUV422P, -1, -1, -1, -1, -1, -1, -1, "-", "-",
     48000, 0.5f, 0, nullptr},
    {"dv50", "ntsc", "", "", "dv", 720, 480, {30000, 1001}, AV_PIX_FMT_YUV422P, -1, -1, -1, -1, -1, -1, -1,
     "-", "-", 48000, 0.5f, 0, nullptr},
};

}  // namespace

// Each value is read where encoding will take it from: the generic option holders for
// the codec and muxer parameters, the private option maps for what this library
// generation moved, and the engine's fields for the rest.
TEST_F(FFmpegTarget, PresetColumnsByNorm) {
  for (const TPresetCase& C : PresetCases) {
    SCOPED_TRACE(std::string(C.Kind) + " " + C.Norm);
    // Untouched is never given a target, so its options supply the library defaults that the -1
    // columns are compared against.
    TCustomFFmpeg E, Untouched;
    E.Init();
    Untouched.Init();
    Log.clear();
    Attach(E);
    const auto Expected = [&](int64_t AValue, void* AHolder, const char* AName) {
      // For a column set to -1 the expected value is read from the untouched engine. For example,
      // Gop -1 on a DV row means g must equal the untouched engine's g.
      return AValue >= 0 ? AValue : IntOption(AHolder, AName);
    };

    // The norm is named, so the third argument, the fallback "pal", must have no effect.
    E.SetTarget(C.Kind, C.Norm, "pal");

    EXPECT_EQ(Internals(E).VideoCodecName, C.VideoCodec);
    EXPECT_EQ(Internals(E).AudioCodecName, C.AudioCodec);
    ASSERT_NE(Internals(E).OutputFormat, nullptr);
    EXPECT_STREQ(Internals(E).OutputFormat->name, C.Format);
    EXPECT_EQ(Internals(E).FrameWidth, C.Width);
    EXPECT_EQ(Internals(E).FrameHeight, C.Height);
    EXPECT_EQ(Internals(E).FrameRate.num, C.Rate.num);
    EXPECT_EQ(Internals(E).FrameRate.den, C.Rate.den);
    EXPECT_EQ(Internals(E).FramePixFmt, C.PixFmt);

    void* Video = Internals(E).CodecOpts[AVMEDIA_TYPE_VIDEO].get();
    void* Audio = Internals(E).CodecOpts[AVMEDIA_TYPE_AUDIO].get();
    void* UntouchedVideo = Internals(Untouched).CodecOpts[AVMEDIA_TYPE_VIDEO].get();
    void* UntouchedAudio = Internals(Untouched).CodecOpts[AVMEDIA_TYPE_AUDIO].get();
    EXPECT_EQ(IntOption(Video, "g"), Expected(C.Gop, UntouchedVideo, "g"));
    EXPECT_EQ(IntOption(Video, "b"), Expected(C.VideoBitRate, UntouchedVideo, "b"));
    EXPECT_EQ(IntOption(Video, "maxrate"), Expected(C.MaxRate, UntouchedVideo, "maxrate"));
    EXPECT_EQ(IntOption(Video, "minrate"), Expected(C.MinRate, UntouchedVideo, "minrate"));
    EXPECT_EQ(IntOption(Video, "bufsize"), Expected(C.BufSize, UntouchedVideo, "bufsize"));
    EXPECT_EQ(IntOption(Audio, "b"), Expected(C.AudioBitRate, UntouchedAudio, "b"));
    EXPECT_EQ(IntOption(Internals(E).FormatOpts.get(), "packetsize"),
              Expected(C.PacketSize, Internals(Untouched).FormatOpts.get(), "packetsize"));
    // Some values are kept in the private option maps, where encoding reads them, rather than in
    // the generic option holders.
    EXPECT_EQ(PrivateValue(Internals(E).FormatPrivateOptions, "muxrate"), C.MuxRate);
    EXPECT_EQ(PrivateValue(Internals(E).CodecPrivateOptions, "scan_offset"), C.ScanOffset);
    // The moved flag must not leave a flags value that the codec would reject.
    EXPECT_EQ(IntOption(Video, "flags"), IntOption(UntouchedVideo, "flags"));

    EXPECT_EQ(Internals(E).AudioSampleRate, C.SampleRate);
    EXPECT_EQ(Internals(E).AudioChannels, 2);
    EXPECT_FLOAT_EQ(Internals(E).MuxPreload, C.MuxPreload);
    EXPECT_FLOAT_EQ(Internals(E).FrameAspectRatio, C.Aspect);
    std::vector<std::string> ExpectedLog;
    if (C.AspectLog) ExpectedLog.push_back(C.AspectLog);
    // Only the aspect-ratio notice may appear, because a named norm is never reported as detected.
    EXPECT_EQ(LogMessages(1), ExpectedLog) << "a norm given by name is not reported";
    // Comparing the full log size also rules out messages at any other level.
    EXPECT_EQ(Log.size(), ExpectedLog.size());
  }
}

TEST_F(FFmpegTarget, AspectRatioAlreadySetIsKept) {
  // An aspect ratio set beforehand must survive each preset, and no aspect notice may be logged.
  Engine.SetAspectRatio("16:9");
  Engine.SetTarget("vcd", "pal", "pal");
  EXPECT_FLOAT_EQ(Internals(Engine).FrameAspectRatio, 16.0f / 9);
  Engine.SetAspectRatio("4:3");
  Engine.SetTarget("dvd", "ntsc", "pal");
  EXPECT_FLOAT_EQ(Internals(Engine).FrameAspectRatio, 4.0f / 3);
  EXPECT_TRUE(Log.empty());

  // Without a handler the default is still applied.
  TCustomFFmpeg Quiet;
  // This engine has no log handler, and the preset's default aspect ratio must still be applied.
  Quiet.Init();
  Quiet.SetTarget("svcd", "pal", "pal");
  EXPECT_FLOAT_EQ(Internals(Quiet).FrameAspectRatio, 4.0f / 3);
}

TEST_F(FFmpegTarget, AudioChannelsPerKind) {
  const struct {
    const char* Kind;
    // Before is written into the engine just ahead of each call; After is the required result.
    int32_t Before, After;
  } Cases[] = {
      {"svcd", 1, 2}, {"svcd", 6, 6}, {"dvd", 1, 2}, {"dvd", 6, 6}, {"vcd", 6, 2},
      {"vcd", 1, 2},  {"dv", 6, 2},   {"dv50", 1, 2}, {"dv50", 6, 2},
  };
  // One engine serves every case. svcd and dvd keep 6 channels but raise 1 to 2, while vcd, dv and
  // dv50 always end at 2.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Kind) + " from " + std::to_string(C.Before));
    Internals(Engine).AudioChannels = C.Before;
    Engine.SetTarget(C.Kind, "pal", "pal");
    EXPECT_EQ(Internals(Engine).AudioChannels, C.After);
  }
}

TEST_F(FFmpegTarget, NormDetectedFromTheFrameRate) {
  const struct {
    const char* Rate;
    const char* Fallback;
    // svcd frame height tells the applied norm apart: 576 for PAL, 480 for NTSC and film.
    int32_t Height;      // svcd: 576 PAL, 480 NTSC and film
    AVRational Applied;  // the norm's frame rate, set by the preset
    const char* Message;
  } Cases[] = {
      {"25", "ntsc", 576, {25, 1}, TargetPal},
      {"30000/1001", "pal", 480, {30000, 1001}, TargetNtsc},
      {"24000/1001", "pal", 480, {30000, 1001}, TargetNtsc},  // detection knows no film
      {"15", "pal", 576, {25, 1}, TargetPal},
      {"15", "ntsc", 480, {30000, 1001}, TargetNtsc},
      {"15", "film", 480, {24000, 1001}, TargetNtsc},
      {"15", "secam", 576, {25, 1}, TargetPal},
      {"25.1", "ntsc", 480, {30000, 1001}, TargetNtsc},
  };
  // 25 is taken as PAL and 30000/1001 as NTSC. 24000/1001 also counts as NTSC and gets NTSC's
  // rate. 15 matches neither, so the fallback decides; a film fallback gives film's rate but is
  // reported as NTSC, and secam is reported as PAL.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Rate) + " falling back to " + C.Fallback);
    Engine.Init();
    Attach(Engine);
    Log.clear();
    Engine.SetFrameRate(C.Rate);
    // Detection is only reported when verbose, so this check guards the expected log lines.
    ASSERT_EQ(Internals(Engine).Verbose, 1);

    Engine.SetTarget("svcd", "auto", C.Fallback);

    EXPECT_EQ(Internals(Engine).FrameHeight, C.Height);
    EXPECT_EQ(Internals(Engine).FrameRate.num, C.Applied.num);
    EXPECT_EQ(Internals(Engine).FrameRate.den, C.Applied.den);
    // The norm notice must come before the aspect notice.
    EXPECT_EQ(LogMessages(1), (std::vector<std::string>{C.Message, "Assuming 4:3 for aspect ratio"}));
  }
}

TEST_F(FFmpegTarget, DetectionIsReportedOnlyWhenVerbose) {
  Engine.SetFrameRate("25");
  // With verbosity 0 the norm is still detected, since the height is 576, but only the aspect
  // notice is logged.
  Internals(Engine).Verbose = 0;
  Engine.SetTarget("dvd", "auto", "ntsc");
  EXPECT_EQ(Internals(Engine).FrameHeight, 576);
  EXPECT_EQ(LogMessages(1), std::vector<std::string>{"Assuming 16:9 for aspect ratio"});
}

TEST_F(FFmpegTarget, AutomaticNormNeedsAFrameRate) {
  // After Init no frame rate is set, so automatic detection fails. Nothing is applied and nothing
  // is logged.
  EXPECT_EQ(FailureOf([&] { Engine.SetTarget("dvd", "auto", "pal"); }), "frame_rate is invalid.");
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
  EXPECT_EQ(Internals(Engine).FrameWidth, 0);
  EXPECT_TRUE(Internals(Engine).VideoCodecName.empty());
  EXPECT_TRUE(Log.empty());

  // A norm that is not one of the three names is detection too.
  EXPECT_EQ(FailureOf([&] { Engine.SetTarget("dvd", "PAL", "pal"); }), "frame_rate is invalid.");
}

// The norm step runs before the kind is checked, and kind names are case sensitive.
TEST_F(FFmpegTarget, UnknownKindFailsAfterTheNormStep) {
  EXPECT_EQ(FailureOf([&] { Engine.SetTarget("vhs", "pal", "pal"); }), "Unknown target type");
  EXPECT_EQ(FailureOf([&] { Engine.SetTarget("DVD", "ntsc", "pal"); }), "Unknown target type");
  EXPECT_TRUE(Log.empty());

  Engine.SetFrameRate("15");
  // With a frame rate of 15 the PAL fallback is logged before the unknown kind fails. No preset
  // value is applied, and the frame rate keeps its 15.
  EXPECT_EQ(FailureOf([&] { Engine.SetTarget("vhs", "auto", "pal"); }), "Unknown target type");
  EXPECT_EQ(LogMessages(1), std::vector<std::string>{TargetPal});
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
  EXPECT_EQ(Internals(Engine).FrameWidth, 0);
  EXPECT_EQ(Internals(Engine).FrameRate.num, 15);
}

TEST_F(FFmpegTarget, NormDetectedFromTheInputsVideoStreams) {
  TTempDir Dir;
  const std::string Tone = Dir.File("tone.wav");
  WriteToneWav(Tone, 0.2);
  // Builds a silent video-only file at ARate, so each input has one video stream with a known
  // frame rate.
  const auto Video = [&](const char* AName, AVRational ARate) {
    TVideoSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Seconds = 0.4;
    Spec.Video.Width = 64;
    Spec.Video.Height = 48;
    Spec.Video.FrameRate = ARate;
    Spec.WithAudio = false;
    MakeVideo(Spec);
    return Spec.FileName;
  };

  // Audio first, then a video stream at no norm's rate, then one at NTSC's: the
  // search passes the first two and decides on the third.
  AddQuietInput(Tone);
  AddQuietInput(Video("fifteen.avi", {15, 1}));
  AddQuietInput(Video("ntsc.avi", {30000, 1001}));
  ASSERT_EQ(Internals(Engine).InputFileCount, 3);
  // The engine's own rate is set to 15, which matches no norm, so detection has to look at the
  // inputs.
  Internals(Engine).FrameRate = {15, 1};
  Engine.SetTarget("vcd", "auto", "pal");
  EXPECT_EQ(Internals(Engine).FrameHeight, 240);
  // front() is used because the aspect notice follows the norm notice.
  EXPECT_EQ(LogMessages(1).front(), TargetNtsc);

  // Only the video stream at no norm's rate: the fallback decides.
  Engine.Init();
  Attach(Engine);
  Log.clear();
  AddQuietInput(Video("fifteen2.avi", {15, 1}));
  // 12 matches no norm and neither does the only input's 15, so the NTSC fallback gives vcd's
  // 240-line height.
  Internals(Engine).FrameRate = {12, 1};
  Engine.SetTarget("vcd", "auto", "ntsc");
  EXPECT_EQ(Internals(Engine).FrameHeight, 240);
  EXPECT_EQ(LogMessages(1).front(), TargetNtsc);

  // A PAL input decides against an NTSC fallback.
  Engine.Init();
  Attach(Engine);
  Log.clear();
  AddQuietInput(Video("pal.avi", {25, 1}));
  Internals(Engine).FrameRate = {12, 1};
  Engine.SetTarget("vcd", "auto", "ntsc");
  // The 25 fps input decides PAL, giving vcd's 288 lines, even though the fallback is NTSC.
  EXPECT_EQ(Internals(Engine).FrameHeight, 288);
  EXPECT_EQ(LogMessages(1).front(), TargetPal);
}

TEST_F(FFmpegTarget, SpecWithNormPrefix) {
  const struct {
    const char* Spec;
    const char* Format;
    int32_t Width, Height;
    AVRational Rate;
    int32_t PixFmt;
    const char* VideoCodec;
  } Cases[] = {
      {"ntsc-dv50", "dv", 720, 480, {30000, 1001}, AV_PIX_FMT_YUV422P, ""},
      {"pal-dv", "dv", 720, 576, {25, 1}, AV_PIX_FMT_YUV420P, ""},
      {"  pal-vcd\t", "vcd", 352, 288, {25, 1}, -1, "mpeg1video"},
      {"film-dvd", "dvd", 720, 480, {24000, 1001}, -1, "mpeg2video"},
  };
  // The spec's prefix names the norm and the rest is the kind. Surrounding spaces and tabs are
  // ignored.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Spec);
    Engine.Init();
    Attach(Engine);
    Log.clear();
    Engine.SetTargetSpec(C.Spec);
    ASSERT_NE(Internals(Engine).OutputFormat, nullptr);
    EXPECT_STREQ(Internals(Engine).OutputFormat->name, C.Format);
    EXPECT_EQ(Internals(Engine).FrameWidth, C.Width);
    EXPECT_EQ(Internals(Engine).FrameHeight, C.Height);
    EXPECT_EQ(Internals(Engine).FrameRate.num, C.Rate.num);
    EXPECT_EQ(Internals(Engine).FrameRate.den, C.Rate.den);
    EXPECT_EQ(Internals(Engine).FramePixFmt, C.PixFmt);
    EXPECT_EQ(Internals(Engine).VideoCodecName, C.VideoCodec);
    EXPECT_EQ(Internals(Engine).AudioSampleRate, C.Format == std::string("vcd") ? 44100 : 48000);
    EXPECT_EQ(Internals(Engine).AudioChannels, 2);
    // A prefixed norm counts as named, so no "for target." detection line may appear.
    for (const std::string& Line : LogMessages(1)) EXPECT_EQ(Line.find("for target."), std::string::npos);
  }
}

TEST_F(FFmpegTarget, SpecWithoutPrefixDetectsWithNtscFallback) {
  Engine.SetFrameRate("15");
  // With no prefix the norm is detected. 15 matches no norm, so the NTSC fallback gives dvd's 480
  // lines at 30000/1001.
  Engine.SetTargetSpec("dvd");
  EXPECT_EQ(Internals(Engine).FrameHeight, 480);
  EXPECT_EQ(Internals(Engine).FrameRate.num, 30000);
  EXPECT_EQ(LogMessages(1).front(), TargetNtsc);

  // A rate of 25 detects PAL, giving svcd's 576 lines.
  Engine.SetFrameRate("25");
  Engine.SetTargetSpec("svcd");
  EXPECT_EQ(Internals(Engine).FrameHeight, 576);
}

TEST_F(FFmpegTarget, SpecPrefixesAreCaseSensitive) {
  // No prefix recognised: the whole text is the kind, after the automatic norm step.
  EXPECT_EQ(FailureOf([&] { Engine.SetTargetSpec("PAL-vcd"); }), "frame_rate is invalid.");
  Engine.SetFrameRate("25");
  // With a rate set, the norm step passes and logs PAL; the kind "PAL-vcd" then fails as unknown.
  EXPECT_EQ(FailureOf([&] { Engine.SetTargetSpec("PAL-vcd"); }), "Unknown target type");
  EXPECT_EQ(LogMessages(1), std::vector<std::string>{TargetPal});
  // "pal-" leaves no usable kind, so it fails the same way and no output format is set.
  EXPECT_EQ(FailureOf([&] { Engine.SetTargetSpec("pal-"); }), "Unknown target type");
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
}
