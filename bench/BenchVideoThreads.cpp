// pemmet-bench-threads: one video conversion with pemmet-transcode, its codecs on one
// thread each (-threads 1) against the threads the engine fits to the processors (no
// -threads). The input is made once: --seconds of 1920x1080 H.264 (MPEG-4 Part 2 when
// the libraries have no H.264 encoder) with AAC sound in Matroska; each run converts it
// to MPEG-4 Part 2 at 4 Mbit/s with MP3 sound in AVI. Every run is a process of its
// own; making the input and checking the outputs are done by this program started again
// with a mode argument, so that this process never loads a codec library (see
// BenchProcess.h).
//
//   pemmet-bench-threads [--rounds N] [--seconds S] [--transcode PROGRAM] [--keep]
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AVCodecHlpr.h"
#include "AVUtilHlpr.h"
#include "BenchProcess.h"
#include "BenchReport.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// Floor for one-thread median wall over fitted median wall; for example, 14 s against 10 s gives
// 1.4 and just reaches it.
constexpr double TargetSpeedUp = 1.4;
// CheckOutput expects lround(Seconds × 25) pictures, so this must equal the picture rate of the
// made input; for example, 10 s gives 250.
constexpr int FramesPerSecond = 25;

struct TSettings {
  int Rounds = 5;
  // Within the 1-to-600 range that --seconds accepts.
  double Seconds = 10;
  std::string Transcode = PEMMET_TRANSCODE_BINARY;
  bool Keep = false;
};

// ---- Child modes: the work with the codec libraries

bool LoadLibraries() {
  // Only the child modes call this, so the timing process itself never loads the codec libraries.
  if (!LoadAVLibs("", true)) {
    std::cerr << "cannot load the codec libraries: " << AVLibsError() << '\n';
    return false;
  }
  // Keeps the libraries' log to errors, so only real failures show.
  av::av_log_set_level(AV_LOG_ERROR);
  return true;
}

// Exits 1 on a load or MakeMedia failure; on success, the chosen codec name is the only stdout
// line, which the parent captures and prints.
int MakeInput(const std::string& AFileName, double ASeconds) {
  if (!LoadLibraries()) return 1;
  TMediaSpec Spec;
  Spec.FileName = AFileName;
  Spec.Format = "matroska";
  Spec.Seconds = ASeconds;
  Spec.HasVideo = true;
  // When no libx264 encoder is present, the input falls back to MPEG-4 Part 2.
  Spec.Video.Codec = av::avcodec_find_encoder_by_name("libx264") ? "libx264" : "mpeg4";
  Spec.Video.Width = 1920;
  Spec.Video.Height = 1080;
  Spec.Video.BitRate = 8000000;
  Spec.Video.MaxBFrames = 2;
  Spec.Audio.push_back(TAudioTrack{"aac", 48000, 2, {440.0, 554.37}, 160000, ""});
  try {
    MakeMedia(Spec);
  } catch (const std::exception& E) {
    std::cerr << E.what() << '\n';
    return 1;
  }
  std::cout << Spec.Video.Codec << '\n';
  return 0;
}

// "<pictures> <first bar> <sound seconds>" of a converted file.
int PrintVideoCheck(const std::string& AFileName) {
  // Both decodes must succeed, or nothing is printed and the parent's parse throws.
  if (!LoadLibraries()) return 1;
  try {
    const TDecodedVideo Video = DecodeVideo(AFileName);
    const TDecodedAudio Sound = DecodeAudio(AFileName);
    // Sound seconds are sample frames over the rate; for example, 480000 / 48000 gives 10. A zero
    // rate prints 0 rather than dividing by zero.
    std::cout << Video.Frames() << ' ' << Video.Codec << ' ' << Video.Width << 'x' << Video.Height << ' '
              << (Sound.SampleRate > 0 ? double(Sound.Frames()) / Sound.SampleRate : 0.0) << '\n';
  } catch (const std::exception& E) {
    std::cerr << E.what() << '\n';
    return 1;
  }
  return 0;
}

// Each mode needs its exact argument count; anything else gives -1.
int RunChildMode(int AArgc, char** AArgv) {
  const std::string Mode = AArgv[1];
  // atof yields 0 for text it cannot read.
  if (Mode == "--make-video" && AArgc == 4) return MakeInput(AArgv[2], std::atof(AArgv[3]));
  if (Mode == "--video-check" && AArgc == 3) return PrintVideoCheck(AArgv[2]);
  return -1;
}

