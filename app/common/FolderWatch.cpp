/*
 * Watches a folder tree with inotify on a thread of its own and hands FArrived each file that
 * arrived and then settled. Start opens the inotify and eventfd descriptors, watches the tree and
 * only then starts Loop; Stop sets FStopping and writes the eventfd so a waiting poll returns.
 * FFolders maps watch descriptors to folder paths and FPending maps file paths to their state;
 * ReadEvents updates both, and HandOver passes on a file once it has been changed, was closed by
 * its writer, has no counted opener, and Settle has passed since its last change. When the root
 * goes away everything is forgotten, and Loop looks for the root every Poll, taking the files it
 * then finds as arrived. FTell receives the messages meant for the user.
 */
#include "FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "LibraryWalk.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Opens are watched too: a file reopened for writing waits for that writer's close even
// before its first write.
constexpr uint32_t FolderEvents = IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO |
                                  IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool Hidden(const std::string& AName) { return !AName.empty() && AName[0] == '.'; }

// Strictly below, at a separator: "/a/b/c" is below "/a/b", while "/a/bc" and "/a/b" itself are
// not.
bool Below(const std::string& APath, const std::string& AFolder) {
  return APath.size() > AFolder.size() && APath.compare(0, AFolder.size(), AFolder) == 0 &&
         APath[AFolder.size()] == '/';
}

}  // namespace

TFolderWatch::TFolderWatch(TWatchSettings ASettings, std::function<void(const std::string&)> AArrived,
                           std::function<void(const std::string&)> ATell,
                           std::function<bool(const std::string&)> AIgnore)
    : FSettings(std::move(ASettings)), FArrived(std::move(AArrived)), FTell(std::move(ATell)),
      FIgnore(std::move(AIgnore)) {
  while (FSettings.Folder.size() > 1 && FSettings.Folder.back() == '/') FSettings.Folder.pop_back();
}

TFolderWatch::~TFolderWatch() {
  // Stop comes before the join so the loop ends; the descriptors are closed only after the thread
  // is done with them.
  Stop();
  if (FThread.joinable()) FThread.join();
  if (FNotify >= 0) close(FNotify);
  if (FWake >= 0) close(FWake);
}

bool TFolderWatch::Start(std::string& AError) {
  // Both are non-blocking, so ReadEvents can read until nothing is left and never waits.
  FNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FNotify < 0 || FWake < 0) {
    AError = std::string("cannot watch folders: ") + std::strerror(errno);
    return false;
  }
  std::error_code Error;
  if (!fs::is_directory(FSettings.Folder, Error)) {
    AError = FSettings.Folder + " is not a folder";
    return false;
  }
  // Files already there at Start are not arrivals.
  if (!WatchTree(FSettings.Folder, false)) {
    AError = "cannot watch " + FSettings.Folder + ": " + std::strerror(errno);
    return false;
  }
  // The thread starts only after the maps are filled; after that only Loop's thread touches them.
  FThread = std::thread([this] { Loop(); });
  return true;
}

void TFolderWatch::Stop() {
  FStopping = true;
  if (FWake >= 0) {
    const uint64_t One = 1;
    // Any write makes FWake readable, which ends the poll in Loop; its result is not needed.
    [[maybe_unused]] const ssize_t Written = write(FWake, &One, sizeof One);
  }
}

// Watches AFolder and every folder below it; with ATakeFiles the files already there
// count as arrived (they came while nobody watched). False when AFolder itself cannot
// be watched.
bool TFolderWatch::WatchTree(const std::string& AFolder, bool ATakeFiles) {
  // The root is recognised by comparing the strings, which is why the constructor trims trailing
  // slashes.
  const bool Root = AFolder == FSettings.Folder;
  // The root may be a link to the folder; below it, links are not followed, so no
  // folder is watched twice and no loop is walked.
  const int Watch = inotify_add_watch(FNotify, AFolder.c_str(), FolderEvents | (Root ? 0 : IN_DONT_FOLLOW));
  if (Watch < 0) {
    if (!Root) FTell("cannot watch " + AFolder + ": " + std::strerror(errno));
    return false;
  }
  FFolders[Watch] = AFolder;
  if (Root) FRootWatch = Watch;
  std::error_code Error;
  const auto Now = TClock::now();
  for (fs::directory_iterator It(AFolder, Error), End; !Error && It != End; It.increment(Error)) {
    const std::string Name = It->path().filename().string();
    if (Hidden(Name)) continue;
    std::error_code Kind;
    // The link's own status is used, so a link to a folder is not walked, while a link to a file
    // is taken like a file.
    const fs::file_status Status = It->symlink_status(Kind);
    if (fs::is_directory(Status))
      WatchTree(It->path().string(), ATakeFiles);
    else if (ATakeFiles && (fs::is_regular_file(Status) || fs::is_symlink(Status)))
      FPending[It->path().string()] = {Now, true, true, 0};
  }
  // True even when the listing stopped early; only the watch on AFolder itself decides.
  return true;
}

