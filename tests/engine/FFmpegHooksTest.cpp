/*
 * Converts a generated 25-picture test video losslessly through the engine and decodes the result
 * to check what its video hooks did to the pictures. The FFmpegHooks fixture builds the input, and
 * Convert runs one engine to the end with a log handler and an optional setup callback.
 * DecodeVideo then reads back the first and last pictures, which are compared with an unhooked
 * baseline. RecordingHook builds custom-hook handlers that record each call and may paint a red
 * block. FFmpegHookModules adds a loadable hook module whose exported counters show which pictures
 * reached it, and FFmpegHooksComponent drives the same hooks through the converter component,
 * waiting on a condition variable for the batch to end.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "RvAVConverter.h"
#include "TestSupport.h"

namespace {

using TOptions = std::function<void(TCustomFFmpeg&)>;

// What the custom hook saw of one picture.
struct THookCall {
  // The number the engine passes with the picture; the order test shows it counts from 1.
  int FrameNumber;
  // In microseconds: at 25 pictures a second, consecutive calls differ by 40000.
  int64_t Pts;
  int Width, Height;
};

// The red the tests paint, as blue, green, red bytes.
void PaintRed(THookBitmap* ABitmap, int AWidth, int AHeight) {
  // Only the first AHeight rows and AWidth columns are written, so a 64 x 32 call leaves the rest
  // of the bitmap untouched.
  for (int Y = 0; Y < AHeight; ++Y) {
    // Three bytes per pixel, so pixel X starts at byte 3 * X of its row.
    uint8_t* Row = ABitmap->ScanLine(Y);
    for (int X = 0; X < AWidth; ++X) {
      Row[3 * X] = 0;
      Row[3 * X + 1] = 0;
      Row[3 * X + 2] = 255;
    }
  }
}

// Red in limited-range YUV: low luma, high red-difference.
bool LooksRed(const TDecodedPicture& APicture, int AX, int AY) {
  // Plane 0 is luma and plane 2 the red-difference plane, sampled at half resolution both ways, so
  // pixel (60, 28) reads chroma sample (30, 14). Luma must lie within 11 of 81 and chroma must
  // exceed 220.
  return std::abs(APicture.At(0, AX, AY) - 81) < 12 && APicture.At(2, AX / 2, AY / 2) > 220;
}

// Largest absolute sample difference in one plane, from row AFromRow to the bottom. Width and row
// count come from A, so B must be at least as large; a start row past the end gives 0.
int MaxDifference(const TDecodedPicture& A, const TDecodedPicture& B, int APlane, int AFromRow) {
  int Max = 0;
  const int Width = A.PlaneWidth[APlane];
  const int Rows = static_cast<int>(A.Planes[APlane].size()) / Width;
  for (int Y = AFromRow; Y < Rows; ++Y)
    for (int X = 0; X < Width; ++X) Max = std::max(Max, std::abs(A.At(APlane, X, Y) - B.At(APlane, X, Y)));
  return Max;
}

// The share of pixels whose luma, after a trip through the bitmap's format and back,
// lies within 3 levels of the original's. The trip rounds, and the pattern's saturated
// colours lie partly outside what 8-bit RGB holds, so some pixels come back further off;
// a moved, flipped or recoloured picture has hardly any close pixels.
double CloseLumaShare(const TDecodedPicture& ATripped, const TDecodedPicture& AOriginal, int AFromRow) {
  int Close = 0, All = 0;
  const int Width = ATripped.PlaneWidth[0];
  const int Rows = static_cast<int>(ATripped.Planes[0].size()) / Width;
  for (int Y = AFromRow; Y < Rows; ++Y)
    for (int X = 0; X < Width; ++X, ++All) Close += std::abs(ATripped.At(0, X, Y) - AOriginal.At(0, X, Y)) <= 3;
  // With no pixels counted (AFromRow at or past the last row) the share is 0, so a ">=" check
  // fails instead of dividing by zero.
  return All ? double(Close) / All : 0;
}

class FFmpegHooks : public ::testing::Test {
protected:
  // Each test starts from a fresh silent input in its own temporary directory, so only video goes
  // through the hooks.
  void SetUp() override {
    LoadSystemLibraries();
    TVideoSpec Spec;
    Spec.FileName = Dir.File("in.avi");
    Spec.WithAudio = false;
    MakeVideo(Spec);
    Input = Spec.FileName;
  }

  // Re-encodes the input losslessly, so that the pictures read back are the ones the
  // hooks left.
  void Convert(TCustomFFmpeg& AEngine, const std::string& AOutput, const TOptions& AOptions = nullptr,
               const std::string& AInput = "") {
    AEngine.Init();
    AEngine.SetVerbose(-1);
    // Keeps every level and message so that Logged can search them after the run.
    Internals(AEngine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
    // An empty AInput selects the fixture's own input file.
    ASSERT_TRUE(AEngine.AddInputFile(AInput.empty() ? Input : AInput)) << AEngine.LastError();
    AEngine.SetVideoCodec("ffv1");
    // The callback runs after the input and codec are set but before the output is added; that is
    // where tests install handlers, modules, ranges or a frame size.
    if (AOptions) AOptions(AEngine);
    ASSERT_TRUE(AEngine.AddOutputFile(AOutput)) << AEngine.LastError();
    // The ASSERTs below return only from Convert, not from the test, so callers go on and fail on
    // their own checks.
    AEngine.Run(false);
    ASSERT_FALSE(Internals(AEngine).ExceptionRaised) << Internals(AEngine).ExceptionMessage;
    ASSERT_TRUE(Internals(AEngine).Finished);
  }

  // Matches only messages logged at level 0, and only by exact text.
  bool Logged(const std::string& AMessage) const {
    for (const auto& [Level, Message] : Log)
      if (Level == 0 && Message == AMessage) return true;
    return false;
  }

  // A custom hook that records each call and paints the top-left 64 x 32 pixels red
  // when APaint says so for that call.
  TCustomHookHandler RecordingHook(std::vector<THookCall>& ACalls, std::function<bool(int)> APaint,
                                   std::function<void(int, bool&, bool&)> ADecide) {
    // ACalls is captured by reference and must outlive the run; APaint and ADecide are captured by
    // value.
    return [&ACalls, APaint, ADecide](TCustomFFmpeg*, THookBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook) {
      // Recorded before painting and before ADecide, so a call that throws or stops is still
      // counted.
      ACalls.push_back({AFrameNumber, APTS, ABitmap->Width(), ABitmap->Height()});
      if (APaint(AFrameNumber)) PaintRed(ABitmap, 64, 32);
      // ADecide may set AUpdate (whether the painted bitmap is taken back) and AStopHook; with no
      // ADecide both keep the values the engine passed in.
      if (ADecide) ADecide(AFrameNumber, AUpdate, AStopHook);
    };
  }

  TTempDir Dir;
  std::string Input;
  // Level and text of each logged message, filled by Convert's handler.
  std::vector<std::pair<int, std::string>> Log;
};

TEST_F(FFmpegHooks, TheCustomHookPaintsWhatItTakesBackAndNothingElse) {
  TCustomFFmpeg Plain;
  // The unhooked baseline: the same lossless conversion with no handler.
  Convert(Plain, Dir.File("plain.mkv"));
  const TDecodedVideo Baseline = DecodeVideo(Dir.File("plain.mkv"));
  ASSERT_EQ(Baseline.Frames(), 25u);

  struct TCase {
    const char* Name;
    bool Update;
    bool Paint;
  } Cases[] = {{"painted and taken back", true, true}, {"painted, not taken back", false, true},
               {"taken back unpainted", true, false}};
  // Each case reuses the path hooked.mkv and overwrites the previous case's output.
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    std::vector<THookCall> Calls;
    const std::string Out = Dir.File("hooked.mkv");
    Convert(Engine, Out, [&](TCustomFFmpeg& E) {
      Internals(E).OnCustomHookHandler = RecordingHook(
          Calls, [&](int) { return C.Paint; }, [&](int, bool& AUpdate, bool&) { AUpdate = C.Update; });
    });
    const TDecodedVideo V = DecodeVideo(Out);
    ASSERT_EQ(V.Frames(), 25u) << C.Name;
    EXPECT_EQ(Calls.size(), 25u) << C.Name;
    if (C.Update && C.Paint) {
      // Rows are top first and the bytes blue, green, red.
      for (const TDecodedPicture* P : {&V.First, &V.Last}) {
        EXPECT_TRUE(LooksRed(*P, 4, 4)) << C.Name;
        EXPECT_TRUE(LooksRed(*P, 60, 28)) << C.Name;
        EXPECT_FALSE(LooksRed(*P, 4, 200)) << C.Name;
        EXPECT_FALSE(LooksRed(*P, 100, 4)) << C.Name;
      }
      // From row 40 on the picture lies below the painted rows and must match the baseline,
      // allowing for the colour-format trip.
      EXPECT_GE(CloseLumaShare(V.Last, Baseline.Last, 40), 0.6) << C.Name << ": the rest stays as it was";
    } else if (!C.Update) {
      // A bitmap not taken back leaves the output identical to the baseline: luma of the first
      // picture and both chroma planes of the last, exactly.
      EXPECT_EQ(MaxDifference(V.First, Baseline.First, 0, 0), 0) << C.Name;
      EXPECT_EQ(MaxDifference(V.Last, Baseline.Last, 1, 0), 0) << C.Name;
      EXPECT_EQ(MaxDifference(V.Last, Baseline.Last, 2, 0), 0) << C.Name;
    } else {
      // Only the trip through the bitmap's format and back.
      EXPECT_LT(CloseLumaShare(V.Last, Baseline.First, 0), 0.5) << "the measure tells pictures apart";
      EXPECT_GE(CloseLumaShare(V.Last, Baseline.Last, 0), 0.6) << C.Name;
    }
  }
}

TEST_F(FFmpegHooks, TheCustomHookSeesNumbersAndTimesInOrderUntilItStops) {
  TCustomFFmpeg Engine;
  std::vector<THookCall> Calls;
  Convert(Engine, Dir.File("order.mkv"), [&](TCustomFFmpeg& E) {
    Internals(E).OnCustomHookHandler = RecordingHook(Calls, [](int) { return false; }, nullptr);
  });
  ASSERT_EQ(Calls.size(), 25u);
  for (size_t I = 0; I < Calls.size(); ++I) {
    EXPECT_EQ(Calls[I].FrameNumber, static_cast<int>(I) + 1);
    // Numbers go 1 to 25 and times step by exactly one picture period from the first call's time.
    EXPECT_EQ(Calls[I].Pts, Calls[0].Pts + static_cast<int64_t>(I) * 40000) << "25 pictures a second, in µs";
    EXPECT_EQ(Calls[I].Width, 320);
    EXPECT_EQ(Calls[I].Height, 240);
  }

  // Stopping on the first picture: its drawing is still taken back, no call follows.
  TCustomFFmpeg Stopping;
  std::vector<THookCall> Stopped;
  const std::string Out = Dir.File("stopped.mkv");
  Convert(Stopping, Out, [&](TCustomFFmpeg& E) {
    Internals(E).OnCustomHookHandler = RecordingHook(
        Stopped, [](int) { return true; }, [](int AFrame, bool&, bool& AStop) { AStop = AFrame == 1; });
  });
  EXPECT_EQ(Stopped.size(), 1u);
  EXPECT_TRUE(Internals(Stopping).CustomHookStopped);
  // Stopping sets engine state; it does not clear the handler the host installed.
  EXPECT_TRUE(Internals(Stopping).OnCustomHookHandler) << "the host's handler is left as it was";
  EXPECT_EQ(Internals(Stopping).HookAction, haStop);
  // HookFrameNumber still reaches 25 after the stop, and only the first output picture is red.
  EXPECT_EQ(Internals(Stopping).HookFrameNumber, 25) << "every picture is still counted";
  const TDecodedVideo V = DecodeVideo(Out);
  ASSERT_EQ(V.Frames(), 25u);
  EXPECT_TRUE(LooksRed(V.First, 4, 4));
  EXPECT_FALSE(LooksRed(V.Last, 4, 4));
}

TEST_F(FFmpegHooks, ACustomHookThatRaisesLosesThatPicturesDrawingOnly) {
  TCustomFFmpeg Engine;
  std::vector<THookCall> Calls;
  const std::string Out = Dir.File("raising.mkv");
  Convert(Engine, Out, [&](TCustomFFmpeg& E) {
    // PaintRed runs before the throw on picture 1, yet that picture comes out unpainted: the
    // bitmap of a call that raises is not taken back.
    Internals(E).OnCustomHookHandler = RecordingHook(Calls, [](int) { return true; }, [](int AFrame, bool&, bool&) {
      if (AFrame == 1) throw std::runtime_error("brush broke");
    });
  });
  EXPECT_EQ(Calls.size(), 25u) << "hooking goes on";
  // The message is the fixed prefix followed by the exception's text, logged at level 0.
  EXPECT_TRUE(Logged("Error occurs OnCustomHook: brush broke"));
  const TDecodedVideo V = DecodeVideo(Out);
  ASSERT_EQ(V.Frames(), 25u);
  EXPECT_FALSE(LooksRed(V.First, 4, 4));
  EXPECT_TRUE(LooksRed(V.Last, 4, 4));

}

TEST_F(FFmpegHooks, HooksNeverWriteIntoTheDecodersPictures) {
  // 23 pictures with a key picture every 12: the last is predicted from the 13th on.
  TVideoSpec Spec;
  Spec.FileName = Dir.File("predicted.avi");
  Spec.WithAudio = false;
  // 0.92 s at 25 pictures a second gives the 23 pictures checked below.
  Spec.Seconds = 0.92;
  MakeVideo(Spec);
  TCustomFFmpeg Plain, Engine;
  Convert(Plain, Dir.File("plain.mkv"), nullptr, Spec.FileName);
  std::vector<THookCall> Calls;
  Convert(
      Engine, Dir.File("hooked.mkv"),
      [&](TCustomFFmpeg& E) {
        Internals(E).OnCustomHookHandler = RecordingHook(
            Calls, [](int N) { return N == 14; }, nullptr);
      },
      Spec.FileName);
  const TDecodedVideo Baseline = DecodeVideo(Dir.File("plain.mkv")), V = DecodeVideo(Dir.File("hooked.mkv"));
  ASSERT_EQ(V.Frames(), 23u);
  EXPECT_FALSE(LooksRed(V.Last, 4, 4));
  EXPECT_GE(CloseLumaShare(V.Last, Baseline.Last, 0), 0.6) << "the pictures after it come from a clean reference";
}

TEST_F(FFmpegHooks, DeinterlacingWorksOnTheCopyTheHooksSee) {
  TCustomFFmpeg Plain, Deinterlaced, Hooked;
  Convert(Plain, Dir.File("plain.mkv"));
  // DoDeinterlace alone, with no hook, gives the reference for the hooked run.
  Convert(Deinterlaced, Dir.File("deint.mkv"), [](TCustomFFmpeg& E) { Internals(E).DoDeinterlace = 1; });
  std::vector<THookCall> Calls;
  Convert(Hooked, Dir.File("deint-hooked.mkv"), [&](TCustomFFmpeg& E) {
    Internals(E).DoDeinterlace = 1;
    Internals(E).OnCustomHookHandler = RecordingHook(
        Calls, [](int) { return false; }, [](int, bool& AUpdate, bool&) { AUpdate = false; });
  });
  const TDecodedVideo P = DecodeVideo(Dir.File("plain.mkv")), D = DecodeVideo(Dir.File("deint.mkv")),
                      H = DecodeVideo(Dir.File("deint-hooked.mkv"));
  ASSERT_EQ(D.Frames(), 25u);
  // Shows that deinterlacing changes this input at all, so the equality checks below are not
  // trivially true.
  EXPECT_GT(MaxDifference(D.Last, P.Last, 0, 0), 0) << "the second field is filtered";
  EXPECT_EQ(Calls.size(), 25u);
  EXPECT_EQ(MaxDifference(H.Last, D.Last, 0, 0), 0);
  EXPECT_EQ(MaxDifference(H.Last, D.Last, 2, 0), 0);
}

TEST_F(FFmpegHooks, TheBitmapFollowsAPictureSizeChange) {
  const std::string Changing = Dir.File("sizes.avi");
  // Growing: rows of the larger picture would run past a bitmap of the first size.
  MakeVideoWithSizeChange(Changing, 176, 144, 320, 240, 10);
  TCustomFFmpeg Engine;
  std::vector<THookCall> Calls;
  Convert(
      Engine, Dir.File("sizes.mkv"),
      [&](TCustomFFmpeg& E) {
        // The output size is fixed at 320x240, yet the checks below show the hook receives each
        // input size, 176x144 first and 320x240 last.
        E.SetFrameSize("320x240");
        Internals(E).OnCustomHookHandler = RecordingHook(Calls, [](int) { return true; }, nullptr);
      },
      Changing);
  // 20 calls in all; painting every picture also covers the larger ones.
  ASSERT_EQ(Calls.size(), 20u);
  EXPECT_EQ(Calls.front().Width, 176);
  EXPECT_EQ(Calls.front().Height, 144);
  EXPECT_EQ(Calls.back().Width, 320);
  EXPECT_EQ(Calls.back().Height, 240);
  const TDecodedVideo V = DecodeVideo(Dir.File("sizes.mkv"));
  EXPECT_TRUE(LooksRed(V.Last, 4, 4)) << "the larger pictures are painted too";
}

TEST_F(FFmpegHooks, NoConversionToTheBitmapFormatEndsHooking) {
  TCustomFFmpeg Engine;
  std::vector<THookCall> Calls;
  Convert(Engine, Dir.File("noformat.mkv"), [&](TCustomFFmpeg& E) {
    // With no bitmap format, no conversion context can be made: the hook is never called, the
    // failure is logged and hooking is marked stopped.
    Internals(E).HookPixFmt = AV_PIX_FMT_NONE;
    Internals(E).OnCustomHookHandler = RecordingHook(Calls, [](int) { return true; }, nullptr);
  });
  EXPECT_TRUE(Calls.empty());
  EXPECT_TRUE(Logged("Cannot initialize the toRGB conversion context"));
  EXPECT_TRUE(Internals(Engine).CustomHookStopped);
  EXPECT_EQ(Internals(Engine).HookAction, haStop);
}

// The fixture module, loaded once per process, and its counters.
class FFmpegHookModules : public FFmpegHooks {
protected:
  // The base SetUp runs first so that the input exists before the module is opened.
  void SetUp() override {
    FFmpegHooks::SetUp();
    Module = PEMMET_TEST_FIXTURES "/hooks/hookmodule.so";
    // dlopen on a path already loaded in the process returns the same object, so the counters read
    // here are the ones the engine's copy of the module writes.
    Handle = dlopen(Module.c_str(), RTLD_NOW);
    ASSERT_NE(Handle, nullptr);
    // Both exported symbols must resolve, or the SetUp assertion fails before any test body runs.
    Processed = static_cast<int*>(dlsym(Handle, "PemmetHookProcessed"));
    Pts = static_cast<int64_t*>(dlsym(Handle, "PemmetHookPts"));
    ASSERT_TRUE(Processed && Pts);
  }
  void TearDown() override {
    // Handle stays null when dlopen failed, so only a successful open is closed.
    if (Handle) dlclose(Handle);
  }

  // The times the module processed in the last run.
  std::vector<int64_t> ProcessedTimes() const { return std::vector<int64_t>(Pts, Pts + std::min(*Processed, 256)); }

  void ConvertWithModule(TCustomFFmpeg& AEngine, const std::string& AOutput, const std::string& AArguments,
                         const TOptions& AOptions = nullptr) {
    *Processed = 0;
    Convert(AEngine, AOutput, [&](TCustomFFmpeg& E) {
      // Arguments follow the module path directly, so they must begin with their own space, as "
      // paint" does.
      E.AddVideoHook(Module + AArguments);
      if (AOptions) AOptions(E);
    });
  }

  std::string Module;
  void* Handle = nullptr;
  int* Processed = nullptr;
  int64_t* Pts = nullptr;
};

TEST_F(FFmpegHookModules, ModulesChangeThePicturesThatGoOn) {
  TCustomFFmpeg Plain;
  Convert(Plain, Dir.File("plain.mkv"));
  const TDecodedVideo Baseline = DecodeVideo(Dir.File("plain.mkv"));
  TCustomFFmpeg Engine;
  const std::string Out = Dir.File("module.mkv");
  ConvertWithModule(Engine, Out, " paint");
  // No before-hook handler and no ranges are set here, so all 25 pictures reach the module.
  EXPECT_EQ(*Processed, 25) << "without handler or ranges every picture goes to the modules";
  EXPECT_TRUE(Internals(Engine).UsingVHook);
  const TDecodedVideo V = DecodeVideo(Out);
  ASSERT_EQ(V.Frames(), 25u);
  for (const TDecodedPicture* P : {&V.First, &V.Last}) {
    // Luma is 255 at rows 0 and 15 but not at row 100, so the module's change is confined to the
    // top rows.
    EXPECT_EQ(P->At(0, 10, 0), 255);
    EXPECT_EQ(P->At(0, 300, 15), 255);
    EXPECT_NE(P->At(0, 10, 100), 255);
  }
  // The module painted a copy: the decoder's own pictures, which later ones are
  // predicted from, stay clean.
  EXPECT_EQ(MaxDifference(V.Last, Baseline.Last, 0, 16), 0);
}

TEST_F(FFmpegHookModules, RangesChooseThePicturesAndThePastLastRangeEndsHooking) {
  // Runs a probe conversion to learn the time of the first picture, so the ranges can be built
  // from real times; 0 if the hook was never called.
  const int64_t Base = [&] {
    TCustomFFmpeg Probe;
    std::vector<THookCall> Calls;
    Convert(Probe, Dir.File("probe.mkv"), [&](TCustomFFmpeg& E) {
      Internals(E).OnCustomHookHandler = RecordingHook(Calls, [](int) { return false; }, nullptr);
    });
    return Calls.empty() ? int64_t(0) : Calls[0].Pts;
  }();
  // Picture F (from 0) is at Base + F * 40000 µs, e.g. At(5) = Base + 200000.
  auto At = [Base](int AFrame) { return Base + AFrame * int64_t(40000); };
  struct TCase {
    const char* Name;
    std::vector<THookRange> Ranges;
    std::vector<int> Frames;  // pictures (from 0) that reach the module
    bool StillHooking;
  } Cases[] = {
      // Both ends belong to a range; the last range's end stops hooking for good.
      {"two ranges", {{At(15), At(17)}, {At(5), At(10)}}, {5, 6, 7, 8, 9, 10, 15, 16, 17}, false},
      {"overlapping", {{At(3), At(8)}, {At(2), At(4)}}, {2, 3, 4, 5, 6, 7, 8}, false},
      {"open to the end", {{At(20), At(100)}}, {20, 21, 22, 23, 24}, true},
      {"one microsecond past", {{At(3), At(3) + 1}}, {3}, false},
  };
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    // No module arguments here; only the ranges choose the pictures.
    ConvertWithModule(Engine, Dir.File("ranges.mkv"), "", [&](TCustomFFmpeg& E) { E.SetHookRanges(C.Ranges); });
    std::vector<int64_t> Expected;
    for (int F : C.Frames) Expected.push_back(At(F));
    EXPECT_EQ(ProcessedTimes(), Expected) << C.Name;
    EXPECT_EQ(Internals(Engine).UsingVHook, C.StillHooking) << C.Name;
  }
}

TEST_F(FFmpegHookModules, TheBeforeHookDecidesPerPicture) {
  struct TCase {
    const char* Name;
    std::function<void(int, THookAction&)> Decide;  // picture number from 1
    int Processed;
    bool StillHooking;
  } Cases[] = {
      {"odd pictures only", [](int N, THookAction& A) { A = N % 2 ? haContinue : haIgnore; }, 13, true},
      // Left untouched, the previous picture's decision stands.
      {"ignore from the fourth on",
       [](int N, THookAction& A) {
         // Set once at picture 4 and never reset, haIgnore holds for every later picture, so only
         // 3 are processed.
         if (N == 4) A = haIgnore;
       },
       3, true},
      {"stop at the sixth", [](int N, THookAction& A) { A = N >= 6 ? haStop : haContinue; }, 5, false},
      {"raise at the third",
       [](int N, THookAction&) {
         // A throwing handler counts as a stop: 2 pictures processed, hooking off, and the error
         // logged.
         if (N == 3) throw std::runtime_error("host gone");
       },
       2, false},
  };
  for (const TCase& C : Cases) {
    TCustomFFmpeg Engine;
    // Log is cleared per case, so the check after the loop sees only the last case, which is the
    // raising one; the case order matters.
    Log.clear();
    int Calls = 0;
    ConvertWithModule(Engine, Dir.File("before.mkv"), "", [&](TCustomFFmpeg& E) {
      Internals(E).OnBeforeHookHandler = [&](TCustomFFmpeg* ASender, int64_t, THookAction& AAction) {
        ++Calls;
        // The handler reads the current picture number from the sending engine's HookFrameNumber.
        C.Decide(Internals(*ASender).HookFrameNumber, AAction);
      };
    });
    EXPECT_EQ(*Processed, C.Processed) << C.Name;
    EXPECT_EQ(Internals(Engine).UsingVHook, C.StillHooking) << C.Name;
    // While hooking continues every picture is asked about; after a stop the handler is asked once
    // more, at the stopping picture, and never again. For example, stop at the sixth gives 6
    // calls.
    EXPECT_EQ(Calls, C.StillHooking ? 25 : C.Processed + 1) << C.Name << ": no question after the stop";
  }
  EXPECT_TRUE(Logged("Error occurs OnBeforeHook: host gone"));
}

TEST_F(FFmpegHookModules, TheCustomHookExcludesTheModules) {
  TCustomFFmpeg Engine;
  std::vector<THookCall> Calls;
  // Module and custom hook are both set; the custom hook stops at picture 2.
  ConvertWithModule(Engine, Dir.File("both.mkv"), "", [&](TCustomFFmpeg& E) {
    Internals(E).OnCustomHookHandler = RecordingHook(
        Calls, [](int) { return false; }, [](int AFrame, bool&, bool& AStop) { AStop = AFrame == 2; });
  });
  EXPECT_EQ(Calls.size(), 2u);
  // After the custom hook stops, pictures still do not fall through to the module.
  EXPECT_EQ(*Processed, 0) << "not even once the custom hook has stopped";
}

// A component with two short video tasks whose output records ask for a hook.
class FFmpegHooksComponent : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    ASSERT_TRUE(Converter.LoadLibraries("", true)) << Converter.LastErrorText();
    // Runs on the conversion thread, hence the lock. Index -1 marks the end of the batch; every
    // call notifies so the waiter can recheck.
    Converter.OnTerminate = [this](int32_t AIndex, bool, bool AException, const std::string& AMessage) {
      std::lock_guard<std::mutex> Guard(Mutex);
      EXPECT_FALSE(AException) << AMessage;
      if (AIndex == -1) BatchEnded = true;
      Ended.notify_all();
    };
  }

  // Two 0.4 s inputs at 160x120 give 10 pictures each at 25 pictures a second.
  void RunTwoTasks(const std::function<void(TOutputOptions&)>& AChange) {
    for (int I = 0; I < 2; ++I) {
      TVideoSpec Spec;
      Spec.FileName = Dir.File("task" + std::to_string(I) + ".avi");
      Spec.Seconds = 0.4;
      Spec.Video.Width = 160;
      Spec.Video.Height = 120;
      MakeVideo(Spec);
      const int32_t Index = Converter.AddTask(Spec.FileName);
      // Task indices must come out 0 and 1 in the order added.
      ASSERT_EQ(Index, I) << Converter.LastErrorText();
      TOutputOptions Options;
      ResetOutputOptions(Options);
      Options.VideoCodec = "mpeg4";
      Options.DisableAudio = true;
      // AChange runs after the defaults and the common settings, so it can override them.
      AChange(Options);
      ASSERT_TRUE(Converter.SetTaskOutput(Index, Dir.File("task" + std::to_string(I) + "-out.avi"), &Options))
          << Converter.LastErrorText();
    }
    // Starts the batch; the wait below blocks until OnTerminate reports index -1.
    Converter.StartConversion(1);
    std::unique_lock<std::mutex> Guard(Mutex);
    // The predicate guards against spurious wakeups and against a batch that ended before the wait
    // began; the test fails after 60 s.
    ASSERT_TRUE(Ended.wait_for(Guard, std::chrono::seconds(60), [&] { return BatchEnded; }));
  }

  // Ten pictures of each task, in order.
  static std::vector<std::pair<int32_t, int64_t>> TenPicturesEach(const std::function<int64_t(int32_t)>& AValue) {
    std::vector<std::pair<int32_t, int64_t>> Expected;
    for (int32_t Task = 0; Task < 2; ++Task)
      for (int32_t Picture = 0; Picture < 10; ++Picture) Expected.push_back({Task, AValue(Picture)});
    return Expected;
  }

  TTempDir Dir;
  TRvAVConverter Converter;
  std::mutex Mutex;
  std::condition_variable Ended;
  bool BatchEnded = false;
  std::vector<std::pair<int32_t, int64_t>> Seen;  // task index, frame number or time
};

// The host receives each task's index together with picture numbers 1 to 10, task 0 entirely
// before task 1.
TEST_F(FFmpegHooksComponent, TheCustomHookReachesTheHostWithTheTaskIndex) {
  Converter.OnCustomHook = [&](int32_t AIndex, THookBitmap* ABitmap, int32_t AFrameNumber, int64_t, bool& AUpdate,
                               bool&) {
    std::lock_guard<std::mutex> Guard(Mutex);
    Seen.push_back({AIndex, AFrameNumber});
    // Each bitmap has the task's 160-pixel width.
    EXPECT_EQ(ABitmap->Width(), 160);
    AUpdate = false;
  };
  RunTwoTasks([](TOutputOptions& AOptions) { AOptions.CustomHook = true; });
  EXPECT_EQ(Seen, TenPicturesEach([](int32_t APicture) { return APicture + 1; }));
}

TEST_F(FFmpegHooksComponent, TheBeforeHookReachesTheHostWithTheTaskIndex) {
  Converter.OnBeforeHook = [&](int32_t AIndex, int64_t APTS, THookAction& AAction) {
    std::lock_guard<std::mutex> Guard(Mutex);
    Seen.push_back({AIndex, APTS});
    // Returning haContinue for every picture keeps the before hook asked for all 20.
    AAction = haContinue;
  };
  RunTwoTasks([](TOutputOptions& AOptions) {
    AOptions.BeforeHook = true;
    // The before hook is asked only when a module is present, so one is added through the extra
    // options.
    AOptions.ExtraOptions = "vhook=" PEMMET_TEST_FIXTURES "/hooks/hookmodule.so";
  });
  ASSERT_EQ(Seen.size(), 20u);
  const int64_t Base = Seen[0].second;
  // The same Base holds for both tasks, so each task's times start at the same value and step by
  // 40000 µs.
  EXPECT_EQ(Seen, TenPicturesEach([Base](int32_t APicture) { return Base + APicture * int64_t(40000); }));
}

}  // namespace