// ---- The benchmark

TCommand TranscodeCommand(const TSettings& ASettings, const std::string& AInput, const std::string& AOutput,
                          bool AOneThread) {
  TCommand Command{ASettings.Transcode};
  // "-threads 1" goes once before -i and once before the output options, so by the ffmpeg
  // convention of options applying to the file they precede, both decoding and encoding get one
  // thread.
  if (AOneThread) Command.insert(Command.end(), {"-threads", "1"});
  Command.insert(Command.end(), {"-i", AInput});
  if (AOneThread) Command.insert(Command.end(), {"-threads", "1"});
  Command.insert(Command.end(),
                 {"-vcodec", "mpeg4", "-vb", "4000000", "-acodec", "libmp3lame", "-ab", "192000", AOutput});
  return Command;
}

// Joins with single spaces and no quoting; it is only for display.
std::string CommandText(const TCommand& ACommand) {
  std::string Text;
  for (const std::string& Part : ACommand) Text += (Text.empty() ? "" : " ") + Part;
  return Text;
}

TContender Contender(const TSettings& ASettings, const TBenchFolder& AFolder, const std::string& AInput,
                     bool AOneThread, std::shared_ptr<std::string> ALastOut) {
  // Each contender has its own counter, and Tag keeps the two sides' files and logs apart, as in
  // one-3.avi and fitted-3.avi.
  auto RunNumber = std::make_shared<int>(0);
  const std::string Tag = AOneThread ? "one" : "fitted";
  // Tag, AInput, RunNumber and ALastOut are copied, while ASettings and AFolder are referenced and
  // must outlive RunInTurns.
  return {AOneThread ? "-threads 1" : "threads fitted", [=, &ASettings, &AFolder] {
            const std::string Out = AFolder.File(FormatText("%s-%d.avi", Tag.c_str(), ++*RunNumber));
            TRunMeasure Measure = RunPipeline({TranscodeCommand(ASettings, AInput, Out, AOneThread)},
                                              {AFolder.File(Tag + ".log")});
            // A run whose output has no positive size fails even after a zero exit.
            if (Measure.Succeeded && FileSizeOf(Out) <= 0) {
              Measure.Succeeded = false;
              Measure.Failure = Out + " was not written";
            }
            // The previous output is deleted once the next is written, so one file per side stays
            // on disk, and that last one is what CheckOutput reads.
            if (!ALastOut->empty()) fs::remove(*ALastOut);
            *ALastOut = Out;
            return Measure;
          }};
}

// True when the output holds every picture and the whole sound.
bool CheckOutput(const std::string& AFileName, double ASeconds) {
  // The decoding runs in a child mode; its one line is read as pictures, codec, size and sound
  // seconds.
  std::istringstream Text(CaptureSelf({"--video-check", AFileName}));
  size_t Pictures = 0;
  std::string Codec, Size;
  double Sound = 0;
  if (!(Text >> Pictures >> Codec >> Size >> Sound)) throw std::runtime_error(AFileName + ": nothing came back");
  // For example, 10 s gives 250 pictures, and the sound may be off by under 0.2 s: 9.85 passes,
  // 9.75 fails.
  const size_t Expected = static_cast<size_t>(std::lround(ASeconds * FramesPerSecond));
  const bool Good =
      Pictures == Expected && Codec == "mpeg4" && Size == "1920x1080" && std::fabs(Sound - ASeconds) < 0.2;
  std::cout << FormatText("  %s: %zu pictures (%zu expected), %s %s, %.2f s of sound: %s\n", AFileName.c_str(),
                          Pictures, Expected, Codec.c_str(), Size.c_str(), Sound, Good ? "good" : "WRONG");
  return Good;
}

[[noreturn]] void Usage(const std::string& AWhy) {
  std::cerr << AWhy
            << "\nusage: pemmet-bench-threads [--rounds N (>= 3)] [--seconds S] [--transcode PROGRAM] [--keep]\n";
  std::exit(2);
}

