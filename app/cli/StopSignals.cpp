#include "StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

sigset_t StopSet() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGHUP);
  // Ctrl-\ as well: a quit that leaves a core and a cut output helps nobody here.
  sigaddset(&Set, SIGQUIT);
  return Set;
}

}  // namespace

TStopSignals::TStopSignals() {
  const sigset_t Set = StopSet();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  // A reader that went away, or a file-size limit, must not end the program in the
  // middle of an output: the write fails instead, and says why.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  FSignalFd = signalfd(-1, &Set, SFD_CLOEXEC);
  FQuitFd = eventfd(0, EFD_CLOEXEC);
  if (FSignalFd < 0 || FQuitFd < 0) {
    // Without a way to read them the signals keep their ordinary effect.
    pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
    return;
  }
  FThread = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals() {
  const uint64_t One = 1;
  if (FThread.joinable()) {
    if (write(FQuitFd, &One, sizeof(One)) < 0) {
      // Nothing else wakes the watcher; it is left to the end of the process.
      FThread.detach();
      return;
    }
    FThread.join();
  }
  if (FSignalFd >= 0) close(FSignalFd);
  if (FQuitFd >= 0) close(FQuitFd);
  // The signals stay blocked: one that comes now, while the program ends, is dropped.
}

void TStopSignals::SetTarget(std::function<void()> AStop) {
  std::lock_guard<std::mutex> Guard(FMutex);
  FStop = std::move(AStop);
  if (FStop && FReceived) FStop();
}

void TStopSignals::Watch() {
  pollfd Fds[2] = {{FSignalFd, POLLIN, 0}, {FQuitFd, POLLIN, 0}};
  for (;;) {
    if (poll(Fds, 2, -1) < 0) continue;
    if (Fds[1].revents) return;
    signalfd_siginfo Info;
    if (read(FSignalFd, &Info, sizeof(Info)) != sizeof(Info)) continue;
    int Expected = 0;
    if (!FReceived.compare_exchange_strong(Expected, static_cast<int>(Info.ssi_signo))) continue;
    std::lock_guard<std::mutex> Guard(FMutex);
    if (FStop) FStop();
  }
}
