/*
 * Runs full conversions through video filter chains and checks the decoded output's sizes, frame
 * counts, timestamps and luma pixels against an unfiltered run. Pattern makes one silent test
 * video per fixture and caches its path. Convert initialises an engine, adds the input, stages
 * FFV1 and the test's options, adds the output, applies any late options and runs it. Filtered
 * wraps Convert and decodes the result. FFV1 is lossless, so pixels compare exactly, and
 * LumaDifference maps each output pixel back to its source position. Errors raised during Run are
 * read from ExceptionRaised and ExceptionMessage.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

using TOptions = std::function<void(TCustomFFmpeg&)>;

class FFmpegFilters : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // One second of the 320 x 240 test pattern at 25 frames per second, without sound.
  const std::string& Pattern() {
    // Generated on first use only; gtest builds a new fixture per test, so each test makes its own
    // copy in its own directory.
    if (FPattern.empty()) {
      TVideoSpec Media;
      Media.FileName = Dir.File("pattern.avi");
      Media.WithAudio = false;
      MakeVideo(Media);
      FPattern = Media.FileName;
    }
    return FPattern;
  }

  // Converts AInput into AOutput; AOptions run before the output is added, AAfter after.
  // Without a codec named, the video is FFV1, so pictures come back exactly.
  void Convert(TCustomFFmpeg& AEngine, const std::string& AInput, const std::string& AOutput,
               const TOptions& AOptions = nullptr, const TOptions& AAfter = nullptr) {
    // Convert calls Init itself, so callers pass a newly constructed engine.
    AEngine.Init();
    AEngine.SetVerbose(-1);
    // An empty handler discards the engine's log lines.
    Internals(AEngine).OnLogHandler = [](TCustomFFmpeg*, int, const std::string&) {};
    ASSERT_TRUE(AEngine.AddInputFile(AInput)) << AEngine.LastError();
    // Staged before AOptions so that a test's own SetVideoCodec replaces FFV1.
    AEngine.SetVideoCodec("ffv1");
    if (AOptions) AOptions(AEngine);
    ASSERT_TRUE(AEngine.AddOutputFile(AOutput)) << AEngine.LastError();
    if (AAfter) AAfter(AEngine);
    // The result of Run is not used; tests check ExceptionRaised afterwards. An ASSERT failing
    // above returns from Convert only, not from the calling test.
    AEngine.Run(false);
  }

  // The pattern converted with AOptions, decoded again; fails the test when the run fails.
  TDecodedVideo Filtered(const std::string& AName, const TOptions& AOptions) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File(AName);
    Convert(Engine, Pattern(), Out, AOptions);
    // EXPECT rather than ASSERT, so a failed run is reported and the output is still decoded.
    EXPECT_FALSE(Internals(Engine).ExceptionRaised) << AName << ": " << Internals(Engine).ExceptionMessage;
    return DecodeVideo(Out);
  }

  // Largest difference of the luma of ATest against AReference seen through AMap,
  // which gives the reference position of a test pixel.
  static int LumaDifference(const TDecodedPicture& AReference, const TDecodedPicture& ATest,
                            const std::function<std::pair<int, int>(int, int)>& AMap) {
    // Compares plane 0 only. For hflip with W = 320, test pixel (0, y) is checked against
    // reference (319, y). A result of 0 means the luma is identical everywhere.
    int Worst = 0;
    for (int Y = 0; Y < ATest.Height; ++Y)
      for (int X = 0; X < ATest.Width; ++X) {
        const auto [RX, RY] = AMap(X, Y);
        Worst = std::max(Worst, std::abs(int(ATest.At(0, X, Y)) - int(AReference.At(0, RX, RY))));
      }
    return Worst;
  }

  TTempDir Dir;

private:
  std::string FPattern;
};

}  // namespace

// The unfiltered run is the reference. Each case's map gives where a pixel should come from:
// hflip, vflip sends (0, 0) to (W-1, H-1), and hflip twice is the identity.
TEST_F(FFmpegFilters, ChainsChangeThePicturesAsTheFiltersSay) {
  const TDecodedVideo Plain = Filtered("plain.mkv", nullptr);
  ASSERT_EQ(Plain.Frames(), 25u);
  const int W = Plain.Width, H = Plain.Height;
  struct TCase {
    const char* Name;
    const char* Chain;
    std::function<std::pair<int, int>(int, int)> Map;
  } Cases[] = {
      {"hflip", "hflip", [W](int X, int Y) { return std::pair{W - 1 - X, Y}; }},
      {"two filters", "hflip, vflip", [W, H](int X, int Y) { return std::pair{W - 1 - X, H - 1 - Y}; }},
      {"a filter twice", "hflip,hflip", [](int X, int Y) { return std::pair{X, Y}; }},
  };
  for (const TCase& C : Cases) {
    const TDecodedVideo V =
        Filtered(std::string(C.Name) + ".mkv", [&](TCustomFFmpeg& E) { E.SetVideoFilters(C.Chain); });
    ASSERT_EQ(V.Width, W) << C.Name;
    ASSERT_EQ(V.Height, H) << C.Name;
    EXPECT_EQ(V.Frames(), Plain.Frames()) << C.Name;
    EXPECT_EQ(V.Times, Plain.Times) << C.Name << ": the graph keeps the pictures' times";
    EXPECT_EQ(LumaDifference(Plain.First, V.First, C.Map), 0) << C.Name;
    EXPECT_EQ(LumaDifference(Plain.Last, V.Last, C.Map), 0) << C.Name;
  }
  // The pattern is not symmetric, so a mirror that did nothing would show.
  EXPECT_GT(LumaDifference(Plain.First, Plain.First, [W](int X, int Y) { return std::pair{W - 1 - X, Y}; }), 16);
}

// Three size rules are checked. A size named with SetFrameSize beats the chain, a resizing chain
// sets the encoder's size, and padding adds to a chain that keeps the size: 240 + 16 + 16 = 272.
TEST_F(FFmpegFilters, OutputSizeFollowsTheRequestOrTheChain) {
  struct TCase {
    const char* Name;
    TOptions Options;
    int Width, Height;
  } Cases[] = {
      // A named size is the output's, whatever the chain does before.
      {"size with hflip", [](TCustomFFmpeg& E) { E.SetFrameSize("160x120"); E.SetVideoFilters("hflip"); }, 160, 120},
      // A chain that resizes decides the encoder's size.
      {"scale in the chain", [](TCustomFFmpeg& E) { E.SetVideoFilters("scale=160:120"); }, 160, 120},
      {"size and scale in the chain",
       [](TCustomFFmpeg& E) {
         E.SetFrameSize("640x480");
         E.SetVideoFilters("scale=160:120");
       },
       640, 480},
      {"crop in the chain", [](TCustomFFmpeg& E) { E.SetVideoFilters("crop=200:100:10:20"); }, 200, 100},
      // Padding frames a chain that keeps the size.
      {"pad around hflip",
       [](TCustomFFmpeg& E) {
         E.SetVideoFilters("hflip");
         E.SetPadTop(16);
         E.SetPadBottom(16);
       },
       320, 272},
  };
  for (const TCase& C : Cases) {
    const TDecodedVideo V = Filtered("size.mkv", C.Options);
    EXPECT_EQ(V.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Height, C.Height) << C.Name;
    EXPECT_EQ(V.Last.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Last.Height, C.Height) << C.Name;
    EXPECT_EQ(V.Frames(), 25u) << C.Name;
  }
}

// crop=200:100:10:20 takes a 200×100 window at offset (10, 20), so output pixel (0, 0) must equal
// reference pixel (10, 20).
TEST_F(FFmpegFilters, CropByTheChainShowsTheWindowOfThePicture) {
  const TDecodedVideo Plain = Filtered("plain.mkv", nullptr);
  const TDecodedVideo V = Filtered("crop.mkv", [](TCustomFFmpeg& E) { E.SetVideoFilters("crop=200:100:10:20"); });
  ASSERT_EQ(V.Width, 200);
  EXPECT_EQ(LumaDifference(Plain.First, V.First, [](int X, int Y) { return std::pair{X + 10, Y + 20}; }), 0);
}

// The reference is padding alone, so border pixels compare directly. The map keeps X < 16 and
// mirrors the rest within 16..335, e.g. X = 16 → 335 and X = 335 → 16. Width is 320 + 16 = 336.
TEST_F(FFmpegFilters, PaddingFramesTheFilteredPicture) {
  const TOptions Pad = [](TCustomFFmpeg& E) {
    E.SetPadLeft(16);
    E.SetPadColor(0x00ff00);
  };
  const TDecodedVideo Padded = Filtered("padded.mkv", Pad);
  const TDecodedVideo V = Filtered("padded-hflip.mkv", [&](TCustomFFmpeg& E) {
    E.SetVideoFilters("hflip");
    Pad(E);
  });
  ASSERT_EQ(V.Width, 336);
  ASSERT_EQ(V.Height, 240);
  // The border is the one padding alone gives; the picture inside it is mirrored.
  EXPECT_EQ(LumaDifference(Padded.First, V.First,
                           [](int X, int Y) { return std::pair{X < 16 ? X : 16 + 335 - X, Y}; }),
            0);
}

// The graph's last pixel format follows the encoder: mjpeg with yuvj420p staged decodes as
// yuvj420p after hflip.
TEST_F(FFmpegFilters, GraphEndsInTheEncodersPixelFormat) {
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("mjpeg.avi");
  Convert(Engine, Pattern(), Out, [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mjpeg");
    E.SetPixelFormat("yuvj420p");
    E.SetVideoFilters("hflip");
  });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TDecodedVideo V = DecodeVideo(Out);
  EXPECT_EQ(V.Format, AV_PIX_FMT_YUVJ420P);
  EXPECT_EQ(V.Frames(), 25u);
}

TEST_F(FFmpegFilters, PicturesTheGraphHoldsAtTheEndAreEncoded) {
  // reverse gives every picture only once it learns that the input has ended.
  const TDecodedVideo Plain = Filtered("plain.mkv", nullptr);
  // Getting all 25 frames shows that frames the graph still holds when input ends are drained and
  // encoded.
  const TDecodedVideo V = Filtered("reverse.mkv", [](TCustomFFmpeg& E) { E.SetVideoFilters("reverse"); });
  EXPECT_EQ(V.Frames(), 25u);
  const auto Same = [](int X, int Y) { return std::pair{X, Y}; };
  EXPECT_EQ(LumaDifference(Plain.Last, V.First, Same), 0) << "the last picture comes first";
  EXPECT_EQ(LumaDifference(Plain.First, V.Last, Same), 0) << "the first picture comes last";
}

// Build errors surface during Run as the recorded exception. Chains that fail to parse or link
// give only the generic text, while option conflicts add the conflict's reason after it.
TEST_F(FFmpegFilters, ChainsTheGraphCannotBuildFailTheRun) {
  struct TCase {
    const char* Name;
    TOptions Before, After;
    const char* Message;
  } Cases[] = {
      {"unknown filter", [](TCustomFFmpeg& E) { E.SetVideoFilters("nosuchfilter"); }, nullptr,
       "Error opening filters!"},
      {"malformed chain", [](TCustomFFmpeg& E) { E.SetVideoFilters("hflip,[in"); }, nullptr, "Error opening filters!"},
      {"bad filter option", [](TCustomFFmpeg& E) { E.SetVideoFilters("scale=nosuchoption=1"); }, nullptr,
       "Error opening filters!"},
      {"unconnected output", [](TCustomFFmpeg& E) { E.SetVideoFilters("split"); }, nullptr, "Error opening filters!"},
      // Set after the output was added, so only the graph's set-up can see them.
      {"crop options", [](TCustomFFmpeg& E) { E.SetVideoFilters("hflip"); },
       [](TCustomFFmpeg& E) { E.SetCropTop(16); },
       "Error opening filters: Cannot enable crop options and filters at the same time."},
      // "pad" is not among the names the output set-up knows to resize.
      {"padding around a resizing chain",
       [](TCustomFFmpeg& E) {
         E.SetVideoFilters("pad=400:300");
         E.SetPadTop(16);
       },
       nullptr,
       "Error opening filters: Cannot enable pad options and the filters which resize frame at the same time. "
       "(crop, rotate, scale, transpose, etc.)"},
  };
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("failed.mkv");
    Convert(Engine, Pattern(), Out, C.Before, C.After);
    EXPECT_TRUE(Internals(Engine).ExceptionRaised) << C.Name;
    EXPECT_EQ(Internals(Engine).ExceptionMessage, C.Message) << C.Name;
  }
}

// A WAV input has no video stream, so the hflip chain has nothing to act on and the run succeeds.
// One second at 44100 Hz decodes to more than 40000 samples.
TEST_F(FFmpegFilters, AudioOnlyRunsIgnoreTheChain) {
  const std::string In = Dir.File("tone.wav");
  WriteToneWav(In, 1.0);
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("tone.mp2");
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(In)) << Engine.LastError();
  Engine.SetVideoFilters("hflip");
  ASSERT_TRUE(Engine.AddOutputFile(Out)) << Engine.LastError();
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TDecodedAudio A = DecodeAudio(Out);
  EXPECT_EQ(A.SampleRate, 44100);
  EXPECT_GT(A.Frames(), 40000);
}

// The spec keeps its WithAudio default and the test expects sound in the output. Only the video
// passes through vflip, and both streams must arrive.
TEST_F(FFmpegFilters, VideoWithSoundKeepsItsSoundUnderAChain) {
  TVideoSpec Media;
  Media.FileName = Dir.File("withsound.avi");
  MakeVideo(Media);
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("withsound.mkv");
  Convert(Engine, Media.FileName, Out, [](TCustomFFmpeg& E) { E.SetVideoFilters("vflip"); });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_EQ(DecodeVideo(Out).Frames(), 25u);
  EXPECT_GT(DecodeAudio(Out).Frames(), 40000);
}

// The source changes picture size partway, and the cases expect 20 frames. The last picture leaves
// at 320×240 under hflip, so pictures reach the graph at its input size, and crop cuts its 100×80
// window from that.
TEST_F(FFmpegFilters, PicturesOfAnotherSizeReachTheGraphInItsSize) {
  const std::string In = Dir.File("sizechange.avi");
  MakeVideoWithSizeChange(In, 320, 240, 160, 120, 10);
  struct TCase {
    const char* Chain;
    int Width, Height;
  } Cases[] = {{"hflip", 320, 240}, {"crop=100:80:4:4", 100, 80}};
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    const std::string Out = Dir.File("sizechange.mkv");
    Convert(Engine, In, Out, [&](TCustomFFmpeg& E) { E.SetVideoFilters(C.Chain); });
    ASSERT_FALSE(Internals(Engine).ExceptionRaised) << C.Chain << ": " << Internals(Engine).ExceptionMessage;
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Frames(), 20u) << C.Chain;
    EXPECT_EQ(V.Last.Width, C.Width) << C.Chain;
    EXPECT_EQ(V.Last.Height, C.Height) << C.Chain;
  }
}

// setpts=2*PTS stretches 25 frames over two seconds. At the encoder's 25 fps that takes about 48
// to 50 frames, the last near 48/25 = 1.92 s, and FramesDup counts the copies inserted.
TEST_F(FFmpegFilters, PicturesLeaveTheGraphAtTheTimesItGives) {
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("slow.mkv");
  // Twice as slow: the encoder's constant rate fills the gaps with copies.
  Convert(Engine, Pattern(), Out, [](TCustomFFmpeg& E) { E.SetVideoFilters("setpts=2*PTS"); });
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  const TDecodedVideo V = DecodeVideo(Out);
  ASSERT_GE(V.Frames(), 48u);
  EXPECT_LE(V.Frames(), 50u);
  EXPECT_NEAR(V.Times.back(), 1.92, 0.05);
  EXPECT_GT(Internals(Engine).FramesDup, 0);
}

namespace {

// A size named with -s is the output's whatever the chain does before; an "fps"
// filter sets the output's rate unless one is named.
TEST_F(FFmpegFilters, TheChainsResultMeetsTheNamedSizeAndSetsTheRate) {
  // transpose=1 turns 320×240 into 240×320; the named 320x180 then scales that result.
  TCustomFFmpeg Turned;
  Convert(Turned, Pattern(), Dir.File("turned.mkv"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetVideoFilters("transpose=1");
    E.SetFrameSize("320x180");
  });
  ASSERT_FALSE(Internals(Turned).ExceptionRaised) << Internals(Turned).ExceptionMessage;
  const TDecodedVideo T = DecodeVideo(Dir.File("turned.mkv"));
  EXPECT_EQ(T.Width, 320);
  EXPECT_EQ(T.Height, 180);

  // Without a size the chain's own result stands: the picture turned on its side.
  TCustomFFmpeg Upright;
  // Without a named size, the turned 240×320 picture stands.
  Convert(Upright, Pattern(), Dir.File("upright.mkv"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetVideoFilters("transpose=1");
  });
  const TDecodedVideo U = DecodeVideo(Dir.File("upright.mkv"));
  EXPECT_EQ(U.Width, 240);
  EXPECT_EQ(U.Height, 320);

  TCustomFFmpeg Slow;
  // fps=10 drops frames to 10 per second, giving about 10 frames spaced 0.1 s apart and no
  // duplicates.
  Convert(Slow, Pattern(), Dir.File("fps10.mkv"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetVideoFilters("fps=10");
  });
  ASSERT_FALSE(Internals(Slow).ExceptionRaised) << Internals(Slow).ExceptionMessage;
  const TDecodedVideo S = DecodeVideo(Dir.File("fps10.mkv"));
  EXPECT_NEAR(static_cast<double>(S.Frames()), 10.0, 1.0) << "one second at 10 pictures a second";
  EXPECT_EQ(Internals(Slow).FramesDup, 0);
  ASSERT_GE(S.Times.size(), 3u);
  EXPECT_NEAR(S.Times[2] - S.Times[1], 0.1, 0.001);

  // A rate the user names wins over the chain's.
  TCustomFFmpeg Named;
  // With 25 named, the output runs at 25 fps, and the frames fps=10 left are filled back out to
  // about 25.
  Convert(Named, Pattern(), Dir.File("fps10-at-25.mkv"), [](TCustomFFmpeg& E) {
    E.SetVideoCodec("mpeg4");
    E.SetVideoFilters("fps=10");
    E.SetFrameRate("25");
  });
  EXPECT_NEAR(static_cast<double>(DecodeVideo(Dir.File("fps10-at-25.mkv")).Frames()), 25.0, 1.0);
}

}  // namespace
