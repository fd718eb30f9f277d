/*
 * Tests the platform layer: TThread, which is created suspended and can delete itself, thread
 * priorities mapped to nice values and SCHED_IDLE, the per-thread TMessageLoop with one-shot
 * timers that run only while its owner pumps, time-zone and folder queries, and floating-point
 * exception masking. Message-loop tests run on a fresh std::thread, so each gets a new loop with
 * no timers left from earlier tests. The fixtures save and restore process-wide state (TZ and the
 * floating-point environment), so one test's changes do not leak into the next.
 */
#include "Platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fenv.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Platform::CurrentThreadID;
using Platform::TMessageLoop;
using Platform::TThread;
using Platform::TThreadPriority;

namespace {

// Generous bound for "eventually": the tests run on small, loaded machines.
constexpr int64_t CLongMs = 5000;
// The same bound serves as a chrono duration for future waits and, through CLongMs, as the
// millisecond limit given to RunUntil.
constexpr auto CLong = std::chrono::milliseconds(CLongMs);

// A thread whose work and destruction the test decides.
class TTestThread : public TThread {
public:
  // AOnDestroy runs when the object is destroyed, which lets a test observe when that happens and
  // on which thread.
  explicit TTestThread(std::function<void()> AWork, std::function<void()> AOnDestroy = {})
      : FWork(std::move(AWork)), FOnDestroy(std::move(AOnDestroy)) {}
  // The callback runs in the derived destructor body, which the language runs before the TThread
  // destructor.
  ~TTestThread() override {
    if (FOnDestroy) FOnDestroy();
  }

protected:
  void Execute() override {
    // A copy, so a test may delete the object while the work still runs.
    auto Work = FWork;
    Work();
  }

private:
  // The work Execute runs. An exception it throws is left to TThread to handle.
  std::function<void()> FWork;
  std::function<void()> FOnDestroy;
};

// Runs AWork on a new thread, which gets a message loop of its own.
void OnFreshThread(const std::function<void()>& AWork) { std::thread(AWork).join(); }

// ---------------------------------------------------------------------------
// Thread ids

TEST(ThreadIdTest, SleepMsSleepsAtLeastTheGivenTime) {
  // The steady clock is used so that changes to the wall clock cannot shorten the measured sleep.
  const auto Start = std::chrono::steady_clock::now();
  Platform::SleepMs(50);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 50ms);
}

// ---------------------------------------------------------------------------
// TThread

TEST(ThreadTest, SuspendedUntilResumeWithTheKernelIdKnownAtOnce) {
  std::atomic<int> Runs{0};
  std::promise<pid_t> TidInside;
  TTestThread Thread([&] {
    ++Runs;
    TidInside.set_value(CurrentThreadID());
  });

  // The thread already exists while suspended, so its kernel id can be read before Resume.
  EXPECT_NE(Thread.ThreadID(), 0);
  EXPECT_NE(Thread.ThreadID(), CurrentThreadID());
  EXPECT_TRUE(Thread.Suspended());
  EXPECT_FALSE(Thread.Finished());
  // This gives a thread that was started too early time to run, so the count below can catch it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Runs, 0) << "Execute ran before Resume";

  Thread.Resume();
  Thread.Resume();  // a second Resume does nothing
  EXPECT_FALSE(Thread.Suspended());
  // The promise carries the id the worker saw from inside, which must match what ThreadID()
  // reported from outside.
  auto Tid = TidInside.get_future();
  ASSERT_EQ(Tid.wait_for(CLong), std::future_status::ready);
  EXPECT_EQ(Tid.get(), Thread.ThreadID());
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
  EXPECT_EQ(Runs, 1);
}

TEST(ThreadTest, FinishedOnlyAfterExecuteReturns) {
  std::promise<void> Release;
  // The future is shared so the lambda can hold its own copy; a plain future can only be moved.
  auto Released = Release.get_future().share();
  std::promise<void> Entered;
  // Execute is held inside its body until released, so Finished can be checked while it is known
  // to still be running.
  TTestThread Thread([&, Released] {
    Entered.set_value();
    Released.wait();
  });
  Thread.Resume();
  ASSERT_EQ(Entered.get_future().wait_for(CLong), std::future_status::ready);
  EXPECT_FALSE(Thread.Finished());
  Release.set_value();
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
}

