/*
 * Tests the conversion engine TCustomFFmpeg against the loaded media libraries: default and reset
 * options, the file and map tables with their limits, synchronous and worker-thread runs, and
 * stopping, aborting and destroying an engine. It also covers how the end of a run is reported.
 * TSteeredEngine replaces the conversion with a loop the test controls through Release, IgnoreStop
 * and Ending. TRecorder takes over an engine's log and termination handlers, so a test can wait
 * for terminations, count them and see which thread reported them. Most tests follow one order:
 * Init, store an input and an output (PrepareRun), Run, then inspect the engine's internal state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "Platform.h"
#include "TestSupport.h"

namespace {

// One log report: the level the engine passed and its text; the tests expect level -1 for reported
// failures.
struct TLogLine {
  int Level;
  std::string Message;
};

// Records what an engine reports, from whichever thread reports it.
class TRecorder {
public:
  // Replaces the engine's log and termination handlers with ones that append under FMutex. The
  // termination handler also stores the reporting thread's ID, so a test can tell a run on the
  // calling thread from one on a worker. Reports made before Attach are not recorded, so it is
  // called before Run.
  void Attach(TCustomFFmpeg& AEngine) {
    Internals(AEngine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FLog.push_back({ALevel, AMessage});
    };
    Internals(AEngine).OnTerminateHandler = [this](TCustomFFmpeg*) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FTerminations.push_back(Platform::CurrentThreadID());
      FChanged.notify_all();
    };
  }
  // Blocks until at least ACount terminations are recorded or AMs milliseconds pass, and returns
  // false on timeout. The predicate form covers spurious wakeups and a termination that arrived
  // before the wait began.
  bool WaitForTerminations(size_t ACount, int AMs = 10000) {
    std::unique_lock<std::mutex> Lock(FMutex);
    return FChanged.wait_for(Lock, std::chrono::milliseconds(AMs),
                             [&] { return FTerminations.size() >= ACount; });
  }
  // Returns a copy taken under the lock, so the caller can read it while another thread keeps
  // appending.
  std::vector<TLogLine> Log() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FLog;
  }
  // A copy for the same reason as Log; each entry is the ID of the thread that reported that
  // termination.
  std::vector<pid_t> Terminations() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FTerminations;
  }

private:
  std::mutex FMutex;
  // Signalled only by terminations: log lines never wake WaitForTerminations.
  std::condition_variable FChanged;
  std::vector<TLogLine> FLog;
  std::vector<pid_t> FTerminations;
};

// An engine whose conversion the test steers: it runs until it sees a stop request
// or is released, and may fail in the ways a real conversion fails.
class TSteeredEngine : public TCustomFFmpeg {
public:
  // How Transcode leaves once released or stopped: normally, with the engine's own exception type,
  // or with a value the engine does not know (an int).
  enum class TEnding { Normally, GeneralException, ForeignException };
  TEnding Ending = TEnding::Normally;
  // Set once, when Transcode begins. A promise can be set only once, so a second run on the same
  // engine needs a fresh one.
  std::promise<void> Started;
  // Lets Transcode leave its wait loop without any stop request.
  std::atomic<bool> Release{false};
  // While set, Transcode keeps looping despite StopRequested until Release is set; this is a
  // worker that does not react to a stop.
  std::atomic<bool> IgnoreStop{false};
  // Counts calls to Transcode across all runs of this engine, so a test can tell whether a refused
  // Run started anything.
  std::atomic<int> Transcodes{0};
  std::atomic<int> TrapsInTranscode{-1};  // the exceptions enabled while it ran

  // The run uses this class's members: stop it before they go.
  ~TSteeredEngine() override { Destroy(); }

protected:
  // Stores the floating point traps in force, signals Started, then polls every 5 ms until a stop
  // is requested (unless IgnoreStop is set) or Release is set. It then throws as Ending says.
  // Otherwise it sets Finished only when no stop was requested, so a stopped run reads as
  // unfinished.
  void Transcode() override {
    ++Transcodes;
    // fegetexcept returns the set of enabled traps, so a test can check what the engine had masked
    // before calling in here.
    TrapsInTranscode = fegetexcept();
    Started.set_value();
    while ((IgnoreStop || !Internals(*this).StopRequested) && !Release) Platform::SleepMs(5);
    if (Ending == TEnding::GeneralException) throw FFMpegException("Broken stream");
    if (Ending == TEnding::ForeignException) throw 42;
    Internals(*this).Finished = !Internals(*this).StopRequested;
  }
};

// Each test gets a fresh temporary directory for its generated inputs and outputs, and a recorder
// of its own.
class FFmpegEngine : public ::testing::Test {
protected:
  // Loads the media libraries before each test. The FFmpegEngineWithoutLibraries test uses plain
  // TEST and so runs without this.
  void SetUp() override { LoadSystemLibraries(); }

  // Opens a generated WAV file as the engine's next input.
  void AddWavInput(TCustomFFmpeg& AEngine, const std::string& AFileName) {
    WriteToneWav(AFileName, 0.2);
    AVFormatContext* Raw = nullptr;
    // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_EQ(av::avformat_open_input(&Raw, AFileName.c_str(), nullptr, nullptr), 0);
    // Ownership of the opened context passes into the engine's input table; StoreInputFile returns
    // false when the table is full.
    ASSERT_TRUE(TEngineInternals::StoreInputFile(AEngine, TInputContextPtr(Raw)));
  }

  // Creates an output file the way output opening does: context, then the file.
  void AddOutput(TCustomFFmpeg& AEngine, const std::string& AFileName, const std::string& AContent) {
    AVFormatContext* Raw = nullptr;
    // No format and no format name are given, so the muxer is chosen from the file name's
    // extension.
    ASSERT_GE(av::avformat_alloc_output_context2(&Raw, nullptr, nullptr, AFileName.c_str()), 0);
    TOutputContextPtr Output(Raw);
    ASSERT_GE(av::avio_open(&Output->pb, AFileName.c_str(), AVIO_FLAG_WRITE), 0);
    // An empty AContent leaves a zero-length file, which cleanup deletes; any content makes a file
    // that cleanup keeps.
    if (!AContent.empty())
      av::avio_write(Output->pb, reinterpret_cast<const unsigned char*>(AContent.data()),
                     static_cast<int>(AContent.size()));
    // The flush puts the bytes in the file now, so size checks made before the output is closed
    // already see them.
    av::avio_flush(Output->pb);
    ASSERT_TRUE(TEngineInternals::StoreOutputFile(AEngine, std::move(Output)));
  }

  // A run needs at least one input and one output. The output starts empty, so a run that writes
  // nothing leaves a file that gets deleted.
  void PrepareRun(TCustomFFmpeg& AEngine) {
    AEngine.Init();
    AddWavInput(AEngine, Dir.File("in.wav"));
    AddOutput(AEngine, Dir.File("out.mp3"), "");
  }

  TTempDir Dir;
  TRecorder Recorder;
};

}  // namespace

// Checks the values a newly constructed engine holds before any library call. The option holders
// such as CodecOpts stay null until Init.
TEST_F(FFmpegEngine, CreationGivesTheDocumentedDefaults) {
  TCustomFFmpeg Engine;
  EXPECT_EQ(Internals(Engine).RecordingTime, INT64_MAX);
  EXPECT_EQ(Internals(Engine).TotalDuration, -1);
  EXPECT_EQ(Internals(Engine).ProgressIntervalUs, 500000);
  for (int32_t Limit : Internals(Engine).MaxFrames) EXPECT_EQ(Limit, INT32_MAX);
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 44100);
  EXPECT_EQ(Internals(Engine).AudioChannels, 2);
  EXPECT_FLOAT_EQ(Internals(Engine).AudioQScale, -99999.0f);
  EXPECT_EQ(Internals(Engine).AudioVolume, 256);
  EXPECT_EQ(Internals(Engine).FramePixFmt, -1);
  EXPECT_EQ(Internals(Engine).LoopOutput, -1);
  EXPECT_EQ(Internals(Engine).TopFieldFirst, -1);
  EXPECT_EQ(Internals(Engine).VideoSyncMethod, -1);
  EXPECT_EQ(Internals(Engine).IntraDcPrecision, 8);
  EXPECT_EQ(Internals(Engine).PadColor, (std::array<int32_t, 3>{16, 128, 128}));
  EXPECT_FLOAT_EQ(Internals(Engine).MuxPreload, 0.5f);
  EXPECT_FLOAT_EQ(Internals(Engine).MuxMaxDelay, 0.7f);
  EXPECT_FLOAT_EQ(Internals(Engine).DtsDeltaThreshold, 10.0f);
  EXPECT_FLOAT_EQ(Internals(Engine).AudioDriftThreshold, 0.1f);
  EXPECT_EQ(Internals(Engine).SwsFlags, 4);
  EXPECT_EQ(Internals(Engine).Verbose, 1);
  EXPECT_EQ(Internals(Engine).ThreadCount, 0);
  EXPECT_EQ(Internals(Engine).HookPixFmt, AV_PIX_FMT_BGR24);
  EXPECT_EQ(Internals(Engine).InputFilterDef.Name, "ffmpeg_input");
  EXPECT_EQ(Internals(Engine).OutputFilterDef.Name, "ffmpeg_output");
  EXPECT_FALSE(Internals(Engine).Running);
  EXPECT_FALSE(Internals(Engine).Terminated);
  EXPECT_EQ(Internals(Engine).CodecOpts[0], nullptr) << "creation does not touch the libraries";
}

// Changes a spread of scalar, string, table and flag fields, then checks that ResetOptions puts
// each back to its constructor value and empties the stream map and the option name list.
TEST_F(FFmpegEngine, ResetOptionsPutsChangedOptionsBack) {
  TCustomFFmpeg Engine;
  Internals(Engine).FrameWidth = 640;
  Internals(Engine).AudioSampleRate = 22050;
  Internals(Engine).RecordingTime = 5;
  Internals(Engine).TotalDuration = 5000;
  Internals(Engine).VideoCodecName = "mpeg4";
  // One element deep in the two-dimensional table, to check that the whole table is cleared and
  // not only its first row.
  Internals(Engine).InputTsScale[3][4] = 2.5;
  TEngineInternals::StoreStreamMap(Engine, {1, 2, 3, 4});
  Internals(Engine).OptNames.push_back("ab");
  Internals(Engine).HookRangeCount = 2;
  Internals(Engine).ExceptionRaised = true;
  Engine.ResetOptions();
  EXPECT_EQ(Internals(Engine).FrameWidth, 0);
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 44100);
  EXPECT_EQ(Internals(Engine).RecordingTime, INT64_MAX);
  EXPECT_EQ(Internals(Engine).TotalDuration, -1);
  EXPECT_EQ(Internals(Engine).VideoCodecName, "");
  EXPECT_EQ(Internals(Engine).InputTsScale[3][4], 0.0);
  EXPECT_EQ(Internals(Engine).StreamMapCount, 0);
  EXPECT_EQ(TEngineInternals::OptNameCount(Engine), 0);
  EXPECT_EQ(Internals(Engine).HookRangeCount, 0);
  EXPECT_FALSE(Internals(Engine).ExceptionRaised);
}

// Init creates one codec option holder per media type, each tagged with its type index, plus a
// format holder; Cleanup frees them all again.
TEST_F(FFmpegEngine, InitMakesTheGenericOptionHolders) {
  TCustomFFmpeg Engine;
  Engine.Init();
  for (int Type = 0; Type < CODEC_TYPE_COUNT; ++Type) {
    ASSERT_NE(Internals(Engine).CodecOpts[Type], nullptr);
    EXPECT_EQ(Internals(Engine).CodecOpts[Type]->codec_type, static_cast<AVMediaType>(Type));
  }
  EXPECT_NE(Internals(Engine).FormatOpts, nullptr);
  // The scaler's holder comes with the first option only the scaler takes, and with it
  // the picture libraries.
  EXPECT_EQ(Internals(Engine).ScaleOpts, nullptr);
  // sws_flags is taken only by the scaler, so setting it creates ScaleOpts and loads the picture
  // libraries on demand.
  EXPECT_TRUE(Engine.SetGenericOption("sws_flags", "bicubic"));
  ASSERT_NE(Internals(Engine).ScaleOpts, nullptr);
  EXPECT_TRUE(VideoLibsLoaded());
  // Cleanup frees the scaler's holder as well as the holders Init made.
  TEngineInternals::Cleanup(Engine);
  EXPECT_EQ(Internals(Engine).CodecOpts[1], nullptr);
  EXPECT_EQ(Internals(Engine).FormatOpts, nullptr);
  EXPECT_EQ(Internals(Engine).ScaleOpts, nullptr);
}

// Plain TEST, so SetUp does not load the libraries; Init then leaves both the options and the
// holders untouched.
TEST(FFmpegEngineWithoutLibraries, InitDoesNothing) {
  TCustomFFmpeg Engine;
  Internals(Engine).FrameWidth = 320;
  Engine.Init();
  EXPECT_EQ(Internals(Engine).FrameWidth, 320);
  EXPECT_EQ(Internals(Engine).CodecOpts[0], nullptr);
}

// Each case stores a different subset of the two files. The output check comes first, so with
// neither file the output message is the one reported.
TEST_F(FFmpegEngine, RunRefusesToStartWithoutFiles) {
  struct TCase {
    bool WithInput, WithOutput;
    const char* Message;
  } Cases[] = {
      {true, false, "Must supply at least one output file"},
      {false, true, "Must supply at least one input file"},
      {false, false, "Must supply at least one output file"},
  };
  for (const TCase& C : Cases) {
    // A fresh recorder and engine for each case, because a terminated engine refuses to run again.
    TRecorder Recorder;
    TSteeredEngine Engine;
    Recorder.Attach(Engine);
    Engine.Init();
    if (C.WithInput) AddWavInput(Engine, Dir.File("in.wav"));
    if (C.WithOutput) AddOutput(Engine, Dir.File("out.mp2"), "");

    // Run(true) would create a worker, but the missing file is found first: no worker is returned
    // and the termination is reported on this thread.
    EXPECT_EQ(Engine.Run(true), nullptr) << C.Message;
    ASSERT_EQ(Recorder.Log().size(), 1u) << C.Message;
    EXPECT_EQ(Recorder.Log()[0].Level, -1);
    EXPECT_EQ(Recorder.Log()[0].Message, C.Message);
    EXPECT_TRUE(Internals(Engine).ExceptionRaised);
    EXPECT_EQ(Internals(Engine).ExceptionMessage, C.Message);
    EXPECT_EQ(Recorder.Terminations(), std::vector<pid_t>{Platform::CurrentThreadID()});
    EXPECT_TRUE(Internals(Engine).Terminated);
    EXPECT_FALSE(Internals(Engine).Running);
    EXPECT_EQ(Engine.Transcodes, 0) << "nothing was started";
    EXPECT_EQ(Internals(Engine).InputFileCount, 0) << "inputs are released first";
    EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
    // The output was created with no content, so releasing it deletes the file.
    EXPECT_FALSE(FileExists(Dir.File("out.mp2"))) << "an output that stayed empty is deleted";

    // A synchronous Run is refused too, and it reports no second termination.
    EXPECT_EQ(Engine.Run(false), nullptr);
    EXPECT_EQ(Recorder.Terminations().size(), 1u) << "a terminated engine does not run again";
  }
}

// Run(false) converts on the calling thread and returns null. The termination is reported on this
// thread before Run returns.
TEST_F(FFmpegEngine, SynchronousRunReturnsAfterItsTermination) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  // Set before Run so that the synchronous Transcode leaves its loop at once instead of blocking
  // this thread forever.
  Engine.Release = true;
  EXPECT_EQ(Engine.Run(false), nullptr);
  EXPECT_EQ(Recorder.Terminations(), std::vector<pid_t>{Platform::CurrentThreadID()});
  EXPECT_TRUE(Internals(Engine).Finished);
  EXPECT_FALSE(Internals(Engine).ExceptionRaised);
  EXPECT_EQ(Internals(Engine).InputFileCount, 0) << "a run consumes its files";
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
  // Refused after termination: Transcodes stays at 1, as checked next.
  EXPECT_EQ(Engine.Run(false), nullptr);
  EXPECT_EQ(Engine.Transcodes, 1);

  // Init makes it usable for another conversion.
  PrepareRun(Engine);
  // The first run already set Started, and setting a promise twice throws, so it is replaced
  // before the second run.
  Engine.Started = std::promise<void>();
  EXPECT_EQ(Engine.Run(false), nullptr);
  EXPECT_EQ(Engine.Transcodes, 2);
}

// Run(true) returns a suspended worker that owns the run. A second Run is refused both before
// Resume and while Transcode is executing.
TEST_F(FFmpegEngine, AsynchronousRunWaitsForResumeAndRefusesASecondRun) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  TFFmpegThread* Worker = Engine.Run(true, TConvertPriority::tpLower);
  ASSERT_NE(Worker, nullptr);
  EXPECT_TRUE(Worker->Suspended());
  EXPECT_EQ(Internals(Engine).Thread.load(), Worker);
  // Read while the worker is still suspended; the worker can free itself once the run ends.
  const pid_t WorkerId = Worker->ThreadID();
  EXPECT_EQ(Engine.Run(true), nullptr) << "already running";
  Worker->Resume();
  // Waiting on Started makes sure Transcode is under way, so the next refusal comes from a running
  // engine and not a suspended one.
  Engine.Started.get_future().wait();
  EXPECT_EQ(Engine.Run(true), nullptr) << "still running";
  Engine.Release = true;
  ASSERT_TRUE(Recorder.WaitForTerminations(1));
  // Exactly one termination, reported on the worker thread and not on this one.
  EXPECT_EQ(Recorder.Terminations(), std::vector<pid_t>{WorkerId});
  EXPECT_TRUE(Internals(Engine).Finished);
  EXPECT_EQ(Engine.Transcodes, 1);
}

// What a host reads of a run's end, and how it lets a terminated engine run again.
TEST_F(FFmpegEngine, OutcomeTellsHowTheLastRunEndedAndForgetLastRunClearsIt) {
  // Each case pairs how Transcode ends with what Outcome must report. A normal end is finished, an
  // engine exception is failed with its text, and a stop requested before Run gives neither flag.
  struct TCase {
    const char* Name;
    TSteeredEngine::TEnding Ending;
    bool StopFirst;
    bool Finished, Failed;
    const char* Message;
  } Cases[] = {
      {"finished", TSteeredEngine::TEnding::Normally, false, true, false, ""},
      {"failed", TSteeredEngine::TEnding::GeneralException, false, false, true, "Broken stream"},
      {"stopped", TSteeredEngine::TEnding::Normally, true, false, false, ""},
  };
  for (const TCase& C : Cases) {
    TRecorder Recorder;
    TSteeredEngine Engine;
    Recorder.Attach(Engine);
    PrepareRun(Engine);
    Engine.Ending = C.Ending;
    // Stop before Run sets StopRequested, which Transcode sees at its first poll. The run then
    // ends unfinished without needing Release.
    if (C.StopFirst)
      Engine.Stop();
    else
      Engine.Release = true;
    Engine.Run(false);
    const TRunOutcome Ended = Engine.Outcome();
    EXPECT_EQ(Ended.Finished, C.Finished) << C.Name;
    EXPECT_EQ(Ended.Failed, C.Failed) << C.Name;
    EXPECT_EQ(Ended.Message, C.Message) << C.Name;
    // RefusedSideFile stays empty in all three cases here.
    EXPECT_EQ(Ended.RefusedSideFile, "") << C.Name;

    EXPECT_EQ(Engine.Run(false), nullptr);
    EXPECT_EQ(Recorder.Terminations().size(), 1u) << C.Name << ": a terminated engine does not run again";
    // Clears Outcome's flags and message and lifts the refusal checked just above.
    Engine.ForgetLastRun();
    const TRunOutcome Forgotten = Engine.Outcome();
    EXPECT_FALSE(Forgotten.Finished || Forgotten.Failed) << C.Name;
    EXPECT_EQ(Forgotten.Message, "") << C.Name;
    // The run consumed its files: the next one fails at once and reports its own end.
    EXPECT_EQ(Engine.Run(false), nullptr);
    EXPECT_EQ(Recorder.Terminations().size(), 2u) << C.Name;
    EXPECT_TRUE(Engine.Outcome().Failed) << C.Name;
    EXPECT_EQ(Engine.Outcome().Message, "Must supply at least one output file") << C.Name;
  }
}

// A probe shares an opened input through InputContext; nothing else is handed out.
TEST_F(FFmpegEngine, InputContextSharesAnOpenedInputBeyondTheEngineLettingItGo) {
  // Uses the engine's own AddInputFile instead of the fixture helper, so the inputs are opened the
  // way a host opens them.
  TCustomFFmpeg Engine;
  Engine.Init();
  EXPECT_EQ(Engine.InputCount(), 0);
  EXPECT_EQ(Engine.InputContext(0), nullptr);
  WriteToneWav(Dir.File("a.wav"), 0.2);
  WriteToneWav(Dir.File("b.wav"), 0.2);
  ASSERT_TRUE(Engine.AddInputFile(Dir.File("a.wav"))) << Engine.LastError();
  ASSERT_TRUE(Engine.AddInputFile(Dir.File("b.wav"))) << Engine.LastError();
  ASSERT_EQ(Engine.InputCount(), 2);
  // An index below zero, one equal to the count, and one at the table size all give null.
  for (const int Outside : {-1, 2, MAX_FILES}) EXPECT_EQ(Engine.InputContext(Outside), nullptr) << Outside;
  // A shared handle: First keeps the context alive after the engine drops its own copy.
  const TSharedInputContext First = Engine.InputContext(0);
  ASSERT_NE(First, nullptr);
  EXPECT_NE(First, Engine.InputContext(1));
  // url holds the path the input was opened with, which tells the two inputs apart.
  EXPECT_NE(std::string(First->url).find("a.wav"), std::string::npos);

  // Init empties the input table. The checks after it read through First to show the context
  // outlived the engine's release.
  Engine.Init();
  EXPECT_EQ(Engine.InputCount(), 0);
  EXPECT_EQ(Engine.InputContext(0), nullptr);
  ASSERT_EQ(First->nb_streams, 1u) << "the share keeps the input open";
  EXPECT_EQ(First->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
}

// An FFMpegException from the conversion is logged at level -1 and kept as the exception message.
// One termination still follows, with the inputs released and the empty output deleted.
TEST_F(FFmpegEngine, FailedConversionIsReportedAndCleanedUp) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  Engine.Ending = TSteeredEngine::TEnding::GeneralException;
  Engine.Release = true;
  Engine.Run(false);
  ASSERT_EQ(Recorder.Log().size(), 1u);
  EXPECT_EQ(Recorder.Log()[0].Level, -1);
  EXPECT_EQ(Recorder.Log()[0].Message, "Broken stream");
  EXPECT_TRUE(Internals(Engine).ExceptionRaised);
  EXPECT_EQ(Internals(Engine).ExceptionMessage, "Broken stream");
  EXPECT_FALSE(Internals(Engine).Finished);
  EXPECT_EQ(Recorder.Terminations().size(), 1u);
  EXPECT_EQ(Internals(Engine).InputFileCount, 0);
  EXPECT_FALSE(FileExists(Dir.File("out.mp3")));
}

// An exception of another type is not recorded in ExceptionRaised. Run passes it on to the caller
// only after the termination and the release of the files.
TEST_F(FFmpegEngine, ForeignExceptionPassesOnAfterTheCleanUp) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  Engine.Ending = TSteeredEngine::TEnding::ForeignException;
  Engine.Release = true;
  EXPECT_THROW(Engine.Run(false), int);
  EXPECT_FALSE(Internals(Engine).ExceptionRaised);
  EXPECT_EQ(Recorder.Terminations().size(), 1u);
  EXPECT_EQ(Internals(Engine).InputFileCount, 0);
  EXPECT_FALSE(Internals(Engine).Running);
}

// A plain TCustomFFmpeg with the real conversion. The output has no streams, so the run fails with
// that message instead of converting.
TEST_F(FFmpegEngine, OutputWithoutStreamsIsAFailedRun) {
  TCustomFFmpeg Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  Engine.Run(false);
  EXPECT_TRUE(Internals(Engine).ExceptionRaised);
  EXPECT_EQ(Internals(Engine).ExceptionMessage, "Output file does not contain any stream");
  EXPECT_FALSE(Internals(Engine).Finished);
  EXPECT_EQ(Recorder.Terminations().size(), 1u);
}

// A Stop during Transcode is seen at its next 5 ms poll; the run ends unfinished and without an
// exception.
TEST_F(FFmpegEngine, StopEndsTheConversionAtItsNextCheck) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  TFFmpegThread* Worker = Engine.Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  Engine.Started.get_future().wait();
  Engine.Stop();
  ASSERT_TRUE(Recorder.WaitForTerminations(1));
  EXPECT_FALSE(Internals(Engine).Finished);
  EXPECT_FALSE(Internals(Engine).ExceptionRaised);
}

// The worker is never resumed here. The termination shows that Stop resumes it, and the run then
// ends unfinished.
TEST_F(FFmpegEngine, StopResumesASuspendedWorker) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  ASSERT_NE(Engine.Run(true), nullptr);
  Engine.Stop();
  ASSERT_TRUE(Recorder.WaitForTerminations(1));
  EXPECT_FALSE(Internals(Engine).Finished);
}

// An engine that never ran: Abort terminates it on another thread. Further Aborts, including one
// made right away, report no second termination.
TEST_F(FFmpegEngine, AbortOfAnIdleEngineTerminatesOnceFromAnotherThread) {
  TCustomFFmpeg Engine;
  Recorder.Attach(Engine);
  Engine.Init();
  Engine.Abort();
  Engine.Abort();  // while the first termination may still be on its way
  ASSERT_TRUE(Recorder.WaitForTerminations(1));
  // Leaves time for a stray second termination to arrive before the count is taken.
  Platform::SleepMs(50);
  ASSERT_EQ(Recorder.Terminations().size(), 1u);
  // Reported off the calling thread, unlike a synchronous run.
  EXPECT_NE(Recorder.Terminations()[0], Platform::CurrentThreadID());
  EXPECT_TRUE(Internals(Engine).Terminated);
  Engine.Abort();
  Platform::SleepMs(50);
  EXPECT_EQ(Recorder.Terminations().size(), 1u) << "a terminated engine is left alone";
  // Abort leaves the engine terminated, so Run is refused afterwards as well.
  EXPECT_EQ(Engine.Run(false), nullptr);
}

// Abort during Transcode acts like Stop: StopRequested is set and the run ends unfinished with one
// termination.
TEST_F(FFmpegEngine, AbortOfARunningEngineRequestsAStop) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  TFFmpegThread* Worker = Engine.Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  Engine.Started.get_future().wait();
  Engine.Abort();
  ASSERT_TRUE(Recorder.WaitForTerminations(1));
  EXPECT_TRUE(Internals(Engine).StopRequested);
  EXPECT_FALSE(Internals(Engine).Finished);
  EXPECT_EQ(Recorder.Terminations().size(), 1u);
}

// The engine is on the heap, so delete runs ~TSteeredEngine, which calls Destroy while Transcode
// runs. delete must not return before the slow termination handler has finished.
TEST_F(FFmpegEngine, DestroyDuringARunWaitsForTheTermination) {
  auto* Engine = new TSteeredEngine;
  std::atomic<int> Terminations{0};
  Internals(*Engine).OnTerminateHandler = [&](TCustomFFmpeg*) {
    Platform::SleepMs(200);  // the owner must not free the engine meanwhile
    ++Terminations;
  };
  PrepareRun(*Engine);
  TFFmpegThread* Worker = Engine->Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  Engine->Started.get_future().wait();
  delete Engine;
  // The counter rises only after the 200 ms sleep, so 1 here means delete waited for the whole
  // handler.
  EXPECT_EQ(Terminations, 1);
}

// Destroy comes from a second thread while Run(false) converts on this one. Destroy stops the run
// and waits, and the termination has been reported by the time it returns true.
TEST_F(FFmpegEngine, DestroyOnAnotherThreadWaitsForASynchronousRun) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  size_t TerminationsBeforeDestroyReturned = 0;
  std::thread Owner([&] {
    Engine.Started.get_future().wait();
    // True means the run ended within the given bound.
    EXPECT_TRUE(Engine.Destroy(10000));
    TerminationsBeforeDestroyReturned = Recorder.Terminations().size();
  });
  // Null because the run was synchronous; the stop from Destroy made Transcode leave unfinished.
  EXPECT_EQ(Engine.Run(false), nullptr);
  Owner.join();
  EXPECT_EQ(TerminationsBeforeDestroyReturned, 1u) << "the files were released under the run";
  EXPECT_FALSE(Internals(Engine).Finished);
}

// Repeated 300 times so that Aborts from another thread land at different moments of a run, its
// end included. Every round must still give exactly one termination.
TEST_F(FFmpegEngine, AbortsRacingWithTheEndOfARunTerminateItOnce) {
  for (int Round = 0; Round < 300; ++Round) {
    SCOPED_TRACE(Round);
    TRecorder Rounds;
    TSteeredEngine Engine;
    Rounds.Attach(Engine);
    PrepareRun(Engine);
    Engine.Release = true;
    // Release is already set, so once resumed the run ends at its first poll; the aborts then fall
    // mostly around its end.
    TFFmpegThread* Worker = Engine.Run(true);
    ASSERT_NE(Worker, nullptr);
    // Aborts land anywhere in the run's life, its end included; the first resumes
    // the worker (which frees itself, so it is not touched here).
    std::atomic<bool> Done{false};
    // Aborts without pause until a termination is seen; one of the early ones resumes the
    // suspended worker.
    std::thread Aborter([&] {
      while (!Done) Engine.Abort();
    });
    const bool Ended = Rounds.WaitForTerminations(1);
    // Stops the aborter before the join, without which join would never return.
    Done = true;
    Aborter.join();
    // Asserted only after the join: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    ASSERT_TRUE(Ended);
    // Freeing waits for any termination still on its way.
    EXPECT_TRUE(Engine.Destroy(10000));
    EXPECT_EQ(Rounds.Terminations().size(), 1u);
  }
}

// IgnoreStop keeps Transcode running despite the stop, so a bounded Destroy returns false. It sets
// StopRequested but releases nothing. After Release, a longer Destroy succeeds and clears Thread.
TEST_F(FFmpegEngine, BoundedDestroyKeepsABusyEngine) {
  TSteeredEngine Engine;
  Recorder.Attach(Engine);
  PrepareRun(Engine);
  Engine.IgnoreStop = true;
  TFFmpegThread* Worker = Engine.Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  Engine.Started.get_future().wait();

  EXPECT_FALSE(Engine.Destroy(300)) << "the worker is still busy";
  EXPECT_TRUE(Internals(Engine).StopRequested);
  EXPECT_EQ(Internals(Engine).InputFileCount, 1) << "nothing is released under a running worker";
  EXPECT_TRUE(Recorder.Terminations().empty());

  // Lets Transcode leave its loop, so the second Destroy can finish.
  Engine.Release = true;
  EXPECT_TRUE(Engine.Destroy(10000));
  EXPECT_EQ(Recorder.Terminations().size(), 1u);
  EXPECT_EQ(Internals(Engine).Thread.load(), nullptr);
}

// The termination handler deletes the engine it is given, so the run must not touch the engine
// after the call. The promise gives the test a bounded wait for that.
TEST_F(FFmpegEngine, TerminationHandlerMayFreeTheEngine) {
  std::promise<void> Freed;
  auto* Engine = new TSteeredEngine;
  Internals(*Engine).OnTerminateHandler = [&](TCustomFFmpeg* Sender) {
    delete Sender;
    Freed.set_value();
  };
  PrepareRun(*Engine);
  Engine->Release = true;
  TFFmpegThread* Worker = Engine->Run(true);
  ASSERT_NE(Worker, nullptr);
  Worker->Resume();
  // A timeout here means the termination that frees the engine never completed.
  EXPECT_EQ(Freed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Checks the text for each open error code, given as raw negative numbers or as AVERROR values.
// Several codes share a message, and 0 gives the generic text with nothing appended; each message
// starts with the file name.
TEST_F(FFmpegEngine, FormatOpenErrorMessages) {
  TCustomFFmpeg Engine;
  struct TCase {
    int32_t Code;
    std::string Message;
  } Cases[] = {
      {-2, "in.avi: no such file or directory"},
      {-5, "in.avi: I/O error occurred\r\nUsually that means that input file is truncated and/or corrupted."},
      {-12, "in.avi: memory allocation error occurred"},
      {-22, "in.avi: Error while parsing header"},
      {-33,
       "in.avi: Incorrect image filename syntax.\r\nUse '%d' to specify the image number:\r\n"
       "  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\r\n"
       "  for img001.jpg, img002.jpg, ..., use 'img%03d.jpg'."},
      {-42, "in.avi: Unknown format"},
      {-1, "in.avi: Error while opening file: Operation not permitted"},
      {AVERROR(EACCES), "in.avi: Error while opening file: Permission denied"},
      {AVERROR(ENAMETOOLONG), "in.avi: Error while opening file: File name too long"},
      {AVERROR(ENOTDIR), "in.avi: Error while opening file: Not a directory"},
      {0, "in.avi: Error while opening file"},
      {AVERROR_INVALIDDATA, "in.avi: Unknown format"},
      {AVERROR(EILSEQ), "in.avi: Unknown format"},
      {AVERROR_EOF, "in.avi: I/O error occurred\r\nUsually that means that input file is truncated and/or corrupted."},
      {AVERROR(EPERM), "in.avi: Error while opening file: Operation not permitted"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Engine.FormatOpenError("in.avi", C.Code), C.Message) << C.Code;
  // A file name holding a format specifier is copied as it is and not used as a format string.
  EXPECT_EQ(Engine.FormatOpenError("100%s.avi", -2), "100%s.avi: no such file or directory");
}

// Cleanup closes both outputs, deletes only the zero-length one, and keeps the written one whole.
TEST_F(FFmpegEngine, CleanupDeletesOnlyOutputsThatStayedEmpty) {
  TCustomFFmpeg Engine;
  Engine.Init();
  AddOutput(Engine, Dir.File("empty.mp3"), "");
  AddOutput(Engine, Dir.File("full.mp3"), "ID3 and more");
  ASSERT_TRUE(FileExists(Dir.File("empty.mp3")));
  TEngineInternals::Cleanup(Engine);
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
  EXPECT_FALSE(FileExists(Dir.File("empty.mp3")));
  // 12 is the length of "ID3 and more", written by AddOutput and flushed before cleanup.
  EXPECT_EQ(FileSizeOf(Dir.File("full.mp3")), 12);
}

// Fills each table to its limit, then checks that the next entry is refused. Files are refused
// with a false return and LastError, stream and metadata maps with an FFMpegException, and the
// counts stay at the limit.
TEST_F(FFmpegEngine, TablesRefuseEntriesPastTheirLimits) {
  TCustomFFmpeg Engine;
  Engine.Init();
  for (int I = 0; I < MAX_FILES; ++I) {
    // Bare contexts are enough here: only the table's bookkeeping is exercised.
    ASSERT_TRUE(TEngineInternals::StoreInputFile(Engine, TInputContextPtr(av::avformat_alloc_context())));
    ASSERT_TRUE(TEngineInternals::StoreOutputFile(Engine, TOutputContextPtr(av::avformat_alloc_context())));
  }
  EXPECT_FALSE(TEngineInternals::StoreInputFile(Engine, TInputContextPtr(av::avformat_alloc_context())));
  EXPECT_EQ(Engine.LastError(), "Too many input files (at most 20)");
  EXPECT_FALSE(TEngineInternals::StoreOutputFile(Engine, TOutputContextPtr(av::avformat_alloc_context())));
  EXPECT_EQ(Engine.LastError(), "Too many output files (at most 20)");
  EXPECT_EQ(Internals(Engine).InputFileCount, MAX_FILES);

  // I % MAX_STREAMS keeps each stream index in range while every map slot is filled.
  for (int I = 0; I < MAX_STREAM_MAPS; ++I) TEngineInternals::StoreStreamMap(Engine, {0, I % MAX_STREAMS, 0, 0});
  EXPECT_THROW(TEngineInternals::StoreStreamMap(Engine, {}), FFMpegException);
  EXPECT_EQ(Internals(Engine).StreamMapCount, MAX_STREAM_MAPS);
  for (int I = 0; I < MAX_META_DATA_MAPS; ++I) TEngineInternals::StoreMetaDataMap(Engine, {I, 0});
  // The exception's text is checked as well, which EXPECT_THROW cannot do.
  try {
    TEngineInternals::StoreMetaDataMap(Engine, {});
    FAIL() << "no exception";
  } catch (const FFMpegException& E) {
    EXPECT_STREQ(E.what(), "Too many meta-data maps (at most 20)");
  }
  EXPECT_EQ(Internals(Engine).MetaDataMapCount, MAX_META_DATA_MAPS);
}

// A codec holder closes what it holds, open or not, and frees the two-pass statistics
// it was given (the leak checker's build shows them otherwise).
TEST_F(FFmpegEngine, CodecHoldersCloseAndFreeTheirStatistics) {
  // Builds a mono 8000 Hz 16-bit codec context with a 16-byte stats_in buffer, opened or not.
  // Dropping the holder must free both the context and the buffer.
  auto Make = [](const AVCodec* ACodec, bool AOpen) {
    TCodecContextPtr Context(av::avcodec_alloc_context3(ACodec));
    Context->sample_rate = 8000;
    Context->sample_fmt = AV_SAMPLE_FMT_S16;
    av::av_channel_layout_default(&Context->ch_layout, 1);
    Context->stats_in = static_cast<char*>(av::av_mallocz(16));
    if (AOpen) {
      EXPECT_EQ(av::avcodec_open2(Context.get(), ACodec, nullptr), 0);
    }
    return Context;
  };
  for (bool Open : {false, true}) {
    // reset() frees at once, for an encoder and a decoder, each both unopened and opened.
    Make(av::avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE), Open).reset();
    Make(av::avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE), Open).reset();
  }
  // Tried from another thread, where the result does not depend on whether this thread holds the
  // lock.
  std::thread Other([] {
    EXPECT_TRUE(CodecLock.try_lock()) << "the codec lock is free again";
    CodecLock.unlock();
  });
  Other.join();
}

namespace {

// Whether this process has AFileName open.
bool IsOpenHere(const std::string& AFileName) {
  // canonical resolves symlinks, so the path compares equal to the targets the /proc/self/fd links
  // show; it throws if the file does not exist.
  const std::filesystem::path Wanted = std::filesystem::canonical(AFileName);
  // Reads the process's open descriptors through Linux's /proc file system.
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code Error;
    // On error, such as a descriptor closed during the walk, read_symlink yields an empty path,
    // which matches nothing.
    if (std::filesystem::read_symlink(Entry.path(), Error) == Wanted) return true;
  }
  return false;
}

}  // namespace

// An output dropped without the engine's release (an early return, an exception) still
// closes its file, and what sat in its buffer reaches the file.
TEST_F(FFmpegEngine, AnOutputHolderClosesItsFileWithWhatItBuffered) {
  const std::string Name = Dir.File("dropped.mp3");
  {
    AVFormatContext* Raw = nullptr;
    ASSERT_GE(av::avformat_alloc_output_context2(&Raw, nullptr, nullptr, Name.c_str()), 0);
    TOutputContextPtr Output(Raw);
    ASSERT_GE(av::avio_open(&Output->pb, Name.c_str(), AVIO_FLAG_WRITE), 0);
    // Eight bytes go into the I/O buffer without a flush, so the file itself is still empty.
    av::avio_write(Output->pb, reinterpret_cast<const unsigned char*>("buffered"), 8);
    ASSERT_TRUE(IsOpenHere(Name));
    EXPECT_EQ(FileSizeOf(Name), 0) << "still in the buffer";
  }
  // Leaving the scope closed the file through the holder, and the close flushed the 8 buffered
  // bytes.
  EXPECT_FALSE(IsOpenHere(Name));
  EXPECT_EQ(FileSizeOf(Name), 8);
}

// Checks that the engine masks floating point traps while it works, in both synchronous and worker
// runs, and leaves the host thread's own traps as they were.
TEST_F(FFmpegEngine, RunsCallTheLibrariesWithFloatingPointExceptionsMaskedWhateverTheHostTraps) {
  // GlobalLogLevel matches the library's current level after conversion through EngineLogLevel.
  EXPECT_EQ(GlobalLogLevel.load(), EngineLogLevel(av::av_log_get_level()));
  // A host thread that traps division by zero and invalid operations starts a run
  // on itself and one on a worker, which inherits its traps.
  const int HostTraps = FE_DIVBYZERO | FE_INVALID;
  int SyncTraps = -1, AsyncTraps = -1, TrapsAfter = -1;
  // A thread of its own, because enabled traps apply per thread; it turns them off again before it
  // ends.
  std::thread Host([&] {
    feenableexcept(HostTraps);
    TSteeredEngine Sync;
    PrepareRun(Sync);
    Sync.Release = true;
    Sync.Run(false);
    SyncTraps = Sync.TrapsInTranscode;
    TSteeredEngine Async;
    PrepareRun(Async);
    Async.Release = true;
    // The worker is created suspended; Resume lets it reach Transcode.
    if (TFFmpegThread* Worker = Async.Run(true)) Worker->Resume();
    Async.Started.get_future().wait();
    // Read after Started, which Transcode signals only after it stored TrapsInTranscode.
    AsyncTraps = Async.TrapsInTranscode;
    TrapsAfter = fegetexcept();
    fedisableexcept(FE_ALL_EXCEPT);
  });
  Host.join();
  // 0 means that no traps were enabled while Transcode ran.
  EXPECT_EQ(SyncTraps, 0);
  EXPECT_EQ(AsyncTraps, 0);
  EXPECT_EQ(TrapsAfter, HostTraps) << "the host's own traps are left as they were";
}
