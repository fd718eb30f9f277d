/*
 * TIniFile holds a profile as its raw lines plus the line-end style. Load or SetText split the
 * text, the Find helpers scan the lines on every call, and WriteString edits or inserts single
 * lines, so Text and Save give back every other line unchanged. Save writes a temporary file
 * beside the target and renames it over, keeping the old file's permission bits. The place
 * functions build the program, user and home folders from HOME, XDG_CONFIG_HOME and the password
 * database. TSettings picks the folder for conf.ini and, before saving, reloads the file from disk
 * so that keys it does not own survive.
 */
#include "Settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "MyUtils.h"
#include "Platform.h"

// ---------------------------------------------------------------------------
// Profile file

namespace {

// Both names go through LowerCase before an exact comparison of the whole trimmed names, so "Main"
// and "MAIN" name the same section.
bool SameName(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

// Only a line whose first non-blank character is ';' or '#' is a comment; a ';' after a value
// stays part of that value.
bool IsComment(const std::string& ALine) {
  const std::string Line = Trim(ALine);
  return !Line.empty() && (Line[0] == ';' || Line[0] == '#');
}

// The name of a "[Section]" line.
bool SectionHeader(const std::string& ALine, std::string& AName) {
  const std::string Line = Trim(ALine);
  // Anything after the first ']' is ignored, so "[Main] ; note" is the section "Main"; a lone "["
  // fails the size check, and "[]" gives an empty name.
  if (Line.size() < 2 || Line.front() != '[') return false;
  const size_t Close = Line.find(']');
  if (Close == std::string::npos) return false;
  AName = Trim(Line.substr(1, Close - 1));
  return true;
}

// A lone '"' does not count: each end needs its own quote, so the value must be at least two
// characters long.
bool Quoted(const std::string& AText) {
  return AText.size() >= 2 && AText.front() == '"' && AText.back() == '"';
}

// Blanks around a value are the line's layout: a value with its own at either end,
// or one that would read as quoted, is written in quotes, which reading takes off.
std::string ValueText(const std::string& AValue) {
  // Any byte up to ' ' counts as a blank, tabs and control characters included; an empty value is
  // written bare. Example: the value "x" with its quotes is written with a second pair around it,
  // and reading takes one pair off again.
  const bool BlankAtEnd = !AValue.empty() && (static_cast<unsigned char>(AValue.front()) <= ' ' ||
                                              static_cast<unsigned char>(AValue.back()) <= ' ');
  return BlankAtEnd || Quoted(AValue) ? '"' + AValue + '"' : AValue;
}

// The key and value of a "key=value" line.
bool KeyLine(const std::string& ALine, std::string& AKey, std::string& AValue) {
  // Only the first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". One pair of
  // quotes is removed after trimming, so blanks inside the quotes stay. A line such as "=x" has no
  // key and is not a key line.
  if (IsComment(ALine)) return false;
  const size_t Equals = ALine.find('=');
  if (Equals == std::string::npos) return false;
  AKey = Trim(ALine.substr(0, Equals));
  AValue = Trim(ALine.substr(Equals + 1));
  if (Quoted(AValue)) AValue = AValue.substr(1, AValue.size() - 2);
  return !AKey.empty();
}

// Anything but a regular file, such as a directory or a pipe, is refused, so Load reports it as
// unreadable. The file is read in 8 KiB pieces until end of file, and reads interrupted by a
// signal are retried. AText is appended to, so the caller passes it empty.
bool ReadWholeFile(int AFile, std::string& AText) {
  struct stat St;
  if (fstat(AFile, &St) != 0 || !S_ISREG(St.st_mode)) return false;
  char Buffer[8192];
  for (;;) {
    const ssize_t Count = read(AFile, Buffer, sizeof Buffer);
    if (Count == 0) return true;
    if (Count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    AText.append(Buffer, static_cast<size_t>(Count));
  }
}

// The loop is needed because write may store fewer bytes than asked. The fsync puts the data on
// disk before Save's rename places it under the real name.
bool WriteWholeFile(int AFile, const std::string& AText) {
  size_t Done = 0;
  while (Done < AText.size()) {
    const ssize_t Count = write(AFile, AText.data() + Done, AText.size() - Done);
    if (Count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Done += static_cast<size_t>(Count);
  }
  return fsync(AFile) == 0;
}

// A symbolic link to the settings is written through, not replaced by a file.
std::string WriteTarget(const std::string& AFileName) {
  std::error_code Error;
  if (!std::filesystem::is_symlink(AFileName, Error)) return AFileName;
  // weakly_canonical resolves the whole chain of links, even when the final target does not exist
  // yet; on any error the link's own name is used.
  const std::filesystem::path Target = std::filesystem::weakly_canonical(AFileName, Error);
  return Error ? AFileName : Target.string();
}

}  // namespace

bool TIniFile::Load(const std::string& AFileName) {
  FLines.clear();
  FCrLf = false;
  const int File = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT and ENOTDIR (the file or a folder on its path is missing) count as success with an
  // empty profile. Any other open error, such as EACCES, is a failure; the profile was already
  // cleared above.
  if (File < 0) return errno == ENOENT || errno == ENOTDIR;
  std::string Text;
  const bool Read = ReadWholeFile(File, Text);
  close(File);
  if (!Read) return false;
  SetText(Text);
  return true;
}

bool TIniFile::Save(const std::string& AFileName) const {
  const std::string Target = WriteTarget(AFileName);
  // The temporary file sits beside the target so that rename stays on one file system and replaces
  // the file in a single step. mkostemp turns the six X's into a unique suffix.
  std::string Temporary = Target + ".XXXXXX";
  const int File = mkostemp(Temporary.data(), O_CLOEXEC);
  if (File < 0) return false;
  struct stat Old;
  // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits but not the file type; a
  // new file gets 0644.
  fchmod(File, stat(Target.c_str(), &Old) == 0 ? (Old.st_mode & 07777) : 0644);
  const bool Written = WriteWholeFile(File, Text());
  // The result of close is checked too, since a file system may report a write error only there.
  // On any failure the temporary file is removed and the target is left as it was.
  if (close(File) != 0 || !Written || std::rename(Temporary.c_str(), Target.c_str()) != 0) {
    unlink(Temporary.c_str());
    return false;
  }
  return true;
}

void TIniFile::SetText(const std::string& AText) {
  FLines.clear();
  // The first line's end sets the file's style; a carriage return elsewhere in a file
  // of line feeds is part of its line and is written back as it was.
  const size_t FirstEnd = AText.find('\n');
  FCrLf = FirstEnd != std::string::npos && FirstEnd > 0 && AText[FirstEnd - 1] == '\r';
  // Each '\n' ends a line, and text after the last '\n' becomes a final line. A trailing '\n' adds
  // no empty line, so both "a\nb\n" and "a\nb" give two lines, and empty text gives none.
  size_t Start = 0;
  while (Start < AText.size()) {
    size_t End = AText.find('\n', Start);
    const bool Ended = End != std::string::npos;
    if (!Ended) End = AText.size();
    std::string Line = AText.substr(Start, End - Start);
    // Only in CRLF style is a single '\r' taken off, and only from a line ended by '\n'.
    if (FCrLf && Ended && !Line.empty() && Line.back() == '\r') Line.pop_back();
    FLines.push_back(Line);
    Start = End + 1;
  }
}

std::string TIniFile::Text() const {
  const char* LineEnd = FCrLf ? "\r\n" : "\n";
  std::string Result;
  // Every line gets the file's line end, the last one included, so a file read without a final
  // line end is written with one.
  for (const std::string& Line : FLines) Result += Line + LineEnd;
  return Result;
}

// The scan runs from the top, so when a section header is repeated, only the first one is ever
// read or written.
int TIniFile::FindSection(const std::string& ASection) const {
  std::string Name;
  for (size_t I = 0; I < FLines.size(); ++I)
    if (SectionHeader(FLines[I], Name) && SameName(Name, ASection)) return static_cast<int>(I);
  return -1;
}

// The scan stops at the next header, so only the first section of that name is searched; a
// repeated key resolves to its first line, and comment lines are skipped by KeyLine.
int TIniFile::FindKey(int AHeader, const std::string& AKey) const {
  std::string Name, Key, Value;
  for (size_t I = static_cast<size_t>(AHeader) + 1; I < FLines.size(); ++I) {
    if (SectionHeader(FLines[I], Name)) break;
    if (KeyLine(FLines[I], Key, Value) && SameName(Key, AKey)) return static_cast<int>(I);
  }
  return -1;
}

// End moves past each non-blank line, comments included, so blank lines at the end of a section
// stay after a key added there. Example: header at 0, then "a=1" at 1, "" at 2 and "[Other]" at 3
// give 2, so the new key goes in before the blank line.
int TIniFile::SectionEnd(int AHeader) const {
  std::string Name;
  size_t End = static_cast<size_t>(AHeader) + 1;
  for (size_t I = End; I < FLines.size(); ++I) {
    if (SectionHeader(FLines[I], Name)) break;
    if (!Trim(FLines[I]).empty()) End = I + 1;
  }
  return static_cast<int>(End);
}

bool TIniFile::FindString(const std::string& ASection, const std::string& AKey, std::string& AValue) const {
  const int Header = FindSection(ASection);
  const int Line = Header < 0 ? -1 : FindKey(Header, AKey);
  if (Line < 0) return false;
  std::string Key;
  // KeyLine is run again to get the value with its blanks and quotes removed; it succeeds here
  // because FindKey matched the same line.
  KeyLine(FLines[static_cast<size_t>(Line)], Key, AValue);
  return true;
}

std::string TIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                 const std::string& ADefault) const {
  std::string Value = ADefault;
  FindString(ASection, AKey, Value);
  return Value;
}

bool TIniFile::ReadBool(const std::string& ASection, const std::string& AKey, bool ADefault) const {
  std::string Value;
  if (!FindString(ASection, AKey, Value)) return ADefault;
  static const char* const Words[][2] = {{"true", "false"}, {"yes", "no"}, {"on", "off"}};
  const std::string Word = LowerCase(Value);
  for (const auto& [Yes, No] : Words) {
    if (Word == Yes) return true;
    if (Word == No) return false;
  }
  // What remains must be digits with an optional sign. "-0" and "+00" are false and "007" is true;
  // a sign alone, an empty value or "1.5" gives ADefault. No conversion is made, so any number of
  // digits is read without overflow.
  size_t Pos = (!Value.empty() && (Value[0] == '+' || Value[0] == '-')) ? 1 : 0;
  if (Pos == Value.size()) return ADefault;
  bool NonZero = false;
  for (; Pos < Value.size(); ++Pos) {
    if (Value[Pos] < '0' || Value[Pos] > '9') return ADefault;
    NonZero = NonZero || Value[Pos] != '0';
  }
  return NonZero;
}

bool TIniFile::WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue) {
  if (AValue.find_first_of("\r\n") != std::string::npos) return false;
  int Header = FindSection(ASection);
  if (Header < 0) {
    // A new section is set off from the text before it by one blank line, unless the file is empty
    // or already ends with a blank line.
    if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.emplace_back();
    FLines.push_back("[" + ASection + "]");
    Header = static_cast<int>(FLines.size()) - 1;
  }
  const int Line = FindKey(Header, AKey);
  if (Line >= 0) {
    std::string& Text = FLines[static_cast<size_t>(Line)];
    // The key's spelling and case in the file are kept; only the text after the first '=' is
    // replaced, and blanks around the '=' are dropped.
    Text = Trim(Text.substr(0, Text.find('='))) + "=" + ValueText(AValue);
  } else {
    // A new key takes the caller's spelling.
    FLines.insert(FLines.begin() + SectionEnd(Header), AKey + "=" + ValueText(AValue));
  }
  return true;
}

bool TIniFile::WriteBool(const std::string& ASection, const std::string& AKey, bool AValue) {
  // ReadBool reads "1" and "0" back as true and false.
  return WriteString(ASection, AKey, AValue ? "1" : "0");
}

// ---------------------------------------------------------------------------
// Places

std::string UserSettingsFolder(const std::string& AXdgConfigHome, const std::string& AHome) {
  // A relative configuration folder would depend on the current directory.
  if (!AXdgConfigHome.empty() && AXdgConfigHome[0] == '/')
    return IncludeTrailingPathDelimiter(AXdgConfigHome) + "pemmet/";
  // Both results end in "/", since the appended part ends in one.
  return IncludeTrailingPathDelimiter(AHome) + ".config/pemmet/";
}

std::string UserHomeFolder() {
  std::string Home;
  // HOME is used whenever it is set and non-empty; otherwise getpwuid_r looks up the account in a
  // 4 KiB buffer, and the result stays empty if that lookup fails.
  if (const char* Env = std::getenv("HOME")) Home = Env;
  if (Home.empty()) {
    struct passwd Entry;
    struct passwd* Found = nullptr;
    char Buffer[4096];
    if (getpwuid_r(getuid(), &Entry, Buffer, sizeof Buffer, &Found) == 0 && Found && Found->pw_dir)
      Home = Found->pw_dir;
  }
  while (!Home.empty() && Home.back() == '/') Home.pop_back();
  // Because trailing slashes were removed, "/home/u/" and "/home/u" give the same folder, and "/"
  // alone becomes empty.
  return Home;
}

TSettingsPlaces TSettingsPlaces::OfThisProgram() {
  // The environment is read on every call; an unset XDG_CONFIG_HOME is passed as empty, which
  // UserSettingsFolder treats like a relative path.
  const char* Xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string Home = UserHomeFolder();
  return {Platform::ProgramFolder(), UserSettingsFolder(Xdg ? Xdg : "", Home), Home};
}

// ---------------------------------------------------------------------------
// Settings

namespace {
bool WritableFolder(const std::string& AFolder) {
  // access checks the real user's permissions, not the effective ones.
  return !AFolder.empty() && DirectoryExists(AFolder) && access(AFolder.c_str(), W_OK) == 0;
}

// An installed program's folder is shared by every user and owned by the package: a
// settings file written there (by root, who may write anywhere) would become everyone's
// and outlive the package's removal.
bool SystemFolder(const std::string& AFolder) {
  // Each prefix ends in "/", so the folder must lie below one of them: "/opt/app/" matches, but
  // "/optional/" does not.
  for (const char* Prefix : {"/usr/", "/opt/", "/bin/", "/sbin/"})
    if (AFolder.rfind(Prefix, 0) == 0) return true;
  return false;
}
}  // namespace

// Output starts at its default, so a TSettings that is never loaded still has a folder to write
// to.
TSettings::TSettings(TSettingsPlaces APlaces) : FPlaces(std::move(APlaces)) { Output = DefaultOutput(); }

std::string TSettings::FileName() const {
  // Load and Save each call this again, so the choice follows the folder's current permissions.
  const std::string& Folder = WritableFolder(FPlaces.ProgramFolder) && !SystemFolder(FPlaces.ProgramFolder)
                                 ? FPlaces.ProgramFolder
                                 : FPlaces.UserFolder;
  return IncludeTrailingPathDelimiter(Folder) + "conf.ini";
}

std::string TSettings::DefaultOutput() const {
  std::string Home = FPlaces.HomeFolder;
  while (!Home.empty() && Home.back() == '/') Home.pop_back();
  return Home + "/PemmetVideo";
}

// The values are read even when loading failed; the profile is then empty, so each value gets its
// default, and both booleans default to false.
bool TSettings::Load() {
  TIniFile Ini;
  const bool Read = Ini.Load(FileName());
  Output = Ini.ReadString(Section, OutputKey, DefaultOutput());
  SameFolder = Ini.ReadBool(Section, SameFolderKey, false);
  SourceCbr = Ini.ReadBool(Section, SourceCbrKey, false);
  return Read;
}

bool TSettings::Save() const {
  const std::string Name = FileName();
  TIniFile Ini;
  // A file that is there but cannot be read now is not replaced: its other keys
  // would be lost.
  if (!Ini.Load(Name)) return false;
  // An Output value with a line break makes the whole save fail before anything on disk is
  // touched.
  if (!Ini.WriteString(Section, OutputKey, Output) || !Ini.WriteBool(Section, SameFolderKey, SameFolder) ||
      !Ini.WriteBool(Section, SourceCbrKey, SourceCbr))
    return false;
  std::error_code Ignored;
  // The settings folder is created only at this point. If creation fails, the error is left for
  // Ini.Save, which then cannot make its temporary file.
  std::filesystem::create_directories(std::filesystem::path(Name).parent_path(), Ignored);
  return Ini.Save(Name);
}
