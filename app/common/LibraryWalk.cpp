/*
 * Lists a library's files and names their outputs from their tags. Walk goes depth-first from the
 * folder and keeps each folder once by its device and node. It adds a folder's visible regular
 * files in name order before walking its sub-folders, and an unreadable folder becomes a Problem
 * instead of stopping the walk. NameFromPattern checks the pattern, fills each field from the
 * tags, splits the result at the pattern's "/" and cuts and cleans each part.
 */
#include "LibraryWalk.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "Mp3Tags.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// What sits beside the music in a library folder and never holds sound.
constexpr const char* NotMediaExtensions[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".txt", ".nfo", ".cue", ".log",
    ".m3u", ".m3u8", ".pls", ".xspf", ".pdf", ".db", ".ini", ".sfv", ".md5", ".ffp", ".accurip", ".xml",
    ".html", ".htm", ".url", ".rtf", ".doc", ".json", ".sh", ".exe", ".zip", ".rar", ".7z", ".torrent",
};

// A folder by its device and node: the same folder reached through a link is one.
using TFolderId = std::pair<dev_t, ino_t>;

// stat follows links, so a link to a folder and the folder itself give one id.
bool FolderId(const fs::path& AFolder, TFolderId& AId, std::string& AReason) {
  struct stat Info {};
  if (stat(AFolder.c_str(), &Info) != 0) {
    AReason = std::strerror(errno);
    return false;
  }
  AId = {Info.st_dev, Info.st_ino};
  return true;
}

bool IsHidden(const fs::path& APath) {
  const std::string Name = APath.filename().string();
  return !Name.empty() && Name[0] == '.';
}

void Walk(const fs::path& AFolder, const std::string& ARoot, std::set<TFolderId>& AVisited, TLibraryWalk& AResult) {
  TFolderId Id;
  std::string Reason;
  if (!FolderId(AFolder, Id, Reason)) {
    AResult.Problems.push_back(AFolder.string() + ": " + Reason);
    return;
  }
  // A folder already in AVisited, reached again through a link or a loop, adds nothing.
  if (!AVisited.insert(Id).second) return;
  std::error_code Error;
  fs::directory_iterator It(AFolder, Error);
  if (Error) {
    AResult.Problems.push_back(AFolder.string() + ": " + Error.message());
    return;
  }
  std::vector<fs::path> Files, Folders;
  for (; It != fs::directory_iterator(); It.increment(Error)) {
    // An error in the middle stops the listing, but the entries read up to it are still used
    // below.
    if (Error) {
      AResult.Problems.push_back(AFolder.string() + ": " + Error.message());
      break;
    }
    const fs::path& Path = It->path();
    if (IsHidden(Path)) continue;
    // An entry that is neither a folder nor a regular file, or whose kind cannot be read, is left
    // out without a Problem.
    std::error_code Kind;
    if (fs::is_directory(Path, Kind))  // follows links; loops end at AVisited
      Folders.push_back(Path);
    else if (fs::is_regular_file(Path, Kind))
      Files.push_back(Path);
  }
  // Files come before sub-folders, each in path order, which makes the result folder by folder.
  std::sort(Files.begin(), Files.end());
  std::sort(Folders.begin(), Folders.end());
  for (const fs::path& File : Files) {
    if (IsPlainlyNotMedia(File.string()))
      ++AResult.PlainlyNotMedia;
    else
      AResult.Files.push_back({File.string(), ARoot, {}});
  }
  for (const fs::path& Folder : Folders) Walk(Folder, ARoot, AVisited, AResult);
}

// A file name's characters that file systems, players and shares refuse.
bool Refused(unsigned char AChar) { return AChar < 32 || std::strchr("/\\:*?\"<>|", AChar) != nullptr; }