TEST(ThreadTest, DestroyingANeverResumedThreadSkipsExecute) {
  std::atomic<bool> Ran{false};
  auto* Thread = new TTestThread([&] { Ran = true; });
  // Deleted without ever calling Resume.
  delete Thread;
  EXPECT_FALSE(Ran);
}

TEST(ThreadTest, DestroyingARunningThreadWaitsForExecute) {
  std::atomic<bool> Done{false};
  std::promise<void> Entered;
  auto* Thread = new TTestThread([&] {
    Entered.set_value();
    // The sleep keeps Execute running while delete starts; Done being true afterwards shows the
    // destructor waited.
    std::this_thread::sleep_for(200ms);
    Done = true;
  });
  Thread->Resume();
  ASSERT_EQ(Entered.get_future().wait_for(CLong), std::future_status::ready);
  delete Thread;
  EXPECT_TRUE(Done);
}

TEST(ThreadTest, FreeOnTerminateDeletesItselfOnItsOwnThread) {
  std::promise<pid_t> Destroyed;
  std::atomic<pid_t> ExecuteTid{0};
  auto* Thread = new TTestThread([&] { ExecuteTid = CurrentThreadID(); },
                                 [&] { Destroyed.set_value(CurrentThreadID()); });
  // This is set before Resume, so the worker deletes the object once Execute returns.
  Thread->FreeOnTerminate = true;
  Thread->Resume();
  // The owner must not touch the object any more.
  auto DestroyedBy = Destroyed.get_future();
  // Only the promise is waited on, never the object, because the object deletes itself.
  ASSERT_EQ(DestroyedBy.wait_for(CLong), std::future_status::ready);
  const pid_t DestructorTid = DestroyedBy.get();
  // ExecuteTid was written by the worker before its destructor ran; equal ids show the deletion
  // happened on the worker thread.
  EXPECT_EQ(DestructorTid, ExecuteTid.load());
  EXPECT_NE(DestructorTid, CurrentThreadID());
}

TEST(ThreadTest, ExceptionFromExecuteEndsOnlyTheThread) {
  TTestThread Thread([] { throw std::runtime_error("worker failed"); });
  Thread.Resume();
  // The exception does not reach the test thread; WaitFor still returns and the thread reports
  // Finished.
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
}

TEST(ThreadTest, FreeOnTerminateThreadThatThrowsStillDeletesItself) {
  std::promise<void> Destroyed;
  // Throws an int rather than a std::exception, to cover exceptions of any type.
  auto* Thread = new TTestThread([] { throw 42; }, [&] { Destroyed.set_value(); });
  Thread->FreeOnTerminate = true;
  Thread->Resume();
  EXPECT_EQ(Destroyed.get_future().wait_for(CLong), std::future_status::ready);
}

// ---------------------------------------------------------------------------
// Priorities

// A suspended thread to adjust; it never runs Execute, and its nice value starts
// as the test's own.
struct TParkedThread {
  // It is never resumed, so its destruction skips Execute, as the test above shows.
  TTestThread Thread{[] {}};
  pid_t Tid() const { return Thread.ThreadID(); }
};

int NiceOf(pid_t ATid) {
  // getpriority may legitimately return -1, so errno is cleared first and checked afterwards to
  // tell an error from a nice value of -1.
  errno = 0;
  const int Nice = getpriority(PRIO_PROCESS, static_cast<id_t>(ATid));
  EXPECT_EQ(errno, 0);
  return Nice;
}

