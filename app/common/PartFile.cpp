#include "PartFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

std::string FolderOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : AFileName.substr(0, Slash);
}

std::string NameOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  return Slash == std::string::npos ? AFileName : AFileName.substr(Slash + 1);
}

std::string Joined(const std::string& AFolder, const std::string& AName) {
  return AFolder == "/" ? "/" + AName : AFolder + "/" + AName;
}

size_t NameLimitOf(const std::string& AFolder) {
  const long Limit = pathconf(AFolder.c_str(), _PC_NAME_MAX);
  return Limit > 0 ? static_cast<size_t>(Limit) : NAME_MAX;
}

bool SameFile(int AFd, const std::string& APath) {
  struct stat Open {}, Named {};
  return fstat(AFd, &Open) == 0 && lstat(APath.c_str(), &Named) == 0 && Open.st_dev == Named.st_dev &&
         Open.st_ino == Named.st_ino;
}

std::string Reason(const std::string& AName, int AError) { return AName + ": " + std::strerror(AError); }

// A name for a part that nobody else will choose: this process, a counter and chance.
std::string UniqueToken() {
  static std::atomic<unsigned> Counter{0};
  thread_local std::mt19937 Random{std::random_device{}()};
  char Text[48];
  std::snprintf(Text, sizeof Text, "%d-%u-%08x", static_cast<int>(getpid()), Counter.fetch_add(1),
                static_cast<unsigned>(Random()));
  return Text;
}

// Errors of file systems that have no hard links (FAT, exFAT, many FUSE ones).
bool NoLinks(int AError) { return AError == EPERM || AError == EOPNOTSUPP || AError == ENOSYS || AError == EMLINK; }

