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

TProgramRun RunTranscode(const std::vector<std::string>& AArgs, const std::string& AFolder) {
  return RunProgram(PEMMET_TRANSCODE_BINARY, AArgs, AFolder);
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
  TProgramRun Run = RunTranscode({"-i", "tone.wav", "-acodec", "flac", "-ar", "22050", "a.flac", "-ac", "1", "b.mp3"},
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
  const TProgramRun Run = RunTranscode({"-i", "concat:tone.wav", "-t", "0.5", "http:out.flac"}, Dir.Path());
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

// What a script does with the whole engine, one run each, every output read back.
TEST_F(TranscodeCli, VideoSubtitlesPresetsAndCopiesFromTheCommandLine) {
  TMediaSpec H264;
  H264.FileName = Dir.File("clip.mkv");
  H264.Format = "matroska";
  H264.Seconds = 2.0;
  H264.HasVideo = true;
  H264.Video.Codec = "libx264";
  H264.Video.MaxBFrames = 2;
  H264.Audio.push_back(TAudioTrack{"mp2", 44100, 2, {440.0}, 128000, ""});
  MakeMedia(H264);
  TVideoSpec Pattern;
  Pattern.FileName = Dir.File("pattern.avi");
  MakeVideo(Pattern);
  TSubtitledSpec Subtitled;
  Subtitled.FileName = Dir.File("talk.mkv");
  MakeSubtitled(Subtitled);

  struct TCase {
    const char* Name;
    std::vector<std::string> Args;  // the output is the last
    const char* Codec;
    int Width, Height;
    size_t Frames;
  } Cases[] = {
      {"H.264 to MPEG-4 AVI, scaled", {"-i", "clip.mkv", "-s", "160x120", "-vcodec", "mpeg4", "small.avi"}, "mpeg4", 160,
       120, 50},
      {"crop and pad",
       {"-i", "pattern.avi", "-croptop", "16", "-cropbottom", "16", "-padtop", "16", "-padbottom", "16", "-vcodec",
        "mpeg4", "framed.avi"},
       "mpeg4", 320, 240, 25},
      {"pal-dvd preset", {"-i", "pattern.avi", "-target", "pal-dvd", "dvd.mpg"}, "mpeg2video", 720, 576, 25},
      {"filter chain", {"-i", "pattern.avi", "-vfilters", "transpose=1", "-vcodec", "mpeg4", "turned.avi"}, "mpeg4", 240,
       320, 25},
      {"filter chain and a size",
       {"-i", "pattern.avi", "-vfilters", "transpose=1", "-s", "320x180", "-vcodec", "mpeg4", "wide.avi"}, "mpeg4", 320,
       180, 25},
      {"video copied, sound re-encoded", {"-i", "clip.mkv", "-vcodec", "copy", "-acodec", "libmp3lame", "copy.mkv"},
       "h264", 320, 240, 50},
  };
  for (const TCase& C : Cases) {
    const TProgramRun Run = RunTranscode(C.Args, Dir.Path());
    ASSERT_EQ(Run.Status, 0) << C.Name << ": " << Run.Output;
    const std::string Out = Dir.File(C.Args.back());
    const TDecodedVideo V = DecodeVideo(Out);
    EXPECT_EQ(V.Codec, C.Codec) << C.Name;
    EXPECT_EQ(V.Width, C.Width) << C.Name;
    EXPECT_EQ(V.Height, C.Height) << C.Name;
    EXPECT_EQ(V.Frames(), C.Frames) << C.Name;
    ASSERT_FALSE(V.Times.empty()) << C.Name;
    // AVI keeps no times of its own: a sound whose first frame primes the encoder may
    // start its pictures a tick late.
    EXPECT_NEAR(V.Times.back() - V.Times.front(), (C.Frames - 1) / 25.0, 0.041) << C.Name;
    const TDecodedAudio Sound = DecodeAudio(Out);
    EXPECT_NEAR(Seconds(Sound), C.Frames / 25.0, 0.1) << C.Name << ": the sound lasts as long";
  }

  // The padding is black, the picture inside it the cropped pattern, each in its turn.
  const TDecodedVideo FramedVideo = DecodeVideo(Dir.File("framed.avi"));
  for (size_t I = 0; I < FramedVideo.Bars.size(); ++I) EXPECT_EQ(FramedVideo.Bars[I], int(I * 8)) << I;
  const TDecodedPicture& Framed = FramedVideo.Last;
  EXPECT_LT(Framed.At(0, 160, 4), 24);
  EXPECT_LT(Framed.At(0, 160, 235), 24);
  EXPECT_GT(Framed.At(0, 160, 120), 30);

  // The copied pictures are the source's, byte for byte, at the same times.
  const TStreamPackets Source = ReadPackets(H264.FileName, AVMEDIA_TYPE_VIDEO);
  const TStreamPackets Copy = ReadPackets(Dir.File("copy.mkv"), AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(Copy.Packets.size(), Source.Packets.size());
  for (size_t I = 0; I < Copy.Packets.size(); ++I) EXPECT_EQ(Copy.Packets[I].Hash, Source.Packets[I].Hash) << I;
  EXPECT_EQ(ReadPackets(Dir.File("copy.mkv"), AVMEDIA_TYPE_AUDIO).Codec, "mp3");

  // SRT in Matroska becomes ASS with the same cues at the same times.
  const TProgramRun Ass = RunTranscode({"-i", "talk.mkv", "-acodec", "copy", "-scodec", "ass", "talk-ass.mkv"}, Dir.Path());
  ASSERT_EQ(Ass.Status, 0) << Ass.Output;
  const TStreamPackets Cues = ReadPackets(Dir.File("talk-ass.mkv"), AVMEDIA_TYPE_SUBTITLE);
  EXPECT_EQ(Cues.Codec, "ass");
  ASSERT_EQ(Cues.Packets.size(), 2u);
  EXPECT_NEAR(Cues.Packets[0].Pts, 0.1, 0.002);
  EXPECT_NEAR(Cues.Packets[0].Duration, 0.5, 0.002);
  EXPECT_NEAR(Cues.Packets[1].Pts, 0.7, 0.002);
  ASSERT_EQ(Cues.Texts.size(), 2u);
  EXPECT_NE(Cues.Texts[0].find("Hello"), std::string::npos) << Cues.Texts[0];
  EXPECT_NE(Cues.Texts[1].find("World"), std::string::npos) << Cues.Texts[1];
}

}  // namespace
