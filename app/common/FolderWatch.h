// A folder watched for files that arrive in it or below it: each is handed on once its
// writer has closed it and nothing happened to it for a settle time, never while it is
// still being written. New sub-folders are watched as they appear (with what they hold
// already); a watched folder that is removed is waited for and watched again when it
// comes back. inotify, read with poll() beside a descriptor that a stop wakes, on a
// thread of the watcher's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

struct TWatchSettings {
  std::string Folder;
  // Quiet time after a file's last close before it is handed on; a write meanwhile
  // starts the wait again.
  std::chrono::milliseconds Settle{2000};
  // How often a folder that went away is looked for.
  std::chrono::milliseconds Poll{500};
};

class TFolderWatch {
public:
  // AArrived: a file that came and settled (a path below Folder), on the watcher's thread.
  // ATell: what the watcher has to say (the folder went away, came back, a sub-folder
  // cannot be watched). AIgnore: files never handed on (outputs, for one); hidden files
  // (parts among them) and files plainly not media are left out anyway.
  TFolderWatch(TWatchSettings ASettings, std::function<void(const std::string&)> AArrived,
               std::function<void(const std::string&)> ATell, std::function<bool(const std::string&)> AIgnore);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // Watches the folder and starts the thread; false with the reason when the folder
  // cannot be watched now.
  bool Start(std::string& AError);
  // From any thread, a signal handler's thread too: the thread ends soon after.
  void Stop();

private:
  struct TPending {
    std::chrono::steady_clock::time_point Last;
    bool Changed = false;  // created, written or moved in since it was last handed on
    bool Closed = false;   // closed after its last write (or moved in whole)
    int Open = 0;          // opens not yet closed, as far as the watch saw them
  };

  void Loop();
  bool WatchTree(const std::string& AFolder, bool ATakeFiles);
  void Forget();
  void ReadEvents();
  void HandOver();
  bool Wanted(const std::string& APath) const;
  int MsToNextDue() const;

  TWatchSettings FSettings;
  std::function<void(const std::string&)> FArrived, FTell;
  std::function<bool(const std::string&)> FIgnore;
  // The thread's alone once it runs.
  int FNotify = -1;
  int FWake = -1;  // an eventfd Stop writes
  int FRootWatch = -1;
  std::map<int, std::string> FFolders;  // watch descriptor: its folder
  std::map<std::string, TPending> FPending;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};