TEST(ThreadPriorityTest, LoweringSetsTheNiceValueOfThatThreadOnly) {
  const int OwnNice = NiceOf(CurrentThreadID());
  // The expected nice values are absolute, so a test already above nice 5 would need raising for
  // tpLower, which may be refused.
  if (OwnNice > 5) GTEST_SKIP() << "the test already runs at nice " << OwnNice;

  struct TCase {
    TThreadPriority Priority;
    int Nice;
  };
  // tpLower maps to nice 5 and tpLowest to nice 10.
  for (const TCase& Case : {TCase{TThreadPriority::tpLower, 5}, TCase{TThreadPriority::tpLowest, 10}}) {
    TParkedThread Parked;
    Parked.Thread.SetPriority(Case.Priority);
    EXPECT_EQ(Parked.Thread.Priority(), Case.Priority);
    EXPECT_EQ(NiceOf(Parked.Tid()), Case.Nice);
    EXPECT_EQ(sched_getscheduler(Parked.Tid()), SCHED_OTHER);
  }
  // The test thread keeps its own nice value, showing that the change applied only to the parked
  // thread's id.
  EXPECT_EQ(NiceOf(CurrentThreadID()), OwnNice);
}

TEST(ThreadPriorityTest, IdleUsesTheIdleScheduler) {
  TParkedThread Parked;
  Parked.Thread.SetPriority(TThreadPriority::tpIdle);
  EXPECT_EQ(Parked.Thread.Priority(), TThreadPriority::tpIdle);
  EXPECT_EQ(sched_getscheduler(Parked.Tid()), SCHED_IDLE);
  // Only the parked thread moves to SCHED_IDLE, not the caller.
  EXPECT_NE(sched_getscheduler(CurrentThreadID()), SCHED_IDLE);
}

// Whether this process may move a thread out of SCHED_IDLE (needs CAP_SYS_NICE or a
// generous RLIMIT_NICE).
bool CanLeaveIdle() {
  bool Result = false;
  // The trial runs on a throwaway thread so the test thread's own scheduler never changes; pid 0
  // in sched_setscheduler means the calling thread.
  std::thread([&] {
    sched_param Param{};
    Result = sched_setscheduler(0, SCHED_IDLE, &Param) == 0 &&
             sched_setscheduler(0, SCHED_OTHER, &Param) == 0;
  }).join();
  return Result;
}

TEST(ThreadPriorityTest, LeavingIdleGoesBackToTheNormalScheduler) {
  if (!CanLeaveIdle()) GTEST_SKIP() << "the system refuses to leave SCHED_IDLE here";
  TParkedThread Parked;
  Parked.Thread.SetPriority(TThreadPriority::tpIdle);
  Parked.Thread.SetPriority(TThreadPriority::tpLowest);
  EXPECT_EQ(sched_getscheduler(Parked.Tid()), SCHED_OTHER);
  // Leaving idle for tpLowest restores SCHED_OTHER and then applies nice 10.
  EXPECT_EQ(NiceOf(Parked.Tid()), 10);
}

TEST(ThreadPriorityTest, StoredValueKeptEvenWhenRaisingIsRefused) {
  TParkedThread Parked;
  Parked.Thread.SetPriority(TThreadPriority::tpLowest);
  // Going from nice 10 back to 0 is a raise, which an unprivileged process may be refused.
  Parked.Thread.SetPriority(TThreadPriority::tpNormal);
  EXPECT_EQ(Parked.Thread.Priority(), TThreadPriority::tpNormal);
  // Either outcome is allowed; with the right to raise it must have taken effect.
  const int Nice = NiceOf(Parked.Tid());
  EXPECT_TRUE(Nice == 0 || Nice == 10) << Nice;
}

TEST(ThreadPriorityTest, PriorityOfARunningThreadChangesAtOnce) {
  std::promise<void> Release;
  auto Released = Release.get_future().share();
  TTestThread Thread([Released] { Released.wait(); });
  Thread.Resume();
  // This is set while Execute is blocked, so the change must reach a thread that is already
  // running.
  Thread.SetPriority(TThreadPriority::tpLowest);
  const int Nice = NiceOf(Thread.ThreadID());
  Release.set_value();
  Thread.WaitFor();
  // This is checked only when the test's own nice is at most 10, since otherwise nice 10 would
  // mean raising.
  if (NiceOf(CurrentThreadID()) <= 10) {
    EXPECT_EQ(Nice, 10);
  }
}

