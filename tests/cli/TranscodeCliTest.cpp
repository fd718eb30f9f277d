// pemmet-transcode: the engine's vocabulary from a command line, taken in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "PartFile.h"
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

// A run that would wait for ever fails the test instead: it is killed after 20 s.
// (Not through timeout(1): the sanitizers' preloaded runtime hangs a program built
// without them.)
TProgramRun RunTranscodeBounded(const std::vector<std::string>& AArgs, const std::string& AFolder) {
  const std::string Log = AFolder + "/.bounded-run.log";
  TProgramRun Run;
  Run.Status = WaitBounded(StartProgram(PEMMET_TRANSCODE_BINARY, AArgs, Log, AFolder), 20);
  Run.Output = ReadTextFile(Log);
  std::remove(Log.c_str());
  return Run;
}

// A run whose files may not grow past ALimit bytes: a write beyond fails with "File too
// large" instead of ending the process.
TProgramRun RunTranscodeWithFileLimit(const std::vector<std::string>& AArgs, const std::string& AFolder,
                                      rlim_t ALimit) {
  TProgramRun Run;
  int Pipe[2];
  if (pipe(Pipe) != 0) return Run;
  const pid_t Child = fork();
  if (Child == 0) {
    dup2(Pipe[1], 1);
    dup2(Pipe[1], 2);
    close(Pipe[0]);
    const rlimit Limit{ALimit, ALimit};
    signal(SIGXFSZ, SIG_IGN);
    if (chdir(AFolder.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(126);
    std::vector<char*> Argv{const_cast<char*>(PEMMET_TRANSCODE_BINARY)};
    for (const std::string& Arg : AArgs) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);
    execv(PEMMET_TRANSCODE_BINARY, Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  char Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Run.Output.append(Buffer, static_cast<size_t>(N));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

// Waits until AFile holds more than a header; false after 30 seconds.
bool WaitForGrowth(const std::string& AFile) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code Error;
  while (std::chrono::steady_clock::now() < Deadline) {
    if (fs::exists(AFile, Error) && fs::file_size(AFile, Error) >= 32 * 1024) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The names in AFolder, hidden ones too, sorted.
std::vector<std::string> Names(const std::string& AFolder) {
  std::vector<std::string> Result;
  for (const auto& Entry : fs::directory_iterator(AFolder)) Result.push_back(Entry.path().filename().string());
  std::sort(Result.begin(), Result.end());
  return Result;
}

pid_t StartTranscode(const std::vector<std::string>& AArgs) { return StartProgram(PEMMET_TRANSCODE_BINARY, AArgs); }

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
  // Two minutes of FLAC: a run that takes long enough to be stopped or killed half way.
  std::string LongFlac() {
    TMediaSpec Long;
    Long.FileName = Dir.File("long.flac");
    Long.Format = "flac";
    Long.Seconds = 120.0;
    Long.Audio.push_back(TAudioTrack{});
    MakeMedia(Long);
    return Long.FileName;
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
  const std::string Long = LongFlac();
  const std::string Output = Dir.File("long.mp3");
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    execl(PEMMET_TRANSCODE_BINARY, "pemmet-transcode", "-i", Long.c_str(), Output.c_str(), nullptr);
    _exit(127);
  }
  // Once the output's part has grown past its header, the run is under way; its final
  // name appears only at the end.
  ASSERT_TRUE(WaitForGrowth(PartNameFor(Output)));
  EXPECT_FALSE(fs::exists(Output));
  kill(Child, SIGTERM);
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 128 + SIGTERM);
  const double Got = Seconds(DecodeAudio(Output));
  EXPECT_GT(Got, 0.5);
  EXPECT_LT(Got, 119.0);
  EXPECT_FALSE(fs::exists(PartNameFor(Output)));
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

// One file named twice, or an input named as an output, whatever way each is written.
TEST(TranscodeArgs, OneFileNamedTwiceWhereThatCannotWork) {
  const struct TCase {
    std::vector<std::string> Args;
    const char* Says;  // empty: taken
  } Cases[] = {
      {{"-i", "a.flac", "o.mp3", "o.mp3"}, "'o.mp3' is named as an output twice"},
      {{"-i", "a.flac", "o.mp3", "./o.mp3"}, "'./o.mp3' and 'o.mp3' name one output file"},
      {{"-i", "a.flac", "sub/../o.mp3", "-acodec", "flac", "o.flac", "o.mp3"}, "name one output file"},
      {{"-i", "a.flac", "a.flac"}, "'a.flac' is named as an input and an output"},
      {{"-i", "./a.flac", "-y", "a.flac"}, "name one file as input and output"},
      {{"-i", "a.flac", "-i", "a.flac", "o.mp3", "o.flac"}, ""},
  };
  for (const TCase& C : Cases) {
    TTranscodeArgs Args;
    std::string Error;
    const bool Taken = ParseTranscodeArgs(C.Args, Args, Error);
    const std::string Name = ::testing::PrintToString(C.Args);
    if (*C.Says == '\0') {
      EXPECT_TRUE(Taken) << Name << ": " << Error;
    } else {
      EXPECT_FALSE(Taken) << Name;
      EXPECT_NE(Error.find(C.Says), std::string::npos) << Name << ": " << Error;
    }
  }
}

// Usage errors end the run before anything is opened or written: status 2 and the reason.
TEST_F(TranscodeCli, ClashingNamesAndTimesOutOfRangeAreUsageErrors) {
  fs::create_directory(Dir.File("sub"));
  fs::create_symlink("tone.wav", Dir.File("link.wav"));
  const struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  } Cases[] = {
      {{"-y", "-i", "tone.wav", "o.mp3", "o.mp3"}, "'o.mp3' is named as an output twice"},
      {{"-y", "-i", "tone.wav", "o.mp3", "./o.mp3"}, "name one output file"},
      {{"-y", "-i", "tone.wav", "sub/../o.mp3", "o.mp3"}, "name one output file"},
      {{"-y", "-i", "tone.wav", "tone.wav"}, "'tone.wav' is named as an input and an output"},
      {{"-y", "-i", "tone.wav", "link.wav"}, "name one file as input and output"},
      {{"-i", "tone.wav", "-t", "0", "o.mp3"}, "-t 0: t takes a duration of at least 1 ms"},
      {{"-i", "tone.wav", "-t", "-1", "o.mp3"}, "-t -1: t takes a duration of at least 1 ms"},
      {{"-ss", "-5", "-i", "tone.wav", "o.mp3"}, "-ss -5: ss takes a start position of 0 or more"},
  };
  const auto Before = fs::file_size(Dir.File("tone.wav"));
  for (const TCase& C : Cases) {
    const std::string Name = ::testing::PrintToString(C.Args);
    const TProgramRun Run = RunTranscode(C.Args, Dir.Path());
    EXPECT_EQ(Run.Status, 2) << Name << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(C.Says), std::string::npos) << Name << ": " << Run.Output;
    EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"link.wav", "sub", "tone.wav"})) << Name;
    EXPECT_EQ(fs::file_size(Dir.File("tone.wav")), Before) << Name;
  }
  // In range, both still cut the input.
  const TProgramRun Run = RunTranscode({"-ss", "0.25", "-i", "tone.wav", "-t", "0.5", "cut.flac"}, Dir.Path());
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NEAR(Seconds(DecodeAudio(Dir.File("cut.flac"))), 0.5, 0.03);
}

