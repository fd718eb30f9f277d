#include "OutputNaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <set>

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

size_t OutputNameLimitFor(const std::string& AFileName) {
  const size_t Limit = NameLimitFor(AFileName);
  return Limit > PartNameExtra() + 16 ? Limit - PartNameExtra() : Limit;
}

std::string FitOutputName(const std::string& AFileName, const std::string& ASuffix, const std::string& AExt) {
  return FitName(WithoutExtension(AFileName), ASuffix + AExt, OutputNameLimitFor(AFileName));
}

TNamePartLimits NamePartLimitsBelow(const std::string& AFolder, const std::string& AExt, const std::string& ALabel) {
  // The file system is the one of the nearest folder that exists.
  std::error_code Error;
  std::filesystem::path Folder = std::filesystem::absolute(AFolder.empty() ? "." : AFolder, Error);
  while (Folder.has_parent_path() && Folder != Folder.parent_path() && !std::filesystem::is_directory(Folder, Error))
    Folder = Folder.parent_path();
  const size_t Limit = NameLimitFor(Folder.string() + "/-");
  const size_t Added = (" (" + ALabel + " [999])" + AExt).size() + PartNameExtra();
  return {Limit, Limit > Added ? Limit - Added : 1};
}

std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel,
                           const TNameTaken& ATaken) {
  const std::string Base = WithoutExtension(AFileName);
  const size_t Limit = OutputNameLimitFor(AFileName);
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

std::string TOutputNameReservations::ClaimOutput(const std::string& AFileName, const std::string& AExt,
                                                const std::string& ALabel, TPartFile& APart, std::string& AError,
                                                const TNameTaken& ATaken, bool AUnlessTaken, bool* ATakenFirst) {
  if (ATakenFirst) *ATakenFirst = false;
  const std::string First = ::MakeOutputName(AFileName, AExt, ALabel, [](const std::string&) { return false; });
  std::set<std::string> Busy;       // names whose parts other writers hold
  std::set<std::string> BusyParts;  // and those parts
  for (;;) {
    const std::string Name = ::MakeOutputName(AFileName, AExt, ALabel, [&](const std::string& ACandidate) {
      return IsReserved(ACandidate) || Busy.count(ACandidate) != 0 || ATaken(ACandidate);
    });
    const bool IsFirst = Name == First;
    if (AUnlessTaken && !IsReserved(First) && !IsFirst) {
      // The first name is taken on the disk.
      if (ATakenFirst) *ATakenFirst = true;
      AError = First + " exists already";
      return std::string();
    }
    switch (APart.Create(Name, AError)) {
      case TPartFile::TCreate::Created:
        // Another run may have given the name its output between the look and the part.
        if (AUnlessTaken && IsFirst && ATaken(Name)) {
          APart.Discard();
          if (ATakenFirst) *ATakenFirst = true;
          AError = First + " exists already";
          return std::string();
        }
        Reserve(Name);
        return Name;
      case TPartFile::TCreate::Failed: AError = Name + ": " + AError.substr(AError.find(": ") + 2); return std::string();
      case TPartFile::TCreate::Busy:
        if (AUnlessTaken && IsFirst) {
          if (ATakenFirst) *ATakenFirst = true;
          AError = First + " is being written by another conversion";
          return std::string();
        }
        // Names cut to fit a tiny name limit may share a part: numbering would not end.
        if (!BusyParts.insert(PartNameFor(Name)).second) {
          AError = Name + ": the file system's names are too short for another output of this name";
          return std::string();
        }
        Busy.insert(Name);
        break;
    }
  }
}

bool TOutputNameReservations::Reserve(const std::string& AFileName) {
  return FNames.insert(NormalPath(AFileName)).second;
}

bool TOutputNameReservations::IsReserved(const std::string& AFileName) const {
  return FNames.count(NormalPath(AFileName)) != 0;
}

void TOutputNameReservations::Release(const std::string& AFileName) { FNames.erase(NormalPath(AFileName)); }
