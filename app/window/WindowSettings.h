// The window's settings: the output folder and the same-folder choice that the
// command line shares, and the window's own keys beside them in the same file.
#pragma once

#include <QByteArray>

#include <map>
#include <string>

#include "BatchTypes.h"
#include "Settings.h"

struct TWindowSettings {
  static constexpr const char* JobsKey = "intJobs";
  static constexpr const char* ThreadsPerFileKey = "intThreadsPerFile";
  static constexpr const char* BitrateKey = "intBitrate";
  static constexpr const char* VbrKey = "intVbrQuality";
  static constexpr const char* PictureKey = "booShowPicture";
  static constexpr const char* KeepStoppedKey = "booKeepStopped";
  static constexpr const char* GeometryKey = "strWindow";
  static constexpr const char* AbrKey = "intAbr";
  static constexpr const char* KeepStructureKey = "booKeepStructure";
  static constexpr const char* NamePatternKey = "strNamePattern";
  static constexpr const char* ExistingKey = "intExisting";
  static constexpr const char* Id3v24Key = "booId3v24";
  static constexpr const char* Id3v1Key = "booId3v1";
  static constexpr const char* FormatKey = "strFormat";
  static constexpr const char* KeepSurroundKey = "booKeepSurround";
  static constexpr const char* ReencodeKey = "booReencode";
  // Each format's quality under "intQuality" and its name ("intQualityopus"); MP3 keeps
  // the three keys above, which older versions read as they did.
  static constexpr const char* QualityKeyPrefix = "intQuality";
  static constexpr const char* CopyExtrasKey = "booCopyExtras";
  static constexpr const char* ExtractCoverKey = "booExtractCover";
  static constexpr const char* TrashSourcesKey = "booTrashSources";
  static constexpr const char* ReplayGainKey = "intReplayGain";
  static constexpr const char* NormalizeKey = "booNormalize";
  static constexpr const char* CueTracksKey = "booCueTracks";
  static constexpr const char* CueCharsetKey = "strCueCharset";

  // What a batch does with an output that exists already.
  enum class TExisting { Number = 0, Skip = 1, Replace = 2 };

  explicit TWindowSettings(TSettingsPlaces APlaces = TSettingsPlaces::OfThisProgram());

  // Missing keys and unreadable files give the defaults.
  void Load();
  // False when the file could not be written.
  bool Save() const;
  // The batch these settings choose; the output folder as the settings name it.
  TBatchSettings BatchSettings() const;

  TSettings Common;
  int Jobs = -1;          // conversions at once; -1: one per processor
  int ThreadsPerFile = 0;  // MP3 encoders one file may use; 0: automatic
  int BitrateKbits = -1;  // -1: the source's
  int VbrQuality = -1;    // 0 .. 9: variable bit rate at that level, over BitrateKbits
  bool ShowPicture = false;
  bool KeepStopped = false;  // a stopped file keeps its shorter output, named as stopped
  int AbrKbits = -1;         // average bit rate, when neither of the two above is chosen
  bool KeepStructure = false;
  std::string NamePattern;   // empty: outputs keep their input's name
  TExisting Existing = TExisting::Number;
  bool Id3v24 = false;
  bool Id3v1 = false;
  std::string Format = "mp3";  // the output format's name (OutputFormats.h)
  // Each format's quality on its own scale (MP3 aside); a format missing here gets "Source".
  std::map<std::string, int> Qualities;
  bool KeepSurround = false;  // FLAC, WAV, Opus and AAC keep more than two channels
  bool Reencode = false;      // inputs already of the output's codec are encoded again
  // The quality of Format, -1 for "Source".
  int Quality() const;
  bool CopyExtras = false;    // with a folder structure or a name pattern (TBatchSettings)
  bool ExtractCover = false;
  bool TrashSources = false;  // sources go to the trash once their outputs are whole
  TReplayGain ReplayGain = TReplayGain::Off;  // kept as 0 off, 1 track, 2 album
  bool Normalize = false;
  bool CueTracks = true;   // disc images with a cue sheet are listed as their tracks
  std::string CueCharset;  // a sheet that is not UTF-8 is read in it; empty: the locale's
  QByteArray Geometry;  // the window's place and size, as Qt saves it
};
