// The batch driver: files opened only when their turn comes, outcomes kept per file,
// outputs named late but never twice and never over an existing file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "BatchDriver.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class TRecorder : public TBatchReporter {
public:
  void FileProgress(const TFileState& AFile, const TBatchTotals& ATotals) override {
    ++Progress;
    if (OnProgress) OnProgress(AFile);
    Totals[AFile.Id] = AFile.TotalMs;
    EXPECT_EQ(AFile.Outcome, TFileOutcome::Running);
    EXPECT_LE(ATotals.DoneMs, ATotals.TotalMs + 1000) << "the batch never counts more audio than it holds";
  }
  void FileEnded(const TFileState& AFile, const TBatchTotals& ATotals) override {
    EXPECT_TRUE(Ended.emplace(AFile.Id, AFile).second) << "file " << AFile.Id << " ended twice";
    Last = ATotals;
    if (OnEnded) OnEnded(AFile);
  }
  void Message(const std::string& AText) override { Messages.push_back(AText); }

  std::map<int32_t, TFileState> Ended;
  std::map<int32_t, int64_t> Totals;  // the total each file's progress told, last seen
  std::vector<std::string> Messages;
  TBatchTotals Last;
  int Progress = 0;
  std::function<void(const TFileState&)> OnEnded;
  std::function<void(const TFileState&)> OnProgress;
};

double DecodedSeconds(const std::string& AFileName) {
  const TDecodedAudio Audio = DecodeAudio(AFileName);
  return Audio.SampleRate > 0 ? static_cast<double>(Audio.Frames()) / Audio.SampleRate : 0;
}

std::set<std::string> FilesIn(const std::string& AFolder) {
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(AFolder)) Names.insert(Entry.path().string());
  return Names;
}

class BatchDriver : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // A tone of ASeconds; distinct lengths let a test tell whose output is whose.
  std::string Tone(const std::string& AName, double ASeconds) {
    const std::string Name = Dir.File(AName);
    fs::create_directories(fs::path(Name).parent_path());
    WriteToneWav(Name, ASeconds, 22050, 1);
    return Name;
  }

  TBatchSettings Settings(int AJobs) {
    TBatchSettings S;
    S.OutputFolder = Out;
    S.Jobs = AJobs;
    S.LogLevel = llQuiet;
    return S;
  }

  void RunBatch(TBatchDriver& ADriver, const std::vector<std::string>& AFiles) {
    std::string Error;
    ASSERT_TRUE(ADriver.LoadLibraries(Error)) << Error;
    ASSERT_TRUE(ADriver.CheckExtraOptions(Error)) << Error;
    ASSERT_TRUE(ADriver.PrepareOutputFolder(Error)) << Error;
    ADriver.AddFiles(AFiles);
    ADriver.Run();
  }

  TTempDir Dir;
  std::string Out = Dir.File("out");
};

// Each output decodes to its own input's length: the driver never mixes up which
// component's events belong to which file, in any mode.
TEST_F(BatchDriver, EveryFileBecomesItsOwnMp3InEveryMode) {
  for (int Jobs : {0, 1, 2}) {
    SCOPED_TRACE("jobs " + std::to_string(Jobs));
    std::vector<std::string> Inputs;
    for (int I = 0; I < 5; ++I)
      Inputs.push_back(Tone("j" + std::to_string(Jobs) + "/in" + std::to_string(I) + ".wav", 0.4 + 0.3 * I));
    TRecorder Recorder;
    TBatchDriver Driver(Settings(Jobs), Recorder);
    RunBatch(Driver, Inputs);
    EXPECT_EQ(Driver.ExitStatus(), 0);
    ASSERT_EQ(Recorder.Ended.size(), Inputs.size());
    for (const auto& [Id, File] : Recorder.Ended) {
      EXPECT_EQ(File.Input, Inputs[Id]);
      ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Input << ": " << File.Message;
      EXPECT_NEAR(DecodedSeconds(File.Output), 0.4 + 0.3 * Id, 0.01) << File.Output;
    }
    EXPECT_EQ(Recorder.Last.Done, 5);
    EXPECT_FALSE(Recorder.Last.TotalIsEstimate);
    EXPECT_NEAR(Recorder.Last.DoneMs, Recorder.Last.TotalMs, 5);
    EXPECT_NEAR(Recorder.Last.TotalMs, 1000 * (0.4 + 0.7 + 1.0 + 1.3 + 1.6), 20);
    EXPECT_LE(Driver.PeakOpenFiles(), std::max(Jobs, 1) + 1);
    fs::remove_all(Out);
  }
}

