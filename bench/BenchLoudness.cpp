// pemmet-bench-loudness: what measuring the loudness while converting costs. One
// ten-minute WAV becomes an MP3 with pemmet-convert, with and without
// "--replaygain track", in alternating runs (each a process of its own); the ratio of
// the median wall times is printed against its target. The input is made, and the
// outputs' tags checked, by this program started again with a mode argument, so that
// this process never loads a codec library (see BenchProcess.h).
//
//   pemmet-bench-loudness [--rounds N] [--seconds S] [--convert PROGRAM] [--keep]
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

constexpr double TargetRatio = 1.05;

struct TSettings {
  int Rounds = 5;
  double Seconds = 600;
  std::string Convert = PEMMET_CONVERT_BINARY;
  bool Keep = false;
};

// One conversion per call into a folder no run has used; a run that leaves no MP3, or
// (with the option) one without its tag, fails.
TContender ConvertContender(const TSettings& ASettings, const TBenchFolder& AFolder, const std::string& AInput,
                            bool AReplayGain) {
  auto RunNumber = std::make_shared<int>(0);
  const std::string Name = AReplayGain ? "--replaygain track" : "plain";
  return {Name, [=, &ASettings, &AFolder] {
            const std::string Out = AFolder.File(FormatText("out-%s-%d", AReplayGain ? "rg" : "plain", ++*RunNumber));
            TCommand Command{ASettings.Convert, "-j", "1", "-o", Out};
            if (AReplayGain) Command.insert(Command.end(), {"--replaygain", "track"});
            Command.push_back(AInput);
            TRunMeasure Measure = RunPipeline({Command}, {Out + ".log"});
            const std::vector<std::string> Files = Mp3FilesIn(Out);
            if (Measure.Succeeded && (Files.size() != 1 || HasTrackGainTag(Files[0]) != AReplayGain)) {
              Measure.Succeeded = false;
              Measure.Failure = Out + ": not one MP3 with" + (AReplayGain ? "" : "out") + " a track gain";
            }
            std::error_code Ignored;
            fs::remove_all(Out, Ignored);
            return Measure;
          }};
}

[[noreturn]] void Usage(const std::string& AWhy) {
  std::cerr << AWhy
            << "\nusage: pemmet-bench-loudness [--rounds N (>= 3)] [--seconds S] [--convert PROGRAM] [--keep]\n";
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
  TBenchFolder Folder("pemmet-bench-loudness");
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = Folder.File("input.wav");
  const TRunMeasure Made = RunSelf({"--make-input", "wav", FormatText("%.3f", ASettings.Seconds), "0", Input});
  if (!Made.Succeeded) throw std::runtime_error("making " + Input + ": " + Made.Failure);
  std::cout << FormatText("ReplayGain's cost: %.0f s of 16-bit stereo WAV to MP3 with pemmet-convert -j 1, without "
                          "and with --replaygain track, %d rounds in turns\n",
                          ASettings.Seconds, ASettings.Rounds)
            << "input: " << Input << " (" << FormatBytes(FileSizeOf(Input)) << ")\n\n";
  const std::vector<TContender> Contenders{ConvertContender(ASettings, Folder, Input, false),
                                           ConvertContender(ASettings, Folder, Input, true)};
  const std::vector<TContenderResult> Results = RunInTurns(Contenders, ASettings.Rounds, &std::cout);
  const TContenderResult& Plain = Results[0];
  const TContenderResult& Gain = Results[1];
  TTable Table({"", Plain.Name, Gain.Name});
  Table.AddRow({"wall time, median", FormatSeconds(Plain.MedianWall()), FormatSeconds(Gain.MedianWall())});
  Table.AddRow({"wall time, runs", FormatRunTimes(Plain.WallTimes()), FormatRunTimes(Gain.WallTimes())});
  Table.AddRow({"CPU time, median", FormatSeconds(Plain.MedianCpu()), FormatSeconds(Gain.MedianCpu())});
  Table.AddRow({"peak memory", FormatMiB(Plain.PeakKiB()), FormatMiB(Gain.PeakKiB())});
  std::cout << '\n';
  Table.Print(std::cout);
  std::cout << "  with / without --replaygain track (median wall): "
            << FormatRatioAgainst(Gain.MedianWall() / Plain.MedianWall(), TargetRatio) << '\n'
            << "  with / without (median CPU): " << FormatRatio(Gain.MedianCpu() / Plain.MedianCpu()) << '\n';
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
    std::cerr << "pemmet-bench-loudness: " << E.what() << '\n';
    return 1;
  }
}
