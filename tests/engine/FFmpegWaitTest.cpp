/*
 * Checks that the engine's blocking opens and runs end when a stop flag is set, when Stop() is
 * called or when a network time-out passes, and that they still succeed once the missing peer
 * arrives. The inputs that block are FIFOs without a writer, symlinks to /dev/zero and servers
 * that never answer. Before each test the fixture initialises the engine with its output
 * quietened. TStopLater raises the shared Stop flag from its own thread after a delay and joins in
 * its destructor. Each test then compares elapsed wall time against that delay.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

// Wall time as a double, so a wait that ends soon after the 200 ms stop can be told apart from one
// that hangs.
double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// Sets AFlag after AMs milliseconds, from a thread of its own.
class TStopLater {
public:
  // The lambda holds AFlag by reference, so the flag must outlive this object; the fixture's Stop
  // member does.
  TStopLater(std::atomic<bool>& AFlag, int AMs)
      : FThread([&AFlag, AMs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(AMs));
          AFlag = true;
        }) {}
  // Leaving the scope waits out the full delay even if the call under test returned early, so Stop
  // is always true afterwards.
  ~TStopLater() { FThread.join(); }

private:
  std::thread FThread;
};

std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  // On a FIFO this blocks until a writer opens, then reads until that writer closes.
  return std::string(std::istreambuf_iterator<char>(In), {});
}

class FFmpegWait : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    Engine.Init();
    Engine.SetVerbose(-1);
    Internals(Engine).Verbose = 0;
  }

  std::string Fifo(const std::string& AName) {
    const std::string Path = Dir.File(AName);
    // EXPECT rather than ASSERT because the helper returns a value; on failure the path does not
    // exist and later opens on it fail.
    EXPECT_EQ(mkfifo(Path.c_str(), 0600), 0);
    return Path;
  }

  TTempDir Dir;
  TCustomFFmpeg Engine;
  std::atomic<bool> Stop{false};
};

}  // namespace

TEST_F(FFmpegWait, AnInputThatWaitsForeverEndsOnTheStopFlagAndSaysItWasStopped) {
  const TSilentServer Server;
  std::filesystem::create_symlink("/dev/zero", Dir.File("zero.mp3"));
  std::filesystem::create_symlink("/dev/zero", Dir.File("zero.flac"));
  struct TCase {
    const char* Name;
    std::string Input;
  } Cases[] = {{"FIFO nobody writes", Fifo("silent.flac")},
               {"symlink to /dev/zero named as MP3", Dir.File("zero.mp3")},
               {"symlink to /dev/zero named as FLAC", Dir.File("zero.flac")},
               {"HTTP server that never answers", Server.Url("http", "/a.flac")},
               {"TCP server that never answers", Server.Url("tcp")}};
  for (const TCase& C : Cases) {
    // Re-initialising per case lets the InputFileCount check see only this case's input.
    Engine.Init();
    // The previous case's TStopLater left the flag set.
    Stop = false;
    Engine.SetStopSource(&Stop);
    const auto Start = TClock::now();
    bool Opened;
    {
      // The open must notice the flag within about a second of the 200 ms delay, given the 1.2 s
      // bound below.
      TStopLater Later(Stop, 200);
      Opened = Engine.AddInputFile(C.Input);
    }
    EXPECT_FALSE(Opened) << C.Name;
    EXPECT_LT(SecondsSince(Start), 1.2) << C.Name;
    EXPECT_NE(Engine.LastError().find("stopped"), std::string::npos) << C.Name << ": " << Engine.LastError();
    // A stopped open must not leave an input registered.
    EXPECT_EQ(Internals(Engine).InputFileCount, 0) << C.Name;
  }
}

TEST_F(FFmpegWait, TheEnginesOwnStopEndsTheWaitForAFifoWriterWithoutAStopSource) {
  const std::string Input = Fifo("silent.wav");
  // No stop source is set here, so only Engine.Stop() from another thread can end the wait.
  std::thread Stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Engine.Stop();
  });
  const auto Start = TClock::now();
  EXPECT_FALSE(Engine.AddInputFile(Input));
  Stopper.join();
  EXPECT_LT(SecondsSince(Start), 1.2);
  EXPECT_NE(Engine.LastError().find("stopped"), std::string::npos) << Engine.LastError();
}

TEST_F(FFmpegWait, AFifoInputOpensOnceItsWriterComesEvenIfTheWriterHasAlreadyLeft) {
  const std::string Source = Dir.File("tone.wav");
  WriteToneWav(Source, 0.2);
  const std::string Bytes = ReadWholeFile(Source);
  // Because the whole file fits in the pipe buffer, write returns without waiting for reads, and
  // the writer can close before the engine reads anything.
  ASSERT_LT(Bytes.size(), 60000u) << "the whole file fits in the FIFO, so the writer leaves before the open";
  struct TCase {
    const char* Name;
    int DelayMs;
  } Cases[] = {{"writer comes after the open began", 150}, {"writer was there first", 0}};
  int N = 0;
  for (const TCase& C : Cases) {
    Engine.Init();
    Engine.SetStopSource(&Stop);
    const std::string Input = Fifo("in" + std::to_string(N++) + ".wav");
    std::thread Writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(C.DelayMs));
      // Opening for writing blocks until the engine opens the FIFO for reading.
      const int Fd = open(Input.c_str(), O_WRONLY | O_CLOEXEC);
      if (Fd < 0) return;
      EXPECT_EQ(write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
      close(Fd);
    });
    const bool Opened = Engine.AddInputFile(Input);
    Writer.join();
    EXPECT_TRUE(Opened) << C.Name << ": " << Engine.LastError();
  }
}

TEST_F(FFmpegWait, AnUnansweringServerFailsByItselfAfterTheNetworkTimeout) {
  const TSilentServer Server;
  // A value of 0 means no time-out is set.
  EXPECT_EQ(TEngineInternals::NetworkTimeout(Engine), 0) << "no time-out unless one is set";
  Engine.SetNetworkTimeout(1);
  const auto Start = TClock::now();
  EXPECT_FALSE(Engine.AddInputFile(Server.Url("http", "/a.flac")));
  const double Took = SecondsSince(Start);
  // With a 1 second time-out the failure should come after about 1 s, here checked between 0.8 and
  // 4 s.
  EXPECT_GT(Took, 0.8);
  EXPECT_LT(Took, 4.0);
  EXPECT_NE(Engine.LastError().find("timed out"), std::string::npos) << Engine.LastError();
}

TEST_F(FFmpegWait, AnOutputOnAFifoWithoutReaderEndsOnTheStopFlag) {
  const std::string Input = Dir.File("tone.wav");
  WriteToneWav(Input, 0.2);
  ASSERT_TRUE(Engine.AddInputFile(Input)) << Engine.LastError();
  const std::string Output = Fifo("out.mp3");
  Engine.SetStopSource(&Stop);
  const auto Start = TClock::now();
  bool Opened;
  {
    TStopLater Later(Stop, 200);
    Opened = Engine.AddOutputFile(Output);
  }
  EXPECT_FALSE(Opened);
  EXPECT_LT(SecondsSince(Start), 1.2);
  EXPECT_NE(Engine.LastError().find("stopped"), std::string::npos) << Engine.LastError();
  // A stopped output open must not leave an output registered.
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
}

TEST_F(FFmpegWait, AnOutputOnAFifoIsWrittenOnceItsReaderComes) {
  const std::string Input = Dir.File("tone.wav");
  WriteToneWav(Input, 0.5);
  ASSERT_TRUE(Engine.AddInputFile(Input)) << Engine.LastError();
  const std::string Output = Fifo("out.mp3");
  std::string Received;
  std::thread Reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Received = ReadWholeFile(Output);
  });
  const bool Opened = Engine.AddOutputFile(Output);
  // On failure the reader thread stays blocked opening the FIFO for reading; opening and closing a
  // write end releases it with end of file, so the join can return.
  if (Opened)
    Engine.Run();
  else
    close(open(Output.c_str(), O_WRONLY | O_CLOEXEC));  // lets the reader's open go
  Reader.join();
  ASSERT_TRUE(Opened) << Engine.LastError();
  EXPECT_TRUE(Internals(Engine).Finished.load());
  // Half a second of MP3 should exceed 4000 bytes.
  EXPECT_GT(Received.size(), 4000u) << "half a second of MP3 came through the FIFO";
}

TEST_F(FFmpegWait, ARunStoppedByTheFlagStillClosesItsOutputWhole) {
  const std::string Input = Dir.File("tone.wav");
  // A 120-second tone cannot be encoded within the 150 ms before the stop.
  WriteToneWav(Input, 120);
  ASSERT_TRUE(Engine.AddInputFile(Input)) << Engine.LastError();
  const std::string Output = Dir.File("out.mp3");
  Engine.SetAudioCodec("libmp3lame");
  ASSERT_TRUE(Engine.AddOutputFile(Output)) << Engine.LastError();
  Engine.SetStopSource(&Stop);
  const auto Start = TClock::now();
  {
    TStopLater Later(Stop, 150);
    Engine.Run();
  }
  EXPECT_LT(SecondsSince(Start), 5.0);
  EXPECT_FALSE(Internals(Engine).Finished.load()) << "a stopped run has not finished";
  EXPECT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  // The trailer went out: the MP3's first frame tells the number of frames written.
  TCustomFFmpeg Reader;
  Reader.Init();
  Reader.SetVerbose(-1);
  ASSERT_TRUE(Reader.AddInputFile(Output)) << Reader.LastError();
  const TInputReading Read = Reader.InputReading(0);
  EXPECT_GT(Read.DeclaredUs, 0) << "the stopped output's header was completed by its trailer";
  // The declared length must stay below the full 120 s (120000000 µs), since the run was cut
  // short.
  EXPECT_LT(Read.DeclaredUs, 120000000);
}
