// pemmet-convert --watch, run as a user runs it: files copied into the folder slowly are
// converted once each, after their last write; a bad file does not stop the watcher; the
// folder may go and come back; a stop signal leaves nothing half written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConvertArgs.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& ACondition, std::chrono::milliseconds ALimit) {
  const auto Until = std::chrono::steady_clock::now() + ALimit;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The files below AFolder whose names end with ASuffix.
std::vector<std::string> FilesEndingWith(const std::string& AFolder, const std::string& ASuffix) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (fs::recursive_directory_iterator It(AFolder, Error), End; !Error && It != End; It.increment(Error)) {
    const std::string Name = It->path().filename().string();
    if (Name.size() >= ASuffix.size() && Name.compare(Name.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0)
      Names.push_back(It->path().string());
  }
  return Names;
}

double DecodedSeconds(const std::string& AFileName) {
  const TDecodedAudio Audio = DecodeAudio(AFileName);
  return Audio.SampleRate > 0 ? static_cast<double>(Audio.Frames()) / Audio.SampleRate : 0;
}

// Writes ASource's bytes to ATarget in APieces, holding it open, with APause between
// pieces; a pause of APauseLong after the middle piece, longer than the settle time.
void WriteSlowly(const std::string& ASource, const std::string& ATarget, int APieces,
                 std::chrono::milliseconds APause, std::chrono::milliseconds APauseLong = 0ms) {
  const std::string Bytes = ReadTextFile(ASource);
  const int Fd = open(ATarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(Fd, 0) << ATarget;
  const size_t Piece = Bytes.size() / APieces + 1;
  for (int I = 0; I < APieces; ++I) {
    const size_t At = I * Piece;
    if (At >= Bytes.size()) break;
    ASSERT_GT(write(Fd, Bytes.data() + At, std::min(Piece, Bytes.size() - At)), 0);
    std::this_thread::sleep_for(I == APieces / 2 ? std::max(APause, APauseLong) : APause);
  }
  close(Fd);
}

// The new options, and the combinations that cannot mean what they say.
TEST(WatchArgs, TheOptionsAreTakenAndContradictionsRefused) {
  TConvertArgs Args;
  std::string Error;
  ASSERT_TRUE(ParseConvertArgs({"--watch", "in", "-o", "out", "--move-sources-to-trash", "--skip-existing"}, Args,
                               Error))
      << Error;
  EXPECT_EQ(Args.WatchFolder, "in");
  EXPECT_TRUE(Args.Batch.KeepRunning);
  EXPECT_TRUE(Args.Batch.MoveSourcesToTrash);
  ASSERT_TRUE(ParseConvertArgs({"--keep-structure", "--copy-extras", "--extract-cover", "Music"}, Args, Error))
      << Error;
  EXPECT_TRUE(Args.Batch.CopyExtras);
  EXPECT_TRUE(Args.Batch.ExtractCover);
  EXPECT_FALSE(Args.Batch.KeepRunning);
  ASSERT_TRUE(ParseConvertArgs({"--name", "{album}/{title}", "--copy-extras", "Music"}, Args, Error)) << Error;

  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } Refused[] = {
      {{"--copy-extras", "Music"}, "give --keep-structure or --name"},
      {{"--extract-cover", "Music"}, "give --keep-structure or --name"},
      {{"--watch", "in", "a.flac"}, "--watch converts what arrives in its folder; it takes no files"},
      {{"--watch", "in", "--url", "http://h/a.ogg"}, "it takes no files"},
      {{"--watch", "in", "--demo"}, "it takes no files"},
      {{"--watch", "", "-o", "out"}, "--watch takes a folder"},
  };
  for (const auto& C : Refused) {
    Error.clear();
    EXPECT_FALSE(ParseConvertArgs(C.Args, Args, Error)) << ::testing::PrintToString(C.Args);
    EXPECT_NE(Error.find(C.Says), std::string::npos) << Error;
  }
}

class WatchCli : public ::testing::Test {
protected:
  void SetUp() override {
    // The program's trash is the test's own.
    setenv("XDG_DATA_HOME", Dir.File("data").c_str(), 1);
    LoadSystemLibraries();
    fs::create_directories(In);
    fs::create_directories(Src);
  }