// The vstats file and the first pass's log replace files of their names only with -y;
// without it the run ends before writing anything. The second pass reads its log.
TEST_F(TranscodeCli, SideFilesReplaceNothingWithoutY) {
  TVideoSpec Pattern;
  Pattern.FileName = Dir.File("pattern.avi");
  MakeVideo(Pattern);
  const struct TCase {
    const char* Name;
    std::vector<std::string> Options;  // before the output
    const char* SideFile;
    const char* Starts;  // what the side file a run writes starts with
  } Cases[] = {
      {"vstats file", {"-vstats_file", "stats.txt"}, "stats.txt", "frame="},
      {"first pass's log", {"-passlogfile", "pl", "-pass", "1"}, "pl-0.log", ""},
      // The log this run created is taken away again when the vstats file is refused.
      {"vstats file of a first pass", {"-passlogfile", "both", "-pass", "1", "-vstats_file", "stats.txt"}, "stats.txt",
       "frame="},
  };
  for (const TCase& C : Cases) {
    const std::string Side = Dir.File(C.SideFile);
    WriteTextFile(Side, "keep me");
    auto Args = [&](bool AOverwrite) {
      std::vector<std::string> A;
      if (AOverwrite) A.push_back("-y");
      A.insert(A.end(), {"-i", "pattern.avi", "-vcodec", "mpeg4"});
      A.insert(A.end(), C.Options.begin(), C.Options.end());
      A.push_back("out.avi");
      return A;
    };
    const std::vector<std::string> Before = Names(Dir.Path());
    TProgramRun Run = RunTranscode(Args(false), Dir.Path());
    EXPECT_EQ(Run.Status, 1) << C.Name << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(std::string(C.SideFile) + " exists already; -y replaces it"), std::string::npos)
        << C.Name << ": " << Run.Output;
    EXPECT_EQ(ReadTextFile(Side), "keep me") << C.Name;
    EXPECT_EQ(Names(Dir.Path()), Before) << C.Name << ": nothing written";

    Run = RunTranscode(Args(true), Dir.Path());
    ASSERT_EQ(Run.Status, 0) << C.Name << ": " << Run.Output;
    const std::string Written = ReadTextFile(Side);
    EXPECT_NE(Written, "keep me") << C.Name;
    EXPECT_FALSE(Written.empty()) << C.Name;
    EXPECT_EQ(Written.rfind(C.Starts, 0), 0u) << C.Name << ": " << Written.substr(0, 40);
    EXPECT_EQ(DecodeVideo(Dir.File("out.avi")).Frames(), 25u) << C.Name;
    fs::remove(Dir.File("out.avi"));
  }
  // The second pass only reads the first pass's log: no -y needed.
  const TProgramRun Second =
      RunTranscode({"-i", "pattern.avi", "-vcodec", "mpeg4", "-passlogfile", "pl", "-pass", "2", "two.avi"}, Dir.Path());
  ASSERT_EQ(Second.Status, 0) << Second.Output;
  EXPECT_EQ(DecodeVideo(Dir.File("two.avi")).Frames(), 25u);
}

