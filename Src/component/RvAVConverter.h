// The converter component: a list of conversion tasks (one engine each, one input and
// one output), run one after another or several at a time on worker threads, or on
// the caller's thread through one-shot timers. The engines' log, progress, hook and
// termination calls come back as the component's events with the task's index, and
// one more termination (index -1) ends the batch.
//
// Events run on the thread that runs the task (or delivers its termination, or calls
// the library): a host that touches its user interface from them synchronises itself.
// Progress, hook and termination events come one at a time under the component's
// lock, so their handlers may call the component. Log events come under a lock of
// their own, often from inside codec calls that hold the codec lock: a log handler
// only records (a host that reports under a lock of its own queues the line and tells
// it later), it never calls the component but TaskOnThread. A host may destroy the
// component from a termination event (the batch's last, typically), not from the
// other events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AVConverterLog.h"
#include "AVOptionRecords.h"
#include "AVProbe.h"
#include "FFmpeg.h"
#include "LogLevel.h"
#include "Platform.h"

using TBeforeHookEvent = std::function<void(int32_t AIndex, int64_t APTS, THookAction& AHookAction)>;
using TCustomHookEvent = std::function<void(int32_t AIndex, THookBitmap* ABitmap, int32_t AFrameNumber,
                                            int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TLogEvent = std::function<void(int32_t AIndex, TLogLevel ALogLevel, const std::string& AMsg)>;
using TProgressEvent =
    std::function<void(int32_t AIndex, int32_t AFrameNumber, int32_t AFPS, int32_t ACurrentDuration,
                       float AQuality, float ABitRate, int64_t ACurrentSize, int32_t ATotalOutputDuration)>;
using TTerminateEvent =
    std::function<void(int32_t AIndex, bool AFinished, bool AException, const std::string& AMessage)>;

// One task: an engine with its option records and a probe on its opened input.
class TFFmpeg : public TCustomFFmpeg {
public:
  TFFmpeg();
  ~TFFmpeg() override;

  void ResetInputOptions() { ::ResetInputOptions(InputOptions); }
  void ResetOutputOptions() { ::ResetOutputOptions(OutputOptions); }
  void SetInputOptions(const TInputOptions& AOptions) { InputOptions = AOptions; }
  void SetOutputOptions(const TOutputOptions& AOptions) { OutputOptions = AOptions; }
  void ApplyExtraOptions(const std::string& AText) { ::ApplyExtraOptions(*this, AText); }

  // The task's place in its list; -1 once it is taken out.
  std::atomic<int32_t> TaskIndex{-1};
  // The thread that runs the task while it runs (0 otherwise): library log lines
  // from it belong to the task.
  std::atomic<pid_t> ThreadId{0};
  TInputOptions InputOptions;
  TOutputOptions OutputOptions;
  std::unique_ptr<TAVProbe> Probe;

  // Where the task stands in the component's batch; the component's lock guards it.
  enum class TBatchState {
    None,      // in no batch
    Waiting,   // not started yet
    Started,   // its run (or the report of its stop) is on its way
    Detached,  // started, then taken out of the list: its end still closes the batch
    Ended      // its termination was delivered
  };
  TBatchState BatchState = TBatchState::None;
};

// Owns its tasks. Lookups from other threads (the library log) are safe; a task is
// taken out of the list before it is freed, so no lookup meets a freed task. A task
// is shared only with a run in progress on the caller's thread (timer mode), which
// frees it when the run ends if the list no longer holds it.
class TFFmpegList {
public:
  TFFmpegList() = default;
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  int32_t Count() const;
  // Throws std::out_of_range for an index outside 0 .. Count - 1.
  TFFmpeg* Items(int32_t AIndex) const { return Share(AIndex).get(); }
  std::shared_ptr<TFFmpeg> Share(int32_t AIndex) const;
  int32_t Add(std::unique_ptr<TFFmpeg> ATask);
  // Out of the list, renumbering the rest; the caller frees it outside its locks.
  std::shared_ptr<TFFmpeg> Take(int32_t AIndex);
  std::vector<std::shared_ptr<TFFmpeg>> TakeAll();
  // Every task, in order, for a walk under the component's lock.
  std::vector<std::shared_ptr<TFFmpeg>> Snapshot() const;
  // The index of the task that runs on thread AId, read while the list cannot
  // change; -1 without one.
  int32_t IndexOfThreadId(pid_t AId) const;

private:
  mutable std::mutex FMutex;
  std::vector<std::shared_ptr<TFFmpeg>> FItems;
};

// A reentrant lock whose waiters can be sent away: a relay waiting for it returns at
// once when its component closes, while a thread that holds it (a handler destroying
// the component) waits for that relay's worker. Made of a mutex and a condition
// variable, which closing can wake; ThreadSanitizer is told it is one lock, so its
// order with the others is checked.
class TRelayLock {
public:
  TRelayLock();
  ~TRelayLock();
  TRelayLock(const TRelayLock&) = delete;
  TRelayLock& operator=(const TRelayLock&) = delete;

  void lock();
  void unlock();
  // Waits for the lock until it is free or AClosing is set; false, without the lock,
  // once AClosing is set (also when it is free then).
  bool LockUnless(const std::atomic<bool>& AClosing);
  // Wakes the waiters of LockUnless to look at their flag again.
  void WakeWaiters();

private:
  // Under FGate.
  bool TakeIfFree();

  // ThreadSanitizer knows the lock by its address: the gate, a lock of its own, is
  // not the first member.
  std::thread::id FOwner;  // under FGate
  unsigned FDepth = 0;     // under FGate
  std::mutex FGate;
  std::condition_variable FFreed;
};

// The component's locks and whether it is going. Shared with everything that may
// run after the component is gone or while it goes (the engines' handlers, timers,
// a relay whose host handler destroyed the component): they take a lock through
// TRelayGuard and do nothing once Closing is set.
struct TRelayState {
  // The component's lock: counters, batch states, timers, the events but the log.
  TRelayLock Lock;
  // The log events' lock: taken inside codec calls, so nothing else is taken under it
  // but what a log handler takes.
  TRelayLock LogLock;
  std::atomic<bool> Closing{false};
  // Sets Closing and sends away the relays that wait for either lock; false when
  // it was set already.
  bool Close();
};

// Takes one of the state's locks unless the component is closing: a relay that waits
// for it returns as soon as the component closes.
class TRelayGuard {
public:
  TRelayGuard(std::shared_ptr<TRelayState> AState, TRelayLock TRelayState::*ALock);
  ~TRelayGuard();
  TRelayGuard(const TRelayGuard&) = delete;
  TRelayGuard& operator=(const TRelayGuard&) = delete;
  // Locked and the component still there (a handler may have destroyed it since).
  explicit operator bool() const { return FLocked && !FState->Closing; }

private:
  std::shared_ptr<TRelayState> FState;
  TRelayLock* FLock;
  bool FLocked = false;
};

// An event's handler: assigned by the host on any thread and read by the relays,
// both under the lock the event is delivered under.
template <class THandler>
class TEventSlot {
public:
  explicit TEventSlot(TRelayLock& ALock) : FLock(ALock) {}
  TEventSlot(const TEventSlot&) = delete;
  TEventSlot& operator=(THandler AHandler) {
    THandler Old;
    {
      std::lock_guard<TRelayLock> Guard(FLock);
      Old = std::exchange(FHandler, std::move(AHandler));
    }
    return *this;  // the old handler goes outside the lock: it may hold anything
  }
  TEventSlot& operator=(std::nullptr_t) { return *this = THandler(); }
  // A copy: a handler that replaces itself goes on running.
  THandler Get() const {
    std::lock_guard<TRelayLock> Guard(FLock);
    return FHandler;
  }
  explicit operator bool() const { return static_cast<bool>(Get()); }

private:
  TRelayLock& FLock;
  THandler FHandler;
};

class TCustomAVConverter {
public:
  TCustomAVConverter();
  virtual ~TCustomAVConverter();
  TCustomAVConverter(const TCustomAVConverter&) = delete;
  TCustomAVConverter& operator=(const TCustomAVConverter&) = delete;

  std::string About;  // no effect

  bool LoadLibraries(const std::string& AFolder, bool AVersioned);
  // Blocks while the input opens; a stop from the stop source ends the wait.
  int32_t AddTask(const std::string& AFileName, TInputOptions* AOptions = nullptr);
  // An outside stop flag for every task, given to each before its input opens: once
  // set, their opens, reads and writes end and their runs stop. The flag outlives the
  // component (or is unset first); null: none.
  void SetStopSource(const std::atomic<bool>* AFlag);
  // Connect and read/write time-out of every task's network inputs and outputs, in
  // seconds; 0: none.
  void SetNetworkTimeout(int32_t ASeconds);
  bool SetTaskOutput(int32_t AIndex, const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  // Runs every task of the list once more: a task that has run fails for want of
  // files. Nothing happens while a batch is still going.
  void StartConversion(int32_t AConcurrency);
  void StopConversion();
  // A task that runs is stopped and freed once its run has ended; its end is not
  // reported, the batch's end still is.
  void RemoveTask(int32_t AIndex);
  void ClearTasks();
  int32_t TaskCount() const { return Tasks.Count(); }
  // Valid until the task is removed or the list cleared.
  TFFmpeg* Task(int32_t AIndex) const { return Tasks.Items(AIndex); }
  // The task's input, as its probe holds it: valid while the task exists, also after its run.
  AVFormatContext* TaskInputContext(int32_t AIndex) const;
  std::string LastErrorText() const { return FLastErrorText; }

  // A probe for the host's own use; the component does not use it.
  TAVProbe Probe;

  // The index of the task that runs on thread AId, or -1: whose a library line is.
  int32_t TaskOnThread(pid_t AId) { return TaskIndexOfThread(AId); }

protected:
  // Stops every task, waits for their runs and for events in progress, and lets no
  // event through afterwards. A subclass that overrides a relay calls it in its own
  // destructor, before its part is gone; later calls do nothing.
  void ShutDown();

  // The relays of the engines' handlers.
  virtual void DoBeforeHook(TCustomFFmpeg* ASender, int64_t APTS, THookAction& AHookAction);
  virtual void DoCustomHook(TCustomFFmpeg* ASender, THookBitmap* ABitmap, int32_t AFrameNumber, int64_t APTS,
                            bool& AUpdate, bool& AStopHook);
  virtual void DoLog(TCustomFFmpeg* ASender, int ALevel, const std::string& AMessage);
  virtual void DoProgress(TCustomFFmpeg* ASender, int32_t AFrameNumber, int32_t AFPS, int32_t ACurrentDuration,
                          float AQuality, float ABitRate, int64_t ACurrentSize, int32_t ATotalOutputDuration);
  virtual void DoTaskTerminate(TCustomFFmpeg* ASender);

  // Published by TRvAVConverter.
  TLogLevel GetLogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel AValue);
  int32_t GetProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int32_t AValue);
  TConvertPriority GetThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TConvertPriority AValue) { FThreadPriority = AValue; }
  std::string GetVersion() const { return "2.2"; }

  // First of the members: the slots below use its locks.
  const std::shared_ptr<TRelayState> FState = std::make_shared<TRelayState>();

  TEventSlot<TBeforeHookEvent> FOnBeforeHook{FState->Lock};
  TEventSlot<TCustomHookEvent> FOnCustomHook{FState->Lock};
  TEventSlot<TLogEvent> FOnLog{FState->LogLock};
  TEventSlot<TProgressEvent> FOnProgress{FState->Lock};
  TEventSlot<TTerminateEvent> FOnTerminate{FState->Lock};

  TFFmpegList Tasks;

