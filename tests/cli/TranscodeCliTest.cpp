// pemmet-transcode: the engine's vocabulary from a command line, taken in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>

#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "TestSupport.h"
#include "TranscodeArgs.h"

namespace fs = std::filesystem;

namespace {

TEST(TranscodeArgs, StepsKeepTheirOrderAndTheVocabularySaysWhatTakesAValue) {
  TTranscodeArgs Args;
  std::string Error;
  ASSERT_TRUE(ParseTranscodeArgs({"-ar", "22050", "-i", "a.wav", "-vn", "-acodec", "flac", "out.flac", "-y", "-an",
                                  "--", "-odd.mkv"},
                                 Args, Error))
      << Error;
  using K = TTranscodeStepKind;
  const std::vector<std::tuple<K, std::string, std::string>> Expected{
      {K::Option, "ar", "22050"}, {K::Input, "", "a.wav"},       {K::Option, "vn", ""},
      {K::Option, "acodec", "flac"}, {K::Output, "", "out.flac"}, {K::Option, "an", ""},
      {K::Output, "", "-odd.mkv"}};
  ASSERT_EQ(Args.Steps.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I) {
    EXPECT_EQ(Args.Steps[I].Kind, std::get<0>(Expected[I])) << I;
    EXPECT_EQ(Args.Steps[I].Name, std::get<1>(Expected[I])) << I;
    EXPECT_EQ(Args.Steps[I].Value, std::get<2>(Expected[I])) << I;
  }
  EXPECT_TRUE(Args.Overwrite);

  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } Bad[] = {
      {{"out.mp3"}, "no input"},
      {{"-i", "a.wav"}, "no output"},
      {{"-i"}, "option -i needs a value"},
      {{"-i", "a.wav", "-acodec"}, "option -acodec needs a value"},
      {{"-i", "a.wav", "--frob", "x.mp3"}, "unknown option --frob"},
      {{"--url", "http:x.flac", "x.mp3"}, "--url takes a URL"},
      {{"-i", "a.wav", "-"}, "outputs are files"},
  };
  for (const auto& C : Bad) {
    Error.clear();
    EXPECT_FALSE(ParseTranscodeArgs(C.Args, Args, Error)) << ::testing::PrintToString(C.Args);
    EXPECT_NE(Error.find(C.Says), std::string::npos) << Error;
  }
  // The listing has a line per name of the vocabulary.
  const std::string List = TranscodeOptionList();
  for (const char* Line : {"-acodec <text>\n", "-vn\n", "-ar <integer>\n", "-i <file>\n"})
    EXPECT_NE(List.find(Line), std::string::npos) << Line;
}

struct TRun {
  int Status = -1;
  std::string Output;
};

TRun RunTranscode(const std::vector<std::string>& AArgs, const std::string& AFolder) {
  std::string Command = "cd '" + AFolder + "' && '" PEMMET_TRANSCODE_BINARY "'";
  for (const std::string& Arg : AArgs) Command += " '" + Arg + "'";
  Command += " 2>&1";
  TRun Run;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (!Pipe) return Run;
  char Buffer[4096];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Run.Output.append(Buffer, N);
  const int Status = pclose(Pipe);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

double Seconds(const TDecodedAudio& AAudio) {
  return AAudio.SampleRate > 0 ? static_cast<double>(AAudio.Frames()) / AAudio.SampleRate : 0;
}

class TranscodeCli : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    TToneSpec Tone;
    Tone.FileName = Dir.File("tone.wav");
    Tone.Seconds = 1.0;
    MakeTone(Tone);
  }
  TTempDir Dir;
};

TEST_F(TranscodeCli, OptionsApplyToTheNextOutputAndNothingIsOverwritten) {
  TRun Run = RunTranscode({"-i", "tone.wav", "-acodec", "flac", "-ar", "22050", "a.flac", "-ac", "1", "b.mp3"},
                          Dir.Path());
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const TDecodedAudio Flac = DecodeAudio(Dir.File("a.flac"));
  EXPECT_EQ(Flac.SampleRate, 22050);
  EXPECT_EQ(Flac.Channels, 2);
  EXPECT_NEAR(Seconds(Flac), 1.0, 0.01);
  EXPECT_EQ(ReadPackets(Dir.File("b.mp3"), AVMEDIA_TYPE_AUDIO).Codec, "mp3");
  EXPECT_EQ(DecodeAudio(Dir.File("b.mp3")).Channels, 1);

  const auto Size = fs::file_size(Dir.File("a.flac"));
  Run = RunTranscode({"-i", "tone.wav", "-t", "0.2", "a.flac"}, Dir.Path());
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Output.find("a.flac exists already"), std::string::npos) << Run.Output;
  EXPECT_EQ(fs::file_size(Dir.File("a.flac")), Size);
  Run = RunTranscode({"-y", "-i", "tone.wav", "-t", "0.2", "a.flac"}, Dir.Path());
  EXPECT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NEAR(Seconds(DecodeAudio(Dir.File("a.flac"))), 0.2, 0.03);

  const struct {
    std::vector<std::string> Args;
    int Status;
    const char* Says;
  } Errors[] = {
      {{"-i", "tone.wav", "-frob", "3", "x.mp3"}, 2, "-frob 3: no option"},
      {{"-i", "tone.wav", "-ar", "fast", "x.mp3"}, 2, "-ar fast"},
      {{"-i", "missing.wav", "x.mp3"}, 1, "missing.wav"},
      {{"--bogus"}, 2, "unknown option --bogus"},
  };
  for (const auto& E : Errors) {
    Run = RunTranscode(E.Args, Dir.Path());
    EXPECT_EQ(Run.Status, E.Status) << Run.Output;
    EXPECT_NE(Run.Output.find(E.Says), std::string::npos) << Run.Output;
    EXPECT_FALSE(fs::exists(Dir.File("x.mp3")));
  }
}

// Names that look like protocols are files here, as inputs and as outputs.
TEST_F(TranscodeCli, NamesLikeUrlsAreFiles) {
  fs::copy_file(Dir.File("tone.wav"), Dir.File("concat:tone.wav"));
  const TRun Run = RunTranscode({"-i", "concat:tone.wav", "-t", "0.5", "http:out.flac"}, Dir.Path());
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NEAR(Seconds(DecodeAudio(Dir.File("http:out.flac"))), 0.5, 0.03);
}

// A stop signal ends the run in order: 128 + its number and a complete, shorter output.
TEST_F(TranscodeCli, ASignalEndsTheRunWithACompleteOutput) {
  TMediaSpec Long;
  Long.FileName = Dir.File("long.flac");
  Long.Format = "flac";
  Long.Seconds = 120.0;
  Long.Audio.push_back(TAudioTrack{});
  MakeMedia(Long);
  const std::string Output = Dir.File("long.mp3");
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    execl(PEMMET_TRANSCODE_BINARY, "pemmet-transcode", "-i", Long.FileName.c_str(), Output.c_str(), nullptr);
    _exit(127);
  }
  // Once the output has grown past its header, the run is under way.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < Deadline && (!fs::exists(Output) || fs::file_size(Output) < 32 * 1024))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(Child, SIGTERM);
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 128 + SIGTERM);
  const double Got = Seconds(DecodeAudio(Output));
  EXPECT_GT(Got, 0.5);
  EXPECT_LT(Got, 119.0);
}

}  // namespace
