// Neither program waits on anything a stop cannot end: inputs that would never end are
// refused at once, and a server that never answers is left within a second of Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

struct TEnded {
  bool Exited = false;
  int Status = -1;
  double Seconds = 0;  // from the signal (or the start, without one) to the end
  std::string Printed;
};

// Runs AArgs[0] with the rest; with ASignal, sends it once the program takes its
// signals and has waited AWaitMs more. Gives up (and kills) after 5 s.
TEnded RunAndStop(const std::vector<std::string>& AArgs, const std::string& ALog, int ASignal, int AWaitMs) {
  TEnded Result;
  const pid_t Child = StartProgram(AArgs[0], std::vector<std::string>(AArgs.begin() + 1, AArgs.end()), ALog);
  if (Child < 0) return Result;
  auto Start = std::chrono::steady_clock::now();
  int Status = 0;
  pid_t Done = 0;
  if (ASignal) {
    for (int Waited = 0; Waited < 5000 && !TakesSignals(Child); ++Waited) {
      if ((Done = waitpid(Child, &Status, WNOHANG)) == Child) break;
      Platform::SleepMs(1);
    }
    if (Done != Child) {
      Platform::SleepMs(AWaitMs);
      kill(Child, ASignal);
      Start = std::chrono::steady_clock::now();
    }
  }
  while (Done != Child && std::chrono::steady_clock::now() - Start < std::chrono::seconds(5)) {
    Done = waitpid(Child, &Status, WNOHANG);
    if (Done != Child) Platform::SleepMs(5);
  }
  Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (Done != Child) {
    kill(Child, SIGKILL);
    waitpid(Child, &Status, 0);
  }
  Result.Exited = WIFEXITED(Status);
  Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  Result.Printed = ReadTextFile(ALog);
  return Result;
}

}  // namespace

TEST(StopWaits, NothingWaitsLongerThanAStopAllows) {
  TTempDir Dir;
  const std::string Fifo = Dir.File("pipe.flac");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  const std::string Zero = Dir.File("zero.flac");
  fs::create_symlink("/dev/zero", Zero);
  const std::string FifoOut = Dir.File("out.mp3");
  ASSERT_EQ(mkfifo(FifoOut.c_str(), 0644), 0);
  TSilentServer Server;
  const std::string Convert = PEMMET_CONVERT_BINARY, Transcode = PEMMET_TRANSCODE_BINARY;
  const std::string Out = Dir.File("converted");
  const struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Signal;      // 0: none; the program must end by itself, at once
    int Status;      // its exit status
    const char* Says;
  } Cases[] = {
      {"pemmet-convert, a FIFO nobody writes", {Convert, "-o", Out, Fifo}, 0, 1, "is a FIFO"},
      {"pemmet-convert, a link to /dev/zero", {Convert, "-o", Out, Zero}, 0, 1, "is a device"},
      {"pemmet-convert, a server that never answers", {Convert, "-o", Out, "--url", Server.Url("http", "/a.flac")}, SIGINT,
       130, "Stopped  a.flac"},
      {"pemmet-transcode, a FIFO nobody writes", {Transcode, "-i", Fifo, Dir.File("o1.mp3")}, 0, 1, "is a FIFO"},
      {"pemmet-transcode, a link to /dev/zero", {Transcode, "-i", Zero, Dir.File("o2.mp3")}, 0, 1, "is a device"},
      {"pemmet-transcode, a server that never answers", {Transcode, "--url", Server.Url("http", "/a.flac"), Dir.File("o3.mp3")},
       SIGINT, 130, "stopped"},
      {"pemmet-transcode, a FIFO as the output", {Transcode, "-y", "-i", Zero, FifoOut}, 0, 1, "is a"},
  };
  int Case = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TEnded Ended = RunAndStop(C.Args, Dir.File("log" + std::to_string(Case++)), C.Signal, 300);
    ASSERT_TRUE(Ended.Exited) << Ended.Printed;
    EXPECT_EQ(Ended.Status, C.Status) << Ended.Printed;
    EXPECT_LT(Ended.Seconds, 1.0) << Ended.Printed;
    EXPECT_NE(Ended.Printed.find(C.Says), std::string::npos) << Ended.Printed;
  }
  // The same server with a short time-out fails by itself.
  const TEnded Timed =
      RunAndStop({Convert, "-o", Out, "--timeout", "1", "--url", Server.Url("http", "/b.flac")}, Dir.File("log-timed"), 0, 0);
  EXPECT_EQ(Timed.Status, 1) << Timed.Printed;
  EXPECT_LT(Timed.Seconds, 3.0) << Timed.Printed;
  EXPECT_NE(Timed.Printed.find("Failed   " + Server.Url("http", "/b.flac")), std::string::npos) << Timed.Printed;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(Out, Error)) ADD_FAILURE() << "left: " << Entry.path();
}
