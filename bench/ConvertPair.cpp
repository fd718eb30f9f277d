/*
 * Gives benchmarks that time pemmet-convert on one generated WAV under two option sets their
 * common argument parsing, a check that the converter runs, the input and a two-column result
 * table. A caller parses settings, calls ConverterRuns before making anything, makes the input
 * into its TBenchFolder with MakeWavInput, runs its own contenders, then passes the two results to
 * PrintPairTable.
 */
#include "ConvertPair.h"

#include <iostream>
#include <stdexcept>

#include "BenchAudioMedia.h"
#include "MyUtils.h"

// AConvert is the default program and is kept unless --convert replaces it.
TConvertBenchSettings ParseConvertBenchSettings(int AArgc, char** AArgv, const std::string& AConvert,
                                                void (*AUsage)(const std::string&), const TOtherArgument& AOther) {
  TConvertBenchSettings Settings;
  Settings.Convert = AConvert;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    const char* Next = I + 1 < AArgc ? AArgv[I + 1] : nullptr;
    if (Arg == "--rounds") {
      Settings.Rounds = RoundsArgument(Arg, Next, AUsage);
      ++I;
    } else if (Arg == "--seconds") {
      Settings.Seconds = PositiveArgument(Arg, Next, AUsage);
      // PositiveArgument's value is further limited to 1–3600 s.
      if (Settings.Seconds < 1 || Settings.Seconds > 3600) AUsage("--seconds takes 1 to 3600");
      ++I;
    } else if (Arg == "--convert") {
      if (!Next || !*Next) AUsage("--convert needs a program");
      Settings.Convert = Next;
      ++I;
    } else if (Arg == "--keep") {
      Settings.Keep = true;
    } else if (const int Taken = AOther ? AOther(Arg, Next) : 0; Taken > 0) {
      I += Taken - 1;
    } else {
      AUsage("unknown argument \"" + Arg + "\"");
    }
  }
  return Settings;
}

bool ConverterRuns(const TConvertBenchSettings& ASettings) {
  if (ProgramInPath(ASettings.Convert)) return true;
  std::cerr << ASettings.Convert << " cannot be run; build the pemmet-convert target or name it with --convert\n";
  return false;
}

std::string MakeWavInput(const TBenchFolder& AFolder, double ASeconds) {
  const std::string Input = AFolder.File("input.wav");
  // The length goes to the child as three-decimal text, for example "600.000".
  const TRunMeasure Made = RunSelf({"--make-input", "wav", FormatText("%.3f", ASeconds), "0", Input});
  if (!Made.Succeeded) throw std::runtime_error("making " + Input + ": " + Made.Failure);
  return Input;
}

void PrintPairTable(const TContenderResult& AFirst, const TContenderResult& ASecond) {
  // AFirst fills the left column and ASecond the right.
  TTable Table({"", AFirst.Name, ASecond.Name});
  Table.AddRow({"wall time, median", FormatSeconds(AFirst.MedianWall()), FormatSeconds(ASecond.MedianWall())});
  Table.AddRow({"wall time, runs", FormatRunTimes(AFirst.WallTimes()), FormatRunTimes(ASecond.WallTimes())});
  Table.AddRow({"CPU time, median", FormatSeconds(AFirst.MedianCpu()), FormatSeconds(ASecond.MedianCpu())});
  Table.AddRow({"peak memory", FormatMiB(AFirst.PeakKiB()), FormatMiB(ASecond.PeakKiB())});
  std::cout << '\n';
  Table.Print(std::cout);
}
