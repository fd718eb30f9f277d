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
#include "ConvertPair.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr double TargetRatio = 1.05;

using TSettings = TConvertBenchSettings;

// One conversion per call into a folder no run has used; a run that leaves no MP3, or
// (with the option) one without its tag, fails.
TContender ConvertContender(const TSettings& ASettings, const TBenchFolder& AFolder, const std::string& AInput,
                            bool AReplayGain) {
  auto RunNumber = std::make_shared<int>(0);
  const std::string Name = AReplayGain ? "--replaygain track" : "plain";
  return {Name, [=, &ASettings, &AFolder] {
            const std::string Out = AFolder.File(FormatText("out-%s-%d", AReplayGain ? "rg" : "plain", ++*RunNumber));
            // One encoder on both sides: blocks on the second core would leave the meter none.
            TCommand Command{ASettings.Convert, "-j", "1", "--threads-per-file", "1", "-o", Out};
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
  return ParseConvertBenchSettings(AArgc, AArgv, PEMMET_CONVERT_BINARY, Usage);
}

int RunBenchmark(const TSettings& ASettings) {
  if (!ConverterRuns(ASettings)) return 1;
  TBenchFolder Folder("pemmet-bench-loudness");
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = MakeWavInput(Folder, ASettings.Seconds);
  std::cout << FormatText("ReplayGain's cost: %.0f s of 16-bit stereo WAV to MP3 with pemmet-convert -j 1, without "
                          "and with --replaygain track, %d rounds in turns\n",
                          ASettings.Seconds, ASettings.Rounds)
            << "input: " << Input << " (" << FormatBytes(FileSizeOf(Input)) << ")\n\n";
  const std::vector<TContender> Contenders{ConvertContender(ASettings, Folder, Input, false),
                                           ConvertContender(ASettings, Folder, Input, true)};
  const std::vector<TContenderResult> Results = RunInTurns(Contenders, ASettings.Rounds, &std::cout);
  const TContenderResult& Plain = Results[0];
  const TContenderResult& Gain = Results[1];
  PrintPairTable(Plain, Gain);
  std::cout << "  with / without --replaygain track (median wall): "
            << FormatRatioAgainst(Gain.MedianWall() / Plain.MedianWall(), TargetRatio) << '\n'
            << "  with / without (median CPU): " << FormatRatio(Gain.MedianCpu() / Plain.MedianCpu()) << '\n';
  return 0;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  return BenchMain(AArgc, AArgv, "pemmet-bench-loudness", RunBenchChildMode,
                   [&] { return RunBenchmark(ParseSettings(AArgc, AArgv)); });
}
