// SIGINT, SIGTERM and SIGHUP as a request to stop the batch in order. The signals are
// blocked in every thread and taken by one thread of their own, so no signal ever
// interrupts a write or ends the program half way: the first one asks for the stop,
// the later ones are read and dropped while the stop goes on.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class TStopSignals {
public:
  // Blocks the signals in the calling thread, and so in every thread started after.
  // Construct before any other thread exists.
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // The stop to call on the first signal; called at once when a signal came before.
  // An empty function takes the target away again (before the target goes).
  void SetTarget(std::function<void()> AStop);
  // The number of the first signal, 0 while none came.
  int Received() const { return FReceived; }

private:
  void Watch();

  int FSignalFd = -1;
  int FQuitFd = -1;
  std::atomic<int> FReceived{0};
  std::mutex FMutex;  // guards FStop
  std::function<void()> FStop;
  std::thread FThread;
};
