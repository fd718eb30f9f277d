/*
 * Copies the extras found beside a source into the folder its output went to, and writes the
 * source's embedded cover there as a cover file. Every file goes through WriteThroughPart, which
 * creates a part file, fills it through a descriptor and only then publishes it under its final
 * name, refusing any name already taken. TFolderExtras::OutputMade is the entry point, called once
 * per output: it does nothing when the output sits in its source's folder, copies extras the first
 * time an output folder is seen (FCopiedTo), and tries the cover until that folder has one
 * (FCovered). Outcomes are counted in FTally, and failures come back as one line each.
 */
#include "FolderExtras.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "AVCodecHlpr.h"
#include "AVFormatHlpr.h"
#include "AVHolders.h"
#include "LibraryWalk.h"
#include "LocalFiles.h"
#include "Mp3Tags.h"
#include "MyUtils.h"
#include "PartFile.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string AText) { return LowerCase(AText); }

// Writes AFinalName through its part with AFill, which writes into the open file; never
// over an existing file.
bool WriteThroughPart(const std::string& AFinalName, const std::function<bool(int, std::string&)>& AFill,
                      bool& AExisted, std::string& AError) {
  // Cleared first, so any failure other than a taken name reports false here.
  AExisted = false;
  std::error_code Ignored;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as taken;
  // when the status cannot be read, exists is false and Part.Create decides.
  if (fs::exists(fs::symlink_status(AFinalName, Ignored))) {
    AExisted = true;
    return false;
  }
  TPartFile Part;
  switch (Part.Create(AFinalName, AError)) {
    case TPartFile::TCreate::Created: break;
    case TPartFile::TCreate::Busy: AExisted = true; return false;  // another run writes it
    case TPartFile::TCreate::Failed: return false;
  }
  // The part is opened again by its path and emptied, so it holds only what AFill writes.
  const int Fd = open(Part.Path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (Fd < 0) {
    AError = Part.Path() + ": " + std::strerror(errno);
    return false;
  }
  const bool Filled = AFill(Fd, AError);
  // A failed close is reported only after a good fill, so a reason AFill already gave is not
  // overwritten.
  if (close(Fd) != 0 && Filled) {
    AError = AFinalName + ": " + std::strerror(errno);
    return false;
  }
  // A failed fill keeps the reason AFill set and never publishes.
  if (!Filled) return false;
  // Only here does the file take its final name; NameTaken means the name was taken while the part
  // was being written.
  switch (Part.Publish(AFinalName, false, AError)) {
    case TPartFile::TPublish::Published: return true;
    case TPartFile::TPublish::NameTaken: AExisted = true; return false;
    case TPartFile::TPublish::Lost: AError = AFinalName + ": removed while it was written"; return false;
    case TPartFile::TPublish::Failed: return false;
  }
  // Reached only for a value outside the enumerators above.
  return false;
}

// write may take fewer bytes than asked, so the rest is written again: for 100 bytes, a write of
// 60 leaves 40 for the next call. EINTR is retried, and a write of zero counts as EIO so the loop
// cannot spin.
bool WriteAll(int AFd, const char* AData, size_t ASize, std::string& AError) {
  while (ASize > 0) {
    const ssize_t Written = write(AFd, AData, ASize);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) {
      AError = std::strerror(Written < 0 ? errno : EIO);
      return false;
    }
    AData += Written;
    ASize -= static_cast<size_t>(Written);
  }
  return true;
}

// Copies AFrom into ATo in 64 KiB reads, each written in full; end of file ends with true, and a
// read or write error ends with false. From is closed on every path after it was opened.
bool CopyContent(const std::string& AFrom, int ATo, std::string& AError) {
  const int From = open(AFrom.c_str(), O_RDONLY | O_CLOEXEC);
  if (From < 0) {
    AError = AFrom + ": " + std::strerror(errno);
    return false;
  }
  char Buffer[1 << 16];
  bool Good = true;
  for (;;) {
    const ssize_t Read = read(From, Buffer, sizeof Buffer);
    if (Read < 0 && errno == EINTR) continue;
    // After the reason is set, the break below ends the loop.
    if (Read < 0) {
      AError = AFrom + ": " + std::strerror(errno);
      Good = false;
    }
    if (Read <= 0) break;
    if (!WriteAll(ATo, Buffer, static_cast<size_t>(Read), AError)) {
      Good = false;
      break;
    }
  }
  close(From);
  return Good;
}

