/*
 * Runs end-to-end tests of the engine's video, subtitle and mixed conversions: generated test
 * patterns go through TCustomFFmpeg, and the outputs are decoded back and measured. Each test uses
 * Convert, which prepares the engine, applies options before and after AddOutputFile, and runs it
 * in the calling thread; the results are then read from the decoded file and from counters in
 * Internals, such as VideoSize, FramesDup and FramesDrop. Log collects every message for checks on
 * exact text. One test also calls DeinterlacePicture directly on hand-built planes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "FFmpegRun.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

using TOptions = std::function<void(TCustomFFmpeg&)>;

// Fixture for the video tests: a temporary directory for inputs and outputs, and a log of every
// engine message.
class FFmpegVideo : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // A short test pattern, by default one second of 320 x 240 MPEG-4 at 25 frames per
  // second in AVI, without sound.
  std::string Video(const std::string& AName, const std::function<void(TVideoSpec&)>& AChange = nullptr) {
    // A change function may alter any spec field before the file is made, for example its format,
    // codec, length or audio.
    TVideoSpec Spec;
    Spec.FileName = Dir.File(AName);
    // Audio stays off unless a test turns it on, so Stream #0.0 is the video stream.
    Spec.WithAudio = false;
    if (AChange) AChange(Spec);
    MakeVideo(Spec);
    return Spec.FileName;
  }

  // Converts AInput into AOutput with the options given before the output is added;
  // the engine stays for its counters. AAfter runs after the output was added.
  void Convert(TCustomFFmpeg& AEngine, const std::string& AInput, const std::string& AOutput,
               const TOptions& AOptions = nullptr, const TOptions& AAfter = nullptr) {
    AEngine.Init();
    AEngine.SetVerbose(-1);
    // Set after SetVerbose so that call cannot replace it; a level of 1 lets progress lines and
    // stream mappings reach the log.
    Internals(AEngine).Verbose = 1;
    Internals(AEngine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
    // A failed ASSERT returns from Convert only. The caller then checks the run's fields, and some
    // failure tests expect to find them set.
    ASSERT_TRUE(AEngine.AddInputFile(AInput)) << AEngine.LastError();
    if (AOptions) AOptions(AEngine);
    ASSERT_TRUE(AEngine.AddOutputFile(AOutput)) << AEngine.LastError();
    if (AAfter) AAfter(AEngine);
    AEngine.Run(false);
  }

  bool Logged(const std::string& AMessage) const {
    for (const auto& [Level, Message] : Log)
      if (Message == AMessage) return true;
    return false;
  }

  // A file that cannot be opened gives an empty list, because getline fails at once.
  static std::vector<std::string> Lines(const std::string& AFileName) {
    std::ifstream In(AFileName);
    std::vector<std::string> Result;
    for (std::string Line; std::getline(In, Line);) Result.push_back(Line);
    return Result;
  }

  TTempDir Dir;
  std::vector<std::pair<int, std::string>> Log;
};

}  // namespace

// Four pairs of input container, output container and codec. The frame count and size must survive
// each conversion, with no duplicates or drops, since the rate does not change.
TEST_F(FFmpegVideo, ReEncodesIntoOtherCodecsAndContainers) {
  const std::string Avi = Video("in.avi");
  const std::string Mkv = Video("in.mkv", [](TVideoSpec& S) { S.Format = "matroska"; });
  struct TCase {
    std::string Input, Output, Codec, PixelFormat;
  } Cases[] = {
      {Avi, "mpeg4.avi", "mpeg4", ""},
      {Avi, "mpeg2.mkv", "mpeg2video", ""},
      // This library generation's MJPEG encoder wants full-range pictures: the scaler
      // converts them.
      {Mkv, "mjpeg.avi", "mjpeg", "yuvj420p"},
      {Mkv, "mpeg4.mkv", "mpeg4", ""},
  };
  // A new engine is made for each case; engines are not reused between runs.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(C.Output);
    Convert(Engine, C.Input, Out, [&](TCustomFFmpeg& E) {
      E.SetVideoCodec(C.Codec);
      if (!C.PixelFormat.empty()) E.SetPixelFormat(C.PixelFormat);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Output << ": " << Internals(Engine).ExceptionMessage;
    EXPECT_TRUE(Internals(Engine).Finished);
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Codec, C.Codec) << C.Output;
    EXPECT_EQ(V.Width, 320) << C.Output;
    EXPECT_EQ(V.Height, 240) << C.Output;
    EXPECT_EQ(V.Frames(), 25u) << C.Output;
    EXPECT_GT(Internals(Engine).VideoSize, 0) << C.Output;
    EXPECT_EQ(Internals(Engine).FramesDup, 0) << C.Output;
    EXPECT_EQ(Internals(Engine).FramesDrop, 0) << C.Output;
  }
}

// Crop removes pixels at the edges, the frame size sets the scaler's target, and pad adds a border
// around the result, in that order.
TEST_F(FFmpegVideo, CropScaleAndPadGiveTheEncodersGeometry) {
  const std::string In = Video("geometry.avi");
  struct TCase {
    const char* Name;
    TOptions Options;
    int Width, Height;
  } Cases[] = {
      {"crop", [](TCustomFFmpeg& E) { E.SetCropTop(16); E.SetCropBottom(16); E.SetCropLeft(16); E.SetCropRight(16); },
       288, 208},
      {"scale", [](TCustomFFmpeg& E) { E.SetFrameSize("160x120"); }, 160, 120},
      {"pad", [](TCustomFFmpeg& E) { E.SetPadTop(16); E.SetPadBottom(16); }, 320, 272},
      {"crop, scale and pad",
       [](TCustomFFmpeg& E) {
         // Crop 8 + 8 gives 304×240, scaling gives 200×150, then padding 20 + 20 gives 240×150.
         E.SetCropLeft(8);
         E.SetCropRight(8);
         E.SetFrameSize("200x150");
         E.SetPadLeft(20);
         E.SetPadRight(20);
       },
       240, 150},
  };
  // The first case, for example, is 320 − 16 − 16 = 288 wide and 240 − 16 − 16 = 208 high.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("geometry-out.avi");
    Convert(Engine, In, Out, [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      C.Options(E);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Name << ": " << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Height, C.Height) << C.Name;
    // The first decoded picture must have the same width as the stream header.
    EXPECT_EQ(V.First.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Frames(), 25u) << C.Name;
  }
}

// Checks the luma and both chroma values inside a 32-pixel top and left border, for the default
// colour and for given colours, in limited-range and full-range pictures.
TEST_F(FFmpegVideo, PaddingIsFilledWithThePadColour) {
  const std::string In = Video("pad.avi");
  struct TCase {
    const char* Codec;
    const char* PixelFormat;  // empty: the encoder's own
    int64_t Colour;           // red in the low byte; -1: the default colour
    int Y, U, V;              // what the border holds
  } Cases[] = {{"mpeg4", "", -1, 16, 128, 128},          {"mpeg4", "", 0x000000, 16, 128, 128},
               {"mpeg4", "", 0x0000FF, 81, 90, 240},     {"mpeg4", "", 0xFF0000, 41, 240, 110},
               // Full-range pictures take the colour in the whole range.
               {"mjpeg", "yuvj420p", 0x0000FF, 76, 85, 255}, {"mjpeg", "yuvj420p", -1, 0, 128, 128}};
  for (const TCase& C : Cases) {
    // Each case's codec and colour, in hex, are attached to every failure.
    SCOPED_TRACE(testing::Message() << C.Codec << " " << std::hex << C.Colour);
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("pad-out.mkv");
    Convert(Engine, In, Out, [&](TCustomFFmpeg& E) {
      E.SetVideoCodec(C.Codec);
      if (*C.PixelFormat) E.SetPixelFormat(C.PixelFormat);
      // A low quantiser keeps the flat border close to its exact values, within the ±6 allowed
      // below.
      E.SetOptionByName("qscale", "2");
      E.SetPadTop(32);
      E.SetPadLeft(32);
      if (C.Colour >= 0) E.SetPadColor(static_cast<uint32_t>(C.Colour));
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Out);
    // 320 + 32 = 352 wide and 240 + 32 = 272 high.
    ASSERT_EQ(V.First.Width, 352);
    ASSERT_EQ(V.First.Height, 272);
    const TDecodedPicture& P = V.First;
    // Each sample point lies inside a border: (300, 8) in the top strip, (8, 200) in the left
    // strip.
    for (const auto& [X, Y] : {std::pair{4, 4}, std::pair{300, 8}, std::pair{8, 200}}) {
      EXPECT_NEAR(P.At(0, X, Y), C.Y, 6) << " at " << X << "," << Y;
      // The chroma planes are half size in both directions, so their coordinates are halved.
      EXPECT_NEAR(P.At(1, X / 2, Y / 2), C.U, 6);
      EXPECT_NEAR(P.At(2, X / 2, Y / 2), C.V, 6);
    }
    // The picture itself is there, inside the border: its bright bar starts at column 0.
    EXPECT_GT(P.At(0, 32 + 4, 32 + 100), 200);
  }
}

// Doubling the rate duplicates pictures and lowering it drops them; sync methods 0 and 2 keep the
// input's 25 timestamps instead.
TEST_F(FFmpegVideo, FrameRateChangesDuplicateOrDropPictures) {
  const std::string In = Video("rate.avi");
  {
    TCustomFFmpeg Engine;
    Convert(Engine, In, Dir.File("fast.mkv"), [](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      E.SetFrameRate("50");
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Dir.File("fast.mkv"));
    // 25 pictures at 50 fps ideally give 50; 48 to 50 allows for the end of the stream.
    EXPECT_GE(V.Frames(), 48u);
    EXPECT_LE(V.Frames(), 50u);
    // Every extra output frame must appear in FramesDup exactly once.
    EXPECT_EQ(V.Frames(), 25u + Internals(Engine).FramesDup) << "each duplicate counts once";
    EXPECT_EQ(Internals(Engine).FramesDrop, 0);
    ASSERT_GE(V.Times.size(), 3u);
    // 1/50 s between output frames, measured away from the first frame.
    EXPECT_NEAR(V.Times[2] - V.Times[1], 0.02, 0.001);
  }
  {
    TCustomFFmpeg Engine;
    Convert(Engine, In, Dir.File("slow.mkv"), [](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      E.SetFrameRate("10");
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Dir.File("slow.mkv"));
    EXPECT_GE(V.Frames(), 10u);
    EXPECT_LE(V.Frames(), 12u);
    // 25 input pictures are either written or dropped; each counts in one of the two.
    EXPECT_EQ(V.Frames() + Internals(Engine).FramesDrop, 25u);
    EXPECT_EQ(Internals(Engine).FramesDup, 0);
  }
  struct TCase {
    int SyncMethod;
    double Step;  // between output pictures, seconds
  } NoDuplicates[] = {{0, 0.04}, {2, 0.04}};
  for (const TCase& C : NoDuplicates) {
    TCustomFFmpeg Engine;
    Convert(Engine, In, Dir.File("vsync.mkv"), [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      E.SetFrameRate("50");
      E.SetVideoSyncMethod(C.SyncMethod);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Dir.File("vsync.mkv"));
    EXPECT_EQ(V.Frames(), 25u) << "vsync " << C.SyncMethod;
    EXPECT_EQ(Internals(Engine).FramesDup, 0) << "vsync " << C.SyncMethod;
    ASSERT_GE(V.Times.size(), 3u);
    // Both methods keep the input's step of 1/25 s even though 50 fps was asked for.
    EXPECT_NEAR(V.Times[2] - V.Times[1], C.Step, 0.001) << "vsync " << C.SyncMethod;
  }
}

// At 25 fps vframes counts source pictures; at 50 fps it also counts duplicates, and both must
// stop at exactly 7.
TEST_F(FFmpegVideo, FrameLimitCutsDuplicatesShort) {
  const std::string In = Video("limit.avi");
  for (const char* Rate : {"25", "50"}) {
    TCustomFFmpeg Engine;
    Convert(Engine, In, Dir.File("limit.mkv"), [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      E.SetFrameRate(Rate);
      // vframes, set by name, is the video frame limit.
      E.SetOptionByName("vframes", "7");
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    EXPECT_TRUE(Internals(Engine).Finished);
    EXPECT_EQ(DecodeVideo(Dir.File("limit.mkv")).Frames(), 7u) << Rate;
  }
}

// Each line of the statistics file describes one encoded picture; the f_size values must add up to
// the encoder's total.
TEST_F(FFmpegVideo, StatisticsFileHasOneLinePerEncodedPicture) {
  const std::string In = Video("stats.avi");
  TCustomFFmpeg Engine;
  const std::string Stats = Dir.File("vstats.log");
  Convert(Engine, In, Dir.File("stats-out.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetVStatsFile(Stats);
    E.SetOptionByName("psnr", "");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const std::vector<std::string> L = Lines(Stats);
  ASSERT_EQ(L.size(), 25u);
  // A picture the encoder reports without error has an infinite PSNR.
  const std::regex Line(
      R"(frame= +(\d+) q= +\d+\.\d PSNR= +(?:\d+\.\d\d|inf) f_size= +(\d+) s_size= +\d+kB time= \d+\.\d{3} )"
      R"(br= +\d+\.\dkbits/s avg_br= +\d+\.\dkbits/s type= ([IPB]))");
  // Groups of the regex: 1 is the frame number, 2 is f_size, 3 is the picture type.
  int64_t Bytes = 0;
  for (size_t I = 0; I < L.size(); ++I) {
    std::smatch M;
    ASSERT_TRUE(std::regex_match(L[I], M, Line)) << L[I];
    // Frame numbers count from 1, one per line, with no gaps.
    EXPECT_EQ(std::stoi(M[1]), static_cast<int>(I + 1)) << L[I];
    Bytes += std::stoll(M[2]);
    if (I == 0) {
      EXPECT_EQ(M[3], "I") << "the first picture is a key frame";
    }
  }
  // VideoSize is the engine's own total of the encoded video bytes.
  EXPECT_EQ(Bytes, Internals(Engine).VideoSize) << "the lines add up to the encoded video";
  // The last line's time is 1.000 s: 25 frames at 25 fps.
  EXPECT_NE(L.back().find("time= 1.000"), std::string::npos) << L.back();
}

// With qscale 4, PSNR and qphist, the last text report shows a quantiser histogram and the PSNR. A
// second run with a progress handler gets the frame count and quality as numbers.
TEST_F(FFmpegVideo, ReportShowsQualityHistogramAndPsnr) {
  const std::string In = Video("report.avi");
  TCustomFFmpeg Engine;
  std::vector<std::pair<int, float>> Progress;  // frame number, quality
  Convert(Engine, In, Dir.File("report-out.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    // One codec thread: with frame threads the last packets may come out together, and
    // the last report would count them both.
    E.SetThreadCount(1);
    E.SetOptionByName("qscale", "4");
    E.SetOptionByName("psnr", "");
    E.SetOptionByName("qphist", "");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  // Keeps only the last progress line, which is the one with the totals.
  std::string Last;
  for (const auto& [Level, Message] : Log)
    if (Message.rfind("frame=", 0) == 0) Last = Message;
  // L is followed by 32 hex digits, one per quantiser from 0 to 31, and then the per-plane and
  // overall PSNR values.
  const std::regex Report(
      R"(frame= +25 fps= *\d+ q=4\.0 L([0-9A-F]{32})PSNR=Y:(\d+\.\d\d) U:\d+\.\d\d V:\d+\.\d\d \*:\d+\.\d\d size=.*)");
  std::smatch M;
  ASSERT_TRUE(std::regex_match(Last, M, Report)) << Last;
  // Index 4 of the histogram string is quantiser 4's digit.
  EXPECT_EQ(std::string(M[1]).substr(4, 1), "1") << "the last report counted quantiser 4 once: " << M[1];
  EXPECT_GT(std::stod(M[2]), 25.0) << "a fair picture at quantiser 4";
  // The engine's histogram array also records 1 for quantiser 4.
  EXPECT_EQ(Internals(Engine).QpHistogram[4], 1);

  TCustomFFmpeg WithHandler;
  Log.clear();
  Convert(WithHandler, In, Dir.File("report-out2.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetOptionByName("qscale", "5");
    // The handler is installed inside the option callback, so it is in place before the output is
    // added and the run starts.
    Internals(E).OnProgressHandler = [&](TCustomFFmpeg*, int AFrame, int, int, float AQ, float, int64_t, int) {
      Progress.push_back({AFrame, AQ});
    };
  });
  ASSERT_FALSE(Internals(WithHandler).ExceptionRaised) << Internals(WithHandler).ExceptionMessage;
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back().first, 25);
  // The quality arrives as the quantiser set by qscale.
  EXPECT_FLOAT_EQ(Progress.back().second, 5.0f);
}

// Audio and video of a two-second input must both keep their length: 50 pictures and about 88200
// sample frames.
TEST_F(FFmpegVideo, AudioAndVideoTogetherKeepBothDurations) {
  const std::string In = Video("av.avi", [](TVideoSpec& S) {
    S.WithAudio = true;
    S.Seconds = 2.0;
  });
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("av-out.avi");
  Convert(Engine, In, Out, [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetAudioCodec("libmp3lame");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_TRUE(Logged("  Stream #0.0 -> #0.0"));
  EXPECT_TRUE(Logged("  Stream #0.1 -> #0.1"));
  // 2 s × 25 fps = 50 pictures.
  EXPECT_EQ(DecodeVideo(Out).Frames(), 50u);
  EXPECT_NEAR(DecodeAudio(Out).Frames() / 44100.0, 2.0, 0.1);
  EXPECT_GT(Internals(Engine).AudioSize, 0);
  EXPECT_GT(Internals(Engine).VideoSize, 0);
}

// Text subtitles are converted to ASS, SubRip and WebVTT, keeping their two cues, texts, start
// times and display time.
TEST_F(FFmpegVideo, SubtitlesAreReEncoded) {
  TSubtitledSpec Spec;
  Spec.FileName = Dir.File("subs.mkv");
  MakeSubtitled(Spec);
  struct TCase {
    std::string Output, Codec;
  } Cases[] = {{"subs-out.mkv", "ass"}, {"subs-out.srt", "subrip"}, {"subs-out.vtt", "webvtt"}};
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(C.Output);
    Convert(Engine, Spec.FileName, Out, [&](TCustomFFmpeg& E) {
      // an turns audio off, so only the subtitle stream is checked.
      E.SetOptionByName("an", "");
      E.SetSubtitleCodec(C.Codec);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Output << ": " << Internals(Engine).ExceptionMessage;
    const TStreamPackets P = ReadPackets(Out, AVMEDIA_TYPE_SUBTITLE);
    EXPECT_EQ(P.Codec, C.Codec) << C.Output;
    ASSERT_EQ(P.Packets.size(), 2u) << C.Output;
    ASSERT_EQ(P.Texts.size(), 2u) << C.Output;
    EXPECT_NE(P.Texts[0].find("Hello"), std::string::npos) << C.Output << ": " << P.Texts[0];
    EXPECT_NE(P.Texts[1].find("World"), std::string::npos) << C.Output << ": " << P.Texts[1];
    // Start times in seconds: 0.1 for the first cue, 0.7 for the second, within 2 ms.
    EXPECT_NEAR(P.Packets[0].Pts, 0.1, 0.002) << C.Output;
    EXPECT_NEAR(P.Packets[1].Pts, 0.7, 0.002) << C.Output;
    // 0.5 s display time for the first cue.
    EXPECT_NEAR(P.Packets[0].Duration, 0.5, 0.002) << C.Output << ": the display time is kept";
  }
}

// Bitmap subtitles re-encoded as DVB give two packets per cue: one that shows the bitmap and one
// that clears it.
TEST_F(FFmpegVideo, DvbSubtitlesAreShownAndTakenAway) {
  TSubtitledSpec Spec;
  Spec.FileName = Dir.File("bitmaps.mkv");
  Spec.Subtitle.Codec = "dvdsub";
  MakeBitmapSubtitled(Spec);
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("dvb.mkv");
  Convert(Engine, Spec.FileName, Out, [](TCustomFFmpeg& E) {
    E.SetOptionByName("an", "");
    E.SetSubtitleCodec("dvbsub");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TStreamPackets P = ReadPackets(Out, AVMEDIA_TYPE_SUBTITLE);
  EXPECT_EQ(P.Codec, "dvb_subtitle");
  // Two cues, each with a show packet and a clear packet.
  ASSERT_EQ(P.Packets.size(), 4u) << "two packets per subtitle";
  // Each pair: shown at the start, cleared at the end of the display time, whatever
  // the output's time base (DVD subtitles keep their times in steps of about 11 ms).
  EXPECT_NEAR(P.Packets[0].Pts, 0.1, 0.002);
  // The clear packets come 0.5 s after their start: 0.6 and 1.2 s, with 12 ms of margin for the
  // time base's steps.
  EXPECT_NEAR(P.Packets[1].Pts, 0.6, 0.012);
  EXPECT_NEAR(P.Packets[2].Pts, 0.7, 0.002);
  EXPECT_NEAR(P.Packets[3].Pts, 1.2, 0.012);
  ASSERT_EQ(P.Texts.size(), 4u);
  EXPECT_EQ(P.Texts[0], "bitmap");
  // The clearing packet carries no text.
  EXPECT_EQ(P.Texts[1], "") << "the second packet shows nothing";
}

// Each case breaks one setting, before or after the output is added, and the run must fail with
// the exact message and close all codecs. A lenient run and a setter are also checked.
TEST_F(FFmpegVideo, FailuresGiveTheirMessages) {
  const std::string In = Video("fail.avi");
  struct TCase {
    const char* Name;
    TOptions Before, After;
    std::string Message;
  } Cases[] = {
      {"unknown size", [](TCustomFFmpeg& E) { Internals(E).FrameWidth = Internals(E).FrameHeight = 0; }, nullptr,
       "Unknown frame size for output stream #0.0: set a frame size"},
      {"filters", [](TCustomFFmpeg& E) { E.SetVideoFilters("nosuchfilter"); }, nullptr, "Error opening filters!"},
      {"crop beyond the picture", nullptr,
       [](TCustomFFmpeg& E) {
         // 120 + 120 = 240 takes the whole height of the 240-line picture.
         Internals(E).CropTop = 120;
         Internals(E).CropBottom = 120;
       },
       "Vertical crop dimensions are outside the range of the original image.\n"
       "Remember to crop first and scale second."},
      {"odd crop", nullptr,
       [](TCustomFFmpeg& E) {
         // ExitOnError turns the per-picture crop error into a failed run; without it, see the
         // lenient run below.
         Internals(E).CropLeft = 3;
         Internals(E).ExitOnError = true;
       },
       "error cropping picture"},
      {"odd pad",
       [](TCustomFFmpeg& E) {
         // Set before the output is added; the failure must still show up when the pictures are
         // padded.
         Internals(E).PadLeft = 3;
         Internals(E).PadRight = 3;
       },
       [](TCustomFFmpeg& E) { Internals(E).ExitOnError = true; }, "error padding picture"},
      // An input whose stream information left the format open, or one the scaler
      // cannot read: the library would abort the whole process.
      {"unknown pixel format", nullptr,
       [](TCustomFFmpeg& E) { Internals(E).InputCodecs[0][0]->pix_fmt = AV_PIX_FMT_NONE; },
       "Pixel format none of input stream #0.0 cannot be converted"},
      {"hardware pixel format", nullptr,
       [](TCustomFFmpeg& E) { Internals(E).InputCodecs[0][0]->pix_fmt = AV_PIX_FMT_VAAPI; },
       "Pixel format vaapi of input stream #0.0 cannot be converted"},
  };
  // Before runs inside the options callback before AddOutputFile; After runs once the output has
  // been added.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    // Every case converts with MPEG-4 so that only the broken setting differs.
    Convert(Engine, In, Dir.File("fail-out.avi"),
            [&](TCustomFFmpeg& E) {
              E.SetVideoCodec("mpeg4");
              if (C.Before) C.Before(E);
            },
            C.After);
    EXPECT_TRUE(Internals(Engine).ExceptionRaised) << C.Name;
    EXPECT_EQ(Internals(Engine).ExceptionMessage, C.Message) << C.Name;
    // Nothing may stay open after any of these failures.
    EXPECT_TRUE(Internals(Engine).OutputCodecs[0].empty()) << C.Name << ": nothing stays open";
    EXPECT_TRUE(Internals(Engine).InputCodecs[0].empty()) << C.Name;
  }

  // Without the exit-on-error option such a picture is skipped with a message.
  TCustomFFmpeg Lenient;
  Log.clear();
  // An odd crop written directly, without ExitOnError: the run continues.
  Convert(Lenient, In, Dir.File("lenient.avi"), [](TCustomFFmpeg& E) { E.SetVideoCodec("mpeg4"); },
          [](TCustomFFmpeg& E) { Internals(E).CropLeft = 3; });
  EXPECT_FALSE(Internals(Lenient).ExceptionRaised) << Internals(Lenient).ExceptionMessage;
  int Skipped = 0;
  for (const auto& [Level, Message] : Log) Skipped += Level == 0 && Message == "error cropping picture";
  // One skip message at level 0 for each of the 25 pictures.
  EXPECT_EQ(Skipped, 25);

  TCustomFFmpeg Setter;
  Setter.Init();
  ASSERT_TRUE(Setter.AddInputFile(In));
  // The setter refuses an odd value at once by throwing, unlike the fields written directly, which
  // fail only during the run. The inner catch checks the message, then rethrows for EXPECT_THROW.
  EXPECT_THROW(
      try { Setter.SetCropTop(3); } catch (const FFMpegException& E) {
        EXPECT_STREQ(E.what(), "Top crop size must be a multiple of 2");
        throw;
      },
      FFMpegException);
}

// A frame size whose area does not fit an int, named or read from an input, is a
// failed run with a message; working out its aspect ratio must not overflow first.
TEST_F(FFmpegVideo, AFrameSizeBeyondIntegerAreaFailsAsARun) {
  // 65536 × 65536 is 2³², more than an int can hold, so the run must fail with some message and
  // not crash.
  const std::string In = Video("huge.avi");
  TCustomFFmpeg Named;
  Convert(Named, In, Dir.File("huge-named.avi"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetFrameSize("65536x65536");
  });
  EXPECT_TRUE(Internals(Named).ExceptionRaised);
  EXPECT_FALSE(Internals(Named).ExceptionMessage.empty());
}

// The first pass writes a statistics log with one line per picture, the second pass reads it; a
// missing or damaged log must fail with its file name.
TEST_F(FFmpegVideo, TwoPassEncodingWritesAndReadsItsLog) {
  const std::string In = Video("pass.avi");
  const std::string Prefix = Dir.File("passlog");
  TCustomFFmpeg First;
  Convert(First, In, Dir.File("pass1.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    // The log name is the prefix followed by -0.log, as read below.
    E.SetOptionByName("passlogfile", Prefix);
    E.SetPass(1);
  });
  ASSERT_FALSE(Internals(First).ExceptionRaised) << Internals(First).ExceptionMessage;
  // One line per picture of the 25.
  const std::vector<std::string> Log1 = Lines(Prefix + "-0.log");
  EXPECT_EQ(Log1.size(), 25u) << "one statistics line per picture";

  TCustomFFmpeg Second;
  Convert(Second, In, Dir.File("pass2.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetOptionByName("passlogfile", Prefix);
    E.SetPass(2);
    E.SetBitrate("b", "300000");
  });
  ASSERT_FALSE(Internals(Second).ExceptionRaised) << Internals(Second).ExceptionMessage;
  EXPECT_EQ(DecodeVideo(Dir.File("pass2.avi")).Frames(), 25u);

  TCustomFFmpeg Missing;
  Convert(Missing, In, Dir.File("pass3.avi"), [&](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetOptionByName("passlogfile", Dir.File("nothing"));
    E.SetPass(2);
  });
  // A second pass with no log fails with the full log file name in the message.
  EXPECT_EQ(Internals(Missing).ExceptionMessage, "creat open fail: " + Dir.File("nothing") + "-0.log");

  // A log that is not one, or whose picture numbers lie outside it, is refused before
  // the encoder sees it (the encoder stops the process on such a number), and the
  // statistics read for it go with the encoder (the leak checker's build tells).
  for (const char* Damaged : {"", "not statistics;\n", " in:99 out:0;\n", ";in:0 out:0;", "in:-1;in:0;"}) {
    // Each damaged content is written to the same log name before its own run.
    const std::string Name = Dir.File("damaged");
    // Contents: empty, not statistics, a picture number outside the stream, an empty entry, and a
    // negative number.
    WriteTextFile(Name + "-0.log", Damaged);
    TCustomFFmpeg Refused;
    Convert(Refused, In, Dir.File("pass4.avi"), [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      E.SetOptionByName("passlogfile", Name);
      E.SetPass(2);
    });
    EXPECT_EQ(Internals(Refused).ExceptionMessage, "Two-pass log is damaged: " + Name + "-0.log") << Damaged;
  }
}

// First the filter is run directly on a tiny YUV 4:2:0 picture, then the engine's deinterlace
// option is used on a whole video.
TEST_F(FFmpegVideo, DeinterlacingFiltersTheSecondField) {
  // Rows alternate between 200 and 0: the first field stays, the second field's rows
  // take the low-pass of their neighbours.
  const int W = 4, H = 6;
  // A 4×6 luma plane with 2×3 chroma planes at the neutral value 128.
  std::vector<uint8_t> Y(W * H), U(2 * 3, 128), V(2 * 3, 128), OutY(W * H), OutU(6), OutV(6);
  for (int R = 0; R < H; ++R)
    for (int X = 0; X < W; ++X) Y[R * W + X] = R % 2 ? 0 : 200;
  TPictureView Source, Target;
  Source.Format = Target.Format = AV_PIX_FMT_YUV420P;
  Source.Width = Target.Width = W;
  Source.Height = Target.Height = H;
  uint8_t* SourcePlanes[3] = {Y.data(), U.data(), V.data()};
  uint8_t* TargetPlanes[3] = {OutY.data(), OutU.data(), OutV.data()};
  for (int P = 0; P < 3; ++P) {
    Source.Data[P] = SourcePlanes[P];
    Target.Data[P] = TargetPlanes[P];
    // Line sizes are the plane widths: 4 for luma and 2 for each chroma plane.
    Source.Lines[P] = Target.Lines[P] = P ? 2 : W;
  }
  // 0 means the picture was filtered.
  ASSERT_EQ(DeinterlacePicture(Target, Source), 0);
  // These values fit weights of −1, 4, 2, 4, −1 over five rows, divided by 8. For example, row 1
  // reads rows 0 (repeated above the top), 0, 1, 2, 3: (−200 + 800 + 0 + 800 − 0) / 8 = 175.
  const int Expected[H] = {200, 175, 200, 200, 200, 100};  // the edges repeat the outer rows
  for (int R = 0; R < H; ++R) EXPECT_EQ(OutY[R * W + 1], Expected[R]) << "row " << R;
  // The chroma planes come out unchanged.
  EXPECT_EQ(OutU, U);
  Source.Format = Target.Format = AV_PIX_FMT_RGB24;
  // A packed RGB picture is refused with a negative result.
  EXPECT_LT(DeinterlacePicture(Target, Source), 0) << "only planar 8-bit YUV";

  TCustomFFmpeg Engine;
  Convert(Engine, Video("interlaced.avi"), Dir.File("deinterlaced.avi"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetOptionByName("deinterlace", "");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_EQ(DecodeVideo(Dir.File("deinterlaced.avi")).Frames(), 25u);
  // The engine logs this message when deinterlacing a picture fails.
  EXPECT_FALSE(Logged("Deinterlacing failed."));
}

// Stopping from the progress handler at frame 10 of a 100-frame input leaves a readable, shorter
// file.
TEST_F(FFmpegVideo, StopLeavesACompleteShorterVideo) {
  const std::string In = Video("long.avi", [](TVideoSpec& S) { S.Seconds = 4.0; });
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("stopped.avi");
  Convert(Engine, In, Out, [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    Internals(E).ProgressIntervalUs = 0;
    // With an interval of 0 a report comes for each picture, so the stop follows frame 10 closely.
    Internals(E).OnProgressHandler = [](TCustomFFmpeg* AEngine, int AFrame, int, int, float, float, int64_t, int) {
      if (AFrame >= 10) AEngine->Stop();
    };
  });
  EXPECT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_FALSE(Internals(Engine).Finished);
  const size_t Frames = DecodeVideo(Out).Frames();
  EXPECT_GE(Frames, 10u);
  // The limit of 100 frames is the whole 4 s input.
  EXPECT_LT(Frames, 100u);
}

// The input switches from 320×240 to 160×120 halfway through; every output picture must be scaled
// back to the size the encoder was opened with.
TEST_F(FFmpegVideo, PicturesThatChangeSizeAreScaledToTheEncoders) {
  const std::string In = Dir.File("changing.avi");
  // 20 pictures in all; the last one is the small size.
  MakeVideoWithSizeChange(In, 320, 240, 160, 120, 10);
  const TDecodedVideo Source = DecodeVideo(In);
  ASSERT_EQ(Source.Frames(), 20u);
  struct TCase {
    const char* Name;
    TOptions Options;
    int Width, Height;
  } Cases[] = {
      {"same size", nullptr, 320, 240},
      {"crop", [](TCustomFFmpeg& E) { E.SetCropLeft(16); E.SetCropTop(8); }, 304, 232},
      {"pad", [](TCustomFFmpeg& E) { E.SetPadBottom(16); }, 320, 256},
  };
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("changing-out.mkv");
    Convert(Engine, In, Out, [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("mpeg4");
      if (C.Options) C.Options(E);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Name << ": " << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Frames(), 20u) << C.Name;
    EXPECT_EQ(V.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Height, C.Height) << C.Name;
    // The crop case is not compared, because its picture no longer lines up with the source; the
    // pad case is compared over the top 240 rows, above the bottom border.
    if (C.Options && std::string(C.Name) != "pad") continue;
    // The last picture is the small one, scaled up: it looks like the source's.
    ASSERT_EQ(Source.Last.Width, 160);
    double Difference = 0;
    // Each output pixel is compared with the source pixel at half its coordinates, since the small
    // picture was scaled up by two.
    for (int Y = 0; Y < 240; ++Y)
      for (int X = 0; X < 320; ++X) Difference += std::abs(V.Last.At(0, X, Y) - Source.Last.At(0, X / 2, Y / 2));
    // Mean absolute luma difference per pixel, allowing for scaling blur.
    EXPECT_LT(Difference / (320 * 240), 12.0) << C.Name;
  }
}

namespace {

// MP4 and MOV take a sample's length from its packet: an encoded picture without a
// duration would end the file a frame early.
TEST_F(FFmpegVideo, EveryPictureReachesAnMp4OrMovOutput) {
  // A 1 s input at 25 fps has 25 pictures.
  const std::string In = Video("count.avi");  // 1 s at 25 pictures a second
  ASSERT_EQ(DecodeVideo(In).Frames(), 25u);
  for (const char* Name : {"count.mp4", "count.mov", "count.mkv"}) {
    SCOPED_TRACE(Name);
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(Name);
    Convert(Engine, In, Out, [](TCustomFFmpeg& E) { E.SetVideoCodec("mpeg4"); });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    EXPECT_EQ(DecodeVideo(Out).Frames(), 25u);
    const TStreamPackets Packets = ReadPackets(Out, AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(Packets.Packets.empty());
    // The last packet's duration must be one 1/25 s frame, so the container does not lose the last
    // picture.
    EXPECT_NEAR(Packets.Packets.back().Duration, 0.04, 0.001) << "the last picture lasts a frame";
  }
}

}  // namespace

namespace {

// A stop in the middle of a picture's copies counts only the copies written.
TEST_F(FFmpegVideo, DuplicatesAreCountedAsTheyAreWritten) {
  // 5 fps for 2 s gives 10 pictures; converted to 25 fps, each picture fills five ticks.
  const std::string In = Video("slow.avi", [](TVideoSpec& S) {
    S.Video.FrameRate = AVRational{5, 1};
    S.Seconds = 2.0;
  });
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("slow-to-fast.mkv");
  Convert(Engine, In, Out, [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetFrameRate("25");
    // The third picture stops the run before any of its five frames is encoded.
    Internals(E).OnCustomHookHandler = [](TCustomFFmpeg* ASender, THookBitmap*, int AFrameNumber, int64_t, bool&,
                                          bool&) {
      // The hook sees picture numbers, and the stop on picture 3 comes before any of its frames is
      // written.
      if (AFrameNumber == 3) ASender->Stop();
    };
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  // The first two pictures fill their five ticks each, the third none.
  EXPECT_EQ(DecodeVideo(Out).Frames(), 10u);
  // Two pictures with four copies each beyond their first frame give 8.
  EXPECT_EQ(Internals(Engine).FramesDup, 8) << "copies counted beyond those written";
}

}  // namespace

namespace {

// A rate change gives every tick of the new clock the source picture current at its
// time, and the last picture its whole period: 5 s stay 5 s.
TEST_F(FFmpegVideo, ARateChangeShowsEachTicksPictureAndKeepsTheLength) {
  // FFV1 is lossless, so the bar position read back from each picture identifies its source frame
  // exactly.
  const std::string In = Video("five.avi", [](TVideoSpec& S) {
    S.Video.Codec = "ffv1";
    S.Seconds = 5.0;
  });
  const TDecodedVideo Source = DecodeVideo(In);
  ASSERT_EQ(Source.Frames(), 125u);
  for (size_t I = 0; I < Source.Bars.size(); ++I) ASSERT_EQ(Source.Bars[I], int(I * 8 % 320)) << "source frame " << I;

  struct TCase {
    const char* Rate;
    AVRational Value;
    size_t Frames;
    bool ExactPictures;  // every tick falls clear of the source pictures' times
  } Cases[] = {
      {"30", {30, 1}, 150, true},
      {"50", {50, 1}, 250, true},
      {"10", {10, 1}, 50, true},
      {"30000/1001", {30000, 1001}, 150, false},
      {"24000/1001", {24000, 1001}, 120, false},
  };
  // Each case converts the same 125-frame source at a new rate; the expected count is 5 s × the
  // rate, rounded. For example, 30000/1001 × 5 ≈ 149.85 gives 150.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("rate.mkv");
    // Removed first, so an old output cannot be mistaken for the new one.
    std::remove(Out.c_str());
    Convert(Engine, In, Out, [&](TCustomFFmpeg& E) {
      E.SetVideoCodec("ffv1");
      E.SetFrameRate(C.Rate);
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Rate << ": " << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Frames(), C.Frames) << C.Rate;
    ASSERT_FALSE(V.Times.empty()) << C.Rate;
    // The last picture's time is (Frames − 1) / rate. For example, 149 / 30 ≈ 4.967 s.
    EXPECT_NEAR(V.Times.back(), (C.Frames - 1) / av_q2d(C.Value), 0.002) << C.Rate;
    if (!C.ExactPictures) continue;
    for (size_t K = 0; K < V.Bars.size(); ++K) {
      // Source frame current at tick K: K / rate seconds × 25 fps, rounded down. For example, at
      // 30 fps K = 7 gives 175 / 30 = 5.
      const int64_t Shown = static_cast<int64_t>(K) * 25 * C.Value.den / C.Value.num;
      ASSERT_EQ(V.Bars[K], int(Shown * 8 % 320)) << C.Rate << ": frame " << K << " shows source frame " << Shown;
    }
  }
}

}  // namespace

namespace {

// Matroska gives the first packets of a stream with B-frames no decoding time: the
// copied pictures keep their own times, and the sound and subtitles beside them theirs.
TEST_F(FFmpegVideo, ACopiedStreamWithBFramesKeepsEveryTimestamp) {
  // Runs once with an MPEG-4 source and once with an H.264 source, both with B-frames.
  for (const char* Codec : {"mpeg4", "libx264"}) {
    SCOPED_TRACE(Codec);
    TMediaSpec Media;
    Media.FileName = Dir.File(std::string("bframes-") + Codec + ".mkv");
    Media.Format = "matroska";
    Media.Seconds = 2.0;
    Media.HasVideo = true;
    Media.Video.Codec = Codec;
    // Up to two B-frames make decoding order differ from display order.
    Media.Video.MaxBFrames = 2;
    Media.Audio.push_back(TAudioTrack{"mp2", 44100, 2, {440.0}, 128000, ""});
    Media.HasSubtitle = true;
    Media.Subtitle.Codec = "subrip";
    MakeMedia(Media);
    const TStreamPackets Source = ReadPackets(Media.FileName, AVMEDIA_TYPE_VIDEO);
    // Two seconds at 25 fps are 50 packets.
    ASSERT_EQ(Source.Packets.size(), 50u);

    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(std::string("copied-") + Codec + ".mkv");
    // PCM primes no samples, so the muxer has no reason to move the file's times.
    Convert(Engine, Media.FileName, Out, [](TCustomFFmpeg& E) {
      // Video and subtitles are copied, and the audio is encoded as PCM.
      E.SetVideoCodec("copy");
      E.SetAudioCodec("pcm_s16le");
      E.SetSubtitleCodec("copy");
    });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    const TStreamPackets Copy = ReadPackets(Out, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(Copy.Packets.size(), Source.Packets.size());
    for (size_t I = 0; I < Copy.Packets.size(); ++I) {
      EXPECT_NEAR(Copy.Packets[I].Pts, Source.Packets[I].Pts, 0.0005) << "packet " << I;
      // Copied packets keep their bytes, compared by hash, as well as their times.
      EXPECT_EQ(Copy.Packets[I].Hash, Source.Packets[I].Hash) << "packet " << I;
    }
    const TStreamPackets Sound = ReadPackets(Out, AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(Sound.Packets.empty());
    // The first audio packet keeps the source's start time within half a millisecond.
    EXPECT_NEAR(Sound.Packets.front().Pts, ReadPackets(Media.FileName, AVMEDIA_TYPE_AUDIO).Packets.front().Pts, 0.0005)
        << "the sound starts where it did";
    const TStreamPackets Subtitles = ReadPackets(Out, AVMEDIA_TYPE_SUBTITLE);
    const TStreamPackets Cues = ReadPackets(Media.FileName, AVMEDIA_TYPE_SUBTITLE);
    ASSERT_EQ(Subtitles.Packets.size(), Cues.Packets.size());
    // Every subtitle cue keeps its start time.
    for (size_t I = 0; I < Cues.Packets.size(); ++I)
      EXPECT_NEAR(Subtitles.Packets[I].Pts, Cues.Packets[I].Pts, 0.0005) << "cue " << I;
  }
}

}  // namespace
