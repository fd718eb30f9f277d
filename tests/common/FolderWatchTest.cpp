// The folder watch on its own, with a short settle time: what it hands on, when, and
// what it leaves alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "FolderWatch.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FolderWatch : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(Root); }

  void Start(std::chrono::milliseconds ASettle = 300ms) {
    TWatchSettings Settings;
    Settings.Folder = Root;
    Settings.Settle = ASettle;
    Settings.Poll = 100ms;
    Watch = std::make_unique<TFolderWatch>(
        Settings,
        [this](const std::string& APath) {
          std::lock_guard<std::mutex> Guard(Mutex);
          Arrived.push_back({APath, std::chrono::steady_clock::now()});
        },
        [](const std::string&) {},
        [](const std::string& APath) { return APath.find("/ignored/") != std::string::npos; });
    std::string Error;
    ASSERT_TRUE(Watch->Start(Error)) << Error;
  }

  // Waits until ACount files were handed on (a few seconds at most), then a little more,
  // so that one handed on twice would show.
  std::vector<std::string> NamesOnce(size_t ACount) {
    for (int I = 0; I < 100 && Names().size() < ACount; ++I) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(400ms);
    return Names();
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> Guard(Mutex);
    std::vector<std::string> Result;
    for (const auto& A : Arrived) Result.push_back(fs::relative(A.Path, Root).string());
    std::sort(Result.begin(), Result.end());
    return Result;
  }

  struct TArrival {
    std::string Path;
    std::chrono::steady_clock::time_point At;
  };
  TTempDir Dir;
  std::string Root = Dir.File("watched");
  std::mutex Mutex;
  std::vector<TArrival> Arrived;
  std::unique_ptr<TFolderWatch> Watch;
};

// A file held open across a pause longer than the settle time is handed on once, after
// its close; one closed and written again waits again. Hidden files, pictures, ignored
// places are never handed on; a new sub-folder's files are.
TEST_F(FolderWatch, FilesAreHandedOnOnceAfterTheirWriterIsDone) {
  Start();
  const int Fd = open((Root + "/slow.flac").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(write(Fd, "abc", 3), 3);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(Names().empty()) << "handed on while still open";
  ASSERT_EQ(write(Fd, "def", 3), 3);
  const auto Closed = std::chrono::steady_clock::now();
  close(Fd);

  WriteTextFile(Root + "/again.ogg", "first");
  std::this_thread::sleep_for(200ms);
  const int Again = open((Root + "/again.ogg").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(Again, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Names(), std::vector<std::string>{"slow.flac"}) << "again.ogg is open for writing again";
  ASSERT_EQ(write(Again, "second", 6), 6);
  close(Again);

  WriteTextFile(Root + "/.hidden.flac", "x");
  WriteTextFile(Root + "/.song.mp3.pemmet.part", "x");
  WriteTextFile(Root + "/cover.jpg", "x");
  fs::create_directories(Root + "/ignored");
  WriteTextFile(Root + "/ignored/out.mp3", "x");
  fs::create_directories(Root + "/New/Deeper");
  WriteTextFile(Root + "/New/Deeper/track.wav", "x");
  WriteTextFile(Dir.File("outside.wav"), "x");
  fs::rename(Dir.File("outside.wav"), Root + "/New/moved.wav");
  EXPECT_EQ(NamesOnce(4),
            (std::vector<std::string>{"New/Deeper/track.wav", "New/moved.wav", "again.ogg", "slow.flac"}));
  std::lock_guard<std::mutex> Guard(Mutex);
  ASSERT_FALSE(Arrived.empty());
  EXPECT_GE(Arrived.front().At - Closed, 250ms) << "handed on before it settled";
}

// The folder removed and made again, with a file already in it by the time it is
// looked for: the watch comes back and takes the file.
TEST_F(FolderWatch, AFolderThatComesBackIsWatchedAgain) {
  Start();
  fs::remove_all(Root);
  std::this_thread::sleep_for(300ms);
  fs::create_directories(Root + "/Sub");
  WriteTextFile(Root + "/Sub/early.wav", "x");
  EXPECT_EQ(NamesOnce(1), std::vector<std::string>{"Sub/early.wav"});
  WriteTextFile(Root + "/late.wav", "x");
  EXPECT_EQ(NamesOnce(2), (std::vector<std::string>{"Sub/early.wav", "late.wav"}));
}

}  // namespace