// Files added while the batch converts join it and are converted in the same run; a
// waiting file withdrawn is neither converted, reported nor counted; once the run has
// ended the batch takes no more files.
TEST_F(BatchDriver, FilesAddedWhileRunningJoinTheBatch) {
  for (int Jobs : {0, 1, 2}) {
    SCOPED_TRACE("jobs " + std::to_string(Jobs));
    const std::string Sub = "late" + std::to_string(Jobs) + "/";
    // The last early file is long: the batch still runs when the first file's end is seen.
    std::vector<std::string> Early;
    for (int I = 0; I < 3; ++I) Early.push_back(Tone(Sub + "early" + std::to_string(I) + ".wav", I < 2 ? 0.8 : 60));
    const std::string Late0 = Tone(Sub + "late0.wav", 0.5), Late1 = Tone(Sub + "late1.wav", 0.7);
    const std::string Dropped = Tone(Sub + "dropped.wav", 0.9);
    TRecorder Recorder;
    std::atomic<int> EndedCount{0};
    Recorder.OnEnded = [&](const TFileState&) { ++EndedCount; };
    TBatchDriver Driver(Settings(Jobs), Recorder);
    std::string Error;
    ASSERT_TRUE(Driver.LoadLibraries(Error)) << Error;
    ASSERT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    EXPECT_EQ(Driver.AddFiles(Early), 0);
    std::thread Runner([&] { Driver.Run(); });
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (EndedCount == 0 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int32_t First = Driver.AddFiles({Late0, Late1, Dropped});
    const bool Withdrawn = Driver.Withdraw(First + 2);
    Runner.join();
    ASSERT_EQ(First, 3);
    EXPECT_TRUE(Withdrawn);
    EXPECT_EQ(Driver.AddFiles({Late0}), -1) << "a batch that has ended takes no more files";
    EXPECT_FALSE(Driver.Withdraw(0)) << "an ended file stays in the batch";

    EXPECT_EQ(Recorder.Ended.size(), 5u);
    EXPECT_EQ(Recorder.Ended.count(5), 0u) << "the withdrawn file is never reported";
    for (const auto& [Id, Seconds] : {std::pair{3, 0.5}, std::pair{4, 0.7}}) {
      ASSERT_EQ(Recorder.Ended.count(Id), 1u) << Id;
      const TFileState& File = Recorder.Ended.at(Id);
      ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Input << ": " << File.Message;
      EXPECT_NEAR(DecodedSeconds(File.Output), Seconds, 0.01) << File.Output;
    }
    EXPECT_EQ(Recorder.Last.Files, 5);
    EXPECT_EQ(Recorder.Last.Done, 5);
    EXPECT_EQ(Driver.ExitStatus(), 0);
    EXPECT_EQ(FilesIn(Out).size(), 5u);
    fs::remove_all(Out);
  }
}

// A stop refuses files added afterwards, and a file withdrawn before the stop is not
// reported as stopped.
TEST_F(BatchDriver, AStoppedBatchTakesNoMoreFiles) {
  std::vector<std::string> Inputs;
  for (int I = 0; I < 6; ++I) Inputs.push_back(Tone("halt/h" + std::to_string(I) + ".wav", 0.6));
  TRecorder Recorder;
  std::atomic<int> EndedCount{0};
  Recorder.OnEnded = [&](const TFileState&) { ++EndedCount; };
  TBatchDriver Driver(Settings(1), Recorder);
  std::string Error;
  ASSERT_TRUE(Driver.LoadLibraries(Error)) << Error;
  ASSERT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
  Driver.AddFiles(Inputs);
  EXPECT_TRUE(Driver.Withdraw(5)) << "a file waiting before the run may go";
  std::thread Runner([&] { Driver.Run(); });
  while (EndedCount == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Driver.RequestStop();
  EXPECT_EQ(Driver.AddFiles({Inputs[0]}), -1);
  Runner.join();
  EXPECT_EQ(Recorder.Ended.size(), 5u);
  EXPECT_EQ(Recorder.Ended.count(5), 0u);
  EXPECT_EQ(Recorder.Last.Files, 5);
  EXPECT_EQ(Driver.ExitStatus(), 130);
}

// A batch far larger than the open-file limit: only a few files are open at a time.
TEST_F(BatchDriver, ABatchLargerThanTheOpenFileLimitConvertsEveryFile) {
  std::vector<std::string> Inputs;
  const std::string First = Tone("many/first.wav", 0.05);
  for (int I = 0; I < 120; ++I) {
    const std::string Name = Dir.File("many/f" + std::to_string(I) + ".wav");
    fs::copy_file(First, Name);
    Inputs.push_back(Name);
  }
  rlimit Saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
  rlimit Low = Saved;
  Low.rlim_cur = 48;  // the libraries, the test runner and a few files
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
  TRecorder Recorder;
  {
    TBatchDriver Driver(Settings(2), Recorder);
    RunBatch(Driver, Inputs);
    EXPECT_EQ(Driver.Count(TFileOutcome::Done), 120);
    EXPECT_EQ(Driver.ExitStatus(), 0);
    EXPECT_LE(Driver.PeakOpenFiles(), 3);
  }
  setrlimit(RLIMIT_NOFILE, &Saved);
  for (const auto& [Id, File] : Recorder.Ended) EXPECT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
  EXPECT_EQ(FilesIn(Out).size(), 120u);
}

// A stop half-way: the files that had started keep a whole, playable MP3; the others
// leave nothing behind and say so.
TEST_F(BatchDriver, AStopInTheMiddleLeavesNoOutputForFilesNotStarted) {
  std::vector<std::string> Inputs;
  for (int I = 0; I < 40; ++I) Inputs.push_back(Tone("stop/s" + std::to_string(I) + ".wav", 0.6));
  TRecorder Recorder;
  TBatchDriver Driver(Settings(2), Recorder);
  Recorder.OnEnded = [&](const TFileState&) {
    if (Recorder.Ended.size() == 6) Driver.RequestStop();
  };
  RunBatch(Driver, Inputs);
  EXPECT_EQ(Driver.ExitStatus(), 130);
  ASSERT_EQ(Recorder.Ended.size(), Inputs.size()) << "every file has an outcome";

  std::set<std::string> Written;
  int NotStarted = 0;
  for (const auto& [Id, File] : Recorder.Ended) {
    if (File.Output.empty()) {
      EXPECT_EQ(File.Outcome, TFileOutcome::Stopped) << File.Message;
      ++NotStarted;
      continue;
    }
    Written.insert(File.Output);
    EXPECT_NE(File.Outcome, TFileOutcome::Failed) << File.Message;
    const double Seconds = DecodedSeconds(File.Output);
    if (File.Outcome == TFileOutcome::Done) {
      EXPECT_NEAR(Seconds, 0.6, 0.01) << File.Output;
    } else {
      EXPECT_GT(Seconds, 0) << "a stopped output is kept only with sound in it: " << File.Output;
      EXPECT_LE(Seconds, 0.6) << File.Output;
    }
  }
  EXPECT_GE(NotStarted, 30);
  EXPECT_EQ(FilesIn(Out), Written) << "no output for a file that never started";
}

// Files that cannot be converted sit between good ones; each keeps its own reason.
TEST_F(BatchDriver, FailedFilesBetweenGoodOnesKeepTheirOwnMessages) {
  const std::string Good1 = Tone("mixed/good1.wav", 0.3);
  const std::string Missing = Dir.File("mixed/missing.wav");
  const std::string Text = Dir.File("mixed/notes.wav");
  WriteTextFile(Text, "these are not samples\n");
  const std::string Good2 = Tone("mixed/good2.wav", 0.5);
  const std::string Folder = Dir.File("mixed/folder.wav");
  fs::create_directories(Folder);
  const std::string Good3 = Tone("mixed/good3.wav", 0.7);
  const std::vector<std::string> Inputs = {Good1, Missing, Text, Good2, Folder, Good3};

  TRecorder Recorder;
  TBatchDriver Driver(Settings(2), Recorder);
  RunBatch(Driver, Inputs);
  EXPECT_EQ(Driver.ExitStatus(), 1);
  ASSERT_EQ(Recorder.Ended.size(), Inputs.size());
  const struct {
    int Id;
    TFileOutcome Outcome;
    std::string Message;
  } Expected[] = {
      {0, TFileOutcome::Done, ""},
      // The file's name is beside its message, never in it.
      {1, TFileOutcome::Failed, "no such file or directory"},
      {2, TFileOutcome::Failed, "Unknown format"},
      {3, TFileOutcome::Done, ""},
      {4, TFileOutcome::Failed, "is a folder; inputs are regular files"},
      {5, TFileOutcome::Done, ""},
  };
  for (const auto& E : Expected) {
    const TFileState& File = Recorder.Ended.at(E.Id);
    EXPECT_EQ(File.Outcome, E.Outcome) << File.Input;
    EXPECT_EQ(File.Message, E.Message) << File.Input;
    if (E.Outcome == TFileOutcome::Failed) {
      EXPECT_TRUE(File.Output.empty());
    }
  }
  EXPECT_NEAR(DecodedSeconds(Recorder.Ended.at(5).Output), 0.7, 0.01);
  EXPECT_EQ(FilesIn(Out).size(), 3u);
  EXPECT_EQ(Recorder.Last.Failed, 3);
}

// Two inputs of one name, and an output of the first name that exists already: the
// names are chosen as each conversion starts, yet none is given twice or overwritten.
TEST_F(BatchDriver, TwinNamesChosenLateGetOutputsOfTheirOwn) {
  const std::string A = Tone("a/song.wav", 0.4);
  const std::string B = Tone("b/song.wav", 0.9);
  const std::string C = Tone("c/song.wav", 1.3);
  fs::create_directories(Out);
  const std::string Existing = Out + "/song (MP3 MPEG Layer-3).mp3";
  WriteTextFile(Existing, "keep me");

  TRecorder Recorder;
  TBatchDriver Driver(Settings(2), Recorder);
  RunBatch(Driver, {A, B, C});
  ASSERT_EQ(Driver.ExitStatus(), 0);
  std::set<std::string> Outputs;
  const double Seconds[] = {0.4, 0.9, 1.3};
  for (const auto& [Id, File] : Recorder.Ended) {
    Outputs.insert(File.Output);
    EXPECT_NEAR(DecodedSeconds(File.Output), Seconds[Id], 0.01) << File.Output;
  }
  EXPECT_EQ(Outputs, (std::set<std::string>{Out + "/song (MP3 MPEG Layer-3 [1]).mp3",
                                            Out + "/song (MP3 MPEG Layer-3 [2]).mp3",
                                            Out + "/song (MP3 MPEG Layer-3 [3]).mp3"}));
  std::ifstream Kept(Existing);
  std::string Content;
  std::getline(Kept, Content);
  EXPECT_EQ(Content, "keep me");
}

// A WAV whose header says 16-bit PCM but whose data is a compressed stream, as some
// rippers write them: the libraries recognise the stream inside, even with the
// driver's short codec probe for WAV files, instead of converting it as noise.
std::string WrapInPcmWav(const std::string& ACompressed, const std::string& AWav) {
  std::ifstream In(ACompressed, std::ios::binary);
  const std::string Data((std::istreambuf_iterator<char>(In)), {});
  auto U32 = [](uint32_t V) { return std::string{char(V), char(V >> 8), char(V >> 16), char(V >> 24)}; };
  auto U16 = [](uint16_t V) { return std::string{char(V), char(V >> 8)}; };
  const std::string Format = U16(1) + U16(2) + U32(44100) + U32(44100 * 4) + U16(4) + U16(16);
  const std::string Riff = "WAVEfmt " + U32(Format.size()) + Format + "data" + U32(Data.size()) + Data;
  std::ofstream Out(AWav, std::ios::binary);
  Out << "RIFF" << U32(Riff.size()) << Riff;
  return AWav;
}

TEST_F(BatchDriver, CompressedAudioUnderAPcmHeaderIsRecognised) {
  const struct {
    const char* Format;
    const char* Codec;
    int Channels;
  } Cases[] = {{"ac3", "ac3", 2}, {"mp3", "libmp3lame", 2}, {"ac3", "ac3", 6}};
  std::vector<std::string> Inputs;
  for (const auto& C : Cases) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File(std::string("raw-") + std::to_string(C.Channels) + "." + C.Format);
    Spec.Format = C.Format;
    Spec.Seconds = 3.0;
    TAudioTrack Track;
    Track.Codec = C.Codec;
    Track.SampleRate = 48000;
    Track.Channels = C.Channels;
    Spec.Audio.push_back(Track);
    MakeMedia(Spec);
    Inputs.push_back(WrapInPcmWav(Spec.FileName, Spec.FileName + ".wav"));
  }
  TRecorder Recorder;
  TBatchDriver Driver(Settings(2), Recorder);
  RunBatch(Driver, Inputs);
  ASSERT_EQ(Recorder.Ended.size(), Inputs.size());
  for (const auto& [Id, File] : Recorder.Ended) {
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Input << ": " << File.Message;
    // Read as PCM the data would last 3 s x (compressed rate / 1411 kbit/s): far less.
    EXPECT_NEAR(DecodedSeconds(File.Output), 3.0, 0.1) << File.Input;
    EXPECT_EQ(DecodeAudio(File.Output).SampleRate, 48000) << File.Input;
  }
}

// A library line from the driver's own thread (an input being opened) belongs to no
// task; it is told once, not once per lane.
TEST_F(BatchDriver, ALibraryLineOfNoTaskIsToldOnce) {
  const std::string First = Tone("first.wav", 0.2);
  const std::string Second = Tone("second.wav", 0.3);
  TRecorder Recorder;
  TBatchSettings S = Settings(2);
  S.LogLevel = llAll;
  TBatchDriver Driver(S, Recorder);
  RunBatch(Driver, {First, Second});
  // Each input's summary, logged while it is opened, names its length once.
  int Durations = 0;
  for (const std::string& Line : Recorder.Messages) Durations += Line.find("Duration: ") != std::string::npos;
  EXPECT_EQ(Durations, 2);
}

// The progress total is what will really be converted: from the start position on,
// at most the recording time.
TEST_F(BatchDriver, TheProgressTotalIsTheLengthReallyConverted) {
  const std::string Input = Tone("three.wav", 3.0);
  const struct {
    std::vector<std::string> Lines;
    int64_t TotalMs;
  } Cases[] = {
      {{}, 3000},
      {{"t=10"}, 3000},
      {{"t=1.5"}, 1500},
      {{"ss=1"}, 2000},
      {{"ss=1", "t=1.5"}, 1500},
      {{"ss=2.5", "t=1.5"}, 500},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Lines));
    fs::remove_all(Out);
    TRecorder Recorder;
    TBatchSettings S = Settings(1);
    S.ExtraLines = C.Lines;
    TBatchDriver Driver(S, Recorder);
    RunBatch(Driver, {Input});
    ASSERT_EQ(Recorder.Ended.size(), 1u);
    EXPECT_EQ(Recorder.Ended[0].Outcome, TFileOutcome::Done) << Recorder.Ended[0].Message;
    EXPECT_EQ(Recorder.Ended[0].TotalMs, C.TotalMs);
    if (Recorder.Totals.count(0)) {
      EXPECT_EQ(Recorder.Totals[0], C.TotalMs);
    }
    EXPECT_EQ(Recorder.Last.TotalMs, C.TotalMs);
  }
}

