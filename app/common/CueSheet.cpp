/*
 * Turns a cue sheet's bytes into UTF-8 text and parses that text with libcue into a TCueSheet.
 * Text that already validates as UTF-8 is kept as it is; any other text goes through iconv from
 * the chosen charset, or from one taken from the locale. Before libcue runs, ReadLinesLibcueSkips
 * scans the same normalized text for the disc's REM fields and for each TRACK number.
 * ParseCueSheet then pairs those numbers with libcue's tracks by position. ReadCueSheet chains the
 * steps: it reads the file, runs CueTextToUtf8, then runs ParseCueSheet.
 */
#include "CueSheet.h"

#include <iconv.h>
#include <langinfo.h>
#include <libcue.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "MyUtils.h"

namespace {

// Frees the Cd that libcue returns, so each early return out of ParseCueSheet releases it.
struct TCdDeleter {
  void operator()(Cd* ACd) const { cd_delete(ACd); }
};
using TCdPtr = std::unique_ptr<Cd, TCdDeleter>;

// The iconv_t is boxed on the heap because unique_ptr needs a pointer type; the closer closes the
// descriptor and then frees the box.
struct TIconvCloser {
  void operator()(iconv_t* AHandle) const {
    iconv_close(*AHandle);
    delete AHandle;
  }
};
using TIconvPtr = std::unique_ptr<iconv_t, TIconvCloser>;

// Strict UTF-8: the lead byte gives one to three continuation bytes, and stray continuation bytes
// or 5- and 6-byte leads fall to the else branch and fail. For example, C0 80 decodes to 0, which
// is below Least[1] = 0x80, so it is refused as overlong.
bool IsUtf8(const std::string& AText) {
  size_t I = 0;
  const size_t N = AText.size();
  while (I < N) {
    const auto C = static_cast<unsigned char>(AText[I]);
    int More = 0;
    uint32_t Code = 0;
    if (C < 0x80) {
      ++I;
      continue;
    } else if ((C & 0xE0) == 0xC0) {
      More = 1;
      Code = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      More = 2;
      Code = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      More = 3;
      Code = C & 0x07;
    } else {
      return false;
    }
    for (int K = 1; K <= More; ++K) {
      // A sequence cut off by the end of the text fails.
      if (I + K >= N) return false;
      const auto D = static_cast<unsigned char>(AText[I + K]);
      if ((D & 0xC0) != 0x80) return false;
      Code = (Code << 6) | (D & 0x3F);
    }
    // Overlong forms, surrogates and code points past the last.
    static const uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
    if (Code < Least[More] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    I += More + 1;
  }
  return true;
}

// ASCII letters only, so bytes of other charsets pass through untouched and the result does not
// depend on the locale.
std::string UpperCase(std::string AText) {
  for (char& C : AText)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return AText;
}

// The names users write for the usual ones, as iconv takes them.
std::string IconvName(const std::string& ACharset) {
  // Names with no alias here go to iconv upper-cased, so "koi8-r" becomes "KOI8-R".
  const std::string Name = UpperCase(ACharset);
  if (Name == "LATIN-1" || Name == "LATIN1" || Name == "ISO8859-1") return "ISO-8859-1";
  if (Name == "CP1251" || Name == "WINDOWS1251") return "WINDOWS-1251";
  if (Name == "CP1252" || Name == "WINDOWS1252") return "WINDOWS-1252";
  return Name;
}

// Converts in a single iconv call. The output buffer is sized at four bytes per input byte plus
// 16, and on failure the byte offset reported is the count of input bytes iconv had consumed.
bool ConvertToUtf8(const std::string& ABytes, const std::string& ACharset, std::string& AText, std::string& AError) {
  const iconv_t Raw = iconv_open("UTF-8", ACharset.c_str());
  if (Raw == reinterpret_cast<iconv_t>(-1)) {
    AError = "unknown character set " + ACharset;
    return false;
  }
  TIconvPtr Handle(new iconv_t(Raw));
  // A copy, because iconv takes a non-const char**.
  std::string In = ABytes;
  std::string Out(In.size() * 4 + 16, '\0');
  char* InPtr = In.data();
  size_t InLeft = In.size();
  char* OutPtr = Out.data();
  size_t OutLeft = Out.size();
  if (iconv(*Handle, &InPtr, &InLeft, &OutPtr, &OutLeft) == static_cast<size_t>(-1)) {
    AError = FormatText("not readable as %s (byte %zu)", ACharset.c_str(), In.size() - InLeft);
    return false;
  }
  // Keeps only the bytes iconv wrote.
  Out.resize(Out.size() - OutLeft);
  AText = Out;
  return true;
}

// libcue's text of one CD-TEXT field; empty when absent.
std::string CdText(Cdtext* AText, Pti AField) {
  if (!AText) return std::string();
  const char* Value = cdtext_get(AField, AText);
  return Value ? Value : std::string();
}

// A REM value without its quotes.
std::string Unquoted(std::string AValue) {
  while (!AValue.empty() && (AValue.back() == ' ' || AValue.back() == '\t')) AValue.pop_back();
  // Trailing blanks are dropped first, then one pair of enclosing quotes: `"Rock" ` gives Rock.
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"') return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

// What libcue leaves out: the disc's REM lines but DATE, and the tracks' own numbers.
void ReadLinesLibcueSkips(const std::string& AText, TCueSheet& ASheet, std::vector<int>& ANumbers) {
  // Once a TRACK line is seen, every later REM line belongs to a track and is skipped. Every TRACK
  // number is still recorded in order, data tracks too, which keeps the list aligned with libcue's
  // track indexes. For example, atoi("03 AUDIO") gives 3.
  std::istringstream Lines(AText);
  std::string Line;
  bool InTrack = false;
  while (std::getline(Lines, Line)) {
    size_t At = Line.find_first_not_of(" \t");
    if (At == std::string::npos) continue;
    Line = Line.substr(At);
    if (Line.compare(0, 6, "TRACK ") == 0) {
      InTrack = true;
      ANumbers.push_back(std::atoi(Line.c_str() + 6));
      continue;
    }
    if (InTrack || Line.compare(0, 4, "REM ") != 0) continue;
    std::string Rest = Line.substr(4);
    const size_t Space = Rest.find_first_of(" \t");
    if (Space == std::string::npos) continue;
    const std::string Key = UpperCase(Rest.substr(0, Space));
    const std::string Value = Unquoted(Rest.substr(Rest.find_first_not_of(" \t", Space)));
    // DATE is kept from here; libcue's REM_DATE only fills it when this left it empty.
    if (Key == "DATE") ASheet.Date = Value;
    else if (Key == "GENRE") ASheet.Genre = Value;
    else if (Key == "DISCID") ASheet.DiscId = Value;
    else if (Key == "COMMENT") ASheet.Comment = Value;
    else if (Key == "DISCNUMBER") ASheet.DiscNumber = Value;
  }
}

}  // namespace

// Multiplying before dividing keeps the result exact: 1 frame at 44100 gives 44100 / 75 = 588
// samples.
int64_t CueFramesToSamples(int64_t AFrames, int ARate) { return AFrames * ARate / CueFramesPerSecond; }

std::string CueTimeText(int64_t AFrames) {
  // For 234750 frames: 234750 / 4500 = 52 minutes, 234750 / 75 % 60 = 10 seconds, and 234750 % 75
  // = 0 frames, which gives "52:10:00".
  return FormatText("%02lld:%02lld:%02lld", static_cast<long long>(AFrames / (60 * CueFramesPerSecond)),
                    static_cast<long long>(AFrames / CueFramesPerSecond % 60),
                    static_cast<long long>(AFrames % CueFramesPerSecond));
}

const std::vector<std::string>& CueCharsetChoices() {
  static const std::vector<std::string> Choices = {"ISO-8859-1",   "WINDOWS-1252", "WINDOWS-1251", "KOI8-R",
                                                   "ISO-8859-2",   "WINDOWS-1250", "ISO-8859-15",  "SHIFT_JIS",
                                                   "GB18030",      "BIG5",         "EUC-KR",       "WINDOWS-1253"};
  return Choices;
}

std::string DefaultCueCharset() {
  // ANSI_X3.4-1968 is ASCII's formal name; an empty, UTF-8 or ASCII codeset falls back to
  // WINDOWS-1252.
  const char* Locale = nl_langinfo(CODESET);
  const std::string Name = Locale ? UpperCase(Locale) : std::string();
  if (Name.empty() || Name == "UTF-8" || Name == "ANSI_X3.4-1968" || Name == "ASCII") return "WINDOWS-1252";
  return Name;
}

std::string CharsetShownName(const std::string& ACharset) {
  // Aliases are normalized first, so "cp1251" shows as "Windows-1251".
  const std::string Name = IconvName(ACharset);
  if (Name == "ISO-8859-1") return "Latin-1";
  if (Name.compare(0, 8, "WINDOWS-") == 0) return "Windows-" + Name.substr(8);
  return Name;
}

bool KnownCharset(const std::string& ACharset) {
  // Opens a converter only to test the name, and closes it at once.
  const iconv_t Raw = iconv_open("UTF-8", IconvName(ACharset).c_str());
  if (Raw == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(Raw);
  return true;
}

bool CueTextToUtf8(const std::string& ABytes, const std::string& ACharset, std::string& AText, std::string& AUsed,
                   std::string& AError) {
  // The byte order mark is dropped before the UTF-8 test. Text that is valid UTF-8, plain ASCII
  // included, is never converted, even when ACharset is given.
  std::string Bytes = ABytes;
  if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) Bytes.erase(0, 3);
  if (IsUtf8(Bytes)) {
    AText = Bytes;
    AUsed = "UTF-8";
    return true;
  }
  const std::string Name = IconvName(ACharset.empty() ? DefaultCueCharset() : ACharset);
  AUsed = CharsetShownName(Name);
  return ConvertToUtf8(Bytes, Name, AText, AError);
}

bool ParseCueSheet(const std::string& AText, TCueSheet& ASheet, std::string& AError) {
  // Reset first, so nothing from a previous sheet survives into this one.
  ASheet = TCueSheet();
  // libcue reads lines that end in a line feed alone, the last one too.
  std::string Text;
  Text.reserve(AText.size() + 1);
  for (char C : AText)
    if (C != '\r') Text += C;
  Text += '\n';
  std::vector<int> Numbers;
  // Runs before the lock is taken; it does not touch libcue.
  ReadLinesLibcueSkips(Text, ASheet, Numbers);
  // libcue's parser keeps its state in globals: one parse at a time in the process.
  static std::mutex ParserLock;
  std::lock_guard<std::mutex> Guard(ParserLock);
  TCdPtr Disc(cue_parse_string(Text.c_str()));
  if (!Disc) {
    AError = "not a cue sheet libcue can read";
    return false;
  }
  ASheet.Title = CdText(cd_get_cdtext(Disc.get()), PTI_TITLE);
  ASheet.Performer = CdText(cd_get_cdtext(Disc.get()), PTI_PERFORMER);
  ASheet.Songwriter = CdText(cd_get_cdtext(Disc.get()), PTI_SONGWRITER);
  // Fallback only: a DATE from the REM lines read above wins.
  if (Rem* Remarks = cd_get_rem(Disc.get()); Remarks && ASheet.Date.empty())
    if (const char* Date = rem_get(REM_DATE, Remarks)) ASheet.Date = Date;
  const int Count = cd_get_ntrack(Disc.get());
  for (int I = 1; I <= Count; ++I) {
    const Track* T = cd_get_track(Disc.get(), I);
    // Non-audio tracks are skipped, so a sheet of data tracks alone ends in the error below.
    if (!T || track_get_mode(T) != MODE_AUDIO) continue;
    TCueTrack Out;
    // Pairs by position; when fewer TRACK lines were read than libcue reports, libcue's own index
    // stands in.
    Out.Number = I - 1 < static_cast<int>(Numbers.size()) ? Numbers[I - 1] : I;
    if (const char* File = track_get_filename(T)) Out.File = File;
    Out.Title = CdText(track_get_cdtext(T), PTI_TITLE);
    Out.Performer = CdText(track_get_cdtext(T), PTI_PERFORMER);
    Out.Songwriter = CdText(track_get_cdtext(T), PTI_SONGWRITER);
    if (const char* Isrc = track_get_isrc(T)) Out.Isrc = Isrc;
    Out.Index0 = track_get_index(T, 0);
    Out.Index1 = track_get_index(T, 1);
    // A negative index counts as absent; without INDEX 01 the track's start is used.
    if (Out.Index1 < 0) Out.Index1 = track_get_start(T);
    // Afterwards Index0 is either -1 or no later than Index1.
    if (Out.Index0 < 0 || Out.Index0 > Out.Index1) Out.Index0 = -1;
    ASheet.Tracks.push_back(Out);
    // Each file is kept once, in order of first use: tracks in A, B, A give Files = A, B.
    if (!Out.File.empty() && (ASheet.Files.empty() || ASheet.Files.back() != Out.File)) {
      bool Known = false;
      for (const std::string& F : ASheet.Files) Known |= F == Out.File;
      if (!Known) ASheet.Files.push_back(Out.File);
    }
  }
  if (ASheet.Tracks.empty()) {
    AError = "the sheet has no audio track";
    return false;
  }
  return true;
}

bool ReadCueSheet(const std::string& AFileName, const std::string& ACharset, TCueSheet& ASheet, std::string& AWarning,
                  std::string& AError) {
  // Binary mode, so the decoder sees the bytes unchanged.
  std::ifstream In(AFileName, std::ios::binary);
  if (!In) {
    AError = "[" + ExtractFileName(AFileName) + "] cannot be read";
    return false;
  }
  std::ostringstream Bytes;
  Bytes << In.rdbuf();
  std::string Text, Used, Error;
  const std::string Name = "[" + ExtractFileName(AFileName) + "] ";
  if (!CueTextToUtf8(Bytes.str(), ACharset, Text, Used, Error)) {
    AError = Name + "not UTF-8, and " + Error;
    return false;
  }
  // Set even when parsing fails below; it stays empty for UTF-8 text.
  AWarning = Used == "UTF-8" ? std::string() : Name + "not UTF-8: read as " + Used;
  if (!ParseCueSheet(Text, ASheet, Error)) {
    AError = Name + Error;
    return false;
  }
  return true;
}
