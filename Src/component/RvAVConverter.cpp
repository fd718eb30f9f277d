// The converter component: tasks, batch scheduling and the event relays.
#include "RvAVConverter.h"

#include <algorithm>
#include <stdexcept>

#include "AVUtilHlpr.h"

// ---------------------------------------------------------------------------
// The task

TFFmpeg::TFFmpeg() : Probe(std::make_unique<TAVProbe>()) {
  ::ResetInputOptions(InputOptions);
  ::ResetOutputOptions(OutputOptions);
  Probe->Enable();
}

TFFmpeg::~TFFmpeg() {
  // The probe only reads the engine's input; it goes first, then the run is stopped
  // and waited for while this object's members are still whole.
  Probe.reset();
  Destroy(-1);
}

// ---------------------------------------------------------------------------
// The task list

int32_t TFFmpegList::Count() const {
  std::lock_guard<std::mutex> Guard(FMutex);
  return static_cast<int32_t>(FItems.size());
}

std::shared_ptr<TFFmpeg> TFFmpegList::Share(int32_t AIndex) const {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size()))
    throw std::out_of_range("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FItems[AIndex];
}

int32_t TFFmpegList::Add(std::unique_ptr<TFFmpeg> ATask) {
  std::lock_guard<std::mutex> Guard(FMutex);
  const int32_t Index = static_cast<int32_t>(FItems.size());
  ATask->TaskIndex = Index;
  FItems.push_back(std::move(ATask));
  return Index;
}

std::shared_ptr<TFFmpeg> TFFmpegList::Take(int32_t AIndex) {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size()))
    throw std::out_of_range("List index out of bounds (" + std::to_string(AIndex) + ")");
  std::shared_ptr<TFFmpeg> Removed = std::move(FItems[AIndex]);
  FItems.erase(FItems.begin() + AIndex);
  for (size_t I = AIndex; I < FItems.size(); ++I) FItems[I]->TaskIndex = static_cast<int32_t>(I);
  Removed->TaskIndex = -1;
  return Removed;
}

std::vector<std::shared_ptr<TFFmpeg>> TFFmpegList::TakeAll() {
  std::vector<std::shared_ptr<TFFmpeg>> Removed;
  std::lock_guard<std::mutex> Guard(FMutex);
  Removed.swap(FItems);
  for (const std::shared_ptr<TFFmpeg>& Task : Removed) Task->TaskIndex = -1;
  return Removed;
}

std::vector<std::shared_ptr<TFFmpeg>> TFFmpegList::Snapshot() const {
  std::lock_guard<std::mutex> Guard(FMutex);
  return FItems;
}

int32_t TFFmpegList::IndexOfThreadId(pid_t AId) const {
  std::lock_guard<std::mutex> Guard(FMutex);
  for (const std::shared_ptr<TFFmpeg>& Task : FItems)
    if (Task->ThreadId == AId) return Task->TaskIndex;
  return -1;
}

// ---------------------------------------------------------------------------
// The relay lock and guard

#if defined(__SANITIZE_THREAD__)
#define PEMMET_TSAN_LOCK_NOTES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEMMET_TSAN_LOCK_NOTES 1
#endif
#endif

#ifdef PEMMET_TSAN_LOCK_NOTES
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// What ThreadSanitizer is told of a relay lock; nothing in other builds. A wait that
// gave up is told as a failed try.
enum TLockNote : unsigned { lnNone = 0, lnFailed = 1 };

#ifdef PEMMET_TSAN_LOCK_NOTES
unsigned NoteFlags(unsigned ANote) {
  return ANote & lnFailed ? __tsan_mutex_try_lock_failed : 0;
}
void NoteCreated(void* ALock) { __tsan_mutex_create(ALock, __tsan_mutex_write_reentrant | __tsan_mutex_not_static); }
void NoteDestroyed(void* ALock) { __tsan_mutex_destroy(ALock, __tsan_mutex_not_static); }
void NoteBeforeLock(void* ALock, unsigned ANote) { __tsan_mutex_pre_lock(ALock, NoteFlags(ANote)); }
void NoteAfterLock(void* ALock, unsigned ANote) { __tsan_mutex_post_lock(ALock, NoteFlags(ANote), 0); }
void NoteBeforeUnlock(void* ALock) { __tsan_mutex_pre_unlock(ALock, 0); }
void NoteAfterUnlock(void* ALock) { __tsan_mutex_post_unlock(ALock, 0); }
#else
void NoteCreated(void*) {}
void NoteDestroyed(void*) {}
void NoteBeforeLock(void*, unsigned) {}
void NoteAfterLock(void*, unsigned) {}
void NoteBeforeUnlock(void*) {}
void NoteAfterUnlock(void*) {}
#endif

}  // namespace

