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
#include "ConvertPair.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr double TargetWallRatio = 0.55;
constexpr double TargetCpuRatio = 1.1;

struct TSettings : TConvertBenchSettings {
  int Threads = 2;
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
  static_cast<TConvertBenchSettings&>(Settings) = ParseConvertBenchSettings(
      AArgc, AArgv, PEMMET_CONVERT_BINARY, Usage, [&Settings](const std::string& AArg, const char* ANext) {
        if (AArg != "--threads") return 0;
        const double Threads = PositiveArgument(AArg, ANext, Usage);
        if (Threads < 2 || Threads > 64 || Threads != std::floor(Threads)) Usage("--threads takes 2 to 64");
        Settings.Threads = static_cast<int>(Threads);
        return 2;
      });
  return Settings;
}

int RunBenchmark(const TSettings& ASettings) {
  if (!ConverterRuns(ASettings)) return 1;
  TBenchFolder Folder("pemmet-bench-blocks");
  if (ASettings.Keep) Folder.Keep();
  const std::string Input = MakeWavInput(Folder, ASettings.Seconds);
  std::cout << FormatText("One file on several encoders: %.0f s of 16-bit stereo WAV to MP3 at 192 kbit/s with "
                          "pemmet-convert -j 1, on one encoder and on %d, %d rounds in turns\n",
                          ASettings.Seconds, ASettings.Threads, ASettings.Rounds)
            << "input: " << Input << " (" << FormatBytes(FileSizeOf(Input)) << ")\n\n";
  const std::vector<TContender> Contenders{ConvertContender(ASettings, Folder, Input, 1),
                                           ConvertContender(ASettings, Folder, Input, ASettings.Threads)};
  const std::vector<TContenderResult> Results = RunInTurns(Contenders, ASettings.Rounds, &std::cout);
  const TContenderResult& One = Results[0];
  const TContenderResult& Many = Results[1];
  PrintPairTable(One, Many);
  std::cout << FormatText("  %d encoders / one (median wall): ", ASettings.Threads)
            << FormatRatioAgainst(Many.MedianWall() / One.MedianWall(), TargetWallRatio) << '\n'
            << FormatText("  %d encoders / one (median CPU): ", ASettings.Threads)
            << FormatRatioAgainst(Many.MedianCpu() / One.MedianCpu(), TargetCpuRatio) << '\n';
  return 0;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  return BenchMain(AArgc, AArgv, "pemmet-bench-blocks", RunBenchChildMode,
                   [&] { return RunBenchmark(ParseSettings(AArgc, AArgv)); });
}
