/*
 * Checks how the engine's option setters check, convert and store their input. Each test reads the
 * engine's internal state through Internals(...) and compares it with what each setter left there,
 * or with the failure text that FailureOf caught ("" when nothing failed). A fixture loads the
 * system libraries, initialises one engine per test and records every log line with its level, so
 * warnings and listings can be checked as well as stored values. Table-driven tests build a fresh
 * engine per case, so one case cannot leave state for the next. The later tests run whole
 * conversions of a short generated WAV tone and check which options the run reports as unused.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

// Root folder of the test fixtures, taken from a build definition; the video hook test loads its
// modules from under it.
const std::string Fixtures = PEMMET_TEST_FIXTURES;

// Compared by equality with the engine's failure text, so any change to the engine's wording, line
// break included, must be copied here.
const std::string VerticalRange =
    "Vertical crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";
const std::string HorizontalRange =
    "Horizontal crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";

// Every TEST_F below gets a fresh instance, so Engine and Log start empty in each test.
class FFmpegOptions : public ::testing::Test {
protected:
  void SetUp() override {
    // The libraries are loaded before Init, the order this fixture keeps for every test.
    LoadSystemLibraries();
    Engine.Init();
    // Installed after Init, so only messages logged from here on are recorded. Tests that set it
    // to nullptr later check that the engine's logging paths cope with no handler.
    Internals(Engine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
  }
  // Keeps the order in which the messages were logged and drops those at other levels. The level
  // numbers are the engine's own: the tests expect 1 for listings and some warnings, and 0 for
  // unused-option warnings.
  std::vector<std::string> LogMessages(int ALevel) const {
    std::vector<std::string> Result;
    for (const auto& [Level, Message] : Log)
      if (Level == ALevel) Result.push_back(Message);
    return Result;
  }

  TCustomFFmpeg Engine;
  // Every (level, message) pair the handler received, in order. Tests clear it between phases to
  // check one phase at a time.
  std::vector<std::pair<int, std::string>> Log;
};

}  // namespace

// Each crop setter refuses an odd value and a value outside the frame. On success it stores the
// crop and shrinks the matching frame dimension: left 4 of 640 gives width 636, and bottom 478 of
// 480 leaves height 2. A negative value is ignored without an error.
TEST_F(FFmpegOptions, CropsAgainstTheFrameSize) {
  using TSetter = void (TCustomFFmpeg::*)(int32_t);
  struct TCase {
    const char* What;
    TSetter Setter;
    int32_t Width, Height, Value;
    std::string Error;
    // Pointer to the crop field the case's setter should write, so one loop can check all four
    // sides.
    int32_t TEngineState::*Crop;
    // Expected crop field and frame size after the call; on a refusal these are the untouched
    // starting values.
    int32_t Crop_, WidthAfter, HeightAfter;
  } Cases[] = {
      {"0 on a zero height", &TCustomFFmpeg::SetCropTop, 0, 0, 0, VerticalRange, &TEngineState::CropTop, 0, 0, 0},
      {"left 4 of 640", &TCustomFFmpeg::SetCropLeft, 640, 480, 4, "", &TEngineState::CropLeft, 4, 636, 480},
      {"right all of 640", &TCustomFFmpeg::SetCropRight, 640, 480, 640, HorizontalRange, &TEngineState::CropRight, 0,
       640, 480},
      {"bottom 478 of 480", &TCustomFFmpeg::SetCropBottom, 640, 480, 478, "", &TEngineState::CropBottom, 478, 640, 2},
      {"odd top", &TCustomFFmpeg::SetCropTop, 640, 480, 3, "Top crop size must be a multiple of 2",
       &TEngineState::CropTop, 0, 640, 480},
      {"odd bottom", &TCustomFFmpeg::SetCropBottom, 640, 480, 5, "Bottom crop size must be a multiple of 2",
       &TEngineState::CropBottom, 0, 640, 480},
      {"odd left", &TCustomFFmpeg::SetCropLeft, 640, 480, 7, "Left crop size must be a multiple of 2",
       &TEngineState::CropLeft, 0, 640, 480},
      {"odd right", &TCustomFFmpeg::SetCropRight, 640, 480, 1, "Right crop size must be a multiple of 2",
       &TEngineState::CropRight, 0, 640, 480},
      {"negative is ignored", &TCustomFFmpeg::SetCropTop, 640, 480, -2, "", &TEngineState::CropTop, 0, 640, 480},
  };
  for (const TCase& C : Cases) {
    // A fresh engine per case; the frame size is written straight into its state instead of coming
    // through SetFrameSize.
    TCustomFFmpeg E;
    Internals(E).FrameWidth = C.Width;
    Internals(E).FrameHeight = C.Height;
    // Calls the member function the case names through the pointer-to-member syntax; a successful
    // call must report "".
    EXPECT_EQ(FailureOf([&] { (E.*C.Setter)(C.Value); }), C.Error) << C.What;
    EXPECT_EQ(Internals(E).*C.Crop, C.Crop_) << C.What;
    EXPECT_EQ(Internals(E).FrameWidth, C.WidthAfter) << C.What;
    EXPECT_EQ(Internals(E).FrameHeight, C.HeightAfter) << C.What;
  }
}

// SetFrameSize parses the text and stores the size before it checks evenness, so "641x480" fails
// but leaves width 641. A named size such as "vga" gives 640x480. An empty text changes nothing.
TEST_F(FFmpegOptions, FrameSizesAndPads) {
  EXPECT_EQ(FailureOf([&] { Engine.SetFrameSize("641x480"); }), "Frame size must be a multiple of 2");
  EXPECT_EQ(Internals(Engine).FrameWidth, 641) << "the parsed size stays stored";
  EXPECT_EQ(FailureOf([&] { Engine.SetFrameSize("large-ish"); }), "Incorrect frame size");
  Engine.SetFrameSize("vga");
  EXPECT_EQ(Internals(Engine).FrameWidth, 640);
  EXPECT_EQ(Internals(Engine).FrameHeight, 480);
  Engine.SetFrameSize("");
  EXPECT_EQ(Internals(Engine).FrameWidth, 640);

  // Each side's pad must be even, and each side has its own message.
  EXPECT_EQ(FailureOf([&] { Engine.SetPadTop(3); }), "Top pad size must be a multiple of 2");
  EXPECT_EQ(FailureOf([&] { Engine.SetPadBottom(1); }), "Bottom pad size must be a multiple of 2");
  EXPECT_EQ(FailureOf([&] { Engine.SetPadLeft(5); }), "Left pad size must be a multiple of 2");
  EXPECT_EQ(FailureOf([&] { Engine.SetPadRight(7); }), "Right pad size must be a multiple of 2");
  Engine.SetPadLeft(8);
  // A negative pad is ignored, so the 8 set just before stays.
  Engine.SetPadLeft(-2);
  EXPECT_EQ(Internals(Engine).PadLeft, 8);

  EXPECT_EQ(FailureOf([&] { Engine.SetFrameRate("fast"); }), "Incorrect frame rate");
  // The rate is kept as a fraction, 30000 over 1001, not reduced to a float. "pal" names 25 frames
  // per second.
  Engine.SetFrameRate("30000/1001");
  EXPECT_EQ(Internals(Engine).FrameRate.num, 30000);
  EXPECT_EQ(Internals(Engine).FrameRate.den, 1001);
  Engine.SetFrameRate("pal");
  EXPECT_EQ(Internals(Engine).FrameRate.num, 25);
}

// "w:h" is divided out and a plain number is used as it is. Texts with a zero side, a non-number
// or the value 0 are refused with one message and leave the old ratio.
TEST_F(FFmpegOptions, AspectRatioTexts) {
  struct TCase {
    const char* Text;
    float Ratio;  // 0: refused
  } Cases[] = {{"16:9", 16.0f / 9}, {"4:3", 4.0f / 3}, {"1.5", 1.5f}, {"16:0", 0},
               {"x:3", 0},          {"abc", 0},        {"0", 0},      {"2.35", 2.35f}};
  for (const TCase& C : Cases) {
    TCustomFFmpeg E;
    // Sentinel value, so the test can see that a refused text leaves the ratio untouched.
    Internals(E).FrameAspectRatio = 9;
    const std::string Error = FailureOf([&] { E.SetAspectRatio(C.Text); });
    if (C.Ratio == 0) {
      EXPECT_EQ(Error, "Incorrect aspect ratio specification.") << C.Text;
      EXPECT_EQ(Internals(E).FrameAspectRatio, 9) << C.Text;
    } else {
      EXPECT_EQ(Error, "") << C.Text;
      // Float comparison within a few ulps, since 16/9 is not exact in binary.
      EXPECT_FLOAT_EQ(Internals(E).FrameAspectRatio, C.Ratio) << C.Text;
    }
  }
}

// The accepted range is greater than 0 and at most 255: 255 and 0.01 pass, while 255.5, 0 and -1
// fail.
TEST_F(FFmpegOptions, QScaleBounds) {
  for (float Accepted : {255.0f, 0.01f, 2.0f}) {
    EXPECT_EQ(FailureOf([&] { Engine.SetVideoQScale(Accepted); }), "") << Accepted;
    EXPECT_EQ(Internals(Engine).VideoQScale, Accepted);
  }
  for (float Refused : {255.5f, 0.0f, -1.0f})
    EXPECT_EQ(FailureOf([&] { Engine.SetVideoQScale(Refused); }), "qscale must be > 0.0 and <= 255") << Refused;
}

// The text is "index:scale" or "index,scale". The index must lie in 0..19, so 20 and -1 both get
// the MAX_STREAMS message. The index is parsed with C base prefixes: "0x13" is 19 and "010" is 8.
// Only the first row of InputTsScale is checked.
TEST_F(FFmpegOptions, InputTsScaleIndexBounds) {
  EXPECT_EQ(FailureOf([&] { Engine.SetInputTsScale("20:1.5"); }), "stream index over MAX_STREAMS(20)");
  EXPECT_EQ(FailureOf([&] { Engine.SetInputTsScale("-1:1.5"); }), "stream index over MAX_STREAMS(20)");
  Engine.SetInputTsScale("3:0.5");
  EXPECT_EQ(Internals(Engine).InputTsScale[0][3], 0.5);
  Engine.SetInputTsScale("0x13:2");
  EXPECT_EQ(Internals(Engine).InputTsScale[0][19], 2.0) << "the index takes C base prefixes";
  Engine.SetInputTsScale("010,4");
  EXPECT_EQ(Internals(Engine).InputTsScale[0][8], 4.0) << "a leading 0 is octal";
}

TEST_F(FFmpegOptions, TimesAndDurations) {
  // 50 minutes is 3,000,000 ms.
  const int32_t FiftyMinutes = 50 * 60 * 1000;
  Engine.SetRecordingTimeMs(FiftyMinutes);
  // RecordingTime is in microseconds: 3,000,000 ms times 1000 gives 3,000,000,000. TotalDuration
  // keeps milliseconds.
  EXPECT_EQ(Internals(Engine).RecordingTime, int64_t(FiftyMinutes) * 1000);
  EXPECT_EQ(Internals(Engine).TotalDuration, FiftyMinutes);
  // The millisecond setter ignores 0 and keeps the earlier duration.
  Engine.SetRecordingTimeMs(0);
  EXPECT_EQ(Internals(Engine).TotalDuration, FiftyMinutes);

  // 1 hour plus 0.5 s is 3600.5 s, which is 3,600,500,000 µs and 3,600,500 ms.
  Engine.SetRecordingTime("01:00:00.5");
  EXPECT_EQ(Internals(Engine).RecordingTime, 3600500000);
  EXPECT_EQ(Internals(Engine).TotalDuration, 3600500);
  EXPECT_EQ(FailureOf([&] { Engine.SetRecordingTime("soon"); }), "Invalid duration specification for t: soon");
  // 700 hours is 2,520,000,000 ms, more than INT32_MAX (2,147,483,647). The millisecond total is
  // clamped to the maximum rather than wrapped to a negative number.
  Engine.SetRecordingTime("700:00:00");
  EXPECT_EQ(Internals(Engine).TotalDuration, INT32_MAX) << "too long for milliseconds: cut, not wrapped";

  // "5.25" s is stored as 5,250,000 µs. The numeric SetStartTime(0) that follows is ignored.
  Engine.SetStartTimeSpec("5.25");
  EXPECT_EQ(Internals(Engine).StartTime, 5250000);
  Engine.SetStartTime(0);
  EXPECT_EQ(Internals(Engine).StartTime, 5250000);
  // The input offset may be negative: -2 s becomes -2,000,000 µs.
  Engine.SetInputTsOffset("-2");
  EXPECT_EQ(Internals(Engine).InputTsOffset, -2000000);
  // The trailing Z marks the text as UTC, so the stored seconds must not depend on the machine's
  // time zone.
  Engine.SetRecTimestamp("2020-01-02 03:04:05Z");
  EXPECT_EQ(Internals(Engine).RecTimestamp, 1577934245);
  EXPECT_EQ(FailureOf([&] { Engine.SetRecTimestamp("yesterday"); }),
            "Invalid date specification for timestamp: yesterday");
}

// A duration of nothing or less, or a start before the beginning, would silently mean
// the whole input: the text setters refuse them with their range and keep what was set.
TEST_F(FFmpegOptions, TimesOutOfRangeAreRefused) {
  // Values set first so the test can see that each refusal below leaves them in place.
  Engine.SetRecordingTime("2");
  Engine.SetStartTimeSpec("1");
  const struct TCase {
    // Both setters share this signature, so one table covers durations and start positions.
    void (TCustomFFmpeg::*Setter)(const std::string&);
    const char* Text;
    const char* Says;
  } Cases[] = {
      {&TCustomFFmpeg::SetRecordingTime, "0", "t takes a duration of at least 1 ms, not 0"},
      {&TCustomFFmpeg::SetRecordingTime, "-1", "t takes a duration of at least 1 ms, not -1"},
      {&TCustomFFmpeg::SetRecordingTime, "-00:00:01", "t takes a duration of at least 1 ms, not -00:00:01"},
      {&TCustomFFmpeg::SetRecordingTime, "0.0004", "t takes a duration of at least 1 ms, not 0.0004"},
      {&TCustomFFmpeg::SetStartTimeSpec, "-5", "ss takes a start position of 0 or more, not -5"},
      {&TCustomFFmpeg::SetStartTimeSpec, "-0.001", "ss takes a start position of 0 or more, not -0.001"},
  };
  // Each refusal quotes the text as given, sign and format kept. "0.0004" s is 400 µs, under the 1
  // ms floor.
  for (const TCase& C : Cases) EXPECT_EQ(FailureOf([&] { (Engine.*C.Setter)(C.Text); }), C.Says) << C.Text;
  // Still the 2 s set earlier, that is 2,000,000 µs.
  EXPECT_EQ(Internals(Engine).RecordingTime, 2000000);
  EXPECT_EQ(Internals(Engine).StartTime, 1000000);
  // The edges that remain: a start at 0, and the shortest duration the limit counts.
  Engine.SetStartTimeSpec("0");
  EXPECT_EQ(Internals(Engine).StartTime, 0);
  // 0.001 s is 1000 µs, exactly the 1 ms floor, so it is accepted.
  Engine.SetRecordingTime("0.001");
  EXPECT_EQ(Internals(Engine).RecordingTime, 1000);
}

// "copy" sets the stream-copy flag and leaves the codec name empty. A later real name is stored,
// but the flag stays set.
TEST_F(FFmpegOptions, CodecNamesAndCopy) {
  Engine.SetVideoCodec("copy");
  EXPECT_EQ(Internals(Engine).VideoStreamCopy, 1);
  EXPECT_EQ(Internals(Engine).VideoCodecName, "");
  Engine.SetVideoCodec("mpeg4");
  EXPECT_EQ(Internals(Engine).VideoCodecName, "mpeg4");
  EXPECT_EQ(Internals(Engine).VideoStreamCopy, 1) << "a later name does not clear the copy flag";
  Engine.SetAudioCodec("libmp3lame");
  // An empty codec name is ignored and the earlier name stays.
  Engine.SetAudioCodec("");
  EXPECT_EQ(Internals(Engine).AudioCodecName, "libmp3lame");
  Engine.SetSubtitleCodec("copy");
  EXPECT_EQ(Internals(Engine).SubtitleStreamCopy, 1);
}

// A generic option name is mapped to a holder and a base name. "ab" writes "b" on the audio holder
// only, "vb" writes "b" on the video holder, and "gop" becomes "g". "packetsize" goes to the
// format holder. OptNames records the names after mapping, in the order set.
TEST_F(FFmpegOptions, GenericOptionsReachTheHolders) {
  EXPECT_TRUE(Engine.SetGenericOption("ab", "96000"));
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get(), "b"), 96000);
  EXPECT_NE(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "b"), 96000) << "audio only";
  EXPECT_TRUE(Engine.SetGenericOption("vb", "900000")) << "prefix rule for a video option";
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "b"), 900000);
  EXPECT_TRUE(Engine.SetGenericOption("gop", "15")) << "old name of the group-of-pictures size";
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "g"), 15);
  EXPECT_TRUE(Engine.SetGenericOption("packetsize", "2324"));
  EXPECT_EQ(IntOption(Internals(Engine).FormatOpts.get(), "packetsize"), 2324);
  EXPECT_EQ(Internals(Engine).OptNames, (std::vector<std::string>{"ab", "b", "g", "packetsize"}));

  const std::vector<std::string> Before = Internals(Engine).OptNames;
  // Names that no holder knows are refused, and nothing is recorded for them.
  for (const char* Unknown : {"no_such_option_anywhere", "V"}) EXPECT_FALSE(Engine.SetGenericOption(Unknown, "1"));
  // A blank value, or a blank name, is refused like an unknown name.
  EXPECT_FALSE(Engine.SetGenericOption("b", "  "));
  EXPECT_FALSE(Engine.SetGenericOption(" ", "1"));
  EXPECT_EQ(Internals(Engine).OptNames, Before) << "nothing recorded for a refused option";
}

// "muxrate" is kept as a muxer-private option. A "+scan_offset" flag becomes the codec-private
// option scan_offset with the value "1". Flags that stay generic, here qscale, are set on the
// video holder.
TEST_F(FFmpegOptions, OptionsMovedIntoEncodersAndMuxersAreKept) {
  EXPECT_TRUE(Engine.SetGenericOption("muxrate", "1411200"));
  EXPECT_EQ(Internals(Engine).FormatPrivateOptions["muxrate"], "1411200");
  EXPECT_TRUE(Engine.SetGenericOption("flags", "+scan_offset"));
  EXPECT_EQ(Internals(Engine).CodecPrivateOptions["scan_offset"], "1");
  EXPECT_TRUE(Engine.SetGenericOption("flags", "+scan_offset+qscale"));
  EXPECT_TRUE(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "flags") & AV_CODEC_FLAG_QSCALE)
      << "the flags that stayed are set on the holder";
  // A name found among the encoder's private options is kept as given, so the encoder can take it
  // when it opens.
  EXPECT_TRUE(Engine.SetGenericOption("joint_stereo", "0")) << "an option of libmp3lame";
  EXPECT_EQ(Internals(Engine).CodecPrivateOptions["joint_stereo"], "0");
}

// "debug" raises the engine's Verbose and the global log level to 2, which maps to AV_LOG_DEBUG in
// the libraries. SetVerbose(-1) maps to AV_LOG_QUIET.
TEST_F(FFmpegOptions, DebugSettingRaisesTheLogLevel) {
  EXPECT_TRUE(Engine.SetGenericOption("debug", "pict"));
  EXPECT_EQ(Internals(Engine).Verbose, 2);
  EXPECT_EQ(GlobalLogLevel.load(), 2);
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG);
  Engine.SetVerbose(-1);
  EXPECT_EQ(GlobalLogLevel.load(), -1);
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_QUIET);
}

// A bitrate as small as 64 is taken as a likely kbit/s mistake and warned about once at level 1,
// while still accepted. 64000 and 192000 log nothing.
TEST_F(FFmpegOptions, LowBitrateWarning) {
  const std::string Warning =
      "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s";
  EXPECT_TRUE(Engine.SetBitrate("ab", "64"));
  EXPECT_EQ(LogMessages(1), std::vector<std::string>{Warning});
  Log.clear();
  EXPECT_TRUE(Engine.SetBitrate("b", "64000"));
  EXPECT_TRUE(Engine.SetBitrate("ab", "192000"));
  EXPECT_TRUE(Log.empty());
  // An empty option name is refused.
  EXPECT_FALSE(Engine.SetBitrate("", "64"));
  // With no log handler, the warning for "10" must not fail, and the value is still accepted.
  Internals(Engine).OnLogHandler = nullptr;
  EXPECT_TRUE(Engine.SetBitrate("vb", "10"));
}

TEST_F(FFmpegOptions, MatrixParsing) {
  std::string Sixty4, Sixty3;
  // Sixty4 is "2,4,...,128", 64 even coefficients. Sixty3 cuts the text at its last comma, leaving
  // 63 coefficients.
  for (int I = 1; I <= 64; ++I) Sixty4 += (I > 1 ? "," : "") + std::to_string(I * 2);
  Sixty3 = Sixty4.substr(0, Sixty4.rfind(','));
  Engine.SetIntraMatrix(Sixty4);
  ASSERT_NE(Internals(Engine).IntraMatrix, nullptr);
  for (int I = 0; I < 64; ++I) EXPECT_EQ(Internals(Engine).IntraMatrix.get()[I], (I + 1) * 2) << I;
  // With only 63 coefficients the parser fails, and the message names coeff 62 and quotes the
  // whole text.
  EXPECT_EQ(FailureOf([&] { Engine.SetInterMatrix(Sixty3); }),
            "Syntax error in matrix \"" + Sixty3 + "\" at coeff 62");
  // Parsing stops after the 64th coefficient, so ",999,junk" is never read and entry 63 stays 128.
  Engine.SetInterMatrix(Sixty4 + ",999,junk");
  EXPECT_EQ(Internals(Engine).InterMatrix.get()[63], 128) << "text after the 64th coefficient is ignored";
  // The first coefficient is "x": it is read as 0 without an error, and the rest still parse as 7.
  std::string Holes = "x";
  for (int I = 1; I < 64; ++I) Holes += ",7";
  Engine.SetInterMatrix(Holes);
  EXPECT_EQ(Internals(Engine).InterMatrix.get()[0], 0) << "no number reads as 0";
  EXPECT_EQ(Internals(Engine).InterMatrix.get()[1], 7);
}

// Blanks before a coefficient are skipped. Each value must fit 0..65535: 65535 is accepted, while
// -1, 65536 and a 20-digit number are refused with an out-of-range message at coeff 0 rather than
// wrapped.
TEST_F(FFmpegOptions, MatrixCoefficientsAfterBlanksAndInRange) {
  std::string Spaced;
  for (int I = 1; I <= 64; ++I) Spaced += (I > 1 ? ", " : " ") + std::to_string(I);
  Engine.SetIntraMatrix(Spaced);
  for (int I = 0; I < 64; ++I)
    EXPECT_EQ(Internals(Engine).IntraMatrix.get()[I], I + 1) << "blanks before a coefficient, " << I;
  std::string Rest;
  for (int I = 1; I < 64; ++I) Rest += ",16";
  Engine.SetIntraMatrix("65535" + Rest);
  EXPECT_EQ(Internals(Engine).IntraMatrix.get()[0], 65535);
  // A coefficient that does not fit is refused rather than wrapped.
  for (const std::string First : {"-1", "65536", "99999999999999999999"})
    EXPECT_EQ(FailureOf([&] { Engine.SetIntraMatrix(First + Rest); }),
              "Coefficient out of range in matrix \"" + First + Rest + "\" at coeff 0")
        << First;
}

// BT.601 in video's limited range, and in the full range of JPEG-style pictures.
TEST_F(FFmpegOptions, PadColours) {
  // One colour with its expected converted triples in both ranges.
  struct TCase {
    uint32_t Rgb;  // red in the low byte
    std::array<int32_t, 3> Yuv;
    std::array<int32_t, 3> FullYuv;
  } Cases[] = {{0x0000FF, {81, 90, 240}, {76, 85, 255}},
               {0, {16, 128, 128}, {0, 128, 128}},
               {0xFFFFFF, {235, 128, 128}, {255, 128, 128}},
               {0xFF0000, {41, 240, 110}, {29, 255, 107}},
               {0x00FF00, {145, 54, 34}, {150, 44, 21}}};
  // 0x0000FF is pure red, because red is in the low byte. It gives {81,90,240} in limited range
  // and {76,85,255} in full range. Black is Y 16 in limited range and 0 in full range, and white
  // is 235 and 255. The same engine is reused, so each call must replace both arrays.
  for (const TCase& C : Cases) {
    Engine.SetPadColor(C.Rgb);
    EXPECT_EQ(Internals(Engine).PadColor, C.Yuv) << std::hex << C.Rgb;
    EXPECT_EQ(Internals(Engine).PadColorFull, C.FullYuv) << std::hex << C.Rgb;
  }
}

// The name built from a time is "vstats_" plus hhmmss plus ".log" in the program folder: 14:05:09
// gives vstats_140509.log.
TEST_F(FFmpegOptions, VStatsFileNames) {
  std::tm At{};
  At.tm_hour = 14;
  At.tm_min = 5;
  At.tm_sec = 9;
  EXPECT_EQ(TEngineInternals::VStatsFileNameFor(At), Platform::ProgramFolder() + "vstats_140509.log");
  // SetVStats(true) uses the current clock, so only the prefix and the length of the name are
  // checked.
  Engine.SetVStats(true);
  EXPECT_EQ(Internals(Engine).VStatsFileName.rfind(Platform::ProgramFolder() + "vstats_", 0), 0u);
  EXPECT_EQ(Internals(Engine).VStatsFileName.size(),
            Platform::ProgramFolder().size() + std::string("vstats_hhnnss.log").size());
  // Turning statistics off clears the name. An explicit file name is stored as given.
  Engine.SetVStats(false);
  EXPECT_EQ(Internals(Engine).VStatsFileName, "");
  Engine.SetVStatsFile("/tmp/v.log");
  EXPECT_EQ(Internals(Engine).VStatsFileName, "/tmp/v.log");
}

// Texts that start with "=", and empty texts, are skipped. Filters are appended in order to the
// chain of their stream kind (vbsf, absf or sbsf), and arguments after "=" stay part of the entry.
TEST_F(FFmpegOptions, BitstreamFilters) {
  Engine.AddBitstreamFilter("vbsf", "=h264_mp4toannexb");
  Engine.AddBitstreamFilter("vbsf", "");
  EXPECT_TRUE(Internals(Engine).VideoBsfChain.empty());
  Engine.AddBitstreamFilter("vbsf", "h264_mp4toannexb");
  Engine.AddBitstreamFilter("vbsf", "noise=amount=5");
  Engine.AddBitstreamFilter("absf", "aac_adtstoasc");
  Engine.AddBitstreamFilter("sbsf", "null");
  EXPECT_EQ(Internals(Engine).VideoBsfChain, (TBitstreamFilterChain{"h264_mp4toannexb", "noise=amount=5"}));
  EXPECT_EQ(Internals(Engine).AudioBsfChain, TBitstreamFilterChain{"aac_adtstoasc"});
  EXPECT_EQ(Internals(Engine).SubtitleBsfChain, TBitstreamFilterChain{"null"});
  // The trailing blank is gone from the message, so the name is trimmed before it is reported.
  EXPECT_EQ(FailureOf([&] { Engine.AddBitstreamFilter("absf", "no_such_bsf=1 "); }),
            "Unknown bitstream filter no_such_bsf=1");
}

// SetFormat sets both the input and the output format. The input and output setters have their own
// unknown-format messages.
TEST_F(FFmpegOptions, Formats) {
  Engine.SetInputFormat("wav");
  ASSERT_NE(Internals(Engine).InputFormat, nullptr);
  EXPECT_STREQ(Internals(Engine).InputFormat->name, "wav");
  EXPECT_EQ(FailureOf([&] { Engine.SetInputFormat("nope"); }), "Unknown input format: nope");
  EXPECT_EQ(FailureOf([&] { Engine.SetOutputFormat("nope"); }), "Unknown output format: nope");
  EXPECT_EQ(FailureOf([&] { Engine.SetFormat("nope"); }), "Unknown input or output format: nope");
  Engine.SetFormat("mp3");
  EXPECT_STREQ(Internals(Engine).InputFormat->name, "mp3");
  EXPECT_STREQ(Internals(Engine).OutputFormat->name, "mp3");
  // "pgmyuv" is replaced by image2 with a compatibility flag and a deprecation warning at level 1.
  Engine.SetOutputFormat("pgmyuv");
  EXPECT_EQ(Internals(Engine).PgmyuvCompat, 1);
  EXPECT_STREQ(Internals(Engine).OutputFormat->name, "image2");
  EXPECT_EQ(LogMessages(1), std::vector<std::string>{"pgmyuv format is deprecated, use image2"});
}

TEST_F(FFmpegOptions, CodecTags) {
  Engine.SetVideoTag("XVID");
  // The four characters are packed with the first in the low byte: 'X' is bits 0-7 and 'D' is bits
  // 24-31.
  EXPECT_EQ(Internals(Engine).VideoCodecTag, uint32_t('X' | 'V' << 8 | 'I' << 16 | 'D' << 24));
  for (const char* Bad : {"XVI", "XVIDX"}) {
    // A tag of the wrong length must throw. FFMpegException is caught first, so a throw of that
    // type, or of a type derived from it, fails the test. Only other standard exceptions whose
    // text starts with the message pass.
    try {
      Engine.SetAudioTag(Bad);
      FAIL() << Bad;
    } catch (const FFMpegException&) {
      FAIL() << "an assertion, not an engine exception";
    } catch (const std::exception& E) {
      EXPECT_EQ(std::string(E.what()).rfind("audio tag parameter must be 4 chars", 0), 0u);
    }
  }
  EXPECT_THROW(Engine.SetVideoTag("ab"), TAssertionFailure);
  // An empty tag resets the tag to 0.
  Engine.SetAudioTag("");
  EXPECT_EQ(Internals(Engine).AudioCodecTag, 0u);
}

TEST_F(FFmpegOptions, PixelAndSampleFormats) {
  Engine.SetPixelFormat("yuv420p");
  EXPECT_EQ(Internals(Engine).FramePixFmt, AV_PIX_FMT_YUV420P);
  // An unknown pixel format name stores AV_PIX_FMT_NONE and overwrites the earlier yuv420p without
  // an error.
  Engine.SetPixelFormat("no-such-format");
  EXPECT_EQ(Internals(Engine).FramePixFmt, AV_PIX_FMT_NONE);
  Engine.SetSampleFormat("s16");
  EXPECT_EQ(Internals(Engine).AudioSampleFmt, AV_SAMPLE_FMT_S16);

  Engine.SetPixelFormat("list");
  size_t Descriptors = 0;
  // Counts the descriptors the library knows by walking av_pix_fmt_desc_next from nullptr until it
  // returns null.
  for (const AVPixFmtDescriptor* D = av::av_pix_fmt_desc_next(nullptr); D; D = av::av_pix_fmt_desc_next(D))
    ++Descriptors;
  // "list" logs a header line starting with "name", then one line per descriptor, all at level 1.
  // The first row is yuv420p, the first descriptor in that walk.
  ASSERT_EQ(LogMessages(1).size(), Descriptors + 1);
  EXPECT_EQ(LogMessages(1)[0].rfind("name", 0), 0u);
  EXPECT_EQ(LogMessages(1)[1].rfind("yuv420p ", 0), 0u);
  EXPECT_EQ(Internals(Engine).FramePixFmt, AV_PIX_FMT_NONE) << "listing changes nothing";
  Log.clear();
  Engine.SetSampleFormat("list");
  // The sample listing is a header plus one row per format below AV_SAMPLE_FMT_NB. Its first row
  // starts with "u8" and carries no leading or trailing blanks.
  ASSERT_EQ(LogMessages(1).size(), size_t(AV_SAMPLE_FMT_NB) + 1);
  EXPECT_EQ(LogMessages(1)[1].rfind("u8", 0), 0u);
  EXPECT_EQ(LogMessages(1)[1], Trim(LogMessages(1)[1]));
  Log.clear();
  // With no handler, listing logs nothing and must not fail.
  Internals(Engine).OnLogHandler = nullptr;
  Engine.SetPixelFormat("list");
  EXPECT_TRUE(Log.empty());
}

TEST_F(FFmpegOptions, StreamAndMetaDataMaps) {
  // "0.1" maps file 0 stream 1 and, with no ":" part, syncs on that same stream. "1.2:0.3" syncs
  // on file 0 stream 3. "0x2.010" parses with C base prefixes to 2 and 8.
  Engine.AddStreamMap("0.1");
  Engine.AddStreamMap("1.2:0.3");
  Engine.AddStreamMap("0x2.010");
  ASSERT_EQ(Internals(Engine).StreamMapCount, 3);
  auto Fields = [](const TStreamMap& M) {
    return std::array<int32_t, 4>{M.FileIndex, M.StreamIndex, M.SyncFileIndex, M.SyncStreamIndex};
  };
  EXPECT_EQ(Fields(Internals(Engine).StreamMaps[0]), (std::array<int32_t, 4>{0, 1, 0, 1}));
  EXPECT_EQ(Fields(Internals(Engine).StreamMaps[1]), (std::array<int32_t, 4>{1, 2, 0, 3}));
  EXPECT_EQ(Fields(Internals(Engine).StreamMaps[2]), (std::array<int32_t, 4>{2, 8, 2, 8}));
  // "1:0" reads as output file 1 taking metadata from input file 0.
  Engine.AddMetaDataMap("1:0");
  EXPECT_EQ(Internals(Engine).MetaDataMaps[0].OutFile, 1);
  EXPECT_EQ(Internals(Engine).MetaDataMaps[0].InFile, 0);
}

// Each setter ignores out-of-range input and keeps the default, for example 44100 Hz, 2 channels
// or volume 256. The expected values show those defaults.
TEST_F(FFmpegOptions, SettersThatKeepTheOldValueForOutOfRangeInput) {
  struct TCase {
    const char* What;
    std::function<void(TCustomFFmpeg&)> Set;
    std::function<int64_t(const TCustomFFmpeg&)> Get;
    int64_t Expected;
  } Cases[] = {
      {"rate 0", [](auto& E) { E.SetAudioSampleRate(0); }, [](auto& E) { return Internals(E).AudioSampleRate; }, 44100},
      {"rate 8000", [](auto& E) { E.SetAudioSampleRate(8000); }, [](auto& E) { return Internals(E).AudioSampleRate; },
       8000},
      {"channels -1", [](auto& E) { E.SetAudioChannels(-1); }, [](auto& E) { return Internals(E).AudioChannels; }, 2},
      {"channels 1", [](auto& E) { E.SetAudioChannels(1); }, [](auto& E) { return Internals(E).AudioChannels; }, 1},
      {"volume -1", [](auto& E) { E.SetVolume(-1); }, [](auto& E) { return Internals(E).AudioVolume; }, 256},
      {"volume 0", [](auto& E) { E.SetVolume(0); }, [](auto& E) { return Internals(E).AudioVolume; }, 0},
      {"program -1", [](auto& E) { E.SetProgramId(-1); }, [](auto& E) { return Internals(E).ProgramId; }, 0},
      {"program 3", [](auto& E) { E.SetProgramId(3); }, [](auto& E) { return Internals(E).ProgramId; }, 3},
      {"year 0", [](auto& E) { E.SetYear(0); }, [](auto& E) { return Internals(E).Year; }, 0},
      {"track 7", [](auto& E) { E.SetTrack(7); }, [](auto& E) { return Internals(E).Track; }, 7},
      {"preload 0", [](auto& E) { E.SetMuxPreload(0); }, [](auto& E) { return int64_t(Internals(E).MuxPreload * 100); },
       50},
      {"delay 0.2", [](auto& E) { E.SetMuxMaxDelay(0.2f); },
       [](auto& E) { return int64_t(Internals(E).MuxMaxDelay * 100 + 0.5); }, 20},
      {"pass 2", [](auto& E) { E.SetPass(2); }, [](auto& E) { return Internals(E).DoPass; }, 2},
  };
  for (const TCase& C : Cases) {
    // A fresh engine per case, so each expected value is checked against defaults and not against
    // an earlier case.
    TCustomFFmpeg E;
    C.Set(E);
    EXPECT_EQ(C.Get(E), C.Expected) << C.What;
  }
  // Only passes 1 and 2 exist.
  EXPECT_EQ(FailureOf([&] { Engine.SetPass(3); }), "pass number can be only 1 or 2");
  Engine.SetTitle("A");
  // An empty title is ignored and "A" stays, as an empty filter text does below.
  Engine.SetTitle("");
  EXPECT_EQ(Internals(Engine).Title, "A");
  Engine.SetVideoFilters("scale=320:240");
  Engine.SetVideoFilters("");
  EXPECT_EQ(Internals(Engine).VideoFilters, "scale=320:240") << "an empty text cannot clear it";
}

TEST_F(FFmpegOptions, FindCodec) {
  int32_t Id = -1;
  // An empty name succeeds and yields AV_CODEC_ID_NONE. The last argument picks encoder lookup
  // (true) or decoder lookup (false), and failures put their text in LastError.
  EXPECT_TRUE(TEngineInternals::FindCodec(Engine, "", AVMEDIA_TYPE_AUDIO, Id, true));
  EXPECT_EQ(Id, AV_CODEC_ID_NONE);
  EXPECT_TRUE(TEngineInternals::FindCodec(Engine, "libmp3lame", AVMEDIA_TYPE_AUDIO, Id, true));
  EXPECT_EQ(Id, AV_CODEC_ID_MP3);
  // mpeg4 exists but is not an audio encoder, so the type check fails rather than the name lookup.
  EXPECT_FALSE(TEngineInternals::FindCodec(Engine, "mpeg4", AVMEDIA_TYPE_AUDIO, Id, true));
  EXPECT_EQ(Engine.LastError(), "Invalid encoder type 'mpeg4'");
  EXPECT_FALSE(TEngineInternals::FindCodec(Engine, "nothing", AVMEDIA_TYPE_AUDIO, Id, false));
  EXPECT_EQ(Engine.LastError(), "Unknown decoder 'nothing'");
  EXPECT_TRUE(TEngineInternals::FindCodec(Engine, "vorbis", AVMEDIA_TYPE_AUDIO, Id, false));
  EXPECT_EQ(Id, AV_CODEC_ID_VORBIS);
}

// ApplyGenericOptions copies onto a codec context only the holder's options whose flags match the
// flags given. With video and encoding flags, b and g reach bit_rate and gop_size.
TEST_F(FFmpegOptions, GenericOptionsAreAppliedByTheirFlags) {
  ASSERT_TRUE(Engine.SetGenericOption("b", "300000"));
  ASSERT_TRUE(Engine.SetGenericOption("g", "48"));
  // A context allocated with no codec, so its fields start at library defaults.
  TCodecContextPtr Video(av::avcodec_alloc_context3(nullptr));
  TEngineInternals::ApplyGenericOptions(Engine, Video.get(), Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(),
                             AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_EQ(Video->bit_rate, 300000);
  EXPECT_EQ(Video->gop_size, 48);
  TCodecContextPtr Subtitle(av::avcodec_alloc_context3(nullptr));
  // With subtitle flags the video-only g is skipped and gop_size keeps its default.
  TEngineInternals::ApplyGenericOptions(Engine, Subtitle.get(), Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(),
                             AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_NE(Subtitle->gop_size, 48) << "a video-only option is not applied to subtitles";
}

TEST_F(FFmpegOptions, StreamsNeedAnOutput) {
  // A stream needs an output file to attach to, and the engine has none yet.
  EXPECT_EQ(FailureOf([&] { Engine.AddStreamToLastOutput(AVMEDIA_TYPE_VIDEO); }),
            "At least one output file must be specified");
}

TEST_F(FFmpegOptions, VideoHookModules) {
  const std::string Module = Fixtures + "/hooks/hookmodule.so";
  // Loading a hook module must leave the current directory as it was.
  const std::string Before = Platform::CurrentDirectory();
  // With no "|" the text is split at blanks: module path, "first" and "second".
  Engine.AddVideoHook(Module + " first second");
  EXPECT_TRUE(Internals(Engine).UsingVHook);
  EXPECT_EQ(Platform::CurrentDirectory(), Before);
  // RTLD_NOLOAD returns a handle only if the module is already loaded, so a non-null result shows
  // AddVideoHook loaded it. It also adds a reference, released at the end of the test.
  void* Handle = dlopen(Module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(Handle, nullptr);
  auto* Argc = static_cast<int*>(dlsym(Handle, "PemmetHookArgc"));
  // The fixture module exports its received argument count, its arguments as 4096-byte strings,
  // and a count of released contexts.
  auto* Args = static_cast<char(*)[4096]>(dlsym(Handle, "PemmetHookArgs"));
  auto* Released = static_cast<int*>(dlsym(Handle, "PemmetHookReleased"));
  // The arguments are counted in argv style, with the module path at index 0.
  EXPECT_EQ(*Argc, 3);
  EXPECT_STREQ(Args[0], Module.c_str());
  EXPECT_STREQ(Args[2], "second");

  // Once a "|" is present only "|" separates, so "one arg" keeps its space. The count is again 3.
  Engine.AddVideoHook(Module + "|one arg|two");
  EXPECT_EQ(*Argc, 3);
  EXPECT_STREQ(Args[1], "one arg") << "with a | only | separates";
  EXPECT_EQ(Internals(Engine).FrameHookList.size(), 2u);

  // Failed adds must not join the hook list. A module that refuses its arguments releases its
  // context at once, hence one more release.
  const int ReleasedBefore = *Released;
  EXPECT_EQ(FailureOf([&] { Engine.AddVideoHook(Module + " refuse"); }),
            "Failed to add video hook function: " + Module + " refuse");
  EXPECT_EQ(*Released, ReleasedBefore + 1) << "a module that refuses its configuration releases what it made";
  const std::string NoProcess = Fixtures + "/cwdprobe/libpemmetcwdprobe.so";
  EXPECT_EQ(FailureOf([&] { Engine.AddVideoHook(NoProcess); }), "Failed to add video hook function: " + NoProcess);
  EXPECT_EQ(FailureOf([&] { Engine.AddVideoHook("/no/such/module.so"); }),
            "Failed to add video hook function: /no/such/module.so");
  EXPECT_EQ(Internals(Engine).FrameHookList.size(), 2u);

  // Cleanup releases the two listed hooks: the one release from the refused module plus two gives
  // ReleasedBefore + 3. The list ends empty.
  TEngineInternals::Cleanup(Engine);
  EXPECT_EQ(*Released, ReleasedBefore + 3) << "clean-up releases every listed module's context";
  EXPECT_TRUE(Internals(Engine).FrameHookList.empty());
  dlclose(Handle);
}

// Options handed to the libraries by name that no encoder or muxer of a run takes are
// told once each at the warning level; those some open took are not.
TEST_F(FFmpegOptions, OptionsNoStreamUsedAreToldOncePerRun) {
  // Each case builds a fresh engine and output files in one temporary folder.
  TTempDir Dir;
  const std::string Input = Dir.File("in.wav");
  WriteToneWav(Input, 0.2);
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Options;
    const char* AudioCodec;
    const char* Extension;
    // The second case writes two outputs, yet each unused option is still told only once.
    int Outputs;
    std::vector<std::string> Told;
  } Cases[] = {
      {"taken by the encoder and the muxer", {{"reservoir", "0"}, {"id3v2_version", "4"}}, "", "mp3", 1, {}},
      {"another encoder's and another muxer's",
       {{"aac_coder", "fast"}, {"movflags", "faststart"}, {"reservoir", "0"}},
       "",
       "mp3",
       2,
       {"option 'aac_coder' was not used by any stream", "option 'movflags' was not used by any stream"}},
      {"an encoder's option while the stream is copied",
       {{"reservoir", "0"}},
       "copy",
       "wav",
       1,
       {"option 'reservoir' was not used by any stream"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::string> Told;
    TCustomFFmpeg Run;
    Run.Init();
    // Only "was not used" messages are collected, and each must come at level 0.
    Internals(Run).OnLogHandler = [&Told](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      if (AMessage.find("was not used") != std::string::npos) {
        EXPECT_EQ(ALevel, 0) << AMessage;
        Told.push_back(AMessage);
      }
    };
    ASSERT_TRUE(Run.AddInputFile(Input)) << Run.LastError();
    // The options are set after the input is added and before the outputs.
    for (const auto& [Name, Value] : C.Options) Run.SetOptionByName(Name, Value);
    for (int I = 0; I < C.Outputs; ++I) {
      // The codec is set again before each AddOutputFile. In the third case "copy" makes the
      // encoder option "reservoir" unused.
      Run.SetAudioCodec(C.AudioCodec);
      ASSERT_TRUE(Run.AddOutputFile(Dir.File(FormatText("out%d.%s", I, C.Extension)))) << Run.LastError();
    }
    Run.Run(false);
    // Finished must be set, otherwise the stored exception text is shown.
    ASSERT_TRUE(Internals(Run).Finished) << Internals(Run).ExceptionMessage;
    EXPECT_EQ(Told, C.Told);
  }
}

// Every option a run did not use is told once as a warning and listed after the run:
// a name nothing knows, a library option no open took, an option for a stream kind
// the output lacks, an input option given after the inputs. Those used are not.
TEST_F(FFmpegOptions, ARunTellsAndListsEveryOptionItDidNotUse) {
  // Unlike the test above, each case also checks UnusedOptions, the bare names, next to the told
  // messages, which give the reason.
  TTempDir Dir;
  const std::string Input = Dir.File("in.wav");
  WriteToneWav(Input, 0.2);
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Options;
    std::vector<std::string> Unused;
    std::vector<std::string> Told;
  } Cases[] = {
      {"used by the encoder, the muxer and the audio path",
       {{"ab", "64000"}, {"ar", "22050"}, {"ac", "1"}, {"cutoff", "15000"}, {"reservoir", "0"}, {"id3v2_version", "4"}},
       {},
       {}},
      {"a name nothing knows",
       {{"ab", "64000"}, {"no_such_option", "1"}},
       {"no_such_option"},
       {"option 'no_such_option' was not used: no option of the engine or the libraries has that name"}},
      {"another encoder's option", {{"aac_coder", "fast"}}, {"aac_coder"}, {"option 'aac_coder' was not used by any stream"}},
      {"the engine's video options on an audio output",
       {{"vcodec", "mpeg4"}, {"s", "320x240"}},
       {"vcodec", "s"},
       {"option 'vcodec' was not used: the output has no video stream",
        "option 's' was not used: the output has no video stream"}},
      {"a library's video option on an audio output",
       {{"g", "12"}, {"sws_flags", "bilinear"}},
       {"g", "sws_flags"},
       {"option 'g' was not used: the output has no video stream",
        "option 'sws_flags' was not used: the output has no video stream"}},
      {"a subtitle option", {{"scodec", "mov_text"}}, {"scodec"},
       {"option 'scodec' was not used: the output has no subtitle stream"}},
      {"an input option after the input",
       {{"itsoffset", "1"}, {"probesize", "5000"}},
       {"itsoffset", "probesize"},
       {"option 'itsoffset' was not used: it acts on inputs opened after it, and none was",
        "option 'probesize' was not used: it acts on inputs opened after it, and none was"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::string> Told;
    TCustomFFmpeg Run;
    Run.Init();
    // The public SetOnLog is used here instead of the internal handler field.
    Run.SetOnLog([&Told](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      if (AMessage.find("was not used") == std::string::npos) return;
      EXPECT_EQ(ALevel, 0) << AMessage;
      Told.push_back(AMessage);
    });
    ASSERT_TRUE(Run.AddInputFile(Input)) << Run.LastError();
    // Every output is MP3 through libmp3lame, so the encoder's own options, such as reservoir,
    // count as used.
    Run.SetAudioCodec("libmp3lame");
    for (const auto& [Name, Value] : C.Options) Run.SetOptionByName(Name, Value);
    ASSERT_TRUE(Run.AddOutputFile(Dir.File("out.mp3"))) << Run.LastError();
    Run.Run(false);
    ASSERT_TRUE(Run.Outcome().Finished) << Run.Outcome().Message;
    EXPECT_EQ(Run.UnusedOptions(), C.Unused);
    EXPECT_EQ(Told, C.Told);
    // Removes the output so the next case writes a new file.
    std::remove(Dir.File("out.mp3").c_str());
  }
}

// An option given before an input may act on that input: it is not told as unused
// for the output's want of a stream kind.
TEST_F(FFmpegOptions, OptionsGivenBeforeAnInputAreNotJudgedByTheOutputsStreams) {
  TTempDir Dir;
  const std::string Input = Dir.File("in.wav");
  WriteToneWav(Input, 0.2);
  TCustomFFmpeg Run;
  Run.Init();
  // Given before the input, these options may act on it, so the audio-only output does not make
  // them unused.
  Run.SetOptionByName("itsoffset", "0.1");
  Run.SetOptionByName("r", "25");
  ASSERT_TRUE(Run.AddInputFile(Input)) << Run.LastError();
  Run.SetAudioCodec("libmp3lame");
  ASSERT_TRUE(Run.AddOutputFile(Dir.File("out.mp3"))) << Run.LastError();
  Run.Run(false);
  ASSERT_TRUE(Run.Outcome().Finished) << Run.Outcome().Message;
  EXPECT_TRUE(Run.UnusedOptions().empty());
}

// What reached the engine says whether a typed setter or a name and value gave it.
TEST_F(FFmpegOptions, AppliedOptionsTellTypedSettersFromNamedOptions) {
  // Each typed setter records the option names it stands for, marked Typed.
  // SetAverageBitrate(128000) records "ab" 128000 and "abr" 1, and the audio holder's b ends at
  // 128000, the last value written.
  Engine.SetAudioChannels(1);
  Engine.SetAudioBitrate(96000);
  Engine.SetAverageBitrate(128000);
  Engine.SetAudioQuality(2);
  Engine.SetId3v1(true);
  Engine.SetOptionByName("ar", "22050");
  Engine.SetOptionByName("cutoff", "15000");
  // An unknown name is not added to the applied list.
  Engine.SetOptionByName("no_such_option", "1");
  // Pairs given as a batch are recorded as Named, in the order given.
  Engine.ApplyOptionSettings({{"t", "5"}, {"reservoir", "0"}});
  // Channels 0 means leave it: nothing is recorded and the 1 set earlier stays.
  Engine.SetAudioChannels(0);  // the setter's "leave it"
  const std::vector<std::tuple<std::string, std::string, TOptionSource>> Expected = {
      {"ac", "1", TOptionSource::Typed},         {"ab", "96000", TOptionSource::Typed},
      {"ab", "128000", TOptionSource::Typed},    {"abr", "1", TOptionSource::Typed},
      {"aq", "2", TOptionSource::Typed},         {"write_id3v1", "1", TOptionSource::Typed},
      {"ar", "22050", TOptionSource::Named},     {"cutoff", "15000", TOptionSource::Named},
      {"t", "5", TOptionSource::Named},          {"reservoir", "0", TOptionSource::Named},
  };
  std::vector<std::tuple<std::string, std::string, TOptionSource>> Applied;
  for (const TAppliedOption& A : Engine.AppliedOptions()) Applied.emplace_back(A.Name, A.Value, A.Source);
  EXPECT_EQ(Applied, Expected);
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get(), "b"), 128000);
  EXPECT_FLOAT_EQ(Internals(Engine).AudioQScale, 2.0f);
  EXPECT_EQ(Internals(Engine).AudioChannels, 1);
  EXPECT_EQ(Internals(Engine).FormatPrivateOptions.at("write_id3v1"), "1");
  EXPECT_EQ(Internals(Engine).CodecPrivateOptions.at("abr"), "1");
  // ResetOptions empties the applied list.
  Engine.ResetOptions();
  EXPECT_TRUE(Engine.AppliedOptions().empty());
}

// What the engine knows of a name, for hosts that sort options before a run.
TEST_F(FFmpegOptions, DescribeOptionTellsHolderAndScope) {
  struct TCase {
    const char* Name;
    TOptionHolder Holder;
    TOptionScope Scope;
  } Cases[] = {
      {"vcodec", TOptionHolder::Vocabulary, TOptionScope::Video},
      {"ar", TOptionHolder::Vocabulary, TOptionScope::Audio},
      {"slang", TOptionHolder::Vocabulary, TOptionScope::Subtitle},
      {"itsoffset", TOptionHolder::Vocabulary, TOptionScope::Input},
      {"benchmark", TOptionHolder::Vocabulary, TOptionScope::Host},
      {"t", TOptionHolder::Vocabulary, TOptionScope::Any},
      {"g", TOptionHolder::Codec, TOptionScope::Video},
      {"cutoff", TOptionHolder::Codec, TOptionScope::Audio},
      {"acutoff", TOptionHolder::Codec, TOptionScope::Audio},
      {"probesize", TOptionHolder::Format, TOptionScope::Input},
      {"sws_flags", TOptionHolder::Scaler, TOptionScope::Video},
      {"reservoir", TOptionHolder::EncoderPrivate, TOptionScope::Any},
      {"movflags", TOptionHolder::MuxerPrivate, TOptionScope::Any},
      {"no_such_option", TOptionHolder::None, TOptionScope::Unknown},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // DescribeOption is static, so it answers without an engine instance. A name no one knows
    // gives None and Unknown.
    const TOptionInfo Info = TCustomFFmpeg::DescribeOption(C.Name);
    EXPECT_EQ(Info.Holder, C.Holder);
    EXPECT_EQ(Info.Scope, C.Scope);
  }
}