TRelayLock::TRelayLock() { NoteCreated(this); }

TRelayLock::~TRelayLock() { NoteDestroyed(this); }

bool TRelayLock::TakeIfFree() {
  const std::thread::id Self = std::this_thread::get_id();
  if (FDepth > 0 && FOwner != Self) return false;
  FOwner = Self;
  ++FDepth;
  return true;
}

void TRelayLock::lock() {
  NoteBeforeLock(this, lnNone);
  {
    std::unique_lock<std::mutex> Gate(FGate);
    FFreed.wait(Gate, [this] { return TakeIfFree(); });
  }
  NoteAfterLock(this, lnNone);
}

bool TRelayLock::LockUnless(const std::atomic<bool>& AClosing) {
  NoteBeforeLock(this, lnNone);
  bool Taken = false;
  {
    std::unique_lock<std::mutex> Gate(FGate);
    FFreed.wait(Gate, [&] { return AClosing || (Taken = TakeIfFree()); });
  }
  NoteAfterLock(this, Taken ? lnNone : lnFailed);
  return Taken;
}

void TRelayLock::unlock() {
  NoteBeforeUnlock(this);
  {
    std::lock_guard<std::mutex> Gate(FGate);
    if (--FDepth == 0) {
      FOwner = std::thread::id();
      FFreed.notify_all();
    }
  }
  NoteAfterUnlock(this);
}

void TRelayLock::WakeWaiters() {
  // Under the gate: a waiter between its look at the flag and its wait is not missed.
  std::lock_guard<std::mutex> Gate(FGate);
  FFreed.notify_all();
}

bool TRelayState::Close() {
  if (Closing.exchange(true)) return false;
  Lock.WakeWaiters();
  LogLock.WakeWaiters();
  return true;
}

TRelayGuard::TRelayGuard(std::shared_ptr<TRelayState> AState, TRelayLock TRelayState::*ALock)
    : FState(std::move(AState)), FLock(&((*FState).*ALock)) {
  FLocked = FLock->LockUnless(FState->Closing);
}

TRelayGuard::~TRelayGuard() {
  if (FLocked) FLock->unlock();
}

// ---------------------------------------------------------------------------
// The component: life cycle and properties

TCustomAVConverter::TCustomAVConverter() {
  RegisterLogTarget(&FLogLink);
  Probe.Enable();
}

TCustomAVConverter::~TCustomAVConverter() { ShutDown(); }

void TCustomAVConverter::ShutDown() {
  const std::shared_ptr<TRelayState> State = FState;
  if (!State->Close()) return;
  // Library lines in delivery on other threads see Closing and end.
  UnregisterLogTarget(&FLogLink);
  TTaskList Removed;
  {
    // Waits for an event in progress on another thread; none starts after it.
    TLock Guard(State->Lock);
    // A timer that fired after this would start a task of a component that is gone.
    KillPendingTimers();
    Removed = Tasks.TakeAll();
    for (const std::shared_ptr<TFFmpeg>& Task : Removed) Task->Stop();
  }
  // Freed outside the lock: each waits for its worker, whose relays end at once.
  // A run on a timer's thread frees its task itself when it returns.
  Removed.clear();
  TLock LogGuard(State->LogLock);
}

void TCustomAVConverter::SetLogLevel(TLogLevel AValue) {
  FLogLevel = AValue;
  ApplyLibraryLogLevel();
}

void TCustomAVConverter::SetProgressInterval(int32_t AValue) { FProgressInterval = AValue <= 100 ? 100 : AValue; }

void TCustomAVConverter::ApplyLibraryLogLevel() { SetLogTargetLevel(&FLogLink, static_cast<int>(FLogLevel.load()) - 1); }

bool TCustomAVConverter::LoadLibraries(const std::string& AFolder, bool AVersioned) {
  const bool Loaded = LoadAVLibs(AFolder, AVersioned);
  if (Loaded) {
    av::av_log_set_callback(ConverterLogCallback);
    ApplyLibraryLogLevel();
  } else {
    FLastErrorText = AVLibsError();
  }
  return Loaded;
}