// A run that fails leaves nothing under the output's name, not even its hidden part; an
// output it was to replace (-y) stays as it was.
TEST_F(TranscodeCli, AFailedRunLeavesNoOutput) {
  TToneSpec Long;
  Long.FileName = Dir.File("long.wav");
  Long.Seconds = 10.0;
  MakeTone(Long);
  TToneSpec Damaged;
  Damaged.FileName = Dir.File("damaged.mp2");
  Damaged.Format = "mp2";
  Damaged.Codec = "mp2";
  Damaged.Seconds = 4.0;
  Damaged.BitRate = 192000;
  MakeTone(Damaged);
  {
    std::fstream File(Damaged.FileName, std::ios::in | std::ios::out | std::ios::binary);
    for (int Block = 1; Block <= 6; ++Block) {
      File.seekp(Block * 12000);
      for (int I = 0; I < 700; ++I) File.put(static_cast<char>((I * 37 + Block) & 0xFF));
    }
  }
  const std::vector<std::string> Inputs{"damaged.mp2", "long.wav", "tone.wav"};
  const struct TCase {
    const char* Name;
    std::vector<std::string> Args;  // the output is the last
    rlim_t FileLimit;               // 0: none
    const char* Says;
  } Cases[] = {
      {"file-size limit", {"-i", "long.wav", "-acodec", "pcm_s16le", "out.wav"}, 256 * 1024, "File too large"},
      {"file-size limit, replacing", {"-y", "-i", "long.wav", "-acodec", "pcm_s16le", "old.wav"}, 256 * 1024,
       "File too large"},
      {"decoding error with -xerror", {"-xerror", "-i", "damaged.mp2", "-acodec", "flac", "out.flac"}, 0,
       "Error while decoding stream"},
      {"a sample rate the encoder refuses", {"-i", "tone.wav", "-acodec", "libmp3lame", "-ar", "1000", "out.mp3"}, 0,
       "libmp3lame takes no sample rate of 1000 Hz"},
  };
  for (const TCase& C : Cases) {
    WriteTextFile(Dir.File("old.wav"), "keep me");
    const TProgramRun Run = C.FileLimit ? RunTranscodeWithFileLimit(C.Args, Dir.Path(), C.FileLimit)
                                        : RunTranscode(C.Args, Dir.Path());
    EXPECT_EQ(Run.Status, 1) << C.Name << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(C.Says), std::string::npos) << C.Name << ": " << Run.Output;
    EXPECT_EQ(Run.Output.find(".pemmet.part"), std::string::npos) << C.Name << ": the user's names only\n"
                                                                  << Run.Output;
    std::vector<std::string> Expected = Inputs;
    Expected.push_back("old.wav");
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Names(Dir.Path()), Expected) << C.Name;
    EXPECT_EQ(ReadTextFile(Dir.File("old.wav")), "keep me") << C.Name;
  }
}

