// What the benchmarks that time pemmet-convert on one generated WAV under two sets of
// options share: their common arguments, the input and the table of the two sides. Each benchmark keeps its own contenders, checks
// and targets.
#pragma once

#include <functional>
#include <string>

#include "BenchProcess.h"
#include "BenchReport.h"

struct TConvertBenchSettings {
  int Rounds = 5;
  double Seconds = 600;
  std::string Convert;
  bool Keep = false;
};

// Reads --rounds N, --seconds S (1 to 3600), --convert PROGRAM and --keep. An argument
// none of them is goes to AOther with the text after it (null at the end), which returns
// how many arguments it took (0: it knows none, and AUsage is called).
using TOtherArgument = std::function<int(const std::string& AArg, const char* ANext)>;
TConvertBenchSettings ParseConvertBenchSettings(int AArgc, char** AArgv, const std::string& AConvert,
                                                void (*AUsage)(const std::string&),
                                                const TOtherArgument& AOther = nullptr);

// Checks that the converter can be run; false with the reason printed.
bool ConverterRuns(const TConvertBenchSettings& ASettings);

// The test signal, ASeconds of 16-bit stereo WAV, made in AFolder by a child.
std::string MakeWavInput(const TBenchFolder& AFolder, double ASeconds);

// The two sides' medians, runs, CPU and memory, one column each.
void PrintPairTable(const TContenderResult& AFirst, const TContenderResult& ASecond);
