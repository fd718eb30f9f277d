// Cue sheets: a sheet's text read as UTF-8 (or in a legacy character set the user
// chooses), parsed with libcue into plain values, and CD frame positions as samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A CD has 75 frames a second (588 samples at 44.1 kHz).
constexpr int CueFramesPerSecond = 75;

struct TCueTrack {
  int Number = 0;    // as the sheet numbers it
  std::string File;  // the FILE it lies in, as the sheet names it
  std::string Title, Performer, Songwriter, Isrc;
  int64_t Index0 = -1;  // INDEX 00 in CD frames from its file's start; -1 when the sheet has none
  int64_t Index1 = 0;   // INDEX 01
};

struct TCueSheet {
  std::string Title, Performer, Songwriter;
  std::string Date, Genre, DiscId, Comment, DiscNumber;  // from the disc's REM lines
  std::vector<std::string> Files;  // the FILE names, in order, each once
  std::vector<TCueTrack> Tracks;   // the audio tracks, in order
};

// AFrames CD frames at ARate samples a second, exactly: AFrames * ARate / 75.
int64_t CueFramesToSamples(int64_t AFrames, int ARate);
// "52:10:00": minutes, seconds and frames, as a sheet writes them.
std::string CueTimeText(int64_t AFrames);

// The legacy character sets the window offers (the names iconv takes); any other
// name iconv knows is taken too.
const std::vector<std::string>& CueCharsetChoices();
// The locale's character set, or Windows-1252 when the locale's is UTF-8 or ASCII
// (they read no other text).
std::string DefaultCueCharset();
// A charset as the user reads its name: "Latin-1", "Windows-1251"; others as iconv names them.
std::string CharsetShownName(const std::string& ACharset);
// Whether iconv reads ACharset ("Latin-1", "Windows-1251" and the like are taken too).
bool KnownCharset(const std::string& ACharset);

// A sheet's bytes as UTF-8: as they are when they are UTF-8 (a byte order mark
// removed), else converted from ACharset (empty: DefaultCueCharset). AUsed says which
// it was, as the user reads it ("UTF-8", "Latin-1", "Windows-1251"). False with the reason when ACharset is unknown or
// does not read the bytes.
bool CueTextToUtf8(const std::string& ABytes, const std::string& ACharset, std::string& AText, std::string& AUsed,
                   std::string& AError);

// Parses a sheet's UTF-8 text. False with the reason when libcue cannot read it or it
// has no audio track.
bool ParseCueSheet(const std::string& AText, TCueSheet& ASheet, std::string& AError);

// Reads, decodes and parses a sheet. AWarning tells a sheet that was not UTF-8:
// "[album.cue] not UTF-8: read as Windows-1251".
bool ReadCueSheet(const std::string& AFileName, const std::string& ACharset, TCueSheet& ASheet, std::string& AWarning,
                  std::string& AError);