// A run killed outright leaves only its hidden part, which the next run into the folder
// clears away.
TEST_F(TranscodeCli, AKilledRunLeavesNoOutputUnderItsName) {
  const std::string Long = LongFlac();
  const std::string Output = Dir.File("long.mp3");
  const pid_t Child = StartTranscode({"-i", Long, Output});
  ASSERT_GT(Child, 0);
  ASSERT_TRUE(WaitForGrowth(PartNameFor(Output)));
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFSIGNALED(Status));
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{".long.mp3.pemmet.part", "long.flac", "tone.wav"}));

  const TProgramRun Run = RunTranscode({"-i", "tone.wav", "tone.mp3"}, Dir.Path());
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"long.flac", "tone.mp3", "tone.wav"}));
}

// Names that are no regular file are refused at once, links followed: reading a FIFO
// nobody writes or a device would never end.
TEST_F(TranscodeCli, NamesThatAreNoRegularFileAreRefusedAtOnce) {
  ASSERT_EQ(mkfifo(Dir.File("pipe.wav").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(Dir.File("pipe.mp3").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", Dir.File("zero.wav"));
  const int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string SocketName = Dir.File("sock.wav");
  ASSERT_LT(SocketName.size(), sizeof Address.sun_path);
  std::copy(SocketName.begin(), SocketName.end(), Address.sun_path);
  ASSERT_EQ(bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address), 0);
  fs::create_directory(Dir.File("folder.mp3"));

  const struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  } Cases[] = {
      {{"-i", "pipe.wav", "out.mp3"}, "pipe.wav is a FIFO; inputs are regular files"},
      {{"-i", "zero.wav", "out.mp3"}, "zero.wav is a device; inputs are regular files"},
      {{"-i", "sock.wav", "out.mp3"}, "sock.wav is a socket; inputs are regular files"},
      {{"-y", "-i", "tone.wav", "pipe.mp3"}, "pipe.mp3 is a FIFO; outputs are regular files"},
      {{"-i", "tone.wav", "pipe.mp3"}, "pipe.mp3 is a FIFO; outputs are regular files"},
      {{"-y", "-i", "tone.wav", "folder.mp3"}, "folder.mp3 is a folder; outputs are regular files"},
  };
  for (const TCase& C : Cases) {
    const std::string Name = ::testing::PrintToString(C.Args);
    const auto Start = std::chrono::steady_clock::now();
    const TProgramRun Run = RunTranscodeBounded(C.Args, Dir.Path());
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10)) << Name;
    EXPECT_EQ(Run.Status, 1) << Name << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(C.Says), std::string::npos) << Name << ": " << Run.Output;
    EXPECT_FALSE(fs::exists(Dir.File("out.mp3"))) << Name;
    EXPECT_TRUE(fs::is_fifo(Dir.File("pipe.mp3"))) << Name;
  }
  close(Socket);
}

// Formats that write no single file of their own write under the names given, as they
// always did: an image sequence, and the null format into a device.
TEST_F(TranscodeCli, OutputsThatAreNoSingleFileAreWrittenAsNamed) {
  TVideoSpec Pattern;
  Pattern.FileName = Dir.File("pattern.avi");
  MakeVideo(Pattern);
  TProgramRun Run = RunTranscode({"-i", "pattern.avi", "-vcodec", "png", "frame%02d.png"}, Dir.Path());
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const std::vector<std::string> Names = ::Names(Dir.Path());
  EXPECT_EQ(std::count_if(Names.begin(), Names.end(), [](const std::string& A) { return A.rfind("frame", 0) == 0; }),
            25);
  EXPECT_EQ(Names.front(), "frame01.png");
  EXPECT_EQ(DecodeVideo(Dir.File("frame25.png")).Width, 320);
  Run = RunTranscodeBounded({"-y", "-i", "tone.wav", "-f", "null", "/dev/null"}, Dir.Path());
  EXPECT_EQ(Run.Status, 0) << Run.Output;
}

}  // namespace
