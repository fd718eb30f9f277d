#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AVUtilHlpr.h"
#include "EngineInternals.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "RvAVConverter.h"
#include "TestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TTermination {
  int32_t Index;
  bool Finished, Exception;
  std::string Message;
  pid_t Thread;
  int Policy;  // scheduling policy of the delivering thread
  int Nice;    // and its nice value
  TClock::time_point At;
};

struct TLogLine {
  int32_t Index;
  TLogLevel Level;
  std::string Text;
};

// Collects a component's events and lets the test wait for the batch's end. Every
// read takes the log's lock: the events come from the component's threads.
class TEventLog {
public:
  void Attach(TRvAVConverter& AConverter) {
    AConverter.OnTerminate = [this](int32_t AIndex, bool AFinished, bool AException, const std::string& AMsg) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FTerminations.push_back({AIndex, AFinished, AException, AMsg, Platform::CurrentThreadID(),
                               sched_getscheduler(0), getpriority(PRIO_PROCESS, 0), TClock::now()});
      if (OnEachTermination) OnEachTermination(AIndex);
      FChanged.notify_all();
    };
    AConverter.OnLog = [this](int32_t AIndex, TLogLevel ALevel, const std::string& AMsg) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FLines.push_back({AIndex, ALevel, AMsg});
      FChanged.notify_all();
    };
  }

  // Waits for the batch's end (termination -1), or for AEnds of them.
  bool WaitForBatchEnd(int ASeconds = 60, size_t AEnds = 1) {
    std::unique_lock<std::mutex> Guard(FMutex);
    return FChanged.wait_for(Guard, std::chrono::seconds(ASeconds), [&] { return EndsLocked() >= AEnds; });
  }

  // For a test that polls from its own loop.
  bool BatchEnded(size_t AEnds = 1) const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return EndsLocked() >= AEnds;
  }

  std::vector<TTermination> Terminations() const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FTerminations;
  }

  std::vector<int32_t> TerminationIndexes() const {
    std::vector<int32_t> Indexes;
    for (const TTermination& T : Terminations()) Indexes.push_back(T.Index);
    return Indexes;
  }

  std::vector<TLogLine> Lines() const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FLines;
  }

  std::vector<TLogLine> LinesContaining(const std::string& AText) const {
    std::vector<TLogLine> Found;
    for (const TLogLine& Line : Lines())
      if (Line.Text.find(AText) != std::string::npos) Found.push_back(Line);
    return Found;
  }

  bool WaitForLine(const std::string& AText, int ASeconds = 10) {
    std::unique_lock<std::mutex> Guard(FMutex);
    return FChanged.wait_for(Guard, std::chrono::seconds(ASeconds), [&] {
      for (const TLogLine& Line : FLines)
        if (Line.Text.find(AText) != std::string::npos) return true;
      return false;
    });
  }

  void Clear() {
    std::lock_guard<std::mutex> Guard(FMutex);
    FTerminations.clear();
    FLines.clear();
  }

  std::function<void(int32_t)> OnEachTermination;  // called under the log's lock

private:
  size_t EndsLocked() const {
    size_t Ends = 0;
    for (const TTermination& T : FTerminations) Ends += T.Index == -1;
    return Ends;
  }

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TTermination> FTerminations;
  std::vector<TLogLine> FLines;
};

// Sets a flag and wakes whoever waits for it.
class TSignal {
public:
  void Set() {
    std::lock_guard<std::mutex> Guard(FMutex);
    FSet = true;
    FChanged.notify_all();
  }
  bool Wait(int ASeconds = 30) {
    std::unique_lock<std::mutex> Guard(FMutex);
    return FChanged.wait_for(Guard, std::chrono::seconds(ASeconds), [this] { return FSet; });
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FSet;
  }

private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  bool FSet = false;
};

// Options of an MP3 output without video.
TOutputOptions Mp3Options() {
  TOutputOptions Options;
  ResetOutputOptions(Options);
  Options.AudioCodec = "libmp3lame";
  Options.DisableVideo = true;
  return Options;
}

class RvAVConverter : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    ASSERT_TRUE(Converter.LoadLibraries("", true)) << Converter.LastErrorText();
    Events.Attach(Converter);
  }

  std::string Tone(const std::string& AName, double ASeconds, int ARate = 22050, int AChannels = 1) {
    const std::string FileName = Dir.File(AName);
    WriteToneWav(FileName, ASeconds, ARate, AChannels);
    return FileName;
  }

  // Adds a task of AConverter converting AInput to AOutput (in the test's folder) as MP3.
  int32_t AddMp3TaskFrom(TRvAVConverter& AConverter, const std::string& AInput, const std::string& AOutput) {
    const int32_t Index = AConverter.AddTask(AInput);
    EXPECT_GE(Index, 0) << AConverter.LastErrorText();
    TOutputOptions Options = Mp3Options();
    EXPECT_TRUE(AConverter.SetTaskOutput(Index, Dir.File(AOutput), &Options)) << AConverter.LastErrorText();
    return Index;
  }

  // Adds a task converting a tone of ASeconds to MP3; returns its index.
  int32_t AddMp3Task(const std::string& AName, double ASeconds, int ARate = 22050, int AChannels = 1) {
    return AddMp3TaskFrom(Converter, Tone(AName + ".wav", ASeconds, ARate, AChannels), AName + ".mp3");
  }

  std::vector<int32_t> TerminationIndexes() const { return Events.TerminationIndexes(); }

  // Declared in this order so the component goes first, then its event log, then
  // the folder its files are in.
  TTempDir Dir;
  TEventLog Events;
  TRvAVConverter Converter;
};

TEST_F(RvAVConverter, PropertiesHaveTheirDefaultsAndBounds) {
  EXPECT_EQ(Converter.GetLogLevel(), llInfo);
  EXPECT_EQ(Converter.GetThreadPriority(), TConvertPriority::tpNormal);
  EXPECT_EQ(Converter.GetVersion(), "2.2");
  EXPECT_EQ(Converter.GetProgressInterval(), 500);
  const std::pair<int32_t, int32_t> Intervals[] = {{50, 100}, {100, 100}, {101, 101}, {-5, 100}, {2000, 2000}};
  for (auto [Given, Stored] : Intervals) {
    Converter.SetProgressInterval(Given);
    EXPECT_EQ(Converter.GetProgressInterval(), Stored) << Given;
  }
  // The component's level reaches the library on the library's scale.
  const std::pair<TLogLevel, int> Levels[] = {
      {llQuiet, AV_LOG_QUIET}, {llError, AV_LOG_ERROR}, {llInfo, AV_LOG_INFO}, {llDebug, AV_LOG_DEBUG}};
  for (auto [Level, Library] : Levels) {
    Converter.SetLogLevel(Level);
    EXPECT_EQ(av::av_log_get_level(), Library);
    EXPECT_EQ(GlobalLogLevel.load(), static_cast<int>(Level) - 1);
  }
}