  void TearDown() override {
    if (Child > 0) WaitBounded(Child, 0);
  }

  std::string Tone(const std::string& AName, double ASeconds, int ARate = 22050, int AChannels = 1) {
    const std::string Name = Src + "/" + AName;
    WriteToneWav(Name, ASeconds, ARate, AChannels);
    return Name;
  }

  // Starts the watcher and waits until it watches.
  void Start(std::vector<std::string> AArgs) {
    std::vector<std::string> Args = {"--watch", In, "-j", "1"};
    Args.insert(Args.end(), AArgs.begin(), AArgs.end());
    Child = StartProgram(PEMMET_CONVERT_BINARY, Args, Log);
    ASSERT_GT(Child, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadTextFile(Log).find("Watching ") != std::string::npos; }, 20s))
        << ReadTextFile(Log);
  }

  int StopWith(int ASignal) {
    kill(Child, ASignal);
    const int Status = WaitBounded(Child, 20);
    Child = -1;
    return Status;
  }

  TTempDir Dir;
  std::string In = Dir.File("in");
  std::string Out = Dir.File("out");
  std::string Src = Dir.File("src");
  std::string Log = Dir.File("log.txt");
  pid_t Child = -1;
};

// Files written slowly (held open with long pauses, or closed and written to again) are
// converted once each, whole; a file moved into a new sub-folder is seen; a damaged
// file is reported and the watcher goes on; SIGINT ends it with no part left.
TEST_F(WatchCli, SlowlyWrittenFilesAreConvertedOnceAfterTheirLastWrite) {
  const std::string A = Tone("a.wav", 2.0);
  const std::string B = Tone("b.wav", 1.5);
  const std::string C = Tone("c.wav", 1.0);
  Start({"-o", Out});
  std::thread Slow([&] { WriteSlowly(A, In + "/a.wav", 6, 300ms, 2500ms); });
  // Closed half way, then written again before it settled: its wait starts over.
  const std::string Half = ReadTextFile(B);
  WriteTextFile(In + "/b.wav", Half.substr(0, Half.size() / 2));
  std::this_thread::sleep_for(1200ms);
  {
    const int Fd = open((In + "/b.wav").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    ASSERT_GT(write(Fd, Half.data() + Half.size() / 2, Half.size() - Half.size() / 2), 0);
    close(Fd);
  }
  WriteTextFile(In + "/bad.wav", std::string(5000, 'z'));
  fs::create_directories(In + "/Sub");
  fs::copy_file(C, In + "/Sub/.c.wav.tmp");
  fs::rename(In + "/Sub/.c.wav.tmp", In + "/Sub/c.wav");
  Slow.join();

  ASSERT_TRUE(WaitFor([&] { return FilesEndingWith(Out, ".mp3").size() >= 3; }, 20s)) << ReadTextFile(Log);
  // Long enough for a second conversion of any of them to show.
  std::this_thread::sleep_for(3s);
  const struct {
    const char* Name;
    double Seconds;
  } Expected[] = {{"a", 2.0}, {"b", 1.5}, {"c", 1.0}};
  EXPECT_EQ(FilesEndingWith(Out, ".mp3").size(), 3u) << ReadTextFile(Log);
  for (const auto& E : Expected) {
    const std::string Mp3 = Out + "/" + E.Name + " (MP3 MPEG Layer-3).mp3";
    ASSERT_TRUE(fs::exists(Mp3)) << Mp3 << "\n" << ReadTextFile(Log);
    EXPECT_NEAR(DecodedSeconds(Mp3), E.Seconds, 0.03) << Mp3;
  }
  const std::string Said = ReadTextFile(Log);
  EXPECT_NE(Said.find("bad.wav"), std::string::npos) << Said;
  EXPECT_EQ(StopWith(SIGINT), 130) << ReadTextFile(Log);
  EXPECT_TRUE(FilesEndingWith(Out, ".pemmet.part").empty());
  EXPECT_TRUE(FilesEndingWith(In, ".pemmet.part").empty());
}

// The watched folder removed and made again: files copied into the new one convert.
TEST_F(WatchCli, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  const std::string D = Tone("d.wav", 1.0);
  Start({"-o", Out});
  fs::remove_all(In);
  std::this_thread::sleep_for(1200ms);
  fs::create_directories(In);
  std::this_thread::sleep_for(1200ms);
  fs::copy_file(D, In + "/d.wav");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Out + "/d (MP3 MPEG Layer-3).mp3"); }, 15s)) << ReadTextFile(Log);
  EXPECT_EQ(StopWith(SIGTERM), 128 + SIGTERM) << ReadTextFile(Log);
  EXPECT_NE(ReadTextFile(Log).find("is back: watching it again"), std::string::npos) << ReadTextFile(Log);
}