// ---------------------------------------------------------------------------
// TMessageLoop

TEST(MessageLoopTest, OneLoopPerThreadOwnedByIt) {
  auto Mine = TMessageLoop::Current();
  // Repeated calls on one thread return the same loop.
  EXPECT_EQ(Mine, TMessageLoop::Current());
  EXPECT_EQ(Mine->OwnerThreadID(), CurrentThreadID());

  std::shared_ptr<TMessageLoop> Other;
  pid_t OtherTid = 0;
  // The shared_ptr keeps the other thread's loop alive after that thread has ended.
  OnFreshThread([&] {
    Other = TMessageLoop::Current();
    OtherTid = CurrentThreadID();
  });
  ASSERT_NE(Other, nullptr);
  EXPECT_NE(Other, Mine);
  EXPECT_EQ(Other->OwnerThreadID(), OtherTid);
}

TEST(MessageLoopTest, TimerFiresOnceAndOnlyWhenItsOwnerPumps) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    int Fired = 0;
    pid_t FiredOn = 0;
    Loop->SetOneShotTimer(100, [&] {
      ++Fired;
      FiredOn = CurrentThreadID();
    });
    // The return value counts callbacks run; the timer is not yet due, so this pump runs none.
    EXPECT_EQ(Loop->ProcessMessages(), 0) << "a 100 ms timer fired at once";

    // The sleep goes well past the 100 ms due time, without pumping.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Fired, 0) << "fired without a pump";
    EXPECT_EQ(Loop->ProcessMessages(), 1);
    EXPECT_EQ(Fired, 1);
    EXPECT_EQ(FiredOn, CurrentThreadID());

    // The timer is one-shot, so a later pump runs nothing.
    EXPECT_EQ(Loop->ProcessMessages(), 0);
    EXPECT_EQ(Fired, 1);
  });
}

TEST(MessageLoopTest, DueTimersFireInDueOrder) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    std::vector<int> Order;
    // The delays are given out of order and include a tie at 20, and the pump must run them sorted
    // by due time.
    for (int Delay : {60, 20, 40, 0, 20})
      Loop->SetOneShotTimer(Delay, [&Order, Delay] { Order.push_back(Delay); });
    // All due by the one pump, which must still keep their order.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Loop->ProcessMessages(), 5);
    EXPECT_EQ(Order, (std::vector<int>{0, 20, 20, 40, 60}));
  });
}

TEST(MessageLoopTest, WorkAddedFromAnotherThreadRunsOnTheOwner) {
  std::promise<std::shared_ptr<TMessageLoop>> LoopOfOwner;
  std::atomic<pid_t> OwnerTid{0};
  std::atomic<pid_t> TimerRanOn{0};
  std::atomic<bool> Finished{false};

  std::thread Owner([&] {
    OwnerTid = CurrentThreadID();
    LoopOfOwner.set_value(TMessageLoop::Current());
    // RunUntil pumps the owner's loop until the predicate holds or CLongMs passes, and returns
    // whether the predicate was met.
    Finished = TMessageLoop::Current()->RunUntil([&] { return TimerRanOn != 0; }, CLongMs);
  });
  auto Loop = LoopOfOwner.get_future().get();
  // The timer is set from the main thread onto the owner's loop, so the owner, not this thread,
  // must run it.
  Loop->SetOneShotTimer(10, [&] { TimerRanOn = CurrentThreadID(); });
  Owner.join();

  EXPECT_TRUE(Finished);
  EXPECT_EQ(TimerRanOn, OwnerTid);
}