// The watched folder went away: every watch goes, and the folder is looked for again.
void TFolderWatch::Forget() {
  for (const auto& [Watch, Folder] : FFolders) inotify_rm_watch(FNotify, Watch);
  FFolders.clear();
  // Pending files are dropped too; once the root is back, WatchTree with ATakeFiles finds them
  // again.
  FPending.clear();
  FRootWatch = -1;
}

void TFolderWatch::Loop() {
  // Lost keeps the gone and back messages to one each per loss.
  bool Lost = false;
  while (!FStopping) {
    if (FRootWatch < 0) {
      std::error_code Error;
      if (fs::is_directory(FSettings.Folder, Error) && WatchTree(FSettings.Folder, true)) {
        if (Lost) FTell(FSettings.Folder + " is back: watching it again");
        Lost = false;
      } else {
        if (!Lost) FTell(FSettings.Folder + " is gone: waiting for it to come back");
        Lost = true;
        pollfd Wake{FWake, POLLIN, 0};
        // Waits up to Poll before looking again, unless Stop writes FWake first.
        poll(&Wake, 1, static_cast<int>(FSettings.Poll.count()));
        continue;
      }
    }
    pollfd Fds[2] = {{FNotify, POLLIN, 0}, {FWake, POLLIN, 0}};
    // MsToNextDue's -1 waits until an event or Stop, when no file is due.
    const int Ready = poll(Fds, 2, MsToNextDue());
    if (FStopping) break;
    if (Ready > 0 && (Fds[0].revents & POLLIN)) ReadEvents();
    // ReadEvents may have forgotten the root.
    if (FRootWatch < 0) {
      if (!Lost) FTell(FSettings.Folder + " is gone: waiting for it to come back");
      Lost = true;
      continue;
    }
    // Runs after every wake, whether from an event or a timeout.
    HandOver();
  }
}

// The wait until the earliest file that is ready in all but time becomes due. One millisecond is
// added because the cast rounds down: 2.4 ms left gives 2 and so 3, and a time already past gives
// 0.
int TFolderWatch::MsToNextDue() const {
  bool Any = false;
  auto Next = TClock::time_point::max();
  for (const auto& [Path, Pending] : FPending)
    if (Pending.Changed && Pending.Closed && Pending.Open == 0) {
      Any = true;
      Next = std::min(Next, Pending.Last + FSettings.Settle);
    }
  if (!Any) return -1;
  const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Next - TClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(Ms + 1, 0, INT_MAX));
}