// ---------------------------------------------------------------------------
// Building a batch

// Each handler holds the relay state: an engine may outlive the component (a run
// on a timer's thread) or report while it goes, and then reaches nothing of it.
void TCustomAVConverter::BindTaskHandlers(TFFmpeg& ATask) {
  const std::shared_ptr<TRelayState> State = FState;
  ATask.SetOnLog([this, State](TCustomFFmpeg* ASender, int ALevel, const std::string& AMessage) {
    if (!State->Closing) DoLog(ASender, ALevel, AMessage);
  });
  ATask.SetOnProgress([this, State](TCustomFFmpeg* ASender, int AFrameNumber, int AFPS, int ACurrentDuration,
                                    float AQuality, float ABitRate, int64_t ACurrentSize, int ATotalOutputDuration) {
    if (!State->Closing)
      DoProgress(ASender, AFrameNumber, AFPS, ACurrentDuration, AQuality, ABitRate, ACurrentSize,
                 ATotalOutputDuration);
  });
}

// Bound once the task's input is open: until then its end is nobody's to report.
void TCustomAVConverter::BindTerminateHandler(TFFmpeg& ATask) {
  const std::shared_ptr<TRelayState> State = FState;
  ATask.SetOnTerminate([this, State](TCustomFFmpeg* ASender) {
    if (!State->Closing) DoTaskTerminate(ASender);
  });
}

void TCustomAVConverter::SetStopSource(const std::atomic<bool>* AFlag) {
  FStopSource = AFlag;
  for (const std::shared_ptr<TFFmpeg>& Task : Tasks.Snapshot()) Task->SetStopSource(AFlag);
}

void TCustomAVConverter::SetNetworkTimeout(int32_t ASeconds) {
  FNetworkTimeout = std::max(ASeconds, 0);
  for (const std::shared_ptr<TFFmpeg>& Task : Tasks.Snapshot()) Task->SetNetworkTimeout(ASeconds);
}

int32_t TCustomAVConverter::AddTask(const std::string& AFileName, TInputOptions* AOptions) {
  auto Task = std::make_unique<TFFmpeg>();
  Task->SetStopSource(FStopSource);
  Task->SetNetworkTimeout(FNetworkTimeout);
  // The component keeps the libraries' level for all its tasks (and components).
  Task->LeaveLibraryLogLevel();
  BindTaskHandlers(*Task);
  try {
    Task->Init();
    Task->SetVerbose(static_cast<int32_t>(FLogLevel.load()) - 1);
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      Task->SetInputOptions(*AOptions);
      ApplyInputOptions(*Task, *AOptions);
    } else {
      Task->ResetInputOptions();
    }
    if (!Task->AddInputFile(AFileName)) {
      Task->SetOnLog(nullptr);
      FLastErrorText = Task->LastError();
      return -1;
    }
    Task->Probe->Attach(Task->InputContext(Task->InputCount() - 1));
    BindTerminateHandler(*Task);
  } catch (const std::exception& E) {
    FLastErrorText = E.what();
    return -1;
  }
  return Tasks.Add(std::move(Task));
}

void TCustomAVConverter::BindOutputHooks(TFFmpeg& ATask, const TOutputOptions& AOptions) {
  const std::shared_ptr<TRelayState> State = FState;
  if (AOptions.CustomHook) {
    ATask.SetOnCustomHook([this, State](TCustomFFmpeg* ASender, THookBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                        bool& AUpdate, bool& AStopHook) {
      if (!State->Closing) DoCustomHook(ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    });
  } else if (AOptions.BeforeHook) {
    ATask.SetOnBeforeHook([this, State](TCustomFFmpeg* ASender, int64_t APTS, THookAction& AHookAction) {
      if (!State->Closing) DoBeforeHook(ASender, APTS, AHookAction);
    });
  } else {
    ATask.SetHookRanges(ParseHookRanges(AOptions.HookRanges));
  }
}

bool TCustomAVConverter::SetTaskOutput(int32_t AIndex, const std::string& AFileName, TOutputOptions* AOptions) {
  // Shared, not borrowed: a RemoveTask on another thread meanwhile frees nothing under us.
  const std::shared_ptr<TFFmpeg> Task = Tasks.Share(AIndex);
  try {
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      Task->SetOutputOptions(*AOptions);
      ApplyOutputOptionFields(*Task, *AOptions);
      BindOutputHooks(*Task, *AOptions);
    } else {
      Task->ResetOutputOptions();
    }
    if (Task->AddOutputFile(AFileName)) return true;
    FLastErrorText = Task->LastError();
  } catch (const std::exception& E) {
    FLastErrorText = E.what();
  }
  return false;
}