// A stop in the middle of a conversion: the conversion stops, its part goes, and no
// output appears under a name; the source stays.
TEST_F(WatchCli, SigintDuringAConversionLeavesNothingHalfWritten) {
  const std::string Long = Tone("long.wav", 240.0, 44100, 2);
  Start({"-o", Out, "--move-sources-to-trash"});
  fs::copy_file(Long, In + "/long.wav");
  ASSERT_TRUE(WaitFor([&] { return !FilesEndingWith(Out, ".pemmet.part").empty(); }, 15s)) << ReadTextFile(Log);
  EXPECT_EQ(StopWith(SIGINT), 130) << ReadTextFile(Log);
  EXPECT_TRUE(FilesEndingWith(Out, ".pemmet.part").empty());
  EXPECT_TRUE(FilesEndingWith(Out, ".mp3").empty());
  EXPECT_TRUE(fs::exists(In + "/long.wav"));
}

// Outputs written inside the watched folder are not taken for arrivals; with
// --skip-existing what lay there at the start is converted too; with
// --move-sources-to-trash each converted source goes to the trash, named in the summary.
TEST_F(WatchCli, OutputsInsideTheFolderAreLeftAloneAndPresentFilesConvertWithSkipExisting) {
  const std::string Before = Tone("before.wav", 1.0);
  const std::string After = Tone("after.wav", 1.2);
  fs::copy_file(Before, In + "/before.wav");
  const std::string Inside = In + "/converted";
  Start({"-o", Inside, "--skip-existing", "--move-sources-to-trash"});
  fs::copy_file(After, In + "/after.wav");
  ASSERT_TRUE(WaitFor([&] { return FilesEndingWith(Inside, ".mp3").size() >= 2; }, 15s)) << ReadTextFile(Log);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(FilesEndingWith(Inside, ".mp3").size(), 2u) << ReadTextFile(Log);
  EXPECT_EQ(StopWith(SIGINT), 130);
  const std::string Said = ReadTextFile(Log);
  EXPECT_NE(Said.find("Moved to the trash: "), std::string::npos) << Said;
  EXPECT_NE(Said.find("before.wav"), std::string::npos) << Said;
  EXPECT_FALSE(fs::exists(In + "/before.wav"));
  EXPECT_FALSE(fs::exists(In + "/after.wav"));
  EXPECT_TRUE(fs::exists(Dir.File("data/Trash/files/after.wav")));
}

}  // namespace

namespace {

// A disc image that arrives with its sheet already beside it is converted as its
// tracks, as a listed one is; the sheet itself is no arrival.
TEST_F(WatchCli, AnImageArrivingBesideItsSheetBecomesItsTracks) {
  const std::string Image = Tone("album.wav", 3.0, 44100, 2);
  WriteTextFile(In + "/album.cue",
                "FILE \"album.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:01:37\n");
  Start({"-o", Out});
  fs::copy_file(Image, In + "/album.wav");
  const std::string Second = Out + "/02 Two (MP3 MPEG Layer-3).mp3";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Second); }, 20s)) << ReadTextFile(Log);
  EXPECT_EQ(StopWith(SIGTERM), 128 + SIGTERM) << ReadTextFile(Log);
  EXPECT_TRUE(fs::exists(Out + "/01 One (MP3 MPEG Layer-3).mp3")) << ReadTextFile(Log);
  EXPECT_NEAR(DecodedSeconds(Second), 3.0 - (1 + 37.0 / 75), 0.06);
  EXPECT_TRUE(FilesEndingWith(Out, "album (MP3 MPEG Layer-3).mp3").empty()) << ReadTextFile(Log);
}

}  // namespace