private:
  using TLock = std::lock_guard<TRelayLock>;
  using TTaskList = std::vector<std::shared_ptr<TFFmpeg>>;

  // What the library log reaches: a member of its own, not the component, so a line
  // from another thread never calls through a component half made or half gone.
  class TLogLink final : public TLibraryLogTarget {
  public:
    explicit TLogLink(TCustomAVConverter& AOwner) : FOwner(AOwner) {}
    int32_t TaskIndexOfThread(pid_t AId) override { return FOwner.TaskIndexOfThread(AId); }
    void RelayLibraryLine(int32_t AIndex, int ALevel, const std::string& ALine) override {
      FOwner.RelayLibraryLine(AIndex, ALevel, ALine);
    }

  private:
    TCustomAVConverter& FOwner;
  };

  int32_t TaskIndexOfThread(pid_t AId);
  void RelayLibraryLine(int32_t AIndex, int ALevel, const std::string& ALine);
  void RelayLog(int32_t AIndex, int ALevel, const std::string& AMessage);
  static TLogLevel MapLogLevel(int ALevel);
  void ApplyLibraryLogLevel();
  void BindTaskHandlers(TFFmpeg& ATask);
  void BindTerminateHandler(TFFmpeg& ATask);
  void BindOutputHooks(TFFmpeg& ATask, const TOutputOptions& AOptions);
  // Batch steps, under the component's lock. Each returns false when a handler
  // destroyed the component meanwhile: the caller then touches nothing of it.
  bool StartNextTask();
  bool StartTaskOnWorker(TFFmpeg& ATask);
  void StartTaskInTimer(uint64_t ATimerId);
  bool ReportRefusedStart(TFFmpeg& ATask);
  bool EndBatchIfDone();
  std::shared_ptr<TFFmpeg> NextWaitingTask() const;
  void KillPendingTimers();
  void DetachStartedTasks(const TTaskList& ATasks);

  std::string FLastErrorText;
  std::atomic<TLogLevel> FLogLevel{llInfo};
  std::atomic<int32_t> FProgressInterval{500};
  std::atomic<TConvertPriority> FThreadPriority{TConvertPriority::tpNormal};
  std::atomic<const std::atomic<bool>*> FStopSource{nullptr};
  std::atomic<int32_t> FNetworkTimeout{0};
  // The rest: under the component's lock.
  int32_t FConcurrency = 0;
  // Between StartConversion and the batch's end (termination -1).
  bool FBatchActive = false;
  // Started tasks taken out of the list whose end has not come yet.
  int32_t FDetachedRuns = 0;
  // Set by StopConversion; a task whose timer fires after it never starts.
  bool FStopping = false;
  // One-shot timers of timer mode that have not fired yet, on their loop.
  std::shared_ptr<Platform::TMessageLoop> FTimerLoop;
  std::vector<Platform::TMessageLoop::TTimerId> FPendingTimers;
  TLogLink FLogLink{*this};
};

// The component with its properties and events published.
class TRvAVConverter : public TCustomAVConverter {
public:
  ~TRvAVConverter() override { ShutDown(); }

  using TCustomAVConverter::GetLogLevel;
  using TCustomAVConverter::GetProgressInterval;
  using TCustomAVConverter::GetThreadPriority;
  using TCustomAVConverter::GetVersion;
  using TCustomAVConverter::SetLogLevel;
  using TCustomAVConverter::SetProgressInterval;
  using TCustomAVConverter::SetThreadPriority;

  TEventSlot<TBeforeHookEvent>& OnBeforeHook = FOnBeforeHook;
  TEventSlot<TCustomHookEvent>& OnCustomHook = FOnCustomHook;
  TEventSlot<TLogEvent>& OnLog = FOnLog;
  TEventSlot<TProgressEvent>& OnProgress = FOnProgress;
  TEventSlot<TTerminateEvent>& OnTerminate = FOnTerminate;
};