// Under the lock: a started task taken out of the list is stopped, and the batch
// waits for its end, which is no longer reported.
void TCustomAVConverter::DetachStartedTasks(const TTaskList& ATasks) {
  for (const std::shared_ptr<TFFmpeg>& Task : ATasks) {
    if (Task->BatchState == TFFmpeg::TBatchState::Started) {
      Task->BatchState = TFFmpeg::TBatchState::Detached;
      ++FDetachedRuns;
      Task->Stop();
    } else {
      Task->BatchState = TFFmpeg::TBatchState::None;
    }
  }
}

void TCustomAVConverter::RemoveTask(int32_t AIndex) {
  std::shared_ptr<TFFmpeg> Removed;
  {
    TLock Guard(FState->Lock);
    Removed = Tasks.Take(AIndex);
    DetachStartedTasks({Removed});
    // The last task a batch waited for may be gone.
    EndBatchIfDone();
  }
  // Freed outside the lock: freeing waits for the task's run, whose end takes it.
}

void TCustomAVConverter::ClearTasks() {
  TTaskList Removed;
  {
    TLock Guard(FState->Lock);
    KillPendingTimers();
    Removed = Tasks.TakeAll();
    DetachStartedTasks(Removed);
    FConcurrency = 0;
    EndBatchIfDone();
  }
  Removed.clear();
  FLastErrorText.clear();
}

AVFormatContext* TCustomAVConverter::TaskInputContext(int32_t AIndex) const {
  // The probe's share: the engine lets its inputs go when a run ends.
  return Tasks.Items(AIndex)->Probe->Context();
}

// ---------------------------------------------------------------------------
// Running a batch

void TCustomAVConverter::StartConversion(int32_t AConcurrency) {
  const std::shared_ptr<TRelayState> State = FState;
  // Held while the first tasks start: a task that ends at once starts the next one
  // under this lock, and the batch must not change under both at a time.
  TLock Guard(State->Lock);
  if (FBatchActive || State->Closing) return;
  FStopping = false;
  FConcurrency = AConcurrency;
  const TTaskList All = Tasks.Snapshot();
  for (const std::shared_ptr<TFFmpeg>& Task : All) {
    // Every task reports its end in this batch, also one that ran in an earlier
    // one (it fails for want of files) or was stopped there.
    Task->BatchState = TFFmpeg::TBatchState::Waiting;
    Task->ForgetLastRun();
  }
  FBatchActive = !All.empty();
  const int32_t Slots = FConcurrency > 0 ? FConcurrency : 1;
  for (int32_t Slot = 0; Slot < Slots; ++Slot)
    if (!StartNextTask() || State->Closing) return;
}

std::shared_ptr<TFFmpeg> TCustomAVConverter::NextWaitingTask() const {
  for (const std::shared_ptr<TFFmpeg>& Task : Tasks.Snapshot())
    if (Task->BatchState == TFFmpeg::TBatchState::Waiting) return Task;
  return nullptr;
}

// False when nothing was started (a stop, no task left) or the component is gone.
bool TCustomAVConverter::StartNextTask() {
  if (FStopping || FState->Closing) return false;
  if (FConcurrency > 0) {
    const std::shared_ptr<TFFmpeg> Task = NextWaitingTask();
    return Task && StartTaskOnWorker(*Task);
  }
  if (!NextWaitingTask()) return false;
  FTimerLoop = Platform::TMessageLoop::Current();
  const std::shared_ptr<TRelayState> State = FState;
  auto Id = std::make_shared<Platform::TMessageLoop::TTimerId>(0);
  *Id = FTimerLoop->SetOneShotTimer(100, [this, State, Id] {
    // The component may be going on another thread: the guard tells.
    TRelayGuard Guard(State, &TRelayState::Lock);
    if (Guard) StartTaskInTimer(*Id);
  });
  FPendingTimers.push_back(*Id);
  return true;
}