// One part of a path made safe: refused characters as "_", no trailing dots or blanks,
// never "." or "..".
std::string SafePart(const std::string& AText) {
  std::string Part;
  for (char C : AText) Part += Refused(static_cast<unsigned char>(C)) ? '_' : C;
  while (!Part.empty() && (Part.back() == '.' || Part.back() == ' ')) Part.pop_back();
  // Leading blanks go as well. Example: " .Album. " becomes ".Album", while "." and ".." end up
  // empty, and the caller drops an empty part.
  const size_t First = Part.find_first_not_of(' ');
  Part = First == std::string::npos ? std::string() : Part.substr(First);
  return Part;
}

// At most ALimit bytes of AText, ending before a character that would not fit whole.
std::string CutToCharacter(const std::string& AText, size_t ALimit) {
  if (AText.size() <= ALimit) return AText;
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte and cuts before
  // it. Example: "é" is two bytes, so a limit of 1 gives the empty string.
  size_t Cut = ALimit;
  while (Cut > 0 && (static_cast<unsigned char>(AText[Cut]) & 0xC0) == 0x80) --Cut;
  return AText.substr(0, Cut);
}

// Names match in any case. A blank value counts as missing, so a later entry of the same name can
// still serve. The pointer returned points into ATags.
const std::string* TagValue(const std::vector<std::pair<std::string, std::string>>& ATags, const std::string& AName) {
  for (const auto& [Key, Value] : ATags)
    if (strcasecmp(Key.c_str(), AName.c_str()) == 0 && !Trim(Value).empty()) return &Value;
  return nullptr;
}

// "{name}" or "{name:0N}" starting at APattern[AOpen]: the name and the width.
bool ReadField(const std::string& APattern, size_t AOpen, size_t& AClose, std::string& AName, int& AWidth,
               std::string& AError) {
  // Example: "{track:02}" gives the name "track" and width 2, while "{track:2}", "{track:010}" and
  // "{:02}" fail.
  AClose = APattern.find('}', AOpen);
  if (AClose == std::string::npos) {
    AError = "\"{\" without \"}\" in the name pattern";
    return false;
  }
  std::string Field = APattern.substr(AOpen + 1, AClose - AOpen - 1);
  AWidth = 0;
  const size_t Colon = Field.find(':');
  if (Colon != std::string::npos) {
    const std::string Format = Field.substr(Colon + 1);
    int32_t Width = 0;
    if (Format.size() < 2 || Format[0] != '0' || !ParseInteger(Format.substr(1), Width) || Width < 1 || Width > 9) {
      AError = "\"{" + Field + "}\": a width is written \":0N\", N from 1 to 9";
      return false;
    }
    AWidth = Width;
    Field = Field.substr(0, Colon);
  }
  // A "{" inside means another field opened before this one closed, as in "{a{b}".
  if (Field.empty() || Field.find('{') != std::string::npos) {
    AError = "an empty or broken \"{...}\" in the name pattern";
    return false;
  }
  AName = Field;
  return true;
}

// A tag's value as a field shows it: "{year}" is the date's year, a width pads the
// number before a "/".
bool FieldValue(const std::vector<std::pair<std::string, std::string>>& ATags, const std::string& AName, int AWidth,
                std::string& AValue) {
  // Example with width 2: "3/12" gives "03". A "year" field from the date "2001-05-03" gives
  // "2001". A value that is not a non-negative number keeps its text up to the "/", unpadded.
  const bool Year = strcasecmp(AName.c_str(), "year") == 0;
  const std::string Generic = Year ? "date" : GenericTagName(AName);
  const std::string* Value = TagValue(ATags, Generic);
  // Most files of one artist name no album artist: the artist stands in, as players do.
  if (!Value && Generic == "album_artist") Value = TagValue(ATags, "artist");
  if (!Value) return false;
  AValue = Trim(*Value);
  if (Year) AValue = AValue.substr(0, 4);
  if (AWidth > 0) {
    AValue = AValue.substr(0, AValue.find('/'));
    int64_t Number = 0;
    if (ParseInteger(Trim(AValue), Number) && Number >= 0) {
      AValue = std::to_string(Number);
      if (static_cast<int>(AValue.size()) < AWidth) AValue.insert(0, AWidth - AValue.size(), '0');
    }
  }
  return true;
}

}  // namespace