// A new, empty file in AFolder, already locked, that nobody can have seen unlocked
// under a part's name: either one without a name yet (AName empty; AUnnamed), or one
// under a random part name. -1 with the errno in AError; EAGAIN: try again.
int CreateLockedFile(const std::string& AFolder, bool AUnnamed, std::string& AName, int& AError) {
  AName.clear();
  int Fd = AUnnamed ? open(AFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
  if (Fd < 0) {
    // File systems without unnamed files: a random name of the parts' pattern, which
    // the clean-up of a later run recognises should this writer die before it is
    // given the part's name.
    for (int Attempt = 0; Attempt < 100 && Fd < 0; ++Attempt) {
      AName = Joined(AFolder, std::string(PartPrefix) + UniqueToken() + PartSuffix);
      Fd = open(AName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (Fd < 0 && errno != EEXIST) break;
    }
    if (Fd < 0) {
      AError = errno;
      AName.clear();
      return -1;
    }
  }
  // Another run's clean-up may take a random name's file before it is locked: then
  // it is gone, and a new one is made.
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0 || (!AName.empty() && !SameFile(Fd, AName))) {
    AError = EAGAIN;
    close(Fd);
    return -1;
  }
  return Fd;
}

// Gives the locked file its part name without replacing anything; errno on failure.
// On a file system without links the random name is renamed instead, or, where no
// rename can refuse to replace, kept: it is a part's name too.
bool LinkAsPart(int AFd, std::string& ATemporary, std::string& APart) {
  if (ATemporary.empty()) {
    const std::string Proc = "/proc/self/fd/" + std::to_string(AFd);
    return linkat(AT_FDCWD, Proc.c_str(), AT_FDCWD, APart.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  if (link(ATemporary.c_str(), APart.c_str()) == 0) {
    unlink(ATemporary.c_str());
    return true;
  }
  if (!NoLinks(errno)) return false;
  if (renameat2(AT_FDCWD, ATemporary.c_str(), AT_FDCWD, APart.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  APart = ATemporary;
  return true;
}

enum class TStale { Removed, Busy, Gone };

// A part whose lock can be taken has lost its writer: it is removed, unless it was
// replaced meanwhile by a living writer's.
TStale RemoveIfStale(const std::string& APart) {
  // Opened for writing where that is allowed: NFS locks only files open for writing.
  int Fd = open(APart.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
    Fd = open(APart.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // What cannot be looked at (another user's, a link of that name) is not ours to take.
  if (Fd < 0) return errno == ENOENT ? TStale::Gone : TStale::Busy;
  struct stat Info {};
  TStale Result = TStale::Busy;
  if (fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && flock(Fd, LOCK_EX | LOCK_NB) == 0) {
    Result = SameFile(Fd, APart) && unlink(APart.c_str()) == 0 ? TStale::Removed : TStale::Gone;
  }
  close(Fd);
  return Result;
}

}  // namespace

size_t PartNameExtra() { return std::strlen(PartPrefix) + std::strlen(PartSuffix); }

std::string PartNameFor(const std::string& AFinalName) {
  const std::string Folder = FolderOf(AFinalName);
  std::string Name = NameOf(AFinalName);
  const size_t Limit = NameLimitOf(Folder);
  if (Name.size() + PartNameExtra() > Limit) {
    size_t Cut = Limit > PartNameExtra() ? Limit - PartNameExtra() : 0;
    while (Cut > 0 && (static_cast<unsigned char>(Name[Cut]) & 0xC0) == 0x80) --Cut;
    Name.resize(Cut);
  }
  return Joined(Folder, PartPrefix + Name + PartSuffix);
}

bool IsPartName(const std::string& AFileName) {
  const size_t Prefix = std::strlen(PartPrefix), Suffix = std::strlen(PartSuffix);
  return AFileName.size() > Prefix + Suffix && AFileName.compare(0, Prefix, PartPrefix) == 0 &&
         AFileName.compare(AFileName.size() - Suffix, Suffix, PartSuffix) == 0;
}

TPartFile::TPartFile(TPartFile&& AOther) noexcept : FFd(AOther.FFd), FPath(std::move(AOther.FPath)) {
  AOther.FFd = -1;
  AOther.FPath.clear();
}

TPartFile& TPartFile::operator=(TPartFile&& AOther) noexcept {
  if (this != &AOther) {
    Discard();
    FFd = AOther.FFd;
    FPath = std::move(AOther.FPath);
    AOther.FFd = -1;
    AOther.FPath.clear();
  }
  return *this;
}

TPartFile::TCreate TPartFile::Create(const std::string& AFinalName, std::string& AError) {
  Discard();
  const std::string Folder = FolderOf(AFinalName);
  bool Unnamed = true;  // until the system says it cannot link an unnamed file (no /proc)
  for (int Attempt = 0; Attempt < 16; ++Attempt) {
    std::string Temporary, Part = PartNameFor(AFinalName);
    int Error = 0;
    const int Fd = CreateLockedFile(Folder, Unnamed, Temporary, Error);
    if (Fd < 0 && Error == EAGAIN) continue;
    if (Fd < 0) {
      AError = Reason(Part, Error);
      return TCreate::Failed;
    }
    if (LinkAsPart(Fd, Temporary, Part)) {
      FFd = Fd;
      FPath = Part;
      return TCreate::Created;
    }
    Error = errno;
    if (!Temporary.empty()) unlink(Temporary.c_str());
    close(Fd);
    if (Temporary.empty() && Error == ENOENT && access(Folder.c_str(), F_OK) == 0) {
      Unnamed = false;
      continue;
    }
    if (Error != EEXIST && Error != ENOENT) {
      AError = Reason(Part, Error);
      return TCreate::Failed;
    }
    if (Error == EEXIST && RemoveIfStale(Part) == TStale::Busy) return TCreate::Busy;
    // Removed, or gone meanwhile: once more.
  }
  AError = PartNameFor(AFinalName) + ": taken and freed again and again by other writers";
  return TCreate::Failed;
}

bool TPartFile::StillInPlace() const { return FFd >= 0 && SameFile(FFd, FPath); }

TPartFile::TPublish TPartFile::Publish(const std::string& AFinalName, bool AReplace, std::string& AError) {
  if (!StillInPlace()) return TPublish::Lost;
  if (fdatasync(FFd) != 0) {
    AError = Reason(FPath, errno);
    return TPublish::Failed;
  }
  int Done = -1;
  if (AReplace) {
    Done = rename(FPath.c_str(), AFinalName.c_str());
  } else {
    Done = renameat2(AT_FDCWD, FPath.c_str(), AT_FDCWD, AFinalName.c_str(), RENAME_NOREPLACE);
    if (Done != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // No exclusive rename here: a second name, then the part's taken away.
      Done = link(FPath.c_str(), AFinalName.c_str());
      if (Done == 0) {
        unlink(FPath.c_str());
      } else if (NoLinks(errno)) {
        // Nor links (FAT): a look just before the rename is all there is.
        struct stat Info {};
        if (lstat(AFinalName.c_str(), &Info) == 0) {
          errno = EEXIST;
        } else {
          Done = rename(FPath.c_str(), AFinalName.c_str());
        }
      }
    }
  }
  if (Done != 0) {
    if (errno == EEXIST) return TPublish::NameTaken;
    AError = Reason(AFinalName, errno);
    return TPublish::Failed;
  }
  Close();
  return TPublish::Published;
}

void TPartFile::Discard() {
  if (FFd < 0) return;
  if (StillInPlace()) unlink(FPath.c_str());
  Close();
}

void TPartFile::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
  FPath.clear();
}

int RemoveStaleParts(const std::string& AFolder) {
  DIR* Folder = opendir(AFolder.c_str());
  if (!Folder) return 0;
  int Removed = 0;
  while (const dirent* Entry = readdir(Folder))
    if (IsPartName(Entry->d_name) && RemoveIfStale(Joined(AFolder, Entry->d_name)) == TStale::Removed) ++Removed;
  closedir(Folder);
  return Removed;
}