bool TCustomAVConverter::StartTaskOnWorker(TFFmpeg& ATask) {
  const std::shared_ptr<TRelayState> State = FState;
  ATask.BatchState = TFFmpeg::TBatchState::Started;
  ATask.SetProgressIntervalUs(static_cast<int64_t>(FProgressInterval) * 1000);
  ATask.SetVerbose(static_cast<int32_t>(FLogLevel.load()) - 1);
  // Run, record and resume under the lock: a StopConversion (which resumes a
  // suspended worker, letting it end and free itself) cannot come in between.
  TFFmpegThread* Worker = ATask.Run(true, FThreadPriority);
  if (State->Closing) return false;
  if (Worker) {
    ATask.ThreadId = Worker->ThreadID();
    Worker->Resume();
    return true;
  }
  // Either it failed its checks and has reported that (and maybe started the next
  // task), or it refused to start and reports nothing.
  return ATask.BatchState != TFFmpeg::TBatchState::Started || ReportRefusedStart(ATask);
}

// Under the lock, through the guard of the timer that fired.
void TCustomAVConverter::StartTaskInTimer(uint64_t ATimerId) {
  const std::shared_ptr<TRelayState> State = FState;
  std::erase(FPendingTimers, ATimerId);
  const std::shared_ptr<TFFmpeg> Task = FStopping ? nullptr : NextWaitingTask();
  if (!Task) {
    EndBatchIfDone();
    return;
  }
  Task->BatchState = TFFmpeg::TBatchState::Started;
  Task->SetProgressIntervalUs(static_cast<int64_t>(FProgressInterval) * 1000);
  Task->SetVerbose(static_cast<int32_t>(FLogLevel.load()) - 1);
  Task->ThreadId = Platform::CurrentThreadID();
  const TConvertPriority Priority = FThreadPriority;
  // The conversion runs here, on the thread that owns the timer, without the lock
  // (a stop from another thread must get in). The shared task outlives a removal
  // meanwhile; the run records itself, so freeing it elsewhere waits for its end.
  State->Lock.unlock();
  Task->Run(false, Priority);
  State->Lock.lock();
  if (!State->Closing && Task->BatchState == TFFmpeg::TBatchState::Started) ReportRefusedStart(*Task);
}

bool TCustomAVConverter::ReportRefusedStart(TFFmpeg& ATask) {
  ATask.RecordFailure("The task is running already");
  DoTaskTerminate(&ATask);
  return !FState->Closing;
}

void TCustomAVConverter::KillPendingTimers() {
  if (FTimerLoop)
    for (Platform::TMessageLoop::TTimerId Id : FPendingTimers) FTimerLoop->KillTimer(Id);
  FPendingTimers.clear();
}

void TCustomAVConverter::StopConversion() {
  const std::shared_ptr<TRelayState> State = FState;
  TLock Guard(State->Lock);
  FStopping = true;
  KillPendingTimers();
  // Under the lock the list and the batch states hold still. A started task's run
  // (or its start) is on its way: it is stopped and reports its own end. A waiting
  // one never runs: its engine reports it from a thread of its own.
  for (const std::shared_ptr<TFFmpeg>& Task : Tasks.Snapshot()) {
    if (Task->BatchState == TFFmpeg::TBatchState::Started) {
      Task->Stop();
    } else if (Task->BatchState == TFFmpeg::TBatchState::Waiting) {
      Task->BatchState = TFFmpeg::TBatchState::Started;
      Task->Abort();
    }
  }
  EndBatchIfDone();
}

// Under the lock: the end of the batch once no task waits or runs in it.
bool TCustomAVConverter::EndBatchIfDone() {
  if (!FBatchActive || FDetachedRuns > 0 || !FPendingTimers.empty()) return true;
  for (const std::shared_ptr<TFFmpeg>& Task : Tasks.Snapshot())
    if (Task->BatchState == TFFmpeg::TBatchState::Waiting || Task->BatchState == TFFmpeg::TBatchState::Started)
      return true;
  FBatchActive = false;
  const std::shared_ptr<TRelayState> State = FState;
  if (TTerminateEvent Handler = FOnTerminate.Get()) Handler(-1, true, false, std::string());
  return !State->Closing;
}

// ---------------------------------------------------------------------------
// Relays