// The source's cover picture and the extension its kind of image takes; empty when it
// has none, or none of a kind a cover file is written as.
std::string EmbeddedCover(const std::string& ASource, std::string& AExtension) {
  AVFormatContext* Raw = nullptr;
  TDictionary Options;
  KeepToFileProtocol(Options.Address());
  // Only the options that KeepToFileProtocol puts in Options are passed to the open; a source that
  // cannot be opened has no cover.
  if (av::avformat_open_input(&Raw, LocalFileUrl(ASource).c_str(), nullptr, Options.Address()) < 0) return {};
  // Raw is handed to Input as soon as the open succeeds, so each return below leaves it to that
  // holder.
  const TInputContextPtr Input(Raw);
  const int Index = CoverStreamOf(Input.get());
  if (Index < 0) return {};
  const AVStream* Stream = Input->streams[Index];
  // Only MJPEG and PNG give an extension; any other picture codec counts as no cover, so nothing
  // is written.
  switch (Stream->codecpar->codec_id) {
    case AV_CODEC_ID_MJPEG: AExtension = ".jpg"; break;
    case AV_CODEC_ID_PNG: AExtension = ".png"; break;
    default: return {};
  }
  // The bytes are copied out of attached_pic before Input goes out of scope.
  return std::string(reinterpret_cast<const char*>(Stream->attached_pic.data),
                     static_cast<size_t>(Stream->attached_pic.size));
}

// Any regular file whose stem is "cover" in any case counts, whatever its extension: "Cover.PNG"
// and "COVER" both do. An error while listing ends the scan with false.
bool HasCover(const std::string& AFolder) {
  std::error_code Error;
  for (fs::directory_iterator It(AFolder, Error), End; !Error && It != End; It.increment(Error))
    if (Lower(It->path().stem().string()) == "cover" && It->is_regular_file(Error)) return true;
  return false;
}

}  // namespace

// "Booklet.PDF" is an extra by its extension alone, while "Front.JPG" is one only because of its
// stem and because IsPlainlyNotMedia holds for it; a bare "cover" without extension is not.
bool IsFolderExtra(const std::string& AFileName) {
  const fs::path Name(AFileName);
  const std::string Stem = Lower(Name.stem().string());
  const std::string Ext = Lower(Name.extension().string());
  if (Ext == ".pdf") return true;
  // A cover's name with a picture's (or a text's) extension: "front.flac" is music.
  return (Stem == "cover" || Stem == "folder" || Stem == "front" || Stem == "back") && !Ext.empty() &&
         IsPlainlyNotMedia(AFileName);
}

bool IsExtrasFolder(const std::string& AFolderName) {
  const std::string Name = Lower(AFolderName);
  return Name == "scans" || Name == "artwork";
}

// An empty ABytes makes an empty file, since WriteAll returns true for zero bytes.
bool WriteNewFile(const std::string& AFinalName, const std::string& ABytes, bool& AExisted, std::string& AError) {
  return WriteThroughPart(
      AFinalName, [&](int AFd, std::string& AWhy) { return WriteAll(AFd, ABytes.data(), ABytes.size(), AWhy); },
      AExisted, AError);
}

std::vector<std::string> TFolderExtras::OutputMade(const std::string& ASource, const std::string& AOutput) {
  std::vector<std::string> Problems;
  // An empty parent path means the current folder, which is why "." stands in below.
  const std::string SourceFolder = fs::path(ASource).parent_path().string();
  const std::string OutputFolder = fs::path(AOutput).parent_path().string();
  std::error_code Error;
  // Beside its source already: nothing to copy.
  if (fs::equivalent(SourceFolder.empty() ? "." : SourceFolder, OutputFolder.empty() ? "." : OutputFolder, Error))
    return Problems;
  // The insert reports true only the first time a folder is seen, so extras go to each output
  // folder once, even when that first copy had problems.
  if (FCopy && FCopiedTo.insert(OutputFolder).second) CopyExtras(SourceFolder, OutputFolder, Problems);
  // FCovered is filled inside WriteCover only when a cover was found or written, so a source
  // without a cover leaves the folder to the next one.
  if (FExtractCover && !FCovered.count(OutputFolder)) WriteCover(ASource, OutputFolder, Problems);
  return Problems;
}

