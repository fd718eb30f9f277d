// pemmet-convert and disc images: the cue options, a run over an image in a legacy
// charset beside one its sheet cannot cut, and the console's lines for a track.
#include <gtest/gtest.h>

#include <filesystem>

#include "ConsoleReport.h"
#include "ConvertArgs.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(ConvertArgs, CueOptions) {
  TConvertArgs Args;
  std::string Error;
  ASSERT_TRUE(ParseConvertArgs({"a.flac"}, Args, Error)) << Error;
  EXPECT_FALSE(Args.Batch.Cue.Off);
  EXPECT_EQ(Args.Batch.Cue.Charset, "");
  ASSERT_TRUE(ParseConvertArgs({"--no-cue", "--cue-charset", "Windows-1251", "a.flac"}, Args, Error)) << Error;
  EXPECT_TRUE(Args.Batch.Cue.Off);
  EXPECT_EQ(Args.Batch.Cue.Charset, "Windows-1251");
  EXPECT_FALSE(ParseConvertArgs({"--cue-charset", "martian", "a.flac"}, Args, Error));
  EXPECT_NE(Error.find("--cue-charset takes a character set"), std::string::npos) << Error;
}

TEST(ConsoleReport, ATrackIsNamedWithItsLabel) {
  TFileState File;
  File.Input = "/music/album.flac";
  File.Output = "/out/02 Two (MP3 MPEG Layer-3).mp3";
  File.Outcome = TFileOutcome::Done;
  File.Track.Number = 2;
  File.Track.Label = "02 Two \u2014 Band";
  EXPECT_EQ(ResultLine(File), "Done     album.flac [02 Two \u2014 Band] -> /out/02 Two (MP3 MPEG Layer-3).mp3");
  File.Outcome = TFileOutcome::Failed;
  File.Message = "bad";
  EXPECT_EQ(ResultLine(File), "Failed   /music/album.flac [02 Two \u2014 Band]: bad");
}

// One image in Latin-1 becomes its tracks under their titles; another, whose sheet
// points past its end, fails with the sheet and the track named and leaves no output.
TEST(ConvertCli, ImagesBecomeTracksOrAreRefused) {
  LoadSystemLibraries();
  TTempDir Dir;
  WriteToneWav(Dir.File("good.wav"), 3, 44100, 2);
  WriteTextFile(Dir.File("good.cue"), "FILE \"good.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Caf\xE9\"\n"
                                      "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    TITLE \"Na\xEFve\"\n"
                                      "    INDEX 01 00:01:40\n");
  WriteToneWav(Dir.File("bad.wav"), 3, 44100, 2);
  WriteTextFile(Dir.File("bad.cue"), "FILE \"bad.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                     "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n  TRACK 03 AUDIO\n    INDEX 01 00:09:00\n");
  const TProgramRun Run = RunProgram(PEMMET_CONVERT_BINARY, {"-j", "1", "-o", Dir.File("out"), "--cue-charset",
                                                             "Latin-1", Dir.File("good.wav"), Dir.File("bad.wav")});
  EXPECT_EQ(Run.Status, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("[good.cue] not UTF-8: read as Latin-1"), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("[bad.cue] track 3 starts at 00:09:00, after the end of bad.wav (0:03.0)"),
            std::string::npos)
      << Run.Output;
  std::set<std::string> Outputs;
  for (const auto& Entry : fs::directory_iterator(Dir.File("out"))) Outputs.insert(Entry.path().filename().string());
  EXPECT_EQ(Outputs, (std::set<std::string>{"01 Café (MP3 MPEG Layer-3).mp3", "02 Naïve (MP3 MPEG Layer-3).mp3"}));
  EXPECT_NE(Run.Output.find("2 converted, 1 failed"), std::string::npos) << Run.Output;
}

}  // namespace
