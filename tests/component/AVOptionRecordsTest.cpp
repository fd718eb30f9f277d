/*
 * Tests how input and output option records are reset and applied to a conversion engine's
 * internal fields. They cover the extra-options text, the order in which typed fields, extra
 * options and target presets take effect, and limits on metadata text. They also cover conversion
 * of local day counts into Unix seconds, parsing of hook ranges, and the mapping of target numbers
 * to preset names. The OptionRecords fixture gives each test an initialised engine whose log lines
 * are collected in Log. TTimeZone changes the process-wide TZ for one scope, so tests that depend
 * on local time get a fixed zone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AVOptionRecords.h"
#include "EngineInternals.h"
#include "FFmpeg.h"
#include "TestSupport.h"

namespace {

// Expected result wherever a timestamp or hook-range conversion must stop at the int64 limit
// instead of wrapping.
constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();

// Sets the process's time zone for one test and puts the old one back.
class TTimeZone {
public:
  // Remembers whether TZ existed and its text before overwriting it, so the destructor can restore
  // the exact earlier state.
  explicit TTimeZone(const char* AZone) {
    if (const char* Old = std::getenv("TZ")) {
      FHadOld = true;
      FOld = Old;
    }
    // The overwrite flag 1 replaces any existing value, and tzset makes the C library reread TZ so
    // that later local-time conversions in the same process use the new zone.
    setenv("TZ", AZone, 1);
    tzset();
  }
  ~TTimeZone() {
    // A TZ that was absent is removed again rather than set to some text, and tzset then reloads
    // whichever zone applies.
    if (FHadOld)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool FHadOld = false;
  std::string FOld;
};

// A POSIX TZ rule with standard time one hour east of UTC and a daylight-saving period, so summer
// and winter dates get different offsets (-120 and -60 minutes in the tests below).
const char* const CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each test gets a freshly initialised Engine, and every message that engine logs is appended to
// Log, so a test can check for a notice with Logged.
class OptionRecords : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    Engine.Init();
    // The handler captures this, so any engine given a copy of it (see the fallback-norm test)
    // also writes into this fixture's Log.
    Internals(Engine).OnLogHandler = [this](TCustomFFmpeg*, int, const std::string& AMessage) {
      Log.push_back(AMessage);
    };
  }
  // Linear search for an exact, whole-line match; a partial match does not count.
  bool Logged(const std::string& AMessage) const {
    for (const std::string& Line : Log)
      if (Line == AMessage) return true;
    return false;
  }

  TCustomFFmpeg Engine;
  std::vector<std::string> Log;
};

}  // namespace

// ---------------------------------------------------------------------------
// Defaults

TEST(OptionRecordDefaults, ResetPutsBackEveryDefaultThatIsNotZeroOrEmpty) {
  // Fills fields with values that differ from their defaults, then expects Reset to write every
  // default back. That includes the -1 sentinels, the 1 of TargetFallbackNorm, and fields the test
  // never touched, such as MuxPreload and the crop and pad sides.
  TOutputOptions Output;
  Output.FileName = "x";
  Output.AudioSync = 3;
  Output.VideoSync = 2;
  Output.MuxDelay = 4;
  Output.Timestamp = 5;
  // Set to 0 to show that reset restores its default of 1, not merely a zero.
  Output.TargetFallbackNorm = 0;
  Output.PadColor = 0xFFFFFF;
  Output.CustomHook = true;
  Output.Title = "t";
  ResetOutputOptions(Output);
  EXPECT_EQ(Output.FileName, "");
  EXPECT_EQ(Output.AudioSync, 0);
  EXPECT_EQ(Output.VideoSync, -1);
  EXPECT_EQ(Output.MuxDelay, -1.0f);
  EXPECT_EQ(Output.MuxPreload, -1.0f);
  EXPECT_EQ(Output.Timestamp, -1.0);
  EXPECT_EQ(Output.TargetFallbackNorm, 1);
  EXPECT_EQ(Output.Target, 0);
  EXPECT_EQ(Output.PadColor, 0);
  EXPECT_FALSE(Output.CustomHook);
  EXPECT_EQ(Output.Title, "");
  EXPECT_EQ(Output.CropTop, -1);
  EXPECT_EQ(Output.PadRight, -1);
  EXPECT_EQ(Output.VideoBufferSize, -1);

  // The same check for input records: StartTimeMs and ProgramId return to -1, and the extra
  // options text is emptied.
  TInputOptions Input;
  Input.StartTimeMs = 10;
  Input.ProgramId = 2;
  Input.ExtraOptions = "vn";
  ResetInputOptions(Input);
  EXPECT_EQ(Input.StartTimeMs, -1);
  EXPECT_EQ(Input.ProgramId, -1);
  EXPECT_EQ(Input.ExtraOptions, "");
}

// Presets engine fields to non-default values, applies a value-initialised record, and splits the
// engine into two groups. One group is the fields every apply writes (sync methods, CopyTs,
// languages, pad colour). The other is everything else, which must still match a new engine.
TEST_F(OptionRecords, DefaultOutputRecordLeavesTheEngineDefaultsButWritesItsOwnValues) {
  // Values a default record writes over.
  Internals(Engine).AudioSyncMethod = 1;
  Internals(Engine).VideoSyncMethod = 2;
  Internals(Engine).CopyTs = true;
  Internals(Engine).AudioLanguage = "eng";
  Internals(Engine).SubtitleLanguage = "ger";
  ApplyOutputOptionFields(Engine, TOutputOptions{});

  EXPECT_EQ(Internals(Engine).AudioSyncMethod, 0);
  EXPECT_EQ(Internals(Engine).VideoSyncMethod, -1);
  EXPECT_FALSE(Internals(Engine).CopyTs);
  EXPECT_EQ(Internals(Engine).AudioLanguage, "");
  EXPECT_EQ(Internals(Engine).SubtitleLanguage, "");
  EXPECT_EQ(Internals(Engine).PadColor,
            (std::array<int32_t, 3>{16, 128, 128}));  // black: written always, where the engine's default is black too

  // Everything else is as a fresh engine has it.
  TCustomFFmpeg Fresh;
  // Fresh is never initialised, so only its constructor defaults serve as the reference.
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
  EXPECT_TRUE(Internals(Engine).OptNames.empty());
  EXPECT_TRUE(Internals(Engine).FormatPrivateOptions.empty());
  EXPECT_EQ(Internals(Engine).MuxPreload, Internals(Fresh).MuxPreload);
  EXPECT_EQ(Internals(Engine).MuxMaxDelay, Internals(Fresh).MuxMaxDelay);
  EXPECT_EQ(Internals(Engine).AudioCodecName, "");
  EXPECT_EQ(Internals(Engine).AudioDisable, 0);
  EXPECT_EQ(Internals(Engine).AudioVolume, Internals(Fresh).AudioVolume);
  EXPECT_EQ(Internals(Engine).AudioChannels, Internals(Fresh).AudioChannels);
  EXPECT_EQ(Internals(Engine).AudioSampleRate, Internals(Fresh).AudioSampleRate);
  EXPECT_EQ(Internals(Engine).AudioCodecTag, 0u);
  EXPECT_EQ(Internals(Engine).VideoCodecName, "");
  EXPECT_EQ(Internals(Engine).VideoDisable, 0);
  // A denominator of 0 means no frame rate was set.
  EXPECT_EQ(Internals(Engine).FrameRate.den, 0);
  EXPECT_EQ(Internals(Engine).FrameWidth, 0);
  EXPECT_EQ(Internals(Engine).FrameAspectRatio, 0.0f);
  // The sum keeps the check to one line; any crop side written by the apply would make it differ
  // from zero.
  EXPECT_EQ(Internals(Engine).CropTop + Internals(Engine).CropBottom + Internals(Engine).CropLeft +
                Internals(Engine).CropRight,
            0);
  EXPECT_EQ(
      Internals(Engine).PadTop + Internals(Engine).PadBottom + Internals(Engine).PadLeft + Internals(Engine).PadRight,
      0);
  EXPECT_EQ(Internals(Engine).VideoFilters, "");
  EXPECT_EQ(Internals(Engine).SubtitleDisable, 0);
  EXPECT_EQ(Internals(Engine).RecordingTime, Internals(Fresh).RecordingTime);
  EXPECT_EQ(Internals(Engine).TotalDuration, Internals(Fresh).TotalDuration);
  EXPECT_EQ(Internals(Engine).RecTimestamp, 0);
  EXPECT_EQ(Internals(Engine).Year, 0);
  EXPECT_EQ(Internals(Engine).Track, 0);
  // Concatenating the six metadata texts checks that all of them are empty in one comparison.
  EXPECT_EQ(Internals(Engine).Title + Internals(Engine).Author + Internals(Engine).Copyright +
                Internals(Engine).Comment + Internals(Engine).Album + Internals(Engine).Genre,
            "");
  // A default record is expected to log nothing; for example, it triggers no target preset notice.
  EXPECT_TRUE(Log.empty());
}

// ---------------------------------------------------------------------------
// Extra options

TEST_F(OptionRecords, ExtraOptionsAreLinesOfNameAndValue) {
  // Blanks around the whole text go; lines end in CR LF, a lone CR or LF; empty lines
  // are harmless; a line is split at its first "="; a line without "=" is a switch.
  ApplyExtraOptions(Engine, " \t ar=22050\r\nvn\r\r\ntitle=a=b c \nasync=1  \r\n");
  // Traced: the outer blanks and the trailing spaces and line break go, leaving the lines
  // "ar=22050", "vn", "", "title=a=b c " and "async=1". The title line splits at its first "=",
  // giving the value "a=b c ".
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 22050);
  EXPECT_EQ(Internals(Engine).VideoDisable, 1);
  EXPECT_EQ(Internals(Engine).Title, "a=b c ");  // blanks inside the text are passed on
  EXPECT_EQ(Internals(Engine).AudioSyncMethod, 1);
}

TEST_F(OptionRecords, ExtraOptionNamesAreNotTrimmed) {
  // The lines " vn" and "sn " keep their blanks, so they set neither switch, yet they do not stop
  // the lines after them: async=1 still arrives.
  ApplyExtraOptions(Engine, "ar=22050\n vn\nsn \nasync=1");
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 22050);
  EXPECT_EQ(Internals(Engine).VideoDisable, 0);
  EXPECT_EQ(Internals(Engine).SubtitleDisable, 0);
  EXPECT_EQ(Internals(Engine).AudioSyncMethod, 1);
}

TEST_F(OptionRecords, EmptyExtraOptionsChangeNothing) {
  // Text that is only blanks and line breaks records no option name at all.
  ApplyExtraOptions(Engine, " \r\n\t ");
  EXPECT_TRUE(Internals(Engine).OptNames.empty());
  EXPECT_EQ(Internals(Engine).VideoDisable, 0);
}

TEST_F(OptionRecords, ExtraOptionErrorsReachTheCaller) {
  // Lines are applied in order and the first failure is passed on as it stands. What earlier lines
  // set stays set, since nothing is undone.
  EXPECT_EQ(FailureOf([&] { ApplyExtraOptions(Engine, "ar=22050\nf=nosuchformat\nvn"); }),
            "Unknown input or output format: nosuchformat");
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 22050);
  EXPECT_EQ(Internals(Engine).VideoDisable, 0);  // the line after the failing one is not reached
}

// ---------------------------------------------------------------------------
// Input options

TEST_F(OptionRecords, InputStartTimeIsMillisecondsAndOnlyAPositiveOneCounts) {
  // StartTimeMs becomes microseconds by multiplying by 1000, and only a positive value is applied.
  // INT32_MAX gives 2147483647000, which is why the expected value is computed in 64 bits.
  struct TCase {
    int32_t StartTimeMs;
    int64_t StartTime;
  } Cases[] = {{1500, 1500000}, {0, 0}, {-1, 0}, {3000000, 3000000000LL}, {INT32_MAX, int64_t(INT32_MAX) * 1000}};
  for (const TCase& Case : Cases) {
    // A new engine for each case, so a start time from an earlier case cannot carry over.
    TCustomFFmpeg Fresh;
    TInputOptions Input;
    Input.StartTimeMs = Case.StartTimeMs;
    ApplyInputOptions(Fresh, Input);
    EXPECT_EQ(Internals(Fresh).StartTime, Case.StartTime) << Case.StartTimeMs;
  }
}

TEST_F(OptionRecords, InputFieldsComeAfterTheExtraOptions) {
  // The extra options ask for 5 s and flac, but the typed fields win: 1500 ms becomes 1500000 µs
  // and the format is wav.
  TInputOptions Input;
  Input.ExtraOptions = "ss=5\nf=flac";
  Input.FormatName = "wav";
  Input.StartTimeMs = 1500;
  Input.ProgramId = 3;
  ApplyInputOptions(Engine, Input);
  EXPECT_EQ(Internals(Engine).StartTime, 1500000);
  ASSERT_NE(Internals(Engine).InputFormat, nullptr);
  EXPECT_STREQ(Internals(Engine).InputFormat->name, "wav");
  EXPECT_EQ(Internals(Engine).ProgramId, 3);

  // Defaults leave what the extra options set.
  TCustomFFmpeg Other;
  Other.Init();
  // This time the typed fields are at their defaults, so the extra options stand: ss=5 gives
  // 5000000 µs and flac stays, and ProgramId keeps the engine's 0.
  Input = TInputOptions{};
  Input.ExtraOptions = "ss=5\nf=flac";
  ApplyInputOptions(Other, Input);
  EXPECT_EQ(Internals(Other).StartTime, 5000000);
  ASSERT_NE(Internals(Other).InputFormat, nullptr);
  EXPECT_STREQ(Internals(Other).InputFormat->name, "flac");
  EXPECT_EQ(Internals(Other).ProgramId, 0);
}

TEST_F(OptionRecords, UnknownInputFormatStopsBeforeTheStartTime) {
  // The format is checked before the start time, so the failure leaves StartTime at its initial 0.
  TInputOptions Input;
  Input.FormatName = "nosuchformat";
  Input.StartTimeMs = 1500;
  EXPECT_EQ(FailureOf([&] { ApplyInputOptions(Engine, Input); }), "Unknown input format: nosuchformat");
  EXPECT_EQ(Internals(Engine).StartTime, 0);
}

// ---------------------------------------------------------------------------
// Output options: order of application

TEST_F(OptionRecords, TypedFieldsOverrideTheExtraOptions) {
  // Each case fills a record and checks the resulting engine; cases run on separate initialised
  // engines so that none sees another's effects.
  struct TCase {
    const char* What;
    std::function<void(TOutputOptions&)> Fill;
    std::function<void(const TCustomFFmpeg&)> Check;
  } Cases[] = {
      {"codec",
       [](TOutputOptions& R) {
         // The extra option asks for mp2, but the typed AudioCodec applied afterwards replaces it.
         R.ExtraOptions = "acodec=mp2";
         R.AudioCodec = "libmp3lame";
       },
       [](const TCustomFFmpeg& E) { EXPECT_EQ(Internals(E).AudioCodecName, "libmp3lame"); }},
      {"copyts", [](TOutputOptions& R) { R.ExtraOptions = "copyts"; },
       [](const TCustomFFmpeg& E) { EXPECT_FALSE(Internals(E).CopyTs); }},
      {"async", [](TOutputOptions& R) { R.ExtraOptions = "async=1"; },
       [](const TCustomFFmpeg& E) { EXPECT_EQ(Internals(E).AudioSyncMethod, 0); }},
      {"vsync", [](TOutputOptions& R) { R.ExtraOptions = "vsync=1"; },
       [](const TCustomFFmpeg& E) { EXPECT_EQ(Internals(E).VideoSyncMethod, -1); }},
      {"alang", [](TOutputOptions& R) { R.ExtraOptions = "alang=eng\nslang=ger"; },
       [](const TCustomFFmpeg& E) { EXPECT_EQ(Internals(E).AudioLanguage + Internals(E).SubtitleLanguage, ""); }},
      // A field at its default does not undo what an extra option set.
      {"ar kept", [](TOutputOptions& R) { R.ExtraOptions = "ar=22050\nac=1\nvn\nt=3"; },
       [](const TCustomFFmpeg& E) {
         // In the "ar kept" case, t=3 is three seconds, stored as 3000000 µs because RecordingTime
         // is kept in microseconds.
         EXPECT_EQ(Internals(E).AudioSampleRate, 22050);
         EXPECT_EQ(Internals(E).AudioChannels, 1);
         EXPECT_EQ(Internals(E).VideoDisable, 1);
         EXPECT_EQ(Internals(E).RecordingTime, 3000000);
       }},
  };
  // In the copyts, async, vsync and alang cases nothing typed is set, yet the fields that every
  // apply writes overwrite the extra options. CopyTs ends false, the sync methods end at 0 and -1,
  // and the languages end empty.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TCustomFFmpeg Fresh;
    Fresh.Init();
    TOutputOptions R;
    Case.Fill(R);
    ApplyOutputOptionFields(Fresh, R);
    Case.Check(Fresh);
  }
}

TEST_F(OptionRecords, AFailingFieldStopsTheRestOfTheRecord) {
  // Shows the order of fields: the codec is applied before the frame size, while crop, title and
  // the target preset come after it and are never reached once "bad" fails.
  TOutputOptions R;
  R.AudioCodec = "mp2";
  R.FrameSize = "bad";
  R.CropTop = 4;
  R.Title = "Title";
  R.Target = 3;
  R.TargetNorm = 1;
  EXPECT_EQ(FailureOf([&] { ApplyOutputOptionFields(Engine, R); }), "Incorrect frame size");
  EXPECT_EQ(Internals(Engine).AudioCodecName, "mp2");
  EXPECT_EQ(Internals(Engine).CropTop, 0);
  EXPECT_EQ(Internals(Engine).Title, "");
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);  // no preset
}

// Crop is taken from the frame size set earlier in the same apply: 480 - 4 = 476 rows and 640 - 8
// = 632 columns. Pad values are stored unchanged.
TEST_F(OptionRecords, FrameSizeComesBeforeCropAndPad) {
  TOutputOptions R;
  R.FrameSize = "640x480";
  R.CropTop = 4;
  R.CropLeft = 8;
  R.PadBottom = 2;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).FrameHeight, 476);
  EXPECT_EQ(Internals(Engine).FrameWidth, 632);
  EXPECT_EQ(Internals(Engine).PadBottom, 2);

  // Without a frame size the crop has nothing to cut from.
  TCustomFFmpeg Other;
  Other.Init();
  // Other was initialised with no frame size, so cutting 4 rows from a height of 0 fails with a
  // vertical crop message.
  R.FrameSize.clear();
  EXPECT_NE(FailureOf([&] { ApplyOutputOptionFields(Other, R); }).find("Vertical crop dimensions"),
            std::string::npos);
}

// The dvd preset (Target 3) with norm 1, which is pal, is applied after the typed fields. It
// replaces 22050 Hz, libmp3lame and 320x240 with 48000 Hz, ac3 and 720x576.
TEST_F(OptionRecords, TargetPresetComesLast) {
  TOutputOptions R;
  R.AudioSampleRate = 22050;
  R.AudioCodec = "libmp3lame";
  R.FrameSize = "320x240";
  R.Target = 3;
  R.TargetNorm = 1;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 48000);
  EXPECT_EQ(Internals(Engine).AudioCodecName, "ac3");
  EXPECT_EQ(Internals(Engine).FrameWidth, 720);
  EXPECT_EQ(Internals(Engine).FrameHeight, 576);
}

// A tag of the wrong length makes the setter throw TAssertionFailure instead of producing a
// failure message, and the same engine still accepts the next record.
TEST_F(OptionRecords, InvalidTagIsTheSettersOwnFailure) {
  TOutputOptions R;
  R.AudioTag = "abc";
  EXPECT_THROW(ApplyOutputOptionFields(Engine, R), TAssertionFailure);
  R.AudioTag = "abcd";
  R.VideoTag = "XVID";
  ApplyOutputOptionFields(Engine, R);
  // Four characters are packed with the first in the lowest byte: "abcd" gives 0x61 for 'a' at the
  // bottom, hence 0x64636261.
  EXPECT_EQ(Internals(Engine).AudioCodecTag, 0x64636261u);
  EXPECT_EQ(Internals(Engine).VideoCodecTag, 0x44495658u);
}

// ---------------------------------------------------------------------------
// Output options: single fields

TEST_F(OptionRecords, GenericIntegerFieldsAreSetOnlyWhenPositive) {
  // Positive integers reach the per-media codec option tables and the format table under their
  // short option names, such as b, bt, maxrate and g.
  TOutputOptions R;
  R.AudioBitrate = 128000;
  R.AudioBitrateTolerance = 4000;
  R.VideoBitrate = 800000;
  R.VideoMaxRate = 900000;
  R.VideoMinRate = 100000;
  R.VideoBitrateTolerance = 5000;
  R.VideoBufferSize = 327680;
  R.GopSize = 12;
  R.PacketSize = 2048;
  ApplyOutputOptionFields(Engine, R);
  // CodecOpts is indexed by media type; IntOption reads from the raw option object.
  void* Audio = Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get();
  void* Video = Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get();
  EXPECT_EQ(IntOption(Audio, "b"), 128000);
  EXPECT_EQ(IntOption(Audio, "bt"), 4000);
  EXPECT_EQ(IntOption(Video, "b"), 800000);
  EXPECT_EQ(IntOption(Video, "maxrate"), 900000);
  EXPECT_EQ(IntOption(Video, "minrate"), 100000);
  EXPECT_EQ(IntOption(Video, "bt"), 5000);
  EXPECT_EQ(IntOption(Video, "bufsize"), 327680);
  EXPECT_EQ(IntOption(Video, "g"), 12);
  EXPECT_EQ(IntOption(Internals(Engine).FormatOpts.get(), "packetsize"), 2048);

  // Zero and negative values count as unset: none of them may record an option name or a muxer
  // private option, and MuxRate is included.
  for (int32_t Value : {0, -1, -5}) {
    TCustomFFmpeg Fresh;
    Fresh.Init();
    TOutputOptions Off;
    Off.AudioBitrate = Off.AudioBitrateTolerance = Off.VideoBitrate = Off.VideoMaxRate = Value;
    Off.VideoMinRate = Off.VideoBitrateTolerance = Off.VideoBufferSize = Off.GopSize = Value;
    Off.PacketSize = Off.MuxRate = Value;
    ApplyOutputOptionFields(Fresh, Off);
    EXPECT_TRUE(Internals(Fresh).OptNames.empty()) << Value;
    EXPECT_TRUE(Internals(Fresh).FormatPrivateOptions.empty()) << Value;
  }
}

// The mux rate goes to the muxer's private options as decimal text under "muxrate", not into
// FormatOpts.
TEST_F(OptionRecords, MuxRateGoesToTheMuxersOwnOptions) {
  TOutputOptions R;
  R.MuxRate = 1411200;
  ApplyOutputOptionFields(Engine, R);
  ASSERT_EQ(Internals(Engine).FormatPrivateOptions.count("muxrate"), 1u);
  EXPECT_EQ(Internals(Engine).FormatPrivateOptions["muxrate"], "1411200");
}

// The colour integer holds red in its lowest byte and blue in the third byte. It becomes a YUV
// triple, with black and white at 16,128,128 and 235,128,128.
TEST_F(OptionRecords, PadColorHasRedInTheLowByte) {
  struct TCase {
    int32_t Color;
    std::array<int32_t, 3> Yuv;
  } Cases[] = {
      {0x000000, {16, 128, 128}},
      {0x0000FF, {81, 90, 240}},              // red
      {0xFF0000, {41, 240, 110}},             // blue
      {static_cast<int32_t>(0x800000FFu), {81, 90, 240}},  // the top byte means nothing here
      {0xFFFFFF, {235, 128, 128}},
  };
  // A new engine per colour, so that each triple comes only from its own case.
  for (const TCase& Case : Cases) {
    TCustomFFmpeg Fresh;
    Fresh.Init();
    TOutputOptions R;
    R.PadColor = Case.Color;
    ApplyOutputOptionFields(Fresh, R);
    EXPECT_EQ(Internals(Fresh).PadColor, Case.Yuv) << std::hex << Case.Color;
  }
}

// Traced values: VideoCodec "copy" becomes VideoStreamCopy 1 rather than a codec name, "25"
// becomes 25/1, and "16:9" becomes about 1.7778. DurationMs 2500 sets both RecordingTime in
// microseconds (2500000) and TotalDuration in milliseconds (2500).
TEST_F(OptionRecords, SwitchesAndStoredFields) {
  TOutputOptions R;
  R.FormatName = "mp3";
  R.MuxDelay = 0.2f;
  R.MuxPreload = 0.3f;
  R.DisableAudio = true;
  // Zero is expected to arrive as a volume of 0, not to be skipped as unset.
  R.AudioVolume = 0;
  R.AudioChannels = 1;
  R.AudioLanguage = "eng";
  R.AudioSync = 1;
  R.VideoCodec = "copy";
  R.DisableVideo = true;
  R.FrameRate = "25";
  R.AspectRatio = "16:9";
  R.VideoSync = 0;
  R.VideoFilters = "null";
  R.DisableSubtitle = true;
  R.SubtitleLanguage = "ger";
  R.CopyTimestamps = true;
  R.DurationMs = 2500;
  R.Year = 2009;
  R.Track = 7;
  R.Album = "Album";
  ApplyOutputOptionFields(Engine, R);
  ASSERT_NE(Internals(Engine).OutputFormat, nullptr);
  EXPECT_STREQ(Internals(Engine).OutputFormat->name, "mp3");
  EXPECT_FLOAT_EQ(Internals(Engine).MuxMaxDelay, 0.2f);
  EXPECT_FLOAT_EQ(Internals(Engine).MuxPreload, 0.3f);
  EXPECT_EQ(Internals(Engine).AudioDisable, 1);
  EXPECT_EQ(Internals(Engine).AudioVolume, 0);
  EXPECT_EQ(Internals(Engine).AudioChannels, 1);
  EXPECT_EQ(Internals(Engine).AudioLanguage, "eng");
  EXPECT_EQ(Internals(Engine).AudioSyncMethod, 1);
  EXPECT_EQ(Internals(Engine).VideoStreamCopy, 1);
  EXPECT_EQ(Internals(Engine).VideoDisable, 1);
  EXPECT_EQ(Internals(Engine).FrameRate.num, 25);
  EXPECT_EQ(Internals(Engine).FrameRate.den, 1);
  EXPECT_NEAR(Internals(Engine).FrameAspectRatio, 16.0 / 9.0, 1e-6);
  EXPECT_EQ(Internals(Engine).VideoSyncMethod, 0);
  EXPECT_EQ(Internals(Engine).VideoFilters, "null");
  EXPECT_EQ(Internals(Engine).SubtitleDisable, 1);
  EXPECT_EQ(Internals(Engine).SubtitleLanguage, "ger");
  EXPECT_TRUE(Internals(Engine).CopyTs);
  EXPECT_EQ(Internals(Engine).RecordingTime, 2500000);
  EXPECT_EQ(Internals(Engine).TotalDuration, 2500);
  EXPECT_EQ(Internals(Engine).Year, 2009);
  EXPECT_EQ(Internals(Engine).Track, 7);
  EXPECT_EQ(Internals(Engine).Album, "Album");
}

TEST_F(OptionRecords, MetaDataTextsAreCutLikeTheirFixedArrays) {
  const std::string Accent = "\xC3\xA9";  // one character, two bytes
  struct TCase {
    const char* What;
    std::string Title, Genre;
    std::string EngineTitle, EngineGenre;
  } Cases[] = {
      {"fits", std::string(511, 't'), std::string(31, 'g'), std::string(511, 't'), std::string(31, 'g')},
      {"too long", std::string(600, 't'), std::string(40, 'g'), std::string(511, 't'), std::string(31, 'g')},
      {"up to the first zero", std::string("ab\0cd", 5), std::string("x\0y", 3), "ab", "x"},
      {"no half character", std::string(510, 't') + Accent, std::string(30, 'g') + Accent, std::string(510, 't'),
       std::string(30, 'g')},
      {"whole character fits", std::string(509, 't') + Accent, std::string(29, 'g') + Accent,
       std::string(509, 't') + Accent, std::string(29, 'g') + Accent},
  };
  for (const TCase& Case : Cases) {
    TCustomFFmpeg Fresh;
    Fresh.Init();
    TOutputOptions R;
    // Chained assignment gives the five long texts the same case value, so one expected string
    // serves all five.
    R.Title = R.Author = R.Copyright = R.Comment = R.Album = Case.Title;
    R.Genre = Case.Genre;
    ApplyOutputOptionFields(Fresh, R);
    EXPECT_EQ(Internals(Fresh).Title, Case.EngineTitle) << Case.What;
    EXPECT_EQ(Internals(Fresh).Author, Case.EngineTitle) << Case.What;
    EXPECT_EQ(Internals(Fresh).Copyright, Case.EngineTitle) << Case.What;
    EXPECT_EQ(Internals(Fresh).Comment, Case.EngineTitle) << Case.What;
    EXPECT_EQ(Internals(Fresh).Album, Case.EngineTitle) << Case.What;
    EXPECT_EQ(Internals(Fresh).Genre, Case.EngineGenre) << Case.What;
  }
}

// ---------------------------------------------------------------------------
// Recording time stamp

TEST(RecordingTimestamp, LocalDaysBecomeUnixSeconds) {
  // Expected seconds are (Days - 25569) * 86400 + Bias * 60, rounded half to even. For example,
  // 1/256 of a day is 337.5 s and becomes 338, while 3/256 of a day is 1012.5 s and becomes 1012.
  // Day 44378.5 gives 18809.5 * 86400 = 1625140800, and the bias adds -7200.
  struct TCase {
    double Days;
    int32_t Bias;
    int64_t Seconds;
  } Cases[] = {
      {25569.0, 0, 0},
      {25570.0, 0, 86400},
      {25569.0, -60, -3600},   // an hour east of Greenwich: local midnight is 23:00 UTC
      {25569.0, 300, 18000},   // five hours west
      {25569.0 + 1 / 256.0, 0, 338},   // 337.5 s: halves go to the even second
      {25569.0 + 3 / 256.0, 0, 1012},  // 1012.5 s
      {25569.0 - 1 / 256.0, 0, -338},  // -337.5 s
      {25569.0 + 1 / 1024.0, 0, 84},   // 84.375 s
      {44378.5, -120, 1625133600},     // 2021-07-01 12:00 at UTC+2
      {1e300, 0, Int64Max},
      {-1e300, 0, std::numeric_limits<int64_t>::min()},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(TimestampToUnixSeconds(Case.Days, Case.Bias), Case.Seconds) << Case.Days << " " << Case.Bias;
}

// In the zone set here the bias follows the date itself. July uses -120 minutes: 1625140800 - 7200
// = 1625133600. January uses -60 minutes: 18642.5 * 86400 = 1610712000, minus 3600 gives
// 1610708400.
TEST(RecordingTimestamp, SummerDatesUseTheDaylightSavingOffset) {
  TTimeZone Zone(CentralEurope);
  EXPECT_EQ(LocalBiasMinutesAt(44378.5), -120);  // 2021-07-01 12:00
  EXPECT_EQ(LocalBiasMinutesAt(44211.5), -60);   // 2021-01-15 12:00
  int64_t Seconds = 0;
  ASSERT_TRUE(RecTimestampFor(44378.5, Seconds));
  EXPECT_EQ(Seconds, 1625133600);  // 10:00 UTC, not 11:00
  ASSERT_TRUE(RecTimestampFor(44211.5, Seconds));
  EXPECT_EQ(Seconds, 1610708400);  // 11:00 UTC
}

// Zero means now: whatever the zone's offset, the result must fall between the clock read before
// the call and the clock read after it, with one extra second allowed for rounding.
TEST(RecordingTimestamp, ZeroIsNowInAnyZone) {
  for (const char* ZoneName : {"UTC0", "XXX-5", "YYY+7", CentralEurope}) {
    TTimeZone Zone(ZoneName);
    int64_t Seconds = 0;
    const std::time_t Before = std::time(nullptr);
    ASSERT_TRUE(RecTimestampFor(0.0, Seconds));
    const std::time_t After = std::time(nullptr);
    EXPECT_GE(Seconds, Before) << ZoneName;
    EXPECT_LE(Seconds, After + 1) << ZoneName;
  }
}

// A negative value, even -0.5, or NaN returns false and leaves the output value (42) untouched.
TEST(RecordingTimestamp, NegativeOrNotANumberLeavesItAlone) {
  int64_t Seconds = 42;
  EXPECT_FALSE(RecTimestampFor(-1.0, Seconds));
  EXPECT_FALSE(RecTimestampFor(-0.5, Seconds));
  EXPECT_FALSE(RecTimestampFor(std::nan(""), Seconds));
  EXPECT_EQ(Seconds, 42);
}

// A negative Timestamp leaves RecTimestamp alone, both initially and after 86400 has been set,
// because the apply writes it only for 0 or a positive day count; 0 stamps the current time.
TEST_F(OptionRecords, TimestampFieldSetsRecTimestamp) {
  TTimeZone Zone("UTC0");
  TOutputOptions R;
  R.Timestamp = -1.0;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).RecTimestamp, 0);
  R.Timestamp = 25570.0;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).RecTimestamp, 86400);
  R.Timestamp = -1.0;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).RecTimestamp, 86400);  // a negative value keeps what was there
  R.Timestamp = 0.0;
  const std::time_t Before = std::time(nullptr);
  ApplyOutputOptionFields(Engine, R);
  EXPECT_GE(Internals(Engine).RecTimestamp, Before);
  EXPECT_LE(Internals(Engine).RecTimestamp, std::time(nullptr) + 1);
}

// ---------------------------------------------------------------------------
// Hook ranges

TEST(HookRanges, ParsedFromMillisecondPairs) {
  // Millisecond pairs separated by commas become microsecond ranges. A range is dropped when its
  // end comes before its start, when the dash is missing, or when the end is empty, junk or beyond
  // int64. A start that is not a number is counted as -1 ms, which is -1000 µs.
  struct TCase {
    const char* Text;
    std::vector<std::pair<int64_t, int64_t>> Ranges;
  } Cases[] = {
      {"1000-2000,5000-4000,7000", {{1000000, 2000000}}},
      {"  1000 - 2000 , 3000-3000 ", {{1000000, 2000000}, {3000000, 3000000}}},
      {"x-3000", {{-1000, 3000000}}},  // a start that is no number still leaves a valid range
      {"", {}},
      {" , ,", {}},
      {",,1-2,", {{1000, 2000}}},
      {"5-1x", {}},
      {"5-", {}},
      {"-7", {{-1000, 7000}}},
      {"0-99999999999999999999", {}},  // beyond int64: no number
      {"0-9223372036854775807", {{0, Int64Max}}},  // held at the limit, not wrapped
      {"6000-7000,1000-2000", {{6000000, 7000000}, {1000000, 2000000}}},  // sorting is the engine's
  };
  // Converting to pairs gives readable failure output that can be compared with the table.
  for (const TCase& Case : Cases) {
    std::vector<std::pair<int64_t, int64_t>> Got;
    for (const THookRange& Range : ParseHookRanges(Case.Text)) Got.emplace_back(Range.Start, Range.End);
    EXPECT_EQ(Got, Case.Ranges) << "\"" << Case.Text << "\"";
  }
}

// SetHookRanges keeps its own copy ordered by End, where the two ranges ending at 2000000 keep
// their input order. It also sets HookRangeIndex back to 0 from the 2 set beforehand.
TEST(HookRanges, EngineKeepsASortedCopy) {
  TCustomFFmpeg Engine;
  Internals(Engine).HookRangeIndex = 2;
  std::vector<THookRange> Ranges{{5000000, 6000000}, {1000000, 2000000}, {0, 2000000}, {4000000, 4500000}};
  Engine.SetHookRanges(Ranges);
  Ranges[0].End = 1;  // a copy: the caller's table can change afterwards
  ASSERT_EQ(Internals(Engine).HookRangeCount, 4);
  EXPECT_EQ(Internals(Engine).HookRangeIndex, 0);
  const std::vector<std::pair<int64_t, int64_t>> Expected{
      {1000000, 2000000}, {0, 2000000}, {4000000, 4500000}, {5000000, 6000000}};
  std::vector<std::pair<int64_t, int64_t>> Got;
  for (const THookRange& Range : Internals(Engine).HookRanges) Got.emplace_back(Range.Start, Range.End);
  EXPECT_EQ(Got, Expected);

  // An empty table clears the copy and also resets a nonzero index to 0.
  Internals(Engine).HookRangeIndex = 3;
  Engine.SetHookRanges({});
  EXPECT_EQ(Internals(Engine).HookRangeCount, 0);
  EXPECT_EQ(Internals(Engine).HookRangeIndex, 0);
  EXPECT_TRUE(Internals(Engine).HookRanges.empty());
}

// ---------------------------------------------------------------------------
// Target presets

TEST(TargetFields, MapToPresetNormAndFallback) {
  // Targets 1 to 3 map to vcd, svcd and dvd, and any other value means no preset. For the norm, 1
  // is pal, 2 is ntsc, and any other value is auto. For the fallback only 1 gives pal; 0, 2 and -1
  // all give ntsc.
  struct TCase {
    int32_t Target, Norm, Fallback;
    bool Applies;
    const char *Kind, *NormText, *FallbackText;
  } Cases[] = {
      {0, 1, 1, false, "", "", ""},
      {1, 0, 1, true, "vcd", "auto", "pal"},
      {2, 1, 0, true, "svcd", "pal", "ntsc"},
      {3, 2, 2, true, "dvd", "ntsc", "ntsc"},
      {3, 0, 1, true, "dvd", "auto", "pal"},
      {3, 7, 1, true, "dvd", "auto", "pal"},
      {3, -1, -1, true, "dvd", "auto", "ntsc"},
      {4, 1, 1, false, "", "", ""},
      {-1, 1, 1, false, "", "", ""},
  };
  for (const TCase& Case : Cases) {
    TOutputOptions R;
    R.Target = Case.Target;
    R.TargetNorm = Case.Norm;
    R.TargetFallbackNorm = Case.Fallback;
    std::string Kind, Norm, Fallback;
    ASSERT_EQ(TargetArguments(R, Kind, Norm, Fallback), Case.Applies) << Case.Target;
    // When no preset applies, the output strings are left unchecked.
    if (!Case.Applies) continue;
    EXPECT_EQ(Kind, Case.Kind);
    EXPECT_EQ(Norm, Case.NormText) << Case.Norm;
    EXPECT_EQ(Fallback, Case.FallbackText) << Case.Fallback;
  }
}

TEST_F(OptionRecords, AutomaticNormFallsBackAsTheRecordSays) {
  // 15 frames per second decides no norm, so the fallback chooses.
  struct TCase {
    int32_t Fallback;
    int32_t Height;
    const char* Message;
  } Cases[] = {{1, 576, "Assuming PAL for target."}, {0, 480, "Assuming NTSC for target."}};
  for (const TCase& Case : Cases) {
    TCustomFFmpeg Fresh;
    Fresh.Init();
    // Log is emptied per case, and the copied handler makes Fresh's messages land in it.
    Log.clear();
    Internals(Fresh).OnLogHandler = Internals(Engine).OnLogHandler;
    TOutputOptions R;
    R.FrameRate = "15";
    R.Target = 3;
    R.TargetFallbackNorm = Case.Fallback;
    ApplyOutputOptionFields(Fresh, R);
    EXPECT_EQ(Internals(Fresh).FrameWidth, 720);
    // The fallback decides the frame height: 576 for pal and 480 for ntsc, while the dvd width
    // stays 720.
    EXPECT_EQ(Internals(Fresh).FrameHeight, Case.Height);
    EXPECT_TRUE(Logged(Case.Message)) << Case.Message;
  }
}

// A named norm (2, ntsc) is used as given, so the vcd preset sets 240 rows and a 30000-based frame
// rate without logging an assumption.
TEST_F(OptionRecords, NamedNormIsNotDetected) {
  TOutputOptions R;
  R.Target = 1;
  R.TargetNorm = 2;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).FrameHeight, 240);
  EXPECT_EQ(Internals(Engine).FrameRate.num, 30000);
  EXPECT_FALSE(Logged("Assuming NTSC for target."));
}

// Target 5 is outside 1 to 3, so no preset runs: the output format stays null and the width stays
// 0.
TEST_F(OptionRecords, NoTargetCallsNoPreset) {
  TOutputOptions R;
  R.Target = 5;
  R.TargetNorm = 1;
  ApplyOutputOptionFields(Engine, R);
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
  EXPECT_EQ(Internals(Engine).FrameWidth, 0);
}
