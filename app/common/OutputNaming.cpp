#include "OutputNaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <filesystem>

bool OutputNameTaken(const std::string& AFileName) {
  struct stat St;
  // lstat: a dangling link is taken too, writing would create its target. A path
  // that cannot be looked at for another reason counts as free; creating the file
  // will report it.
  return lstat(AFileName.c_str(), &St) == 0;
}

namespace {

size_t NameStartOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  return Slash == std::string::npos ? 0 : Slash + 1;
}

std::string WithoutExtension(const std::string& AFileName) {
  const size_t NameStart = NameStartOf(AFileName);
  const size_t Dot = AFileName.rfind('.');
  if (Dot == std::string::npos || Dot <= NameStart) return AFileName;
  return AFileName.substr(0, Dot);
}

// One spelling for every way of writing the same path.
std::string NormalPath(const std::string& AFileName) {
  std::error_code Error;
  const std::filesystem::path Absolute = std::filesystem::absolute(AFileName, Error);
  if (Error) return std::filesystem::path(AFileName).lexically_normal().string();
  const std::filesystem::path Canonical = std::filesystem::weakly_canonical(Absolute, Error);
  return (Error ? Absolute.lexically_normal() : Canonical).string();
}

// ABase + ASuffix, with the end of ABase's file-name part cut off as far as the
// name limit needs.
std::string FitName(const std::string& ABase, const std::string& ASuffix, size_t ALimit) {
  const size_t NameStart = NameStartOf(ABase);
  const size_t Room = ALimit > ASuffix.size() ? ALimit - ASuffix.size() : 0;
  if (ABase.size() - NameStart <= Room) return ABase + ASuffix;
  size_t Cut = NameStart + Room;
  // The first byte cut off must not continue a character that is kept.
  while (Cut > NameStart && (static_cast<unsigned char>(ABase[Cut]) & 0xC0) == 0x80) --Cut;
  return ABase.substr(0, Cut) + ASuffix;
}

}  // namespace

size_t NameLimitFor(const std::string& AFileName) {
  const size_t NameStart = NameStartOf(AFileName);
  const std::string Folder = NameStart == 0 ? "." : AFileName.substr(0, NameStart);
  const long Limit = pathconf(Folder.c_str(), _PC_NAME_MAX);
  return Limit > 0 ? static_cast<size_t>(Limit) : NAME_MAX;
}

TNamePartLimits NamePartLimitsBelow(const std::string& AFolder, const std::string& AExt, const std::string& ALabel) {
  // The file system is the one of the nearest folder that exists.
  std::error_code Error;
  std::filesystem::path Folder = std::filesystem::absolute(AFolder.empty() ? "." : AFolder, Error);
  while (Folder.has_parent_path() && Folder != Folder.parent_path() && !std::filesystem::is_directory(Folder, Error))
    Folder = Folder.parent_path();
  const size_t Limit = NameLimitFor(Folder.string() + "/-");
  constexpr size_t HiddenName = 6;
  const size_t Added = (" (" + ALabel + " [999])" + AExt).size() + HiddenName;
  return {Limit, Limit > Added ? Limit - Added : 1};
}

std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel,
                           const TNameTaken& ATaken) {
  const std::string Base = WithoutExtension(AFileName);
  const size_t Limit = NameLimitFor(AFileName);
  std::string Name = FitName(Base, " (" + ALabel + ")" + AExt, Limit);
  for (uint64_t N = 1; ATaken(Name); ++N)
    Name = FitName(Base, " (" + ALabel + " [" + std::to_string(N) + "])" + AExt, Limit);
  return Name;
}

std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel) {
  return MakeOutputName(AFileName, AExt, ALabel, OutputNameTaken);
}

std::string TOutputNameReservations::MakeOutputName(const std::string& AFileName, const std::string& AExt,
                                                    const std::string& ALabel) {
  const std::string Name = ::MakeOutputName(AFileName, AExt, ALabel, [this](const std::string& ACandidate) {
    return IsReserved(ACandidate) || OutputNameTaken(ACandidate);
  });
  Reserve(Name);
  return Name;
}

std::string TOutputNameReservations::CreateOutputFile(const std::string& AFileName, const std::string& AExt,
                                                     const std::string& ALabel, std::string& AError,
                                                     const TNameTaken& ATaken) {
  for (;;) {
    const std::string Name = ::MakeOutputName(AFileName, AExt, ALabel, [&](const std::string& ACandidate) {
      return IsReserved(ACandidate) || ATaken(ACandidate);
    });
    const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd >= 0) {
      close(Fd);
      Reserve(Name);
      return Name;
    }
    if (errno != EEXIST) {
      AError = Name + ": " + std::strerror(errno);
      return std::string();
    }
    // Taken meanwhile: kept out of this batch's choices from now on.
    Reserve(Name);
  }
}

bool TOutputNameReservations::Reserve(const std::string& AFileName) {
  return FNames.insert(NormalPath(AFileName)).second;
}

bool TOutputNameReservations::IsReserved(const std::string& AFileName) const {
  return FNames.count(NormalPath(AFileName)) != 0;
}

void TOutputNameReservations::Release(const std::string& AFileName) { FNames.erase(NormalPath(AFileName)); }