TEST_F(RvAVConverter, OneAtATimeRunsTasksInOrderOnWorkersAndEndsTheBatchOnce) {
  for (int I = 0; I < 3; ++I) AddMp3Task("seq" + std::to_string(I), 0.5);
  // Lines of a task's thread carry its index while it runs.
  std::vector<int32_t> OwnIndexAtTermination;
  Events.OnEachTermination = [&](int32_t AIndex) {
    if (AIndex >= 0) OwnIndexAtTermination.push_back(Converter.TaskOnThread(Platform::CurrentThreadID()));
  };
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());

  const std::vector<TTermination> Ends = Events.Terminations();
  ASSERT_EQ(TerminationIndexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  std::set<pid_t> Threads;
  for (int I = 0; I < 3; ++I) {
    const TTermination& T = Ends[I];
    EXPECT_TRUE(T.Finished) << I;
    EXPECT_FALSE(T.Exception) << T.Message;
    EXPECT_NE(T.Thread, Platform::CurrentThreadID());
    // The run is over: its thread is no longer the task's.
    EXPECT_EQ(Converter.Task(I)->ThreadId.load(), 0);
    Threads.insert(T.Thread);
    EXPECT_GT(FileSizeOf(Dir.File("seq" + std::to_string(I) + ".mp3")), 0);
  }
  EXPECT_EQ(Threads.size(), 3u);
  EXPECT_EQ(OwnIndexAtTermination, (std::vector<int32_t>{-1, -1, -1}));
  const TTermination& Last = Ends.back();
  EXPECT_TRUE(Last.Finished);
  EXPECT_FALSE(Last.Exception);
  EXPECT_EQ(Last.Message, "");
}

TEST_F(RvAVConverter, TwoAtATimeStartsTheNextTaskAsEachEnds) {
  for (int I = 0; I < 5; ++I) AddMp3Task("par" + std::to_string(I), 0.5);
  // A task starts only from a termination, after its handler: at the n-th
  // termination exactly n + 1 tasks (at most five) have been started.
  std::vector<int> StartedAtTermination;
  Events.OnEachTermination = [&](int32_t AIndex) {
    if (AIndex < 0) return;
    int Started = 0;
    for (int I = 0; I < Converter.TaskCount(); ++I)
      Started += Internals(*Converter.Task(I)).Running || Internals(*Converter.Task(I)).Terminated;
    StartedAtTermination.push_back(Started);
  };
  Converter.StartConversion(2);
  ASSERT_TRUE(Events.WaitForBatchEnd());

  EXPECT_EQ(StartedAtTermination, (std::vector<int>{2, 3, 4, 5, 5}));
  const std::vector<int32_t> Indexes = TerminationIndexes();
  std::multiset<int32_t> Ended(Indexes.begin(), Indexes.end() - 1);
  EXPECT_EQ(Ended, (std::multiset<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Indexes.back(), -1);
}

TEST_F(RvAVConverter, TimerModeRunsTasksOnTheCallingThreadAHundredMillisecondsApart) {
  AddMp3Task("timer0", 0.3);
  AddMp3Task("timer1", 0.3);
  std::vector<pid_t> RunningOn;
  Converter.OnProgress = [&](int32_t AIndex, int32_t, int32_t, int32_t, float, float, int64_t, int32_t) {
    RunningOn.push_back(Converter.Task(AIndex)->ThreadId);
  };
  const TClock::time_point Started = TClock::now();
  Converter.StartConversion(0);
  // Nothing runs until this thread pumps its loop.
  EXPECT_TRUE(Events.Terminations().empty());
  EXPECT_EQ(Converter.Task(0)->ThreadId.load(), 0);

  auto Loop = Platform::TMessageLoop::Current();
  ASSERT_TRUE(Loop->RunUntil([&] { return Events.BatchEnded(); }, 60000));
  const std::vector<TTermination> Ends = Events.Terminations();
  ASSERT_EQ(TerminationIndexes(), (std::vector<int32_t>{0, 1, -1}));
  for (int I = 0; I < 2; ++I) {
    EXPECT_TRUE(Ends[I].Finished);
    EXPECT_EQ(Ends[I].Thread, Platform::CurrentThreadID());
  }
  ASSERT_FALSE(RunningOn.empty());
  for (pid_t Thread : RunningOn) EXPECT_EQ(Thread, Platform::CurrentThreadID());
  EXPECT_GE(Ends[0].At - Started, std::chrono::milliseconds(100));
  EXPECT_GE(Ends[1].At - Ends[0].At, std::chrono::milliseconds(100));
}

// Stopped before they ran, tasks report from threads of low priority that still
// get their turn on a busy machine: a nice level, not the idle class.
void ExpectReportedFromALowlyThread(const TTermination& AEnd) {
  EXPECT_EQ(AEnd.Policy, SCHED_OTHER) << AEnd.Index;
  EXPECT_GT(AEnd.Nice, getpriority(PRIO_PROCESS, 0)) << AEnd.Index;
  EXPECT_NE(AEnd.Thread, Platform::CurrentThreadID());
}

TEST_F(RvAVConverter, StopEndsTheRunningTaskAndReportsWaitingOnesFromLowPriorityThreads) {
  for (int I = 0; I < 3; ++I) AddMp3Task("stop" + std::to_string(I), 120.0);
  Converter.SetProgressInterval(100);
  std::atomic<bool> Stopped{false};
  // Stopping from inside an event: the lock is re-entrant.
  Converter.OnProgress = [&](int32_t, int32_t, int32_t, int32_t ACurrentMs, float, float, int64_t, int32_t) {
    if (ACurrentMs > 0 && !Stopped.exchange(true)) Converter.StopConversion();
  };
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());

  // The waiting tasks' reports may come before the running one has ended.
  const std::vector<TTermination> Ends = Events.Terminations();
  ASSERT_EQ(Ends.size(), 4u);
  EXPECT_EQ(Ends[3].Index, -1);
  std::multiset<int32_t> Ended;
  for (int I = 0; I < 3; ++I) {
    const TTermination& T = Ends[I];
    Ended.insert(T.Index);
    EXPECT_FALSE(T.Finished) << T.Index;
    EXPECT_FALSE(T.Exception) << T.Message;
    if (T.Index == 0) continue;
    EXPECT_EQ(T.Message, "");
    ExpectReportedFromALowlyThread(T);
  }
  EXPECT_EQ(Ended, (std::multiset<int32_t>{0, 1, 2}));

  // The stopped output is complete and shorter.
  const TDecodedAudio Audio = DecodeAudio(Dir.File("stop0.mp3"));
  EXPECT_GT(Audio.Frames(), 0);
  EXPECT_LT(Audio.Frames(), 120 * 22050);
  EXPECT_FALSE(FileSizeOf(Dir.File("stop1.mp3")) > 0);
}