void TFolderWatch::ReadEvents() {
  // Aligned for inotify_event; reading goes on until read returns nothing (EAGAIN, as the
  // descriptor does not block).
  alignas(inotify_event) char Buffer[64 * 1024];
  for (;;) {
    const ssize_t Read = read(FNotify, Buffer, sizeof Buffer);
    if (Read <= 0) return;
    const auto Now = TClock::now();
    for (ssize_t At = 0; At < Read;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
      // Each record is its header plus len bytes of name.
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
      // The kernel's queue overflowed and events were lost; only a message is given.
      if (Event->mask & IN_Q_OVERFLOW) {
        FTell("too many changes at once in " + FSettings.Folder + ": some arrivals may be missed");
        continue;
      }
      const auto Folder = FFolders.find(Event->wd);
      // Events still queued for watches already removed are skipped.
      if (Folder == FFolders.end()) continue;
      // The kernel removed this watch; losing the root's means losing the whole tree.
      if (Event->mask & IN_IGNORED) {
        if (Event->wd == FRootWatch) Forget();
        else FFolders.erase(Folder);
        continue;
      }
      // The root itself was deleted or moved: the rest of this buffer is dropped with the watches.
      if ((Event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && Event->wd == FRootWatch) {
        Forget();
        return;
      }
      // Events about a watched folder itself carry no name and are skipped.
      if (Event->len == 0) continue;
      const std::string Name = Event->name;
      const std::string Path = Folder->second + "/" + Name;
      if (Event->mask & IN_ISDIR) {
        if ((Event->mask & (IN_CREATE | IN_MOVED_TO)) && !Hidden(Name)) {
          // Files in a new or moved-in folder are taken, since they may have been written before
          // its watch existed.
          WatchTree(Path, true);
        } else if (Event->mask & IN_MOVED_FROM) {
          // Moved out of the tree (or elsewhere in it, where it is met again): its
          // watches would name the old places.
          for (auto It = FFolders.begin(); It != FFolders.end();)
            if (It->second == Path || Below(It->second, Path)) {
              inotify_rm_watch(FNotify, It->first);
              It = FFolders.erase(It);
            } else {
              ++It;
            }
          // Files pending below the moved folder are dropped with its watches.
          std::erase_if(FPending, [&](const auto& AEntry) { return Below(AEntry.first, Path); });
        }
        continue;
      }
      // Hidden files (parts, a copier's temporaries) are never handed on.
      if (Hidden(Name)) continue;
      if (Event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        FPending.erase(Path);
        continue;
      }
      if (Event->mask & IN_MOVED_TO) {
        // A file moved in is complete, so it needs only Settle to pass.
        FPending[Path] = {Now, true, true, 0};
        continue;
      }
      const auto Found = FPending.find(Path);
      // A file nobody changes (one being read, a converted source) is none of the watch's.
      if (Found == FPending.end() && !(Event->mask & (IN_CREATE | IN_MODIFY | IN_OPEN | IN_CLOSE_WRITE))) continue;
      TPending& File = Found != FPending.end() ? Found->second : FPending[Path];
      // Opens made before the watch existed were never counted, so a close never takes the count
      // below zero.
      if (Event->mask & IN_OPEN) ++File.Open;
      if (Event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) File.Open = std::max(File.Open - 1, 0);
      if (Event->mask & (IN_CREATE | IN_MODIFY)) {
        // Being written: it waits for its writer's close, however long that takes.
        File.Changed = true;
        File.Closed = false;
        File.Last = Now;
      }
      if (Event->mask & IN_CLOSE_WRITE) {
        File.Changed = true;
        File.Closed = true;
        File.Last = Now;
      }
      // A file only opened and closed for reading ends with nothing changed and no opener, and is
      // dropped.
      if (!File.Changed && File.Open == 0) FPending.erase(Path);
    }
  }
}

// Checked only at hand-over, so a file removed or replaced by a non-regular file after settling is
// dropped; is_regular_file follows links.
bool TFolderWatch::Wanted(const std::string& APath) const {
  const std::string Name = fs::path(APath).filename().string();
  if (Hidden(Name) || IsPlainlyNotMedia(Name)) return false;
  if (FIgnore && FIgnore(APath)) return false;
  std::error_code Error;
  return fs::is_regular_file(APath, Error);
}

// Settled files are taken out of FPending first and handed on after that loop, so FArrived is
// never called while FPending is being walked. A settled file that is not Wanted is gone from
// FPending until a new event brings it back.
void TFolderWatch::HandOver() {
  const auto Now = TClock::now();
  std::vector<std::string> Settled;
  for (auto It = FPending.begin(); It != FPending.end();) {
    if (It->second.Changed && It->second.Closed && It->second.Open == 0 && Now - It->second.Last >= FSettings.Settle) {
      Settled.push_back(It->first);
      It = FPending.erase(It);
    } else {
      ++It;
    }
  }
  for (const std::string& Path : Settled)
    if (Wanted(Path)) FArrived(Path);
}
