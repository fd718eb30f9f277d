// pemmet-bench-blocks: one long file to MP3 on one encoder against several. A
// ten-minute WAV becomes a 192 kbit/s MP3 with pemmet-convert -j 1, with
// "--threads-per-file 1" and with "--threads-per-file N" (default 2), in alternating
// runs, each a process of its own; the ratios of the median wall and CPU times are
// printed against their targets, and each output must decode to the input's length.
// The input is made, and the outputs decoded, by this program started again with a
// mode argument, so that this process never loads a codec library (see BenchProcess.h).
//
//   pemmet-bench-blocks [--rounds N] [--seconds S] [--threads N] [--convert PROGRAM] [--keep]
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchAudioMedia.h"
#include "BenchProcess.h"
#include "BenchReport.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr double TargetWallRatio = 0.55;
constexpr double TargetCpuRatio = 1.1;

struct TSettings {
  int Rounds = 5;
  double Seconds = 600;
  int Threads = 2;
  std::string Convert = PEMMET_CONVERT_BINARY;
  bool Keep = false;
};

// The decoded length of the only MP3 in AFolder, in seconds; -1 when there is not one.
double DecodedSecondsIn(const std::string& AFolder) {
  const std::vector<std::string> Files = Mp3FilesIn(AFolder);
  if (Files.size() != 1) return -1;
  std::istringstream Text(CaptureSelf({"--audio-duration", Files[0]}));
  double Decoded = -1;
  return Text >> Decoded ? Decoded : -1;
}

// One conversion per call into a folder no run has used; a run whose MP3 does not
// decode to the input's length, to the sample at 44.1 kHz, fails.
TContender ConvertContender(const TSettings& ASettings, const TBenchFolder& AFolder, const std::string& AInput,
                            int AThreads) {
  auto RunNumber = std::make_shared<int>(0);
  return {FormatText("--threads-per-file %d", AThreads), [=, &ASettings, &AFolder] {
            const std::string Out = AFolder.File(FormatText("out-%d-%d", AThreads, ++*RunNumber));
            const TCommand Command{ASettings.Convert, "-j", "1", "-b", "192", "--threads-per-file",
                                   std::to_string(AThreads), "-o", Out, AInput};
            TRunMeasure Measure = RunPipeline({Command}, {Out + ".log"});
            const double Decoded = Measure.Succeeded ? DecodedSecondsIn(Out) : 0;
            if (Measure.Succeeded && std::fabs(Decoded - ASettings.Seconds) > 0.5 / 44100) {
              Measure.Succeeded = false;
              Measure.Failure = Out + FormatText(": the MP3 decodes to %.6f s, not %.6f s", Decoded, ASettings.Seconds);
            }
            std::error_code Ignored;
            fs::remove_all(Out, Ignored);
            return Measure;
          }};
}

[[noreturn]] void Usage(const std::string& AWhy) {
  std::cerr << AWhy
            << "\nusage: pemmet-bench-blocks [--rounds N (>= 3)] [--seconds S] [--threads N] [--convert PROGRAM] "
               "[--keep]\n";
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
      if (Settings.Seconds < 1 || Settings.Seconds > 3600) Usage("--seconds takes 1 to 3600");
      ++I;
    } else if (Arg == "--threads") {
      const double Threads = PositiveArgument(Arg, Next, Usage);
      if (Threads < 2 || Threads > 64 || Threads != std::floor(Threads)) Usage("--threads takes 2 to 64");
      Settings.Threads = static_cast<int>(Threads);
      ++I;
    } else if (Arg == "--convert") {
      if (!Next || !*Next) Usage("--convert needs a program");
      Settings.Convert = Next;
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
  if (!ProgramInPath(ASettings.Convert)) {
    std::cerr << ASettings.Convert << " cannot be run; build the pemmet-convert target or name it with --convert\n";
    return 1;
  }
  TBenchFolder Folder("pemmet-bench-blocks");
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = Folder.File("input.wav");
  const TRunMeasure Made = RunSelf({"--make-input", "wav", FormatText("%.3f", ASettings.Seconds), "0", Input});
  if (!Made.Succeeded) throw std::runtime_error("making " + Input + ": " + Made.Failure);
  std::cout << FormatText("One file on several encoders: %.0f s of 16-bit stereo WAV to MP3 at 192 kbit/s with "
                          "pemmet-convert -j 1, on one encoder and on %d, %d rounds in turns\n",
                          ASettings.Seconds, ASettings.Threads, ASettings.Rounds)
            << "input: " << Input << " (" << FormatBytes(FileSizeOf(Input)) << ")\n\n";
  const std::vector<TContender> Contenders{ConvertContender(ASettings, Folder, Input, 1),
                                           ConvertContender(ASettings, Folder, Input, ASettings.Threads)};
  const std::vector<TContenderResult> Results = RunInTurns(Contenders, ASettings.Rounds, &std::cout);
  const TContenderResult& One = Results[0];
  const TContenderResult& Many = Results[1];
  TTable Table({"", One.Name, Many.Name});
  Table.AddRow({"wall time, median", FormatSeconds(One.MedianWall()), FormatSeconds(Many.MedianWall())});
  Table.AddRow({"wall time, runs", FormatRunTimes(One.WallTimes()), FormatRunTimes(Many.WallTimes())});
  Table.AddRow({"CPU time, median", FormatSeconds(One.MedianCpu()), FormatSeconds(Many.MedianCpu())});
  Table.AddRow({"peak memory", FormatMiB(One.PeakKiB()), FormatMiB(Many.PeakKiB())});
  std::cout << '\n';
  Table.Print(std::cout);
  std::cout << FormatText("  %d encoders / one (median wall): ", ASettings.Threads)
            << FormatRatioAgainst(Many.MedianWall() / One.MedianWall(), TargetWallRatio) << '\n'
            << FormatText("  %d encoders / one (median CPU): ", ASettings.Threads)
            << FormatRatioAgainst(Many.MedianCpu() / One.MedianCpu(), TargetCpuRatio) << '\n';
  return 0;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  if (AArgc >= 2) {
    const int Code = RunBenchChildMode(AArgc, AArgv);
    if (Code >= 0) return Code;
  }
  try {
    return RunBenchmark(ParseSettings(AArgc, AArgv));
  } catch (const std::exception& E) {
    std::cerr << "pemmet-bench-blocks: " << E.what() << '\n';
    return 1;
  }
}