// The front end's choices and the user's checked lines reach the MP3: its rate,
// channels and rate control, its tags and both ID3 tags in the version chosen; the
// bit rate MP3 lacks at the user's rate is told from the checked rate; and no option
// of the run goes unused.
TEST_F(BatchDriver, ChoicesAndCheckedLinesShapeTheMp3AndNoneGoesUnused) {
  const std::string Input = Dir.File("stereo.wav");
  WriteToneWav(Input, 2.0, 44100, 2);
  const struct {
    const char* Name;
    std::function<void(TBatchSettings&)> Choose;
    int SampleRate, Channels;
    double Kbits;  // constant bit rate; 0: variable
    int Id3Version;
    bool Id3v1;
    std::string Told;  // a message the batch must give; empty: none asked
  } Cases[] = {
      {"constant rate at the user's sample rate",
       [](TBatchSettings& S) {
         S.BitrateKbits = 96;
         S.ExtraLines = {"ar=22050"};
       },
       22050, 2, 96, 3, false, ""},
      {"a rate MP3 lacks there",
       [](TBatchSettings& S) {
         S.BitrateKbits = 320;
         S.ExtraLines = {"ar=22050", "ac=1"};
       },
       22050, 1, 160, 3, false, "MP3 at 22050 Hz has no bit rate of 320 kbit/s: 160 kbit/s is used"},
      {"variable quality, ID3v2.4 and ID3v1",
       [](TBatchSettings& S) {
         S.VbrQuality = 4;
         S.Id3.Version24 = true;
         S.Id3.Version1 = true;
         S.Tags = {{"title", "Driven"}};
       },
       44100, 2, 0, 4, true, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove_all(Out);
    TRecorder Recorder;
    TBatchSettings S = Settings(1);
    S.LogLevel = llAll;
    C.Choose(S);
    TBatchDriver Driver(S, Recorder);
    RunBatch(Driver, {Input});
    ASSERT_EQ(Recorder.Ended.size(), 1u);
    const TFileState& File = Recorder.Ended[0];
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    for (const std::string& Message : Recorder.Messages) EXPECT_EQ(Message.find("was not used"), std::string::npos) << Message;
    if (!C.Told.empty()) {
      EXPECT_NE(std::find(Recorder.Messages.begin(), Recorder.Messages.end(), C.Told), Recorder.Messages.end());
    }
    const TDecodedAudio Mp3 = DecodeAudio(File.Output);
    EXPECT_EQ(Mp3.SampleRate, C.SampleRate);
    EXPECT_EQ(Mp3.Channels, C.Channels);
    std::set<int> Sizes;
    double Bytes = 0, Seconds = 0;
    for (const TPacketInfo& P : ReadPackets(File.Output, AVMEDIA_TYPE_AUDIO).Packets) {
      Sizes.insert(P.Size);
      Bytes += P.Size;
      Seconds += P.Duration;
    }
    if (C.Kbits > 0) {
      EXPECT_NEAR(Bytes * 8 / Seconds / 1000, C.Kbits, C.Kbits * 0.05);
    } else {
      EXPECT_GT(Sizes.size(), 2u) << "not variable";
    }
    std::ifstream In(File.Output, std::ios::binary);
    const std::string Whole((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    ASSERT_GT(Whole.size(), 128u);
    EXPECT_EQ(Whole.substr(0, 3), "ID3");
    EXPECT_EQ(Whole[3], C.Id3Version);
    EXPECT_EQ(Whole.compare(Whole.size() - 128, 3, "TAG") == 0, C.Id3v1);
  }
}

// "Source" keeps a lossy input's stated rate; a lossless input, or one that states no
// rate, gets the best setting: the same frames as an explicit VBR V0, or 320 kbit/s
// CBR (the most MP3 has at the sample rate) when CBR is preferred.
TEST_F(BatchDriver, SourceGivesLosslessInputsTheBestSetting) {
  const std::string Flac = Dir.File("in/tone.flac"), Wav = Dir.File("in/tone.wav"), Low = Dir.File("in/low.wav");
  const std::string Ogg = Dir.File("in/tone96.ogg"), NoRate = Dir.File("in/norate.mka");
  fs::create_directories(Dir.File("in"));
  const auto Make = [](const std::string& AName, const std::string& AFormat, const std::string& ACodec, int64_t ARate) {
    TMediaSpec Spec;
    Spec.FileName = AName;
    Spec.Format = AFormat;
    Spec.Seconds = 2.0;
    TAudioTrack Track;
    Track.Codec = ACodec;
    Track.BitRate = ARate;
    Track.Frequencies = {440.0, 660.0, 1250.0};
    Spec.Audio = {Track};
    MakeMedia(Spec);
  };
  Make(Flac, "flac", "flac", 0);
  Make(Ogg, "ogg", VorbisEncoderName(), 96000);
  Make(NoRate, "matroska", VorbisEncoderName(), 96000);
  WriteToneWav(Wav, 2.0, 44100, 2);
  WriteToneWav(Low, 2.0, 22050, 1);
  const struct {
    const char* Name;
    std::string Input;
    bool SourceCbr;
    int Kbits;  // constant bit rate; 0: the frames of VBR V0
    std::vector<std::string> Lines = {};
  } Cases[] = {
      {"FLAC", Flac, false, 0},
      {"WAV", Wav, false, 0},
      {"Vorbis in Matroska, no rate stated", NoRate, false, 0},
      {"Ogg Vorbis at 96 kbit/s", Ogg, false, 96},
      {"FLAC, CBR preferred", Flac, true, 320},
      {"WAV, CBR preferred", Wav, true, 320},
      {"22050 Hz WAV, CBR preferred", Low, true, 160},
      {"Ogg Vorbis at 96 kbit/s, CBR preferred", Ogg, true, 96},
      {"FLAC with the user's own ab=128000", Flac, false, 128, {"ab=128000"}},
  };
  const auto Convert = [&](const std::string& AInput, const std::function<void(TBatchSettings&)>& AChoose) {
    fs::remove_all(Out);
    TRecorder Recorder;
    TBatchSettings S = Settings(1);
    AChoose(S);
    TBatchDriver Driver(S, Recorder);
    RunBatch(Driver, {AInput});
    EXPECT_EQ(Recorder.Ended.size(), 1u);
    const TFileState File = Recorder.Ended[0];
    EXPECT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    EXPECT_TRUE(Recorder.Messages.empty()) << Recorder.Messages.front();
    return ReadPackets(File.Output, AVMEDIA_TYPE_AUDIO).Packets;
  };
  const auto Hashes = [](const std::vector<TPacketInfo>& APackets) {
    std::vector<uint64_t> Result;
    for (const TPacketInfo& P : APackets) Result.push_back(P.Hash);
    return Result;
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::vector<TPacketInfo> Packets = Convert(C.Input, [&](TBatchSettings& S) {
      S.SourceCbr = C.SourceCbr;
      S.ExtraLines = C.Lines;
    });
    ASSERT_FALSE(Packets.empty());
    if (C.Kbits == 0) {
      EXPECT_EQ(Hashes(Packets), Hashes(Convert(C.Input, [](TBatchSettings& S) { S.VbrQuality = 0; })));
      continue;
    }
    std::set<int> Sizes;
    double Bytes = 0, Seconds = 0;
    for (const TPacketInfo& P : Packets) {
      Sizes.insert(P.Size);
      Bytes += P.Size;
      Seconds += P.Duration;
    }
    EXPECT_LE(Sizes.size(), 2u) << "not constant: frames differ beyond their padding byte";
    EXPECT_NEAR(Bytes * 8 / Seconds / 1000, C.Kbits, C.Kbits * 0.02);
  }
}

// With ReplaceExisting the name an earlier run gave is taken over, but only by a whole
// output: a stopped conversion leaves the old file as it was, and a twin name within the
// batch is numbered rather than replacing what the batch itself wrote.
TEST_F(BatchDriver, ReplacingTakesTheOldNameOnlyOnceTheNewOutputIsWhole) {
  const std::string First = Tone("rep/a/song.wav", 0.7), Twin = Tone("rep/b/song.wav", 0.4);
  const std::string Long = Tone("rep/long/song.wav", 30.0);
  const std::string Name = Out + "/song (MP3 MPEG Layer-3).mp3";
  const std::string Numbered = Out + "/song (MP3 MPEG Layer-3 [1]).mp3";
  const struct {
    const char* Name;
    std::vector<std::string> Inputs;
    bool Stop;
    double Seconds;      // of the file under Name afterwards; 0: the old bytes
    double TwinSeconds;  // of the numbered file; 0: none
  } Cases[] = {
      {"one input", {First}, false, 0.7, 0},
      {"two inputs of one name", {First, Twin}, false, 0.7, 0.4},
      {"stopped half way", {Long}, true, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove_all(Out);
    fs::create_directories(Out);
    WriteTextFile(Name, "an earlier run's output");
    TRecorder Recorder;
    TBatchSettings S = Settings(1);
    S.ReplaceExisting = true;
    TBatchDriver Driver(S, Recorder);
    std::atomic<bool> Asked{false};
    Recorder.OnProgress = [&](const TFileState& AFile) {
      if (C.Stop && AFile.DoneMs > 1000 && !Asked.exchange(true)) Driver.RequestStop();
    };
    RunBatch(Driver, C.Inputs);
    ASSERT_EQ(Recorder.Ended.size(), C.Inputs.size());
    if (C.Seconds > 0) {
      EXPECT_EQ(Recorder.Ended[0].Outcome, TFileOutcome::Done) << Recorder.Ended[0].Message;
      EXPECT_EQ(Recorder.Ended[0].Output, Name);
      EXPECT_NEAR(DecodedSeconds(Name), C.Seconds, 0.01);
    } else {
      EXPECT_EQ(Recorder.Ended[0].Outcome, TFileOutcome::Stopped);
      EXPECT_EQ(ReadTextFile(Name), "an earlier run's output");
    }
    if (C.TwinSeconds > 0) {
      EXPECT_EQ(Recorder.Ended[1].Output, Numbered);
      EXPECT_NEAR(DecodedSeconds(Numbered), C.TwinSeconds, 0.01);
    }
    EXPECT_EQ(FilesIn(Out).size(), C.TwinSeconds > 0 ? 2u : 1u) << "no part and no other name is left";
  }
}

}  // namespace

// Opening a file reads its stream information under the codec lock, and the libraries
// log from inside that call, while the driver's thread reads files back under the
// driver's lock (its reporter decodes, as a front end checking each end might). The
// line reaches the console without the driver's lock being taken inside the codec
// call (under ThreadSanitizer a lock-order inversion would be reported), and it is
// told with its file's name before that file's end.
TEST_F(BatchDriver, ALineFromInsideACodecOpenIsToldBeforeItsFileEndsWithoutLockingTheDriverInsideTheCall) {
  const std::string Note = "After avformat_find_stream_info()";
  for (int Jobs : {0, 2}) {
    SCOPED_TRACE("jobs " + std::to_string(Jobs));
    std::vector<std::string> Inputs;
    for (int I = 0; I < 3; ++I) Inputs.push_back(Tone("open" + std::to_string(Jobs) + "/in" + std::to_string(I) + ".wav", 0.2));
    TBatchSettings S = Settings(Jobs);
    S.LogLevel = llDebug;
    TRecorder Recorder;
    std::map<int32_t, bool> ToldBeforeEnd;
    Recorder.OnEnded = [&](const TFileState& AFile) {
      const std::string Lead = "[" + ExtractFileName(AFile.Input) + "] ";
      bool Told = false;
      for (const std::string& Line : Recorder.Messages)
        Told = Told || (Line.compare(0, Lead.size(), Lead) == 0 && Line.find(Note) != std::string::npos);
      ToldBeforeEnd[AFile.Id] = Told;
      EXPECT_GT(DecodeAudio(AFile.Input).Frames(), 0);
    };
    TBatchDriver Driver(S, Recorder);
    RunBatch(Driver, Inputs);
    ASSERT_EQ(Recorder.Ended.size(), Inputs.size());
    for (const auto& [Id, File] : Recorder.Ended) {
      EXPECT_EQ(File.Outcome, TFileOutcome::Done) << File.Input << ": " << File.Message;
      EXPECT_TRUE(ToldBeforeEnd[Id]) << File.Input << ": its lines come before its end";
    }
  }
}