void TCustomAVConverter::DoTaskTerminate(TCustomFFmpeg* ASender) {
  auto* Task = static_cast<TFFmpeg*>(ASender);
  const std::shared_ptr<TRelayState> State = FState;
  TRelayGuard Guard(State, &TRelayState::Lock);
  if (!Guard) return;
  const TFFmpeg::TBatchState Was = Task->BatchState;
  const bool InBatch = Was == TFFmpeg::TBatchState::Started || Was == TFFmpeg::TBatchState::Detached;
  if (Was == TFFmpeg::TBatchState::Detached) --FDetachedRuns;
  if (InBatch) Task->BatchState = TFFmpeg::TBatchState::Ended;
  // The run is over: lines of this thread are no longer the task's, and a worker's
  // unfinished line would never end.
  const pid_t Thread = Task->ThreadId.exchange(0);
  if (Thread != 0 && !(FTimerLoop && FTimerLoop->OwnerThreadID() == Thread)) ForgetThreadLines(Thread);
  // Read before the handler: it may free the task (or the component).
  const int32_t Index = Task->TaskIndex;
  if (Index >= 0) {
    if (TTerminateEvent Handler = FOnTerminate.Get()) {
      const TRunOutcome Outcome = Task->Outcome();
      Handler(Index, Outcome.Finished, Outcome.Failed, Outcome.Message);
    }
    if (State->Closing) return;
  }
  if (!InBatch) return;
  if (!StartNextTask() && State->Closing) return;
  EndBatchIfDone();
}

TLogLevel TCustomAVConverter::MapLogLevel(int ALevel) {
  if (ALevel < 0) return llQuiet;
  if (ALevel >= 4) return llAll;
  return static_cast<TLogLevel>(ALevel + 1);
}

void TCustomAVConverter::RelayLog(int32_t AIndex, int ALevel, const std::string& AMessage) {
  // Its own lock, not the component's: a line logged inside a codec call holds the
  // codec lock, and a handler holding the component's lock may open a codec.
  TRelayGuard Guard(FState, &TRelayState::LogLock);
  if (!Guard) return;
  if (TLogEvent Handler = FOnLog.Get()) Handler(AIndex, MapLogLevel(ALevel), AMessage);
}

void TCustomAVConverter::DoLog(TCustomFFmpeg* ASender, int ALevel, const std::string& AMessage) {
  RelayLog(ASender ? static_cast<TFFmpeg*>(ASender)->TaskIndex.load() : -1, ALevel, AMessage);
}

void TCustomAVConverter::DoProgress(TCustomFFmpeg* ASender, int32_t AFrameNumber, int32_t AFPS,
                                    int32_t ACurrentDuration, float AQuality, float ABitRate, int64_t ACurrentSize,
                                    int32_t ATotalOutputDuration) {
  TRelayGuard Guard(FState, &TRelayState::Lock);
  if (!Guard) return;
  if (TProgressEvent Handler = FOnProgress.Get())
    Handler(static_cast<TFFmpeg*>(ASender)->TaskIndex, AFrameNumber, AFPS, ACurrentDuration, AQuality, ABitRate,
            ACurrentSize, ATotalOutputDuration);
}

void TCustomAVConverter::DoBeforeHook(TCustomFFmpeg* ASender, int64_t APTS, THookAction& AHookAction) {
  TRelayGuard Guard(FState, &TRelayState::Lock);
  if (!Guard) return;
  if (TBeforeHookEvent Handler = FOnBeforeHook.Get())
    Handler(static_cast<TFFmpeg*>(ASender)->TaskIndex, APTS, AHookAction);
}

void TCustomAVConverter::DoCustomHook(TCustomFFmpeg* ASender, THookBitmap* ABitmap, int32_t AFrameNumber,
                                      int64_t APTS, bool& AUpdate, bool& AStopHook) {
  TRelayGuard Guard(FState, &TRelayState::Lock);
  if (!Guard) return;
  if (TCustomHookEvent Handler = FOnCustomHook.Get())
    Handler(static_cast<TFFmpeg*>(ASender)->TaskIndex, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

int32_t TCustomAVConverter::TaskIndexOfThread(pid_t AId) { return Tasks.IndexOfThreadId(AId); }

void TCustomAVConverter::RelayLibraryLine(int32_t AIndex, int ALevel, const std::string& ALine) {
  // The libraries log at the most detailed level any component asks for.
  if (ALevel > static_cast<int>(FLogLevel.load()) - 1) return;
  RelayLog(AIndex, ALevel, ALine);
}