// The extension is lower-cased first, so "Cover.JPG" counts.
bool IsPlainlyNotMedia(const std::string& AFileName) {
  const std::string Extension = LowerCase(ExtractFileExt(AFileName));
  return std::any_of(std::begin(NotMediaExtensions), std::end(NotMediaExtensions),
                     [&](const char* E) { return Extension == E; });
}

TLibraryWalk WalkLibrary(const std::string& AFolder) {
  TLibraryWalk Result;
  std::set<TFolderId> Visited;
  // The folder's own text is every file's Root, which SubFolderOf measures from.
  Walk(fs::path(AFolder), AFolder, Visited, Result);
  return Result;
}

std::string SubFolderOf(const TLibraryFile& AFile) {
  if (AFile.Root.empty()) return std::string();
  std::error_code Error;
  // lexically_relative works on the text alone. Example: the file "/m/A/B/x.flac" under the root
  // "/m" gives "A/B". A file in the root gives ".", and one outside the root a path starting with
  // ".."; both of these return empty.
  const fs::path Relative = fs::path(AFile.File).parent_path().lexically_relative(fs::path(AFile.Root));
  const std::string Text = Relative.string();
  if (Relative.empty() || Text == "." || Text.rfind("..", 0) == 0) return std::string();
  return Text;
}

bool CheckNamePattern(const std::string& APattern, std::string& AError) {
  if (Trim(APattern).empty()) {
    AError = "the name pattern is empty";
    return false;
  }
  bool AnyField = false;
  // A "}" outside a field is an error. Each "{" is read whole by ReadField and the scan goes on
  // after its "}", so "{a}}" fails at the second "}".
  for (size_t I = 0; I < APattern.size(); ++I) {
    if (APattern[I] == '}') {
      AError = "\"}\" without \"{\" in the name pattern";
      return false;
    }
    if (APattern[I] != '{') continue;
    size_t Close = 0;
    std::string Name;
    int Width = 0;
    if (!ReadField(APattern, I, Close, Name, Width, AError)) return false;
    AnyField = true;
    I = Close;
  }
  if (!AnyField) {
    AError = "the name pattern names no tag: every file would get the same name";
    return false;
  }
  return true;
}

std::string NameFromPattern(const std::string& APattern, const std::vector<std::pair<std::string, std::string>>& ATags,
                            const std::string& AFallback, const TNamePartLimits& ALimits) {
  std::string Error;
  if (!CheckNamePattern(APattern, Error)) return AFallback;
  // Fields and text are gathered per part of the path, so that a value's "/" is made
  // safe while the pattern's own "/" makes folders.
  std::vector<std::string> Parts{std::string()};
  for (size_t I = 0; I < APattern.size(); ++I) {
    const char C = APattern[I];
    if (C == '/') {
      Parts.emplace_back();
    } else if (C == '{') {
      size_t Close = 0;
      std::string Name, Value;
      int Width = 0;
      // The pattern passed the check above, so this read cannot fail here.
      ReadField(APattern, I, Close, Name, Width, Error);
      if (!FieldValue(ATags, Name, Width, Value)) return AFallback;
      for (char V : Value) Parts.back() += V == '/' ? '_' : V;
      I = Close;
    } else {
      Parts.back() += C;
    }
  }
  std::string Name;
  for (size_t I = 0; I < Parts.size(); ++I) {
    // The last part is the file name and takes the File limit, while earlier parts take the Folder
    // limit. The cut comes before SafePart, which only swaps single bytes for "_" or drops some,
    // so the limit still holds. A part that ends up empty, as "//" leaves one, is dropped.
    const std::string Safe = SafePart(CutToCharacter(Parts[I], I + 1 < Parts.size() ? ALimits.Folder : ALimits.File));
    if (Safe.empty()) continue;
    Name += (Name.empty() ? "" : "/") + Safe;
  }
  return Name.empty() ? AFallback : Name;
}