TEST_F(RvAVConverter, StopBeforeATimerFiresNeverStartsItsTask) {
  AddMp3Task("pending0", 0.3);
  AddMp3Task("pending1", 0.3);
  Converter.StartConversion(0);
  auto Loop = Platform::TMessageLoop::Current();
  ASSERT_TRUE(Loop->HasPending());
  Converter.StopConversion();
  // The stop took the timer back: nothing is left to fire.
  EXPECT_FALSE(Loop->HasPending());
  ASSERT_TRUE(Loop->RunUntil([&] { return Events.BatchEnded(); }, 10000));

  const std::vector<TTermination> Ends = Events.Terminations();
  ASSERT_EQ(Ends.size(), 3u);
  EXPECT_EQ(Ends[2].Index, -1);
  for (int I = 0; I < 2; ++I) {
    EXPECT_FALSE(Ends[I].Finished);
    ExpectReportedFromALowlyThread(Ends[I]);
    EXPECT_FALSE(Internals(*Converter.Task(I)).Running);
    EXPECT_FALSE(FileSizeOf(Dir.File("pending" + std::to_string(I) + ".mp3")) > 0);
  }
}

TEST_F(RvAVConverter, AComponentGoneBeforeItsTimerFiresStartsNothing) {
  auto Doomed = std::make_unique<TRvAVConverter>();
  AddMp3TaskFrom(*Doomed, Tone("orphan.wav", 0.2), "orphan.mp3");
  Doomed->StartConversion(0);
  auto Loop = Platform::TMessageLoop::Current();
  ASSERT_TRUE(Loop->HasPending());
  Doomed.reset();
  EXPECT_FALSE(Loop->HasPending()) << "its timer went with it";
  Loop->ProcessMessages();
  EXPECT_FALSE(FileSizeOf(Dir.File("orphan.mp3")) > 0);
}

TEST_F(RvAVConverter, AddTaskFailuresLeaveTheListAsItWas) {
  AddMp3Task("kept", 0.2);
  struct TCase {
    std::string FileName, FormatName, Extra, Expected;
  };
  const std::string Missing = Dir.File("missing.wav");
  const TCase Cases[] = {
      {Missing, "", "", Missing + ": no such file or directory"},
      {Dir.File("kept.wav"), "nosuchformat", "", "Unknown input format: nosuchformat"},
      {Dir.File("kept.wav"), "", "ar=notanumber", ""},
  };
  for (const TCase& Case : Cases) {
    TInputOptions Options;
    ResetInputOptions(Options);
    Options.FormatName = Case.FormatName;
    Options.ExtraOptions = Case.Extra;
    EXPECT_EQ(Converter.AddTask(Case.FileName, &Options), -1) << Case.FileName;
    EXPECT_EQ(Converter.TaskCount(), 1);
    if (!Case.Expected.empty()) {
      EXPECT_EQ(Converter.LastErrorText(), Case.Expected);
    }
    EXPECT_FALSE(Converter.LastErrorText().empty());
  }
}

TEST_F(RvAVConverter, AddTaskFillsTheRecordAndAttachesTheProbe) {
  const std::string FileName = Tone("probe.wav", 0.4);
  TInputOptions Options;
  ResetInputOptions(Options);
  const int32_t Index = Converter.AddTask(FileName, &Options);
  ASSERT_EQ(Index, 0) << Converter.LastErrorText();
  EXPECT_EQ(Options.FileName, FileName);
  TFFmpeg* Task = Converter.Task(Index);
  EXPECT_EQ(Task->InputOptions.FileName, FileName);
  EXPECT_EQ(Task->Probe->Context(), Converter.TaskInputContext(Index));
  EXPECT_EQ(Task->Probe->AudioCount(), 1);
  EXPECT_EQ(Task->Probe->AudioInfo().SampleRate, 22050);
  EXPECT_EQ(std::string(Converter.TaskInputContext(Index)->url), FileName);
  EXPECT_THROW(Converter.Task(1), std::out_of_range);
}

// The run lets the engine's input go; the host still reads the task's input and probe
// when the batch has ended (tags, duration), as long as the task exists.
TEST_F(RvAVConverter, TheTaskInputStaysReadableAfterItsRun) {
  const int32_t Index = AddMp3Task("after", 0.2, 16000, 2);
  AVFormatContext* Input = Converter.TaskInputContext(Index);
  ASSERT_NE(Input, nullptr);
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());
  EXPECT_EQ(Internals(*Converter.Task(Index)).InputFileCount, 0) << "the run released its inputs";
  EXPECT_EQ(Converter.TaskInputContext(Index), Input);
  EXPECT_STREQ(Input->url, Dir.File("after.wav").c_str());
  const TAudioStreamInfo Audio = Converter.Task(Index)->Probe->AudioInfo();
  EXPECT_EQ(Audio.SampleRate, 16000);
  EXPECT_EQ(Audio.Channels, 2);
}

// A library program names the encoder only: it gets the rate, layout and sample format
// the encoder takes nearest to the input's (22.05 kHz mono to Opus: 24 kHz).
TEST_F(RvAVConverter, AnEncoderNamedAloneTakesTheInputInItsOwnRange) {
  const int32_t Index = Converter.AddTask(Tone("opus.wav", 0.5, 22050, 1));
  ASSERT_GE(Index, 0) << Converter.LastErrorText();
  TOutputOptions Options;
  ResetOutputOptions(Options);
  Options.AudioCodec = "libopus";
  ASSERT_TRUE(Converter.SetTaskOutput(Index, Dir.File("out.opus"), &Options)) << Converter.LastErrorText();
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());
  const std::vector<TTermination> Ends = Events.Terminations();
  ASSERT_FALSE(Ends.empty());
  EXPECT_TRUE(Ends[0].Finished) << Ends[0].Message;
  const TDecodedAudio Audio = DecodeAudio(Dir.File("out.opus"));
  EXPECT_EQ(Audio.Channels, 1);
  // Ogg Opus decodes at 48 kHz whatever the encoder's rate: half a second of it.
  EXPECT_EQ(Audio.Frames(), 24000);
}

TEST_F(RvAVConverter, AFailingTaskEndsAloneAndTheBatchGoesOn) {
  // The second task has no output: its run fails its checks.
  AddMp3Task("good0", 0.2);
  ASSERT_EQ(Converter.AddTask(Tone("nooutput.wav", 0.2)), 1);
  TOutputOptions Bad;
  ResetOutputOptions(Bad);
  Bad.AudioCodec = "nosuchcodec";
  EXPECT_FALSE(Converter.SetTaskOutput(1, Dir.File("nooutput.mp3"), &Bad));
  EXPECT_FALSE(Converter.LastErrorText().empty());
  EXPECT_EQ(Converter.TaskCount(), 2);
  AddMp3Task("good2", 0.2);

  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());
  ASSERT_EQ(TerminationIndexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  const std::vector<TTermination> Ends = Events.Terminations();
  EXPECT_TRUE(Ends[0].Finished);
  EXPECT_TRUE(Ends[1].Exception);
  EXPECT_EQ(Ends[1].Message, "Must supply at least one output file");
  EXPECT_FALSE(Ends[1].Finished);
  EXPECT_TRUE(Ends[2].Finished);
}

