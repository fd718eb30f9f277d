/*
 * Checks SetOptionByName, which sets an engine value from an option name and its text value,
 * against snapshots of engine state. Snapshot renders every engine value that a named option may
 * write as text in a sorted map. Changes keeps only the keys whose text differs, so each case
 * lists exactly the values its option should touch, and a write to any other field shows up as an
 * extra key. The tests cover each option's field, bit rates sent to per-media codec option
 * holders, options logged as having no effect, and names passed on to the libraries. They also
 * cover parsing and range refusals, setter failures, target presets and adding new output streams.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

using TSnapshot = std::map<std::string, std::string>;

// %g keeps up to six significant digits, so 2.5 prints "2.5" and 100.0 prints "100". Expected
// floats are built with the same call, so they compare equal as text.
std::string Num(double AValue) { return FormatText("%g", AValue); }
std::string Num(int64_t AValue) { return std::to_string(AValue); }

// Comma-separated with no trailing comma; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& AItems) {
  std::string Result;
  for (const std::string& Item : AItems) Result += (Result.empty() ? "" : ",") + Item;
  return Result;
}

// Every engine value that one of the named options may write, as text, so that a
// case can state exactly which values its option changes.
TSnapshot Snapshot(const TCustomFFmpeg& E) {
  TSnapshot S;
  const auto Int = [&](const char* AName, int64_t AValue) { S[AName] = Num(AValue); };
  const auto Float = [&](const char* AName, double AValue) { S[AName] = Num(AValue); };
  const auto Text = [&](const char* AName, const std::string& AValue) { S[AName] = AValue; };
  // A null format pointer is shown as "-", so setting a format reads as a change from "-".
  const auto Format = [&](const char* AName, const char* AFormatName) { S[AName] = AFormatName ? AFormatName : "-"; };

  Format("InputFormat", Internals(E).InputFormat ? Internals(E).InputFormat->name : nullptr);
  Format("OutputFormat", Internals(E).OutputFormat ? Internals(E).OutputFormat->name : nullptr);
  Int("FrameWidth", Internals(E).FrameWidth);
  Int("FrameHeight", Internals(E).FrameHeight);
  Float("FrameAspectRatio", Internals(E).FrameAspectRatio);
  Int("FramePixFmt", Internals(E).FramePixFmt);
  Text("FrameRate", FormatText("%d/%d", Internals(E).FrameRate.num, Internals(E).FrameRate.den));
  Int("PadTop", Internals(E).PadTop);
  Int("PadBottom", Internals(E).PadBottom);
  Int("PadLeft", Internals(E).PadLeft);
  Int("PadRight", Internals(E).PadRight);
  Text("PadColor", FormatText("%d,%d,%d", Internals(E).PadColor[0], Internals(E).PadColor[1], Internals(E).PadColor[2]));
  Int("CropTop", Internals(E).CropTop);
  Int("CropBottom", Internals(E).CropBottom);
  Int("CropLeft", Internals(E).CropLeft);
  Int("CropRight", Internals(E).CropRight);
  // The four MaxFrames slots appear as MaxFrames0 to MaxFrames3; vframes, aframes and dframes
  // write slots 0, 1 and 2.
  for (int I = 0; I < 4; ++I) S["MaxFrames" + std::to_string(I)] = Num(int64_t{Internals(E).MaxFrames[I]});
  Float("VideoQScale", Internals(E).VideoQScale);
  // A matrix is shown by its first and 64th entries only, or "-" when none is set. Matrix(1) shows
  // as "1..64".
  Text("IntraMatrix", Internals(E).IntraMatrix
                          ? FormatText("%d..%d", Internals(E).IntraMatrix.get()[0], Internals(E).IntraMatrix.get()[63])
                          : "-");
  Text("InterMatrix", Internals(E).InterMatrix
                          ? FormatText("%d..%d", Internals(E).InterMatrix.get()[0], Internals(E).InterMatrix.get()[63])
                          : "-");
  Text("VideoRcOverride", Internals(E).VideoRcOverride);
  Int("VideoDisable", Internals(E).VideoDisable);
  Int("VideoDiscard", Internals(E).VideoDiscard);
  Text("VideoCodecName", Internals(E).VideoCodecName);
  Int("VideoCodecTag", Internals(E).VideoCodecTag);
  Int("SameQuality", Internals(E).SameQuality);
  Int("DoDeinterlace", Internals(E).DoDeinterlace);
  Int("TopFieldFirst", Internals(E).TopFieldFirst);
  Int("MeThreshold", Internals(E).MeThreshold);
  Int("IntraDcPrecision", Internals(E).IntraDcPrecision);
  Int("LoopInput", Internals(E).LoopInput);
  Int("LoopOutput", Internals(E).LoopOutput);
  Int("QpHist", Internals(E).QpHist);
  Text("VideoFilters", Internals(E).VideoFilters);
  Int("IntraOnly", Internals(E).IntraOnly);
  Int("VideoChannel", Internals(E).VideoChannel);
  Text("VideoStandard", Internals(E).VideoStandard);
  Int("VideoGlobalHeader", Internals(E).VideoGlobalHeader);
  Int("VideoSyncMethod", Internals(E).VideoSyncMethod);
  Int("AudioSampleRate", Internals(E).AudioSampleRate);
  Float("AudioQScale", Internals(E).AudioQScale);
  Int("AudioDisable", Internals(E).AudioDisable);
  Int("AudioChannels", Internals(E).AudioChannels);
  Text("AudioCodecName", Internals(E).AudioCodecName);
  Int("AudioCodecTag", Internals(E).AudioCodecTag);
  Text("AudioLanguage", Internals(E).AudioLanguage);
  Int("AudioSampleFmt", Internals(E).AudioSampleFmt);
  Int("AudioVolume", Internals(E).AudioVolume);
  Int("AudioSyncMethod", Internals(E).AudioSyncMethod);
  Float("AudioDriftThreshold", Internals(E).AudioDriftThreshold);
  Int("SubtitleDisable", Internals(E).SubtitleDisable);
  Text("SubtitleCodecName", Internals(E).SubtitleCodecName);
  Text("SubtitleLanguage", Internals(E).SubtitleLanguage);
  Int("AudioStreamCopy", Internals(E).AudioStreamCopy);
  Int("VideoStreamCopy", Internals(E).VideoStreamCopy);
  Int("SubtitleStreamCopy", Internals(E).SubtitleStreamCopy);
  Int("RecordingTime", Internals(E).RecordingTime);
  Int("TotalDuration", Internals(E).TotalDuration);
  Int("StartTime", Internals(E).StartTime);
  Int("RecTimestamp", Internals(E).RecTimestamp);
  Int("InputTsOffset", Internals(E).InputTsOffset);
  // Only element [0][3] is shown, the one "itsscale 3:0.5" writes.
  Float("InputTsScale0_3", Internals(E).InputTsScale[0][3]);
  Float("MuxPreload", Internals(E).MuxPreload);
  Float("MuxMaxDelay", Internals(E).MuxMaxDelay);
  Int("CopyTs", Internals(E).CopyTs);
  Int("Shortest", Internals(E).Shortest);
  Float("DtsDeltaThreshold", Internals(E).DtsDeltaThreshold);
  Int("LimitFileSize", Internals(E).LimitFileSize);
  Int("InputSync", Internals(E).InputSync);
  Int("RateEmu", Internals(E).RateEmu);
  Int("ProgramId", Internals(E).ProgramId);
  Int("ThreadCount", Internals(E).ThreadCount);
  Text("Title", Internals(E).Title);
  Text("Author", Internals(E).Author);
  Text("Copyright", Internals(E).Copyright);
  Text("Comment", Internals(E).Comment);
  Text("Genre", Internals(E).Genre);
  Text("Album", Internals(E).Album);
  Int("Verbose", Internals(E).Verbose);
  Int("DoBenchmark", Internals(E).DoBenchmark);
  Int("DoHexDump", Internals(E).DoHexDump);
  Int("DoPktDump", Internals(E).DoPktDump);
  Int("DoPsnr", Internals(E).DoPsnr);
  Int("DoPass", Internals(E).DoPass);
  Text("PassLogFilePrefix", Internals(E).PassLogFilePrefix);
  Text("VStatsFileName", Internals(E).VStatsFileName);
  Int("ExitOnError", Internals(E).ExitOnError);
  Int("OptNameCount", TEngineInternals::OptNameCount(E));
  Text("VideoBsfChain", Join(Internals(E).VideoBsfChain));
  Text("AudioBsfChain", Join(Internals(E).AudioBsfChain));
  Text("SubtitleBsfChain", Join(Internals(E).SubtitleBsfChain));
  Int("InputFileCount", Internals(E).InputFileCount);
  Int("OutputFileCount", Internals(E).OutputFileCount);
  Int("StreamMapCount", Internals(E).StreamMapCount);
  // Only the first stream map is shown, with its sync file and stream.
  Text("StreamMap0",
       FormatText("%d.%d:%d.%d", Internals(E).StreamMaps[0].FileIndex, Internals(E).StreamMaps[0].StreamIndex,
                  Internals(E).StreamMaps[0].SyncFileIndex, Internals(E).StreamMaps[0].SyncStreamIndex));
  Int("MetaDataMapCount", Internals(E).MetaDataMapCount);
  Text("MetaDataMap0", FormatText("%d:%d", Internals(E).MetaDataMaps[0].OutFile, Internals(E).MetaDataMaps[0].InFile));
  Int("UsingVHook", Internals(E).UsingVHook);
  // Every call writes the same set of keys, which Changes relies on.
  return S;
}

// What changed between two snapshots, with the later values.
TSnapshot Changes(const TSnapshot& ABefore, const TSnapshot& AAfter) {
  TSnapshot Result;
  // ABefore.at would throw for a key missing from the earlier snapshot; Snapshot's fixed key set
  // rules that out.
  for (const auto& [Key, Value] : AAfter)
    if (ABefore.at(Key) != Value) Result[Key] = Value;
  return Result;
}

std::string Matrix(int AFirst) {
  std::string Text;
  // 64 consecutive integers from AFirst, comma-separated, e.g. 1,2,...,64.
  for (int I = 0; I < 64; ++I) Text += (I ? "," : "") + std::to_string(AFirst + I);
  return Text;
}

class FFmpegNamedOptions : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    Engine.Init();
    // Collects each level and message so tests can check the exact warnings.
    Internals(Engine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
  }
  // av_log_set_level is process-wide library state, so it is put back after every test in case an
  // option changed it.
  void TearDown() override { av::av_log_set_level(AV_LOG_INFO); }

  TCustomFFmpeg Engine;
  std::vector<std::pair<int, std::string>> Log;
};

}  // namespace

// One case per vocabulary entry that writes engine values: the option must change
// exactly its own values, so an entry bound to a neighbouring field is caught.
TEST_F(FFmpegNamedOptions, EachOptionWritesItsOwnValues) {
  // The expected values follow from the loop's 640x480 start. croptop 4 leaves FrameHeight 476,
  // while padding leaves the size alone. "255" and "FF0000" store the same pad colour. Switches
  // store 1 whatever value comes with them, even "0", "no" or "". "t 10" gives 10000000 µs and
  // 10000 total. "acodec copy" sets stream copy rather than a codec name. "map 1.2" without a sync
  // part syncs to itself. The tag cases put the first character in the lowest byte.
  const struct {
    const char* Name;
    std::string Value;
    TSnapshot Expected;
  } Cases[] = {
      // Integers
      {"v", "2", {{"Verbose", "2"}}},
      {"threads", "4", {{"ThreadCount", "4"}}},
      {"vframes", "7", {{"MaxFrames0", "7"}}},
      {"aframes", "8", {{"MaxFrames1", "8"}}},
      {"dframes", "9", {{"MaxFrames2", "9"}}},
      {"loop_output", "3", {{"LoopOutput", "3"}}},
      {"vsync", "2", {{"VideoSyncMethod", "2"}}},
      {"async", "5", {{"AudioSyncMethod", "5"}}},
      {"vglobal", "1", {{"VideoGlobalHeader", "1"}}},
      {"programid", "-3", {{"ProgramId", "-3"}}},
      {"croptop", "4", {{"CropTop", "4"}, {"FrameHeight", "476"}}},
      {"cropbottom", "6", {{"CropBottom", "6"}, {"FrameHeight", "474"}}},
      {"cropleft", "8", {{"CropLeft", "8"}, {"FrameWidth", "632"}}},
      {"cropright", "10", {{"CropRight", "10"}, {"FrameWidth", "630"}}},
      {"padtop", "2", {{"PadTop", "2"}}},
      {"padbottom", "4", {{"PadBottom", "4"}}},
      {"padleft", "6", {{"PadLeft", "6"}}},
      {"padright", "8", {{"PadRight", "8"}}},
      {"padcolor", "255", {{"PadColor", "81,90,240"}}},
      {"padcolor", "FF0000", {{"PadColor", "81,90,240"}}},
      {"padcolor", "#00ff00", {{"PadColor", "145,54,34"}}},
      {"padcolor", "0x0000FF", {{"PadColor", "41,240,110"}}},
      {"vdt", "8", {{"VideoDiscard", "8"}}},
      {"me_threshold", "11", {{"MeThreshold", "11"}}},
      {"top", "0", {{"TopFieldFirst", "0"}}},
      {"dc", "10", {{"IntraDcPrecision", "10"}}},
      {"pass", "2", {{"DoPass", "2"}}},
      {"ar", "22050", {{"AudioSampleRate", "22050"}}},
      {"ac", "6", {{"AudioChannels", "6"}}},
      {"vol", "512", {{"AudioVolume", "512"}}},
      {"vc", "3", {{"VideoChannel", "3"}}},
      {"fs", "5000000000", {{"LimitFileSize", "5000000000"}}},
      // Floating-point values
      {"qscale", "2.5", {{"VideoQScale", "2.5"}}},
      {"aq", "3.25", {{"AudioQScale", "3.25"}}},
      {"adrift_threshold", "0.5", {{"AudioDriftThreshold", "0.5"}}},
      {"dts_delta_threshold", "4.5", {{"DtsDeltaThreshold", "4.5"}}},
      {"muxdelay", "-1.5", {{"MuxMaxDelay", "-1.5"}}},
      {"muxpreload", "0", {{"MuxPreload", "0"}}},
      // Texts stored as they are
      {"alang", "eng", {{"AudioLanguage", "eng"}}},
      {"slang", "ger", {{"SubtitleLanguage", "ger"}}},
      {"passlogfile", "/tmp/two-pass", {{"PassLogFilePrefix", "/tmp/two-pass"}}},
      // Switches, even with a value that reads as off
      {"intra", "0", {{"IntraOnly", "1"}}},
      {"vn", "0", {{"VideoDisable", "1"}}},
      {"an", "0", {{"AudioDisable", "1"}}},
      {"sn", "0", {{"SubtitleDisable", "1"}}},
      {"sameq", "0", {{"SameQuality", "1"}}},
      {"deinterlace", "0", {{"DoDeinterlace", "1"}}},
      {"psnr", "0", {{"DoPsnr", "1"}}},
      {"qphist", "0", {{"QpHist", "1"}}},
      {"dump", "0", {{"DoPktDump", "1"}}},
      {"hex", "0", {{"DoHexDump", "1"}}},
      {"re", "0", {{"RateEmu", "1"}}},
      {"loop_input", "0", {{"LoopInput", "1"}}},
      {"copyts", "0", {{"CopyTs", "1"}}},
      {"shortest", "no", {{"Shortest", "1"}}},
      {"xerror", "", {{"ExitOnError", "1"}}},
      {"isync", "0", {{"InputSync", "1"}}},
      // Setters
      {"f", "avi", {{"InputFormat", "avi"}, {"OutputFormat", "avi"}}},
      {"map", "1.2", {{"StreamMapCount", "1"}, {"StreamMap0", "1.2:1.2"}}},
      {"map_meta_data", "0:1", {{"MetaDataMapCount", "1"}, {"MetaDataMap0", "0:1"}}},
      {"t", "10", {{"RecordingTime", "10000000"}, {"TotalDuration", "10000"}}},
      {"ss", "5", {{"StartTime", "5000000"}}},
      {"itsoffset", "2", {{"InputTsOffset", "2000000"}}},
      {"itsscale", "3:0.5", {{"InputTsScale0_3", "0.5"}}},
      {"timestamp", "1970-01-02T00:00:00Z", {{"RecTimestamp", "86400"}}},
      {"title", "T", {{"Title", "T"}}},
      {"author", "A", {{"Author", "A"}}},
      {"copyright", "C", {{"Copyright", "C"}}},
      {"comment", "N", {{"Comment", "N"}}},
      {"genre", "G", {{"Genre", "G"}}},
      {"album", "L", {{"Album", "L"}}},
      {"r", "30000/1001", {{"FrameRate", "30000/1001"}}},
      {"s", "320x240", {{"FrameWidth", "320"}, {"FrameHeight", "240"}}},
      {"aspect", "16:9", {{"FrameAspectRatio", Num(16.0f / 9)}}},
      {"pix_fmt", "yuv422p", {{"FramePixFmt", Num(int64_t{AV_PIX_FMT_YUV422P})}}},
      {"rc_override", "0,10,2", {{"VideoRcOverride", "0,10,2"}}},
      {"vcodec", "mpeg4", {{"VideoCodecName", "mpeg4"}}},
      {"acodec", "copy", {{"AudioStreamCopy", "1"}}},
      {"scodec", "ass", {{"SubtitleCodecName", "ass"}}},
      {"vtag", "XVID", {{"VideoCodecTag", Num(int64_t{0x44495658})}}},
      {"atag", "abcd", {{"AudioCodecTag", Num(int64_t{0x64636261})}}},
      {"vstats_file", "/tmp/stats.log", {{"VStatsFileName", "/tmp/stats.log"}}},
      {"vfilters", "hflip", {{"VideoFilters", "hflip"}}},
      {"intra_matrix", Matrix(1), {{"IntraMatrix", "1..64"}}},
      {"inter_matrix", Matrix(2), {{"InterMatrix", "2..65"}}},
      {"sample_fmt", "s16", {{"AudioSampleFmt", Num(int64_t{AV_SAMPLE_FMT_S16})}}},
      {"tvstd", "pal", {{"VideoStandard", "pal"}}},
      {"absf", "null", {{"AudioBsfChain", "null"}}},
      {"vbsf", "null", {{"VideoBsfChain", "null"}}},
      {"sbsf", "null", {{"SubtitleBsfChain", "null"}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + "=" + C.Value);
    // A fresh engine per case keeps earlier cases' writes out of the comparison.
    TCustomFFmpeg E;
    E.Init();
    // Crop options shrink the frame size, so a known size must be set before the snapshot for
    // their cases to show a change.
    Internals(E).FrameWidth = 640;
    Internals(E).FrameHeight = 480;
    const TSnapshot Before = Snapshot(E);
    E.SetOptionByName(C.Name, C.Value);
    EXPECT_EQ(Changes(Before, Snapshot(E)), C.Expected);
  }
}

TEST_F(FFmpegNamedOptions, BitRatesGoToTheirCodecHolders) {
  // One codec option holder per media type; bit rates land under the key "b" of the matching
  // holder.
  void* Video = Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get();
  void* Audio = Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get();
  // The audio default is kept to show that "vb" does not touch the audio holder.
  const int64_t AudioDefault = IntOption(Audio, "b");
  Engine.SetOptionByName("vb", "800000");
  EXPECT_EQ(IntOption(Video, "b"), 800000);
  EXPECT_EQ(IntOption(Audio, "b"), AudioDefault);
  Engine.SetOptionByName("ab", "128000");
  EXPECT_EQ(IntOption(Audio, "b"), 128000);
  EXPECT_EQ(IntOption(Video, "b"), 800000);
  // Plain "b" is the video bit rate, overwriting the earlier "vb".
  Engine.SetOptionByName("b", "900000");
  EXPECT_EQ(IntOption(Video, "b"), 900000);
  // Well-sized rates are stored without any message.
  EXPECT_TRUE(Log.empty());

  // Kilobits by mistake: stored, and the caller is warned.
  Engine.SetOptionByName("ab", "64");
  EXPECT_EQ(IntOption(Audio, "b"), 64);
  ASSERT_EQ(Log.size(), 1u);
  // Level 1, the warning level used here, and the value is stored unchanged.
  EXPECT_EQ(Log[0].first, 1);
  EXPECT_EQ(Log[0].second,
            "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
}

TEST_F(FFmpegNamedOptions, OptionsWithoutEffectAreReported) {
  TTempDir Dir;
  const std::string Input = Dir.File("in.wav");
  WriteToneWav(Input, 0.1);
  // Each name gets the wav path as its value, so "i" has a real file to open; the options still
  // change nothing and each logs exactly one level-1 line "Do nothing: option - <name>".
  for (const char* Name : {"L", "h", "version", "formats", "i", "y", "benchmark", "apre", "vpre", "spre"}) {
    SCOPED_TRACE(Name);
    Log.clear();
    const TSnapshot Before = Snapshot(Engine);
    Engine.SetOptionByName(Name, Input);
    EXPECT_EQ(Changes(Before, Snapshot(Engine)), TSnapshot{}) << "\"i\" opens no input, \"benchmark\" sets nothing";
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].first, 1);
    EXPECT_EQ(Log[0].second, std::string("Do nothing: option - ") + Name);
  }

  // Without a handler there is nobody to tell, and nothing else happens.
  TCustomFFmpeg Quiet;
  Quiet.Init();
  const TSnapshot Before = Snapshot(Quiet);
  EXPECT_NO_THROW(Quiet.SetOptionByName("y", ""));
  EXPECT_EQ(Changes(Before, Snapshot(Quiet)), TSnapshot{});
}

TEST_F(FFmpegNamedOptions, NamesOutsideTheVocabularyGoToTheLibraries) {
  // A library parameter by its own name.
  Engine.SetOptionByName("g", "30");
  // "g" is no vocabulary entry, so it goes to the video codec holder and its name is recorded in
  // OptNames.
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "g"), 30);
  EXPECT_EQ(Internals(Engine).OptNames, std::vector<std::string>{"g"});

  // Names match case-sensitively: "V" is not "v", and no library knows it.
  const TSnapshot Before = Snapshot(Engine);
  EXPECT_NO_THROW(Engine.SetOptionByName("V", "2"));
  EXPECT_NO_THROW(Engine.SetOptionByName("no_such_option_anywhere", "1"));
  EXPECT_NO_THROW(Engine.SetOptionByName("VN", "1"));
  EXPECT_NO_THROW(Engine.SetOptionByName("", "1"));
  EXPECT_EQ(Changes(Before, Snapshot(Engine)), TSnapshot{});
  EXPECT_TRUE(Log.empty());

  // The lower-case spelling still reaches the vocabulary.
  Engine.SetOptionByName("v", "0");
  EXPECT_EQ(Internals(Engine).Verbose, 0);
}

TEST_F(FFmpegNamedOptions, NumbersMustBeWhole) {
  const struct {
    const char* Name;
    const char* Value;
    const char* Message;
  } Refused[] = {
      {"vframes", "abc", "'abc' is not a valid integer value for option vframes"},
      {"vframes", "12abc", "'12abc' is not a valid integer value for option vframes"},
      {"vframes", "", "'' is not a valid integer value for option vframes"},
      {"vframes", " 12", "' 12' is not a valid integer value for option vframes"},
      {"vframes", "1.5", "'1.5' is not a valid integer value for option vframes"},
      {"vframes", "+-1", "'+-1' is not a valid integer value for option vframes"},
      {"ar", "4294967296", "'4294967296' is not a valid integer value for option ar"},
      {"fs", "1e9", "'1e9' is not a valid 64-bit integer value for option fs"},
      {"fs", "99999999999999999999", "'99999999999999999999' is not a valid 64-bit integer value for option fs"},
      {"qscale", "1,5", "'1,5' is not a valid floating-point value for option qscale"},
      {"muxpreload", "fast", "'fast' is not a valid floating-point value for option muxpreload"},
      {"aq", "", "'' is not a valid floating-point value for option aq"},
      {"aq", "inf", "'inf' is not a valid floating-point value for option aq"},
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(std::string(C.Name) + "=" + C.Value);
    const TSnapshot Before = Snapshot(Engine);
    // The handlers are tried in order, so an FFMpegException is flagged even if it also derives
    // from TConvertError.
    try {
      Engine.SetOptionByName(C.Name, C.Value);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const FFMpegException& E) {
      ADD_FAILURE() << "a conversion failure is no engine failure: " << E.what();
    } catch (const TConvertError& E) {
      EXPECT_EQ(std::string(E.what()), C.Message);
    }
    // A refused value leaves every snapshot value as it was.
    EXPECT_EQ(Changes(Before, Snapshot(Engine)), TSnapshot{});
  }

  const struct {
    const char* Name;
    const char* Value;
    const char* Field;
    const char* Stored;
  } Accepted[] = {
      {"vframes", "+5", "MaxFrames0", "5"},
      {"vframes", "0", "MaxFrames0", "0"},
      {"fs", "0", "LimitFileSize", "0"},
      {"aq", "1e2", "AudioQScale", "100"},
      {"aq", ".5", "AudioQScale", "0.5"},
      {"aq", "-3", "AudioQScale", "-3"},
  };
  for (const auto& C : Accepted) {
    SCOPED_TRACE(std::string(C.Name) + "=" + C.Value);
    // The engine is shared by all accepted cases, so values accumulate; each check reads only its
    // own field.
    Engine.SetOptionByName(C.Name, C.Value);
    EXPECT_EQ(Snapshot(Engine).at(C.Field), C.Stored);
  }
}

// Values that parse but make no sense are refused by the option, with its range, and
// leave the engine as it was.
TEST_F(FFmpegNamedOptions, ValuesOutOfTheirRangeAreRefused) {
  const struct {
    const char* Name;
    const char* Value;
    const char* Message;
  } Cases[] = {
      {"aframes", "-1", "aframes takes a frame count of 0 or more, not -1"},
      {"vframes", "-2147483648", "vframes takes a frame count of 0 or more, not -2147483648"},
      {"dframes", "-3", "dframes takes a frame count of 0 or more, not -3"},
      {"fs", "-1", "fs takes a size in bytes of 0 or more (0: no limit), not -1"},
      {"vol", "-5", "vol takes a volume of 0 or more (256 leaves the sound as it is), not -5"},
      {"t", "0", "t takes a duration of at least 1 ms, not 0"},
      {"t", "0.0004", "t takes a duration of at least 1 ms, not 0.0004"},
      {"t", "-1", "t takes a duration of at least 1 ms, not -1"},
      {"ss", "-5", "ss takes a start position of 0 or more, not -5"},
      {"ss", "-00:00:01", "ss takes a start position of 0 or more, not -00:00:01"},
      {"ab", "-5", "'-5' is not a bit rate ab takes: a whole number of bits per second, 0 or more"},
      {"ab", "abc", "'abc' is not a bit rate ab takes: a whole number of bits per second, 0 or more"},
      {"ab", "", "'' is not a bit rate ab takes: a whole number of bits per second, 0 or more"},
      {"vb", "-1", "'-1' is not a bit rate vb takes: a whole number of bits per second, 0 or more"},
      {"b", "fast", "'fast' is not a bit rate b takes: a whole number of bits per second, 0 or more"},
      {"threads", "0", "the thread count must be from 1 to 64, not 0"},
      {"threads", "65", "the thread count must be from 1 to 64, not 65"},
      {"threads", "auto", "'auto' is not a valid integer value for option threads"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + "=" + C.Value);
    // A known volume, so the "vol" refusal can be checked against 256.
    Internals(Engine).AudioVolume = 256;
    const TSnapshot Before = Snapshot(Engine);
    // Raw values are checked as well as the snapshot.
    const int64_t Recording = Internals(Engine).RecordingTime, Start = Internals(Engine).StartTime,
                  Limit = Internals(Engine).LimitFileSize;
    // The audio bit rate lives in the codec holder, outside the snapshot, so it is captured
    // separately.
    const int64_t AudioRate = IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get(), "b");
    EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName(C.Name, C.Value); }), C.Message);
    EXPECT_EQ(Changes(Before, Snapshot(Engine)), TSnapshot{});
    // The slots start at INT32_MAX on this engine, and no refusal lowers them.
    EXPECT_EQ(Internals(Engine).MaxFrames, (std::array<int32_t, 4>{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}));
    EXPECT_EQ(Internals(Engine).RecordingTime, Recording);
    EXPECT_EQ(Internals(Engine).StartTime, Start);
    EXPECT_EQ(Internals(Engine).LimitFileSize, Limit);
    EXPECT_EQ(Internals(Engine).AudioVolume, 256);
    EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get(), "b"), AudioRate);
  }
  // The smallest values each takes.
  Engine.SetOptionByName("t", "0.001");
  EXPECT_EQ(Internals(Engine).RecordingTime, 1000);
  Engine.SetOptionByName("ss", "0");
  EXPECT_EQ(Internals(Engine).StartTime, 0);
  Engine.SetOptionByName("vol", "0");
  EXPECT_EQ(Internals(Engine).AudioVolume, 0);
  Engine.SetOptionByName("ab", "0");
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_AUDIO].get(), "b"), 0);
}

TEST_F(FFmpegNamedOptions, SetterFailuresPassThrough) {
  // Setter failures reach the caller with the setter's own message.
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("pass", "3"); }), "pass number can be only 1 or 2");
  // A non-hex digit, too few digits, a bare prefix and a colour name are all refused with the same
  // message.
  for (const char* Colour : {"GG0000", "#FF00", "0x", "red"})
    EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("padcolor", Colour); }),
              std::string("Invalid pad colour '") + Colour + "': give six hexadecimal digits, red first (FF0000 is red)")
        << Colour;
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("t", "soon"); }), "Invalid duration specification for t: soon");
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("qscale", "0"); }), "qscale must be > 0.0 and <= 255");
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("vhook", "/no/such/hook.so"); }),
            "Failed to add video hook function: /no/such/hook.so");
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("newvideo", ""); }), "At least one output file must be specified");
  // This spelling of the target is refused with this message, while "pal-vcd" below is accepted.
  EXPECT_EQ(FailureOf([&] { Engine.SetOptionByName("target", "PAL-vcd"); }), "frame_rate is invalid.");
  // A five-character tag fails with TAssertionFailure rather than a conversion error.
  EXPECT_THROW(Engine.SetOptionByName("vtag", "XVID2"), TAssertionFailure);
}

TEST_F(FFmpegNamedOptions, TargetAndStatisticsFile) {
  // The preset sets the output format, the frame size and the video bit rate in one option.
  Engine.SetOptionByName("target", "pal-vcd");
  ASSERT_NE(Internals(Engine).OutputFormat, nullptr);
  EXPECT_STREQ(Internals(Engine).OutputFormat->name, "vcd");
  EXPECT_EQ(Internals(Engine).FrameWidth, 352);
  EXPECT_EQ(Internals(Engine).FrameHeight, 288);
  EXPECT_EQ(IntOption(Internals(Engine).CodecOpts[AVMEDIA_TYPE_VIDEO].get(), "b"), 1150000);

  // The value given is ignored; the name is built from the program folder.
  Engine.SetOptionByName("vstats", "ignored");
  const std::string Name = Internals(Engine).VStatsFileName;
  EXPECT_EQ(Name.rfind(Platform::ProgramFolder() + "vstats_", 0), 0u) << Name;
  // The name is 17 characters past the folder: "vstats_", six characters and ".log".
  EXPECT_EQ(Name.size(), Platform::ProgramFolder().size() + std::string("vstats_hhnnss.log").size()) << Name;
}

TEST_F(FFmpegNamedOptions, NewStreamsOfEachTypeForTheLastOutput) {
  TTempDir Dir;
  const std::string Input = Dir.File("in.wav");
  WriteToneWav(Input, 0.1);
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(Input)) << Engine.LastError();
  // An output file must exist first, since "newvideo" without one is refused; the wav input gives
  // it one stream.
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("out.mkv"))) << Engine.LastError();
  ASSERT_EQ(Internals(Engine).OutputCodecs[0].size(), 1u);

  // The wav input has no video, so size and rate are given here for the new video stream.
  Internals(Engine).FrameWidth = 64;
  Internals(Engine).FrameHeight = 48;
  Internals(Engine).FrameRate = {25, 1};
  Engine.SetOptionByName("vcodec", "mpeg4");
  // Each "new..." option appends a stream with the codec chosen just before it, so the order here
  // yields video, audio and subtitle at indices 1 to 3.
  Engine.SetOptionByName("newvideo", "");
  Engine.SetOptionByName("acodec", "flac");
  Engine.SetOptionByName("newaudio", "");
  Engine.SetOptionByName("scodec", "ass");
  Engine.SetOptionByName("newsubtitle", "");

  const auto& Streams = Internals(Engine).OutputCodecs[0];
  ASSERT_EQ(Streams.size(), 4u);
  EXPECT_EQ(Streams[1].Codec->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(Streams[1].Codec->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(Streams[2].Codec->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(Streams[2].Codec->codec_id, AV_CODEC_ID_FLAC);
  EXPECT_EQ(Streams[3].Codec->codec_type, AVMEDIA_TYPE_SUBTITLE);
  EXPECT_EQ(Streams[3].Codec->codec_id, AV_CODEC_ID_ASS);
}
