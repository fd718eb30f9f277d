// examples/convert-file: one file through the component, run as its own process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaGenerator.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TProgramRun RunExample(const std::vector<std::string>& AArgs) { return RunProgram(PEMMET_EXAMPLE_BINARY, AArgs); }

// The output's format follows its name; the sound arrives whole in each.
TEST(ConvertFileExample, ConvertsToTheFormatItsOutputNames) {
  LoadSystemLibraries();
  TTempDir Dir;
  const std::string Input = Dir.File("chord.flac");
  MakeTone({Input, "flac", "flac", 44100, 2, 2.0, {440.0, 660.0}});
  for (const char* Name : {"chord.mp3", "chord.wav", "chord.ogg"}) {
    const std::string Output = Dir.File(Name);
    const TProgramRun Run = RunExample({Input, Output});
    ASSERT_EQ(Run.Status, 0) << Name << "\n" << Run.Output;
    const TDecodedAudio Audio = DecodeAudio(Output);
    EXPECT_EQ(Audio.Channels, 2) << Name;
    ASSERT_GT(Audio.SampleRate, 0) << Name;
    EXPECT_NEAR(static_cast<double>(Audio.Frames()) / Audio.SampleRate, 2.0, 0.1) << Name;
    double Peak = 0;
    for (double Sample : Audio.Samples) Peak = std::max(Peak, std::abs(Sample));
    EXPECT_GT(Peak, 0.2) << Name << ": the chord is heard";
  }
}

// A bad command line, a missing input and an output it cannot write each fail with the
// reason and leave no output behind.
TEST(ConvertFileExample, FailuresSayWhyAndLeaveNoOutput) {
  LoadSystemLibraries();
  TTempDir Dir;
  const std::string Input = Dir.File("tone.wav");
  WriteToneWav(Input, 0.5);
  EXPECT_EQ(RunExample({Input}).Status, 2);

  const TProgramRun Missing = RunExample({Dir.File("missing.flac"), Dir.File("missing.mp3")});
  EXPECT_EQ(Missing.Status, 1);
  EXPECT_NE(Missing.Output.find("missing.flac"), std::string::npos) << Missing.Output;
  EXPECT_FALSE(fs::exists(Dir.File("missing.mp3")));

  const TProgramRun Unwritable = RunExample({Input, Dir.File("no-such-folder/tone.mp3")});
  EXPECT_EQ(Unwritable.Status, 1) << Unwritable.Output;
  EXPECT_FALSE(Unwritable.Output.empty());
  EXPECT_FALSE(fs::exists(Dir.File("no-such-folder")));
}

}  // namespace