TEST_F(RvAVConverter, RemoveTaskRenumbersTheRest) {
  for (int I = 0; I < 3; ++I) AddMp3Task("renum" + std::to_string(I), 0.2);
  Converter.RemoveTask(0);
  ASSERT_EQ(Converter.TaskCount(), 2);
  EXPECT_EQ(Converter.Task(0)->TaskIndex.load(), 0);
  EXPECT_EQ(Converter.Task(1)->TaskIndex.load(), 1);
  EXPECT_EQ(Converter.Task(0)->InputOptions.FileName, "");  // added without a record
  EXPECT_STREQ(Converter.TaskInputContext(0)->url, Dir.File("renum1.wav").c_str());

  Converter.StartConversion(2);
  ASSERT_TRUE(Events.WaitForBatchEnd());
  const std::vector<int32_t> Indexes = TerminationIndexes();
  std::multiset<int32_t> Ended(Indexes.begin(), Indexes.end());
  EXPECT_EQ(Ended, (std::multiset<int32_t>{-1, 0, 1}));
  Converter.ClearTasks();
  EXPECT_EQ(Converter.TaskCount(), 0);
  // An empty batch raises nothing.
  Converter.StartConversion(1);
  EXPECT_EQ(Events.Terminations().size(), 3u);
}

TEST_F(RvAVConverter, EngineMessagesArriveWithTheTaskIndexAndAMappedLevel) {
  AddMp3Task("levels", 0.2);
  TFFmpeg* Task = Converter.Task(0);
  const std::pair<int, TLogLevel> Cases[] = {{-1, llQuiet}, {0, llError}, {1, llInfo},
                                             {2, llDebug},  {3, llAll},   {5, llAll}};
  for (auto [Level, Mapped] : Cases) {
    const std::string Text = "engine says " + std::to_string(Level);
    Task->Log(Level, Text);
    const auto Found = Events.LinesContaining(Text);
    ASSERT_EQ(Found.size(), 1u) << Text;
    EXPECT_EQ(Found[0].Level, Mapped) << Level;
    EXPECT_EQ(Found[0].Index, 0);
  }
}

TEST_F(RvAVConverter, AConversionReportsProgressNoMoreOftenThanTheInterval) {
  // Long enough for several reports on a fast machine.
  AddMp3Task("progress", 300.0, 44100, 2);
  Converter.SetProgressInterval(101);
  std::vector<TClock::time_point> Reports;
  std::vector<int32_t> Durations;
  Converter.OnProgress = [&](int32_t AIndex, int32_t, int32_t, int32_t ACurrentMs, float, float, int64_t,
                             int32_t ATotalMs) {
    EXPECT_EQ(AIndex, 0);
    Reports.push_back(TClock::now());
    Durations.push_back(ACurrentMs);
    EXPECT_EQ(ATotalMs, 300000);
  };
  const TClock::time_point Started = TClock::now();
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());
  const auto Elapsed = TClock::now() - Started;
  EXPECT_EQ(Internals(*Converter.Task(0)).ProgressIntervalUs, 101000);
  ASSERT_GE(Reports.size(), 3u);
  // The engine keeps its reports an interval apart; the host sees each one after a
  // wait for the component's lock, so two may come closer by that wait. Half the
  // interval between any two, and no more reports than intervals in the run, still
  // tell a throttle that lets reports through early or too often.
  for (size_t I = 1; I + 1 < Reports.size(); ++I)
    EXPECT_GE(Reports[I] - Reports[I - 1], std::chrono::milliseconds(50)) << I;
  EXPECT_LE(Reports.size(), static_cast<size_t>(Elapsed / std::chrono::milliseconds(101)) + 2);
  EXPECT_NEAR(Durations.back(), 300000, 100);
}

// ---------------------------------------------------------------------------
// Library log lines

// A library object of the shape the log callback expects: its class first.
const char* Mp3ItemName(void*) { return "mp3"; }
AVClass MakeMp3Class() {
  AVClass Class{};
  Class.class_name = "mp3";
  Class.item_name = Mp3ItemName;
  Class.version = LIBAVUTIL_VERSION_INT;
  return Class;
}
const AVClass Mp3Class = MakeMp3Class();
struct TFakeLibraryObject {
  const AVClass* Class = &Mp3Class;
};

void LibraryLog(void* AContext, int ALevel, const char* AFormat, ...) {
  va_list Args;
  va_start(Args, AFormat);
  av::av_vlog(AContext, ALevel, AFormat, Args);
  va_end(Args);
}

TEST_F(RvAVConverter, LibraryMessagesBecomeWholeLinesPerThread) {
  LibraryLog(nullptr, AV_LOG_ERROR, "abc");
  LibraryLog(nullptr, AV_LOG_ERROR, "def\n");
  LibraryLog(nullptr, AV_LOG_ERROR, "a\nb\nc");
  // Another thread's message between the parts of this thread's line stays apart.
  std::thread([] {
    LibraryLog(nullptr, AV_LOG_ERROR, "other ");
    LibraryLog(nullptr, AV_LOG_ERROR, "thread\n");
  }).join();
  LibraryLog(nullptr, AV_LOG_ERROR, "%s %d\r\n", "continued", 7);

  std::vector<std::string> Texts;
  for (const TLogLine& Line : Events.Lines()) {
    Texts.push_back(Line.Text);
    EXPECT_EQ(Line.Index, -1);
    EXPECT_EQ(Line.Level, llError);
  }
  EXPECT_EQ(Texts, (std::vector<std::string>{"abcdef", "a", "b", "other thread", "ccontinued 7\r"}));
}

TEST_F(RvAVConverter, ALineOfALibraryObjectStartsWithItsNameAndClassAddress) {
  TFakeLibraryObject Object;
  LibraryLog(&Object, AV_LOG_ERROR, "first part ");
  LibraryLog(&Object, AV_LOG_ERROR, "and the rest\n");
  ASSERT_EQ(Events.Lines().size(), 1u);
  const std::regex Shape(R"(\[mp3 @ [0-9A-F]{16}\]first part and the rest)");
  EXPECT_TRUE(std::regex_match(Events.Lines()[0].Text, Shape)) << Events.Lines()[0].Text;
  EXPECT_NE(Events.Lines()[0].Text.find(FormatText("%016llX", (unsigned long long)(uintptr_t)&Mp3Class)),
            std::string::npos);
}