TEST(MessageLoopTest, KillTimer) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    bool KilledFired = false;
    bool KeptFired = false;
    // Both timers have delay 0, so they are due at the first pump.
    const auto Killed = Loop->SetOneShotTimer(0, [&] { KilledFired = true; });
    const auto Kept = Loop->SetOneShotTimer(0, [&] { KeptFired = true; });

    EXPECT_TRUE(Loop->KillTimer(Killed));
    EXPECT_FALSE(Loop->KillTimer(Killed)) << "killed twice";
    EXPECT_FALSE(Loop->KillTimer(Kept + 1000)) << "never set";
    EXPECT_EQ(Loop->ProcessMessages(), 1);
    EXPECT_FALSE(KilledFired);
    EXPECT_TRUE(KeptFired);
    // KillTimer returns false once a timer has fired.
    EXPECT_FALSE(Loop->KillTimer(Kept)) << "already fired";
  });
}

TEST(MessageLoopTest, CallbackMaySetAndKillTimers) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    std::vector<std::string> Fired;
    TMessageLoop::TTimerId Later = 0;
    // The first timer is due at 10 ms and the one it kills at 30 ms; after the 100 ms sleep below,
    // both are due.
    Loop->SetOneShotTimer(10, [&] {
      Fired.push_back("first");
      EXPECT_TRUE(Loop->KillTimer(Later));
      Loop->SetOneShotTimer(10, [&] { Fired.push_back("set by first"); });
    });
    Later = Loop->SetOneShotTimer(30, [&] { Fired.push_back("killed"); });

    // Both are due by now; the first runs first and kills the other one.
    std::this_thread::sleep_for(100ms);
    // Only one callback runs: the killed timer is skipped, and the timer set inside the callback
    // is not due yet.
    EXPECT_EQ(Loop->ProcessMessages(), 1);
    EXPECT_EQ(Fired, (std::vector<std::string>{"first"}));

    // The timer set by the first callback fires on later pumps inside RunUntil.
    ASSERT_TRUE(Loop->RunUntil([&] { return Fired.size() == 2; }, CLongMs));
    EXPECT_EQ(Fired, (std::vector<std::string>{"first", "set by first"}));
  });
}

TEST(MessageLoopTest, WorkThatRenewsItselfWaitsForTheNextPump) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    int Timers = 0;
    // Rearm captures itself by reference, so each call sets another zero-delay timer that runs the
    // same function.
    std::function<void()> Rearm = [&] {
      ++Timers;
      Loop->SetOneShotTimer(0, Rearm);
    };
    Loop->SetOneShotTimer(0, Rearm);
    for (int Pump = 1; Pump <= 3; ++Pump) {
      // Each pump runs exactly one timer, so a timer set during a pump waits for the next one
      // instead of keeping that pump busy.
      EXPECT_EQ(Loop->ProcessMessages(), 1);
      EXPECT_EQ(Timers, Pump);
    }
  });
}

TEST(MessageLoopTest, ThrowingCallbackKeepsTheRestForTheNextPump) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();
    bool SecondRan = false;
    Loop->SetOneShotTimer(0, [] { throw std::runtime_error("callback failed"); });
    Loop->SetOneShotTimer(0, [&] { SecondRan = true; });
    // The exception propagates out of ProcessMessages, and the timer behind it has not run yet.
    EXPECT_THROW(Loop->ProcessMessages(), std::runtime_error);
    EXPECT_FALSE(SecondRan);
    // The remaining timer survives the throw and runs on the next pump.
    EXPECT_EQ(Loop->ProcessMessages(), 1);
    EXPECT_TRUE(SecondRan);
  });
}

TEST(MessageLoopTest, RunUntil) {
  OnFreshThread([] {
    auto Loop = TMessageLoop::Current();

    // Already done: no waiting, even without a limit.
    EXPECT_TRUE(Loop->RunUntil([] { return true; }));

    // Never done: gives up after the limit, and not before.
    const auto Start = std::chrono::steady_clock::now();
    // The limit is in milliseconds.
    EXPECT_FALSE(Loop->RunUntil([] { return false; }, 50));
    const auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_GE(Waited, 50ms);
    EXPECT_LT(Waited, CLong);

    // Done by a timer, well before the limit.
    bool Done = false;
    Loop->SetOneShotTimer(20, [&] { Done = true; });
    EXPECT_TRUE(Loop->RunUntil([&] { return Done; }, CLongMs));

    // Done by a flag another thread sets without posting anything.
    std::atomic<bool> Flag{false};
    std::thread Setter([&] {
      std::this_thread::sleep_for(20ms);
      Flag = true;
    });
    // Nothing is posted to the loop here, so RunUntil has to check the predicate again without
    // being woken by a timer.
    EXPECT_TRUE(Loop->RunUntil([&] { return Flag.load(); }, CLongMs));
    Setter.join();
  });
}