TSettings ParseSettings(int AArgc, char** AArgv) {
  TSettings Settings;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    const char* Next = I + 1 < AArgc ? AArgv[I + 1] : nullptr;
    if (Arg == "--rounds") {
      Settings.Rounds = RoundsArgument(Arg, Next, Usage);
      ++I;
    } else if (Arg == "--seconds") {
      Settings.Seconds = PositiveArgument(Arg, Next, Usage);
      // PositiveArgument's value is further limited to 1–600 s.
      if (Settings.Seconds < 1 || Settings.Seconds > 600) Usage("--seconds takes 1 to 600");
      ++I;
    } else if (Arg == "--transcode") {
      if (!Next || !*Next) Usage("--transcode needs a program");
      Settings.Transcode = Next;
      ++I;
    } else if (Arg == "--keep") {
      Settings.Keep = true;
    } else {
      Usage("unknown argument \"" + Arg + "\"");
    }
  }
  return Settings;
}

int RunBenchmark(const TSettings& ASettings) {
  // Checked before the input is made, which at full size takes time and disk.
  if (!ProgramInPath(ASettings.Transcode)) {
    std::cerr << ASettings.Transcode << " cannot be run; build pemmet-transcode or name it with --transcode\n";
    return 1;
  }
  // Measured before the input is made and again after the runs, so a busy machine shows in the
  // report.
  const double CoresAtStart = CoresLent(2, 1.0);
  TBenchFolder Folder("pemmet-bench-threads");
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = Folder.File("input.mkv");
  // The child prints the codec it used; Trim drops the newline.
  const std::string Codec = CaptureSelf({"--make-video", Input, FormatText("%.3f", ASettings.Seconds)});
  std::cout << FormatText("Video conversion with pemmet-transcode: -threads 1 against the fitted threads, %d rounds "
                          "in turns\n  input: %.0f s of 1920x1080 %s + AAC, %s\n  cores lent at start: %.2f\n",
                          ASettings.Rounds, ASettings.Seconds, Trim(Codec).c_str(),
                          FormatBytes(FileSizeOf(Input)).c_str(), CoresAtStart)
            << "  command: " << CommandText(TranscodeCommand(ASettings, Input, "OUT.avi", true)) << '\n'
            << "  (the fitted run without either -threads 1)\n";

  // Each string receives its contender's last output for the checks after timing.
  auto OneOut = std::make_shared<std::string>(), FittedOut = std::make_shared<std::string>();
  const std::vector<TContender> Contenders{Contender(ASettings, Folder, Input, true, OneOut),
                                           Contender(ASettings, Folder, Input, false, FittedOut)};
  // R[0] is the one-thread side and R[1] the fitted side, in the order Contenders lists them.
  const std::vector<TContenderResult> R = RunInTurns(Contenders, ASettings.Rounds, &std::cout);
  TTable Table({"", R[0].Name, R[1].Name});
  Table.AddRow({"wall time, median", FormatSeconds(R[0].MedianWall()), FormatSeconds(R[1].MedianWall())});
  Table.AddRow({"wall time, runs", FormatRunTimes(R[0].WallTimes()), FormatRunTimes(R[1].WallTimes())});
  Table.AddRow({"CPU time, median", FormatSeconds(R[0].MedianCpu()), FormatSeconds(R[1].MedianCpu())});
  Table.AddRow({"peak memory", FormatMiB(R[0].PeakKiB()), FormatMiB(R[1].PeakKiB())});
  std::cout << '\n';
  Table.Print(std::cout);
  // Above 1 means the fitted threads are faster.
  std::cout << "  speed-up -threads 1 / fitted (median wall): "
            << FormatRatioAtLeast(R[0].MedianWall() / R[1].MedianWall(), TargetSpeedUp) << '\n'
            << FormatText("  cores lent at the end: %.2f (below 2, the machine bounds the speed-up)\n",
                          CoresLent(2, 1.0));
  // Outputs are checked only after all timing, so decoding never disturbs a run; && skips the
  // fitted check once the first fails, and a wrong output makes the exit 1 even after the report.
  const bool Good = CheckOutput(*OneOut, ASettings.Seconds) && CheckOutput(*FittedOut, ASettings.Seconds);
  return Good ? 0 : 1;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  return BenchMain(AArgc, AArgv, "pemmet-bench-threads", RunChildMode,
                   [&] { return RunBenchmark(ParseSettings(AArgc, AArgv)); });
}