TEST_F(RvAVConverter, TheLibraryLevelFiltersMessagesAndLongOnesAreCut) {
  Converter.SetLogLevel(llQuiet);
  LibraryLog(nullptr, AV_LOG_ERROR, "not produced\n");
  EXPECT_TRUE(Events.Lines().empty());
  Converter.SetLogLevel(llInfo);
  LibraryLog(nullptr, AV_LOG_DEBUG, "too detailed\n");
  EXPECT_TRUE(Events.Lines().empty());

  const std::string Long(5000, 'x');
  LibraryLog(nullptr, AV_LOG_INFO, "%s", Long.c_str());  // no line feed, but cut: ends its line
  LibraryLog(nullptr, AV_LOG_INFO, "next\n");
  ASSERT_EQ(Events.Lines().size(), 2u);
  EXPECT_EQ(Events.Lines()[0].Text, std::string(LOG_BUFFER_SIZE - 1, 'x'));
  EXPECT_EQ(Events.Lines()[0].Level, llInfo);
  EXPECT_EQ(Events.Lines()[1].Text, "next");
}

TEST_F(RvAVConverter, LinesOfATaskThreadCarryItsIndexInEveryComponent) {
  AddMp3Task("mine", 0.2);
  TEventLog SecondEvents;
  TRvAVConverter Second;
  SecondEvents.Attach(Second);
  ASSERT_GE(Second.AddTask(Tone("theirs.wav", 0.2)), 0);

  // This thread runs the first component's task 0; a new thread runs no task.
  Converter.Task(0)->ThreadId = Platform::CurrentThreadID();
  LibraryLog(nullptr, AV_LOG_ERROR, "on the task's thread\n");
  std::thread([] { LibraryLog(nullptr, AV_LOG_ERROR, "on a foreign thread\n"); }).join();

  for (TEventLog* Log : {&Events, &SecondEvents}) {
    auto Task = Log->LinesContaining("on the task's thread");
    auto Foreign = Log->LinesContaining("on a foreign thread");
    ASSERT_EQ(Task.size(), 1u);
    ASSERT_EQ(Foreign.size(), 1u);
    EXPECT_EQ(Foreign[0].Index, -1);
    EXPECT_EQ(Task[0].Index, Log == &Events ? 0 : -1);
  }
}

TEST_F(RvAVConverter, HandlersThatLogAndFreeTasksDoNotDeadlockWithLoggingThreads) {
  for (int I = 0; I < 4; ++I) AddMp3Task("busy" + std::to_string(I), 0.3);
  std::atomic<bool> Done{false};
  // Library lines from a thread of its own, all through the batch.
  std::thread Noise([&] {
    while (!Done) LibraryLog(nullptr, AV_LOG_ERROR, "noise\n");
  });
  TSignal Freed;
  Converter.OnTerminate = [&](int32_t AIndex, bool, bool, const std::string&) {
    LibraryLog(nullptr, AV_LOG_ERROR, "terminated %d\n", AIndex);
    if (AIndex == -1) {
      Converter.ClearTasks();
      Freed.Set();
    }
  };
  Converter.StartConversion(2);
  const bool Ended = Freed.Wait(60);
  Done = true;
  Noise.join();
  ASSERT_TRUE(Ended);
  EXPECT_EQ(Converter.TaskCount(), 0);
  EXPECT_EQ(Events.LinesContaining("terminated -1").size(), 1u);
}

// ---------------------------------------------------------------------------
// Batches and threads

TEST_F(RvAVConverter, ASecondBatchReportsEachTaskAndItsEnd) {
  AddMp3Task("again0", 0.2);
  AddMp3Task("again1", 0.2);
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd());

  // A run consumes its task's files: run again, each task fails for want of them,
  // and the batch ends.
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd(20, 2));
  // Once more in timer mode, stopped before its timer: the tasks report their stop.
  Converter.StartConversion(0);
  Converter.StopConversion();
  ASSERT_TRUE(Platform::TMessageLoop::Current()->RunUntil([&] { return Events.BatchEnded(3); }, 20000));

  const std::vector<TTermination> Ends = Events.Terminations();
  std::vector<int32_t> Indexes = TerminationIndexes();
  ASSERT_EQ(Indexes.size(), 9u);
  // The stopped tasks report from threads of their own, in either order.
  std::sort(Indexes.begin() + 6, Indexes.end() - 1);
  ASSERT_EQ(Indexes, (std::vector<int32_t>{0, 1, -1, 0, 1, -1, 0, 1, -1}));
  for (int I : {0, 1}) {
    EXPECT_TRUE(Ends[I].Finished);
    EXPECT_FALSE(Ends[3 + I].Finished);
    EXPECT_TRUE(Ends[3 + I].Exception);
    EXPECT_EQ(Ends[3 + I].Message, "Must supply at least one output file");
    EXPECT_FALSE(Ends[6 + I].Finished);
    EXPECT_FALSE(Ends[6 + I].Exception) << Ends[6 + I].Message;
  }
}

TEST_F(RvAVConverter, TakingTasksAwayFromAnotherThreadDuringATimerModeRunStopsItAndEndsTheBatch) {
  // Long enough that a fast build is still far from the end when the stop lands.
  const std::string Input = Tone("taken.wav", 600.0);
  struct TCase {
    std::string Name;
    std::function<void(std::unique_ptr<TRvAVConverter>&)> Take;
    std::vector<int32_t> Reported;  // the terminations that reach the host
  };
  const TCase Cases[] = {
      {"remove", [](std::unique_ptr<TRvAVConverter>& AC) { AC->RemoveTask(0); }, {-1}},
      {"clear", [](std::unique_ptr<TRvAVConverter>& AC) { AC->ClearTasks(); }, {-1}},
      {"destroy", [](std::unique_ptr<TRvAVConverter>& AC) { AC.reset(); }, {}},
  };
  auto Loop = Platform::TMessageLoop::Current();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TEventLog Log;
    auto Owned = std::make_unique<TRvAVConverter>();
    Log.Attach(*Owned);
    Owned->SetProgressInterval(100);
    AddMp3TaskFrom(*Owned, Input, "taken-" + Case.Name + ".mp3");
    std::thread Taker;
    TSignal Taken;
    // The run is on this thread: another one takes the task (or the whole
    // component) away while it converts.
    Owned->OnProgress = [&](int32_t, int32_t, int32_t, int32_t ACurrentMs, float, float, int64_t, int32_t) {
      if (ACurrentMs > 0 && !Taker.joinable()) Taker = std::thread([&] {
          Case.Take(Owned);
          Taken.Set();
        });
    };
    Owned->StartConversion(0);
    const bool Ended = Loop->RunUntil(
        [&] { return Taken.IsSet() && (Case.Reported.empty() || Log.BatchEnded()); }, 60000);
    if (Taker.joinable()) Taker.join();
    ASSERT_TRUE(Ended);
    EXPECT_EQ(Log.TerminationIndexes(), Case.Reported);
    if (Owned) {
      EXPECT_EQ(Owned->TaskCount(), 0);
    }
    // Stopped early: far less than the ten minutes of sound was written.
    const TDecodedAudio Audio = DecodeAudio(Dir.File("taken-" + Case.Name + ".mp3"));
    EXPECT_LT(Audio.Frames(), 300 * 22050);
  }
}

