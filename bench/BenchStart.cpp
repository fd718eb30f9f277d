// pemmet-bench-start: what starting costs. One 0.05 s WAV converted to MP3 by a whole
// pemmet-convert process, against pemmet-bench-bare, a program that only loads the four
// libraries such a conversion cannot do without (avutil, swresample, avcodec,
// avformat). Wall time and peak memory, medians of alternating runs, and their ratios;
// pemmet-convert should stay within 1.15 times the bare load on both.
//
//   pemmet-bench-start [--rounds N] [--convert PROGRAM] [--bare PROGRAM] [--keep]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchAudioMedia.h"
#include "BenchProcess.h"
#include "BenchReport.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// Ceiling that FormatRatioAgainst holds both the median wall-time ratio and the median peak-memory
// ratio to; for example, 46 ms against a 40 ms bare load gives 1.15, right at the limit.
constexpr double TargetRatio = 1.15;
// Sent to the input-making run as the text "0.050" and printed in the heading as "0.05".
constexpr double InputSeconds = 0.05;

struct TSettings {
  // Eleven runs per side give an odd count, so each median is the sixth value itself rather than
  // an average of two.
  int Rounds = 11;
  std::string Convert = PEMMET_CONVERT_BINARY;
  std::string Bare = PEMMET_BARE_BINARY;
  bool Keep = false;
};

// Returns to no caller, so ParseSettings needs no error path; it is handed to RoundsArgument as a
// plain function pointer, and exit code 2 keeps bad arguments apart from a failed run (1).
[[noreturn]] void Usage(const std::string& AWhy) {
  std::cerr << AWhy
            << "\nusage: pemmet-bench-start [--rounds N (>= 3)] [--convert PROGRAM] [--bare PROGRAM] [--keep]\n";
  std::exit(2);
}

TSettings ParseSettings(int AArgc, char** AArgv) {
  TSettings Settings;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    // Next is null for the last argument, so a trailing "--convert" or "--bare" falls through to
    // Usage as incomplete.
    const char* Next = I + 1 < AArgc ? AArgv[I + 1] : nullptr;
    if (Arg == "--rounds") {
      Settings.Rounds = RoundsArgument(Arg, Next, Usage);
      // Skips the value RoundsArgument read; a repeated option simply overwrites the earlier one.
      ++I;
    } else if ((Arg == "--convert" || Arg == "--bare") && Next && *Next) {
      (Arg == "--convert" ? Settings.Convert : Settings.Bare) = Next;
      ++I;
    } else if (Arg == "--keep") {
      Settings.Keep = true;
    } else {
      Usage("unknown or incomplete argument \"" + Arg + "\"");
    }
  }
  return Settings;
}

// Copies each run's peak in run order as doubles, the form Median takes.
std::vector<double> Peaks(const TContenderResult& AResult) {
  std::vector<double> Values;
  for (const TRunMeasure& Run : AResult.Runs) Values.push_back(static_cast<double>(Run.PeakKiB));
  return Values;
}

int RunBenchmark(const TSettings& ASettings) {
  // Both programs are checked before any folder or input is made, so a missing build costs
  // nothing.
  for (const std::string& Program : {ASettings.Convert, ASettings.Bare})
    if (!ProgramInPath(Program)) {
      std::cerr << Program << " cannot be run; build it or name it with --convert / --bare\n";
      return 1;
    }
  TBenchFolder Folder("pemmet-bench-start");
  // Keep is asked of the folder only under --keep.
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = Folder.File("short.wav");
  // The WAV is written by a run of this program in --make-input mode, and its failure text is
  // carried into the exception.
  const TRunMeasure Made = RunSelf({"--make-input", "wav", FormatText("%.3f", InputSeconds), "0", Input});
  if (!Made.Succeeded) throw std::runtime_error("making " + Input + ": " + Made.Failure);

  // Shared so every copy of the lambda counts together; each run writes to a fresh out-1, out-2
  // and so on, and never onto an earlier output.
  auto RunNumber = std::make_shared<int>(0);
  // Folder and ASettings are captured by reference; that holds because RunInTurns finishes inside
  // this function.
  const TContender Convert{"pemmet-convert", [&ASettings, &Folder, Input, RunNumber] {
                             const std::string Out = Folder.File(FormatText("out-%d", ++*RunNumber));
                             TRunMeasure Measure =
                                 RunPipeline({{ASettings.Convert, "-o", Out, Input}}, {Folder.File("convert.log")});
                             // A zero exit is not enough: the path given to -o must hold exactly
                             // one MP3, or the run counts as failed.
                             if (Measure.Succeeded && Mp3FilesIn(Out).size() != 1) {
                               Measure.Succeeded = false;
                               Measure.Failure = "no MP3 in " + Out;
                             }
                             return Measure;
                           }};
  // The bare program gets no arguments and no log file.
  const TContender Bare{"bare load", [&ASettings] { return RunPipeline({{ASettings.Bare}}); }};
  std::cout << FormatText("Start of pemmet-convert on one %.2f s WAV against a bare load of four libraries, %d rounds "
                          "in turns\n  cores lent at start: %.2f\n",
                          InputSeconds, ASettings.Rounds, CoresLent(1, 0.5));
  // R[0] is pemmet-convert and R[1] the bare load, in the order the contenders are listed.
  const std::vector<TContenderResult> R = RunInTurns({Convert, Bare}, ASettings.Rounds, &std::cout);
  const double ConvertPeak = Median(Peaks(R[0])), BarePeak = Median(Peaks(R[1]));
  TTable Table({"", R[0].Name, R[1].Name});
  Table.AddRow({"wall time, median", FormatSeconds(R[0].MedianWall()), FormatSeconds(R[1].MedianWall())});
  Table.AddRow({"wall time, fastest", FormatSeconds(R[0].FastestWall()), FormatSeconds(R[1].FastestWall())});
  Table.AddRow({"CPU time, median", FormatSeconds(R[0].MedianCpu()), FormatSeconds(R[1].MedianCpu())});
  // The medians go back to whole KiB for FormatMiB, dropping any half KiB an even round count can
  // give.
  Table.AddRow({"peak memory, median", FormatMiB(static_cast<int64_t>(ConvertPeak)),
                FormatMiB(static_cast<int64_t>(BarePeak))});
  std::cout << '\n';
  Table.Print(std::cout);
  // Above 1 means pemmet-convert is slower or larger; for example, 0.046 s / 0.040 s gives 1.15.
  std::cout << "  time ratio pemmet-convert / bare (median wall): "
            << FormatRatioAgainst(R[0].MedianWall() / R[1].MedianWall(), TargetRatio) << '\n'
            << "  time ratio (fastest wall, least disturbed): " << FormatRatio(R[0].FastestWall() / R[1].FastestWall())
            << '\n'
            << "  peak memory ratio pemmet-convert / bare (medians): "
            << FormatRatioAgainst(ConvertPeak / BarePeak, TargetRatio) << '\n'
            << "  this process's own peak memory (the floor of every figure above): " << FormatMiB(OwnPeakKiB())
            << '\n';
  return 0;
}

}  // namespace

// Settings are parsed only inside the benchmark lambda, so a child-mode start never meets
// ParseSettings and its Usage exit.
int main(int AArgc, char** AArgv) {
  return BenchMain(AArgc, AArgv, "pemmet-bench-start", RunBenchChildMode,
                   [&] { return RunBenchmark(ParseSettings(AArgc, AArgv)); });
}