// ---------------------------------------------------------------------------
// Time and places

class TimeZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The original TZ is saved, or noted as unset, so TearDown can put it back.
    if (const char* Tz = getenv("TZ")) FSavedTz = Tz;
  }
  void TearDown() override {
    if (FSavedTz)
      setenv("TZ", FSavedTz->c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library read TZ again after the change.
    tzset();
  }
  static void UseZone(const char* AZone) {
    setenv("TZ", AZone, 1);
    tzset();
  }

private:
  std::optional<std::string> FSavedTz;
};

std::time_t Utc(int AYear, int AMonth, int ADay, int AHour) {
  std::tm Tm{};
  Tm.tm_year = AYear - 1900;
  Tm.tm_mon = AMonth - 1;
  Tm.tm_mday = ADay;
  Tm.tm_hour = AHour;
  // timegm reads the fields as UTC; minutes and seconds stay 0. For example, Utc(2021, 1, 1, 2) is
  // 02:00 UTC on 1 January 2021.
  return timegm(&Tm);
}

TEST_F(TimeZoneTest, StandardBiasIgnoresDaylightSaving) {
  struct TCase {
    const char* Zone;
    int Bias;
  };
  // These are POSIX TZ strings, and the bias is minutes west of UTC: EST5EDT is UTC-5, giving 300
  // whether or not daylight saving is in force, and CET-1CEST gives -60.
  for (const TCase& Case : {TCase{"EST5EDT", 300}, TCase{"UTC0", 0}, TCase{"CET-1CEST", -60}}) {
    UseZone(Case.Zone);
    EXPECT_EQ(Platform::StandardTimeZoneBiasMinutes(), Case.Bias) << Case.Zone;
  }
}

TEST_F(TimeZoneTest, LocalTime) {
  struct TCase {
    const char* Zone;
    std::time_t Time;
    int Year, Month, Day, Hour, IsDst;
  };
  // In EST5EDT, 12:00 UTC in January is 7:00 local time without DST, and in July it is 8:00 with
  // tm_isdst set.
  const TCase Cases[] = {
      {"UTC0", Utc(2021, 7, 1, 12), 2021, 7, 1, 12, 0},
      {"EST5EDT", Utc(2021, 1, 15, 12), 2021, 1, 15, 7, 0},
      {"EST5EDT", Utc(2021, 7, 1, 12), 2021, 7, 1, 8, 1},
      // Crosses midnight and the year backwards.
      {"EST5EDT", Utc(2021, 1, 1, 2), 2020, 12, 31, 21, 0},
  };
  for (const TCase& Case : Cases) {
    UseZone(Case.Zone);
    const std::tm Tm = Platform::LocalTime(Case.Time);
    EXPECT_EQ(Tm.tm_year + 1900, Case.Year) << Case.Zone << " " << Case.Time;
    EXPECT_EQ(Tm.tm_mon + 1, Case.Month) << Case.Zone << " " << Case.Time;
    EXPECT_EQ(Tm.tm_mday, Case.Day) << Case.Zone << " " << Case.Time;
    EXPECT_EQ(Tm.tm_hour, Case.Hour) << Case.Zone << " " << Case.Time;
    EXPECT_EQ(Tm.tm_isdst, Case.IsDst) << Case.Zone << " " << Case.Time;
  }
}

TEST(PlacesTest, ProgramFolderHoldsTheRunningProgram) {
  const std::string Folder = Platform::ProgramFolder();
  ASSERT_FALSE(Folder.empty());
  // The folder must be absolute and end in a slash, so a file name can be appended directly.
  EXPECT_EQ(Folder.front(), '/');
  EXPECT_EQ(Folder.back(), '/');
  // program_invocation_short_name is glibc's base name of the running program; joined to the
  // folder, it must name a regular file.
  const std::string Program = Folder + program_invocation_short_name;
  struct stat Info{};
  ASSERT_EQ(stat(Program.c_str(), &Info), 0) << Program;
  EXPECT_TRUE(S_ISREG(Info.st_mode));
}