TEST_F(RvAVConverter, StopsRacingWithTheEndOfRunsEndEachTaskAndTheBatchOnce) {
  const std::string Input = Tone("race.wav", 0.05);
  for (int Round = 0; Round < 200; ++Round) {
    SCOPED_TRACE(Round);
    for (int I = 0; I < 2; ++I)
      AddMp3TaskFrom(Converter, Input, "race" + std::to_string(Round) + "-" + std::to_string(I) + ".mp3");
    std::atomic<bool> Done{false};
    Converter.StartConversion(Round % 3);  // timer mode, one and two at a time
    // Stops from another thread land anywhere in the tasks' lives, their ends included.
    std::thread Stopper([&] {
      while (!Done) Converter.StopConversion();
    });
    const bool Ended = Platform::TMessageLoop::Current()->RunUntil([&] { return Events.BatchEnded(); }, 30000);
    Done = true;
    Stopper.join();
    ASSERT_TRUE(Ended);
    // Freeing the tasks waits for every run and report still on its way.
    Converter.ClearTasks();
    const std::vector<int32_t> Indexes = TerminationIndexes();
    ASSERT_EQ(Indexes.size(), 3u);
    EXPECT_EQ(std::multiset<int32_t>(Indexes.begin(), Indexes.end() - 1), (std::multiset<int32_t>{0, 1}));
    EXPECT_EQ(Indexes.back(), -1);
    Events.Clear();
  }
}

TEST_F(RvAVConverter, AHostMayDestroyTheComponentFromItsFinalEvent) {
  const std::string Input = Tone("final.wav", 0.3);
  for (int32_t Concurrency : {2, 0}) {
    SCOPED_TRACE(Concurrency);
    std::atomic<bool> Done{false};
    // Library lines from a thread of their own meet the component while it goes.
    std::thread Noise([&] {
      while (!Done) LibraryLog(nullptr, AV_LOG_ERROR, "noise\n");
    });
    auto* Doomed = new TRvAVConverter;
    std::atomic<int> Lines{0};
    Doomed->OnLog = [&](int32_t, TLogLevel, const std::string&) { ++Lines; };
    for (int I = 0; I < 2; ++I)
      AddMp3TaskFrom(*Doomed, Input, "final" + std::to_string(Concurrency) + std::to_string(I) + ".mp3");
    TSignal Destroyed;
    Doomed->OnTerminate = [&](int32_t AIndex, bool, bool, const std::string&) {
      if (AIndex != -1) return;
      delete Doomed;
      Destroyed.Set();
    };
    Doomed->StartConversion(Concurrency);
    const bool Ended = Concurrency > 0 ? Destroyed.Wait(60)
                                       : Platform::TMessageLoop::Current()->RunUntil(
                                             [&] { return Destroyed.IsSet(); }, 60000);
    Done = true;
    Noise.join();
    ASSERT_TRUE(Ended);
    EXPECT_GT(Lines, 0);
  }
}

// A host's component that overrides relays and keeps what they saw.
class TRecordingConverter : public TRvAVConverter {
public:
  // Its relays use its own members: everything stops before they go.
  ~TRecordingConverter() override { ShutDown(); }

  TSignal Progressed;

protected:
  void DoProgress(TCustomFFmpeg* ASender, int32_t AFrameNumber, int32_t AFPS, int32_t ACurrentDuration,
                  float AQuality, float ABitRate, int64_t ACurrentSize, int32_t ATotalOutputDuration) override {
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      FSeen.push_back(ACurrentDuration);
    }
    Progressed.Set();
    TRvAVConverter::DoProgress(ASender, AFrameNumber, AFPS, ACurrentDuration, AQuality, ABitRate, ACurrentSize,
                               ATotalOutputDuration);
  }
  void DoTaskTerminate(TCustomFFmpeg* ASender) override {
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      FSeen.push_back(-1);
    }
    TRvAVConverter::DoTaskTerminate(ASender);
  }

private:
  std::mutex FMutex;
  std::vector<int32_t> FSeen;
};

TEST_F(RvAVConverter, AComponentWithItsOwnRelaysGoesWhileItsTasksRun) {
  const std::string Input = Tone("relays.wav", 120.0);
  auto Recording = std::make_unique<TRecordingConverter>();
  Recording->SetProgressInterval(100);
  for (int I = 0; I < 3; ++I) AddMp3TaskFrom(*Recording, Input, "relays" + std::to_string(I) + ".mp3");
  Recording->StartConversion(2);
  ASSERT_TRUE(Recording->Progressed.Wait(60));
  // Two runs report and one task waits while it goes.
  Recording.reset();
  EXPECT_FALSE(FileSizeOf(Dir.File("relays2.mp3")) > 0);
}

TEST_F(RvAVConverter, RemovingAndStoppingFromOtherThreadsDuringABatchEndsItOnce) {
  const std::string Input = Tone("churn.wav", 120.0);
  for (int I = 0; I < 6; ++I) AddMp3TaskFrom(Converter, Input, "churn" + std::to_string(I) + ".mp3");
  Converter.SetProgressInterval(100);
  TSignal Progressed;
  Converter.OnProgress = [&](int32_t, int32_t, int32_t, int32_t, float, float, int64_t, int32_t) {
    Progressed.Set();
  };
  Converter.StartConversion(2);
  ASSERT_TRUE(Progressed.Wait(60));
  std::thread Remover([&] {
    while (Converter.TaskCount() > 0) {
      try {
        Converter.RemoveTask(Converter.TaskCount() - 1);
      } catch (const std::out_of_range&) {
        // taken by the other end meanwhile
      }
    }
  });
  std::thread Stopper([&] {
    for (int I = 0; I < 50; ++I) Converter.StopConversion();
  });
  Remover.join();
  Stopper.join();
  ASSERT_TRUE(Events.WaitForBatchEnd());
  const std::vector<TTermination> Ends = Events.Terminations();
  EXPECT_EQ(Ends.back().Index, -1);
  EXPECT_EQ(std::count_if(Ends.begin(), Ends.end(), [](const TTermination& T) { return T.Index == -1; }), 1);
  for (size_t I = 0; I + 1 < Ends.size(); ++I) EXPECT_FALSE(Ends[I].Finished) << Ends[I].Index;
  EXPECT_EQ(Converter.TaskCount(), 0);
}

TEST_F(RvAVConverter, ATerminationHandlerMayOpenAFileWhileAnotherThreadLogsInsideACodecCall) {
  AddMp3Task("first", 0.2);
  const std::string Next = Tone("next.wav", 0.2);
  std::thread Codec;
  bool Delivered = false;
  int32_t Added = -2;
  TSignal BatchEnded;
  Converter.OnTerminate = [&](int32_t AIndex, bool, bool, const std::string&) {
    if (AIndex == -1) BatchEnded.Set();
    if (AIndex != 0) return;
    // Another thread logs from inside the codec lock, as a codec being opened does.
    Codec = std::thread([] {
      std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
      LibraryLog(nullptr, AV_LOG_ERROR, "inside a codec call\n");
    });
    // Its line must not wait for this handler: the handler is about to wait for
    // the codec lock, which that thread holds until its line is delivered.
    Delivered = Events.WaitForLine("inside a codec call", 10);
    if (Delivered) Added = Converter.AddTask(Next);
  };
  Converter.StartConversion(1);
  ASSERT_TRUE(BatchEnded.Wait(60));
  Codec.join();
  EXPECT_TRUE(Delivered);
  EXPECT_EQ(Added, 1) << Converter.LastErrorText();
}