void TFolderExtras::CopyExtras(const std::string& ASourceFolder, const std::string& AOutputFolder,
                               std::vector<std::string>& AProblems) {
  std::error_code Error;
  // A source given without a folder is listed from the current folder.
  const fs::path From = ASourceFolder.empty() ? fs::path(".") : fs::path(ASourceFolder);
  for (fs::directory_iterator It(From, Error), End; !Error && It != End; It.increment(Error)) {
    const std::string Name = It->path().filename().string();
    // Hidden names are never copied.
    if (Name.empty() || Name[0] == '.') continue;
    std::error_code Kind;
    // directory_entry's kind follows links, so a link to a file is copied as the file's content.
    if (It->is_regular_file(Kind) && IsFolderExtra(Name)) {
      CopyOne(It->path().string(), AOutputFolder + "/" + Name, AProblems);
    } else if (It->is_directory(Kind) && IsExtrasFolder(Name)) {
      // The folder's whole content, its sub-folders too, below a folder of the same name.
      std::error_code Walk;
      for (fs::recursive_directory_iterator Sub(It->path(), Walk), SubEnd; !Walk && Sub != SubEnd;
           Sub.increment(Walk)) {
        const std::string SubName = Sub->path().filename().string();
        // A hidden sub-folder is not entered at all.
        if (!SubName.empty() && SubName[0] == '.') {
          if (Sub->is_directory(Kind)) Sub.disable_recursion_pending();
          continue;
        }
        if (!Sub->is_regular_file(Kind)) continue;
        // Source/Scans/disc1/a.jpg becomes Output/Scans/disc1/a.jpg, with the folder's name kept
        // in its own case.
        const fs::path Target = fs::path(AOutputFolder) / Name / fs::relative(Sub->path(), It->path(), Kind);
        std::error_code Made;
        fs::create_directories(Target.parent_path(), Made);
        // A folder that cannot be made costs only that file; the walk goes on.
        if (Made) {
          AProblems.push_back(Target.parent_path().string() + ": " + Made.message());
          continue;
        }
        CopyOne(Sub->path().string(), Target.string(), AProblems);
      }
      // An error in the walk ends that folder's copy and is reported once.
      if (Walk) AProblems.push_back(It->path().string() + ": " + Walk.message());
    }
  }
  // The error of the top listing, which ended the loop above.
  if (Error) AProblems.push_back(From.string() + ": " + Error.message());
}

void TFolderExtras::CopyOne(const std::string& AFrom, const std::string& ATo, std::vector<std::string>& AProblems) {
  bool Existed = false;
  std::string Error;
  // Three outcomes: copied, left alone because the name was taken, or a problem line.
  if (WriteThroughPart(
          ATo, [&](int AFd, std::string& AWhy) { return CopyContent(AFrom, AFd, AWhy); }, Existed, Error))
    ++FTally.Copied;
  else if (Existed)
    ++FTally.Existing;
  else
    AProblems.push_back("cannot copy " + AFrom + ": " + Error);
}

void TFolderExtras::WriteCover(const std::string& ASource, const std::string& AOutputFolder,
                               std::vector<std::string>& AProblems) {
  // A folder with any cover file already counts as covered, and nothing is extracted into it.
  if (HasCover(AOutputFolder)) {
    FCovered.insert(AOutputFolder);
    return;
  }
  std::string Extension;
  const std::string Bytes = EmbeddedCover(ASource, Extension);
  // A file without a cover leaves the folder to the next file written there.
  if (Bytes.empty()) return;
  // Marked before writing, so a failed or refused write is not tried again for this folder.
  FCovered.insert(AOutputFolder);
  bool Existed = false;
  std::string Error;
  // The name is cover plus the codec's extension, as in cover.jpg for MJPEG.
  if (WriteNewFile(AOutputFolder + "/cover" + Extension, Bytes, Existed, Error)) {
    ++FTally.Copied;
    ++FTally.Covers;
  } else if (Existed) {
    ++FTally.Existing;
  } else {
    AProblems.push_back("cannot write the cover: " + Error);
  }
}