TEST(PlacesTest, CurrentDirectoryIsTheProcesssWorkingFolder) {
  const std::string Original = Platform::CurrentDirectory();
  ASSERT_FALSE(Original.empty());

  char Template[] = "/tmp/PlatformTest-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  char Resolved[PATH_MAX];
  // The path is resolved because /tmp may be a symlink, and the working folder comes back fully
  // resolved.
  ASSERT_NE(realpath(Template, Resolved), nullptr);

  ASSERT_EQ(chdir(Template), 0);
  EXPECT_EQ(Platform::CurrentDirectory(), Resolved);
  // Unlike ProgramFolder, this path has no trailing slash.
  EXPECT_NE(Platform::CurrentDirectory().back(), '/');

  // The original folder is restored, so later tests run where they started.
  ASSERT_EQ(chdir(Original.c_str()), 0);
  EXPECT_EQ(Platform::CurrentDirectory(), Original);
  rmdir(Template);
}

// ---------------------------------------------------------------------------
// Floating-point environment

// Puts the test's own floating-point environment back, whatever a test left enabled.
class FloatingPointTest : public ::testing::Test {
protected:
  // The environment saved here, including which exceptions trap, is put back in TearDown.
  void SetUp() override { fegetenv(&FOriginal); }
  void TearDown() override { fesetenv(&FOriginal); }

private:
  fenv_t FOriginal;
};

TEST_F(FloatingPointTest, MaskedDivisionByZeroGivesInfinity) {
  // Division by zero and invalid operations are made to trap, so masking has something to undo.
  feenableexcept(FE_DIVBYZERO | FE_INVALID);
  Platform::MaskFloatingPointExceptions();
  const int EnabledWhileMasked = fegetexcept();
  // volatile stops the compiler from folding the divisions, so they really happen while masked.
  volatile double One = 1.0;
  volatile double Zero = 0.0;
  const double Quotient = One / Zero;  // would raise SIGFPE if still enabled
  const double Invalid = Zero / Zero;
  Platform::RestoreFloatingPointEnvironment();
  const int EnabledAfterRestore = fegetexcept();
  // Traps are turned off before the EXPECTs run, so no assertion code runs with traps on.
  fedisableexcept(FE_ALL_EXCEPT);

  EXPECT_EQ(EnabledWhileMasked, 0);
  EXPECT_TRUE(std::isinf(Quotient));
  EXPECT_TRUE(std::isnan(Invalid));
  // Restore brings back exactly the traps that were enabled before masking.
  EXPECT_EQ(EnabledAfterRestore, FE_DIVBYZERO | FE_INVALID);
}

TEST_F(FloatingPointTest, MaskClearsPendingFlags) {
  // This leaves an overflow flag pending, which masking must clear.
  feraiseexcept(FE_OVERFLOW);
  Platform::MaskFloatingPointExceptions();
  const bool Pending = fetestexcept(FE_ALL_EXCEPT) != 0;
  Platform::RestoreFloatingPointEnvironment();
  EXPECT_FALSE(Pending);
}

TEST_F(FloatingPointTest, RestorePutsBackWhatTheLatestMaskSaved) {
  feenableexcept(FE_DIVBYZERO);
  Platform::MaskFloatingPointExceptions();
  feenableexcept(FE_INVALID);
  // The second mask saves FE_INVALID alone, because the first mask had already cleared
  // FE_DIVBYZERO. Its save replaces the first one rather than stacking on it, so restore brings
  // back only FE_INVALID.
  Platform::MaskFloatingPointExceptions();
  Platform::RestoreFloatingPointEnvironment();
  const int Enabled = fegetexcept();
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(Enabled, FE_INVALID);
}

}  // namespace