TEST_F(RvAVConverter, OneComponentsLevelAndBatchesLeaveTheLinesOfOthersAlone) {
  Converter.SetLogLevel(llDebug);
  TEventLog QuietEvents;
  TRvAVConverter Quiet;
  QuietEvents.Attach(Quiet);
  Quiet.SetLogLevel(llError);
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG) << "the most detailed level of all components";

  // A line another thread has begun stays pending through the other component's batch.
  TSignal Begun, BatchDone;
  std::thread Writer([&] {
    LibraryLog(nullptr, AV_LOG_DEBUG, "begun ");
    Begun.Set();
    BatchDone.Wait();
    LibraryLog(nullptr, AV_LOG_DEBUG, "and ended\n");
  });
  ASSERT_TRUE(Begun.Wait());
  AddMp3TaskFrom(Quiet, Tone("quiet.wav", 0.2), "quiet.mp3");
  Quiet.StartConversion(1);
  const bool Ended = QuietEvents.WaitForBatchEnd();
  BatchDone.Set();
  Writer.join();
  ASSERT_TRUE(Ended);

  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG) << "a task's run leaves the libraries' level alone";
  const std::vector<TLogLine> Mine = Events.LinesContaining("and ended");
  ASSERT_EQ(Mine.size(), 1u);
  EXPECT_EQ(Mine[0].Text, "begun and ended");
  EXPECT_EQ(Mine[0].Level, llDebug);
  EXPECT_TRUE(QuietEvents.LinesContaining("and ended").empty()) << "above the quiet component's level";
}

// A relay waits for its lock as long as another thread holds it and takes it at once
// from a thread that holds it already; once the component closes, a waiting relay
// returns at once without the lock, and a later one does not take even a free lock.
TEST_F(RvAVConverter, ARelayWaitsForItsLockUntilItIsFreeOrTheComponentCloses) {
  enum class THolder { Nobody, Other, Self };
  enum class TEnd { Release, Close };
  struct TCase {
    const char* Name;
    THolder Holder;
    TEnd End;
    bool ClosedFirst;
    bool Locked;  // whether the relay gets the lock
  } Cases[] = {
      {"free lock", THolder::Nobody, TEnd::Release, false, true},
      {"held here already", THolder::Self, TEnd::Release, false, true},
      {"held elsewhere, then released", THolder::Other, TEnd::Release, false, true},
      {"held elsewhere, then closed", THolder::Other, TEnd::Close, false, false},
      {"free, closed before", THolder::Nobody, TEnd::Release, true, false},
  };
  for (const TCase& C : Cases) {
    auto State = std::make_shared<TRelayState>();
    if (C.ClosedFirst) State->Close();
    if (C.Holder == THolder::Self) {
      std::lock_guard<TRelayLock> Held(State->Lock);
      TRelayGuard Guard(State, &TRelayState::Lock);
      EXPECT_EQ(static_cast<bool>(Guard), C.Locked) << C.Name;
      continue;
    }
    TSignal Held, End;
    std::thread Holder;
    if (C.Holder == THolder::Other) {
      Holder = std::thread([&] {
        std::lock_guard<TRelayLock> Guard(State->Lock);
        Held.Set();
        End.Wait();
        // Closing must wake the waiter while this thread still holds the lock.
        if (C.End == TEnd::Close) {
          State->Close();
          std::this_thread::sleep_for(std::chrono::seconds(2));
        }
      });
      ASSERT_TRUE(Held.Wait()) << C.Name;
    }
    std::atomic<bool> Returned{false};
    bool Locked = false;
    TClock::time_point ReturnedAt;
    std::thread Relay([&] {
      TRelayGuard Guard(State, &TRelayState::Lock);
      Locked = static_cast<bool>(Guard);
      ReturnedAt = TClock::now();
      Returned = true;
    });
    if (C.Holder == THolder::Other) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(Returned) << C.Name << ": waits while another thread holds the lock";
      const TClock::time_point EndAt = TClock::now();
      End.Set();
      Relay.join();
      Holder.join();
      EXPECT_LT(std::chrono::duration<double>(ReturnedAt - EndAt).count(), 1.0)
          << C.Name << ": returns as soon as the lock is free or the component closes";
    } else {
      Relay.join();
    }
    EXPECT_EQ(Locked, C.Locked) << C.Name;
  }
}

TEST_F(RvAVConverter, HandlersMayBeReplacedWhileEventsFlow) {
  AddMp3Task("swap", 30.0);
  Converter.SetProgressInterval(100);
  std::atomic<int> Calls{0};
  Converter.StartConversion(1);
  while (!Events.BatchEnded()) {
    Converter.OnProgress = [&](int32_t, int32_t, int32_t, int32_t, float, float, int64_t, int32_t) { ++Calls; };
    Converter.OnBeforeHook = nullptr;
    Converter.OnCustomHook = nullptr;
    std::this_thread::yield();
  }
  EXPECT_GT(Calls, 0);
}

}  // namespace

TEST_F(RvAVConverter, AddTaskReturnsSoonAfterTheStopSourceIsSetAndEveryTaskGetsTheFlag) {
  const TSilentServer Server;
  const std::string Fifo = Dir.File("silent.flac");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  std::atomic<bool> Stop{false};
  Converter.SetStopSource(&Stop);
  struct TCase {
    const char* Name;
    std::string Input;
    bool LocalFiles;
  } Cases[] = {{"FIFO nobody writes", Fifo, true}, {"server that never answers", Server.Url("http", "/a.flac"), false}};
  for (const TCase& C : Cases) {
    Stop = false;
    TInputOptions Options;
    ResetInputOptions(Options);
    Options.LocalFiles = C.LocalFiles;
    std::thread Stopper([&Stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Stop = true;
    });
    const auto Start = TClock::now();
    const int32_t Index = Converter.AddTask(C.Input, &Options);
    const double Took = std::chrono::duration<double>(TClock::now() - Start).count();
    Stopper.join();
    EXPECT_EQ(Index, -1) << C.Name;
    EXPECT_LT(Took, 0.7) << C.Name << ": within half a second of the stop";
    EXPECT_NE(Converter.LastErrorText().find("stopped"), std::string::npos)
        << C.Name << ": " << Converter.LastErrorText();
  }
  // A task that opened before the stop stops its run on the same flag.
  Stop = false;
  AddMp3Task("long", 30.0, 44100, 2);
  Stop = true;
  Converter.StartConversion(1);
  ASSERT_TRUE(Events.WaitForBatchEnd(10));
  ASSERT_FALSE(Events.Terminations().empty());
  EXPECT_EQ(Events.Terminations().front().Index, 0);
  EXPECT_FALSE(Events.Terminations().front().Finished) << "stopped by the flag, not run to its end";
}

TEST_F(RvAVConverter, TheNetworkTimeoutReachesEveryTask) {
  const TSilentServer Server;
  Converter.SetNetworkTimeout(1);
  TInputOptions Options;
  ResetInputOptions(Options);
  const auto Start = TClock::now();
  EXPECT_EQ(Converter.AddTask(Server.Url("http", "/a.flac"), &Options), -1);
  const double Took = std::chrono::duration<double>(TClock::now() - Start).count();
  EXPECT_GT(Took, 0.8);
  EXPECT_LT(Took, 4.0);
  EXPECT_NE(Converter.LastErrorText().find("timed out"), std::string::npos) << Converter.LastErrorText();
  AddMp3Task("tone", 0.2);
  EXPECT_EQ(TEngineInternals::NetworkTimeout(*Converter.Task(0)), 1);
}

namespace {

double KbitsPerSecond(const TStreamPackets& APackets) {
  double Bytes = 0, Seconds = 0;
  for (const TPacketInfo& P : APackets.Packets) {
    Bytes += P.Size;
    Seconds += P.Duration;
  }
  return Seconds > 0 ? Bytes * 8 / Seconds / 1000 : 0;
}

std::string FileBytes(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

// A front end's choices in the output record's typed fields reach the encoder and the
// muxer through the engine's typed setters, with no option text on the way, and the
// MP3 is what was chosen: channels, rate, rate control, tags, cover and ID3 tags.
TEST_F(RvAVConverter, TypedChoicesReachTheEncoderAndMuxerWithNoOptionText) {
  TToneSpec Spec;
  Spec.FileName = Dir.File("chord.wav");
  Spec.Seconds = 3;
  Spec.Frequencies = {220, 440, 554, 659, 3000, 7000};
  MakeTone(Spec);
  const TCoverPicture Cover = MakeCover("png");
  struct TCase {
    const char* Name;
    std::function<void(TOutputOptions&)> Choose;
    std::vector<std::string> Applied;  // among what reached the engine
    int Channels, SampleRate;
    double Kbits;   // constant: within 10 %; variable: at most 10 % over, at least 60 %; 0: any
    bool Variable;  // more than two frame sizes
    int Id3Version;
    bool Id3v1;
  } Cases[] = {
      {"constant bit rate, mono, 22050 Hz",
       [](TOutputOptions& R) {
         R.AudioChannels = 1;
         R.AudioSampleRate = 22050;
         R.AudioBitrate = 64000;
       },
       {"ac", "ar", "ab"}, 1, 22050, 64, false, 0, false},
      {"average bit rate", [](TOutputOptions& R) { R.AudioAverageBitrate = 96000; }, {"ab", "abr"}, 2, 44100, 96, true,
       0, false},
      {"variable bit rate quality", [](TOutputOptions& R) { R.AudioQuality = 2; }, {"aq"}, 2, 44100, 0, true, 0,
       false},
      {"tags, cover, ID3v2.4 and ID3v1",
       [&Cover](TOutputOptions& R) {
         R.AudioBitrate = 128000;
         R.MetaData = {{"title", "Typed Title"}, {"artist", "Typed Artist"}};
         R.Id3v2Tag.Version = 4;
         R.Id3v2Tag.Texts = {{"TIT2", "", {"Typed Title"}}, {"TPE1", "", {"Typed Artist"}}};
         R.Id3v2Tag.Pictures = {{"image/png", 3, "front", Cover.Bytes}};
         R.Id3v1 = true;
       },
       {"ab", "metadata", "id3v2_version", "id3v2_pictures", "write_id3v1"}, 2, 44100, 128, false, 4, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TRvAVConverter Conv;
    ASSERT_TRUE(Conv.LoadLibraries("", true)) << Conv.LastErrorText();
    const std::string Out = Dir.File(std::string(C.Name).substr(0, 8) + ".mp3");
    ASSERT_EQ(Conv.AddTask(Spec.FileName), 0) << Conv.LastErrorText();
    TOutputOptions Options = Mp3Options();
    C.Choose(Options);
    ASSERT_TRUE(Conv.SetTaskOutput(0, Out, &Options)) << Conv.LastErrorText();
    TFFmpeg& Task = *Conv.Task(0);
    std::set<std::string> Names;
    for (const TAppliedOption& A : Task.AppliedOptions()) {
      EXPECT_EQ(A.Source, TOptionSource::Typed) << A.Name << "=" << A.Value << " came by name";
      Names.insert(A.Name);
    }
    for (const std::string& Name : C.Applied) EXPECT_TRUE(Names.count(Name)) << Name << " did not reach the engine";
    Task.Run(false);
    ASSERT_TRUE(Task.Outcome().Finished) << Task.Outcome().Message;
    EXPECT_TRUE(Task.UnusedOptions().empty()) << ::testing::PrintToString(Task.UnusedOptions());

    const TDecodedAudio Mp3 = DecodeAudio(Out);
    EXPECT_EQ(Mp3.Channels, C.Channels);
    EXPECT_EQ(Mp3.SampleRate, C.SampleRate);
    const TStreamPackets Packets = ReadPackets(Out, AVMEDIA_TYPE_AUDIO);
    std::set<int> Sizes;
    for (const TPacketInfo& P : Packets.Packets) Sizes.insert(P.Size);
    EXPECT_EQ(Sizes.size() > 2, C.Variable) << Sizes.size() << " frame sizes";
    if (C.Kbits > 0 && !C.Variable) {
      EXPECT_NEAR(KbitsPerSecond(Packets), C.Kbits, C.Kbits * 0.1);
    }
    if (C.Kbits > 0 && C.Variable) {
      EXPECT_LT(KbitsPerSecond(Packets), C.Kbits * 1.1);
      EXPECT_GT(KbitsPerSecond(Packets), C.Kbits * 0.6);
    }
    const std::string Bytes = FileBytes(Out);
    ASSERT_GT(Bytes.size(), 128u);
    EXPECT_EQ(Bytes.compare(Bytes.size() - 128, 3, "TAG") == 0, C.Id3v1) << "ID3v1 at the end";
    if (C.Id3Version == 0) continue;
    EXPECT_EQ(Bytes.substr(0, 3), "ID3");
    EXPECT_EQ(Bytes[3], C.Id3Version);
    const TTagList Tags = ReadTags(Out);
    EXPECT_NE(std::find(Tags.begin(), Tags.end(), std::make_pair(std::string("title"), std::string("Typed Title"))),
              Tags.end());
    EXPECT_EQ(ReadCover(Out).Bytes, Cover.Bytes);
  }
}
