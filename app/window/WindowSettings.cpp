/*
 * Reads and writes the window's keys in the same INI file as the shared TSettings, and turns them
 * into the settings of a batch. Load and Save both handle Common first and then reopen
 * Common.FileName() for the window's own keys. Load checks the numbers, the name pattern, the cue
 * charset and the format name it reads, and falls back to a default on anything it cannot use.
 * BatchSettings settles how the options interact: the three MP3 rate modes exclude one another,
 * and some options take effect only when outputs get their own folder structure.
 */
#include "WindowSettings.h"

#include <algorithm>

#include "CueSheet.h"
#include "LibraryWalk.h"
#include "MyUtils.h"
#include "OutputFormats.h"

namespace {

// An integer key; ADefault when it is missing or not a number.
int ReadInt(const TIniFile& AIni, const char* AKey, int ADefault) {
  int32_t Value = 0;
  if (!ParseInteger(AIni.ReadString(TSettings::Section, AKey, ""), Value)) return ADefault;
  // Only -1 through 1000000 pass. "abc", "-5" and "2000000" all give ADefault. -1 passes because
  // the fields use it to mean "automatic" or "the source's".
  return Value >= -1 && Value <= 1000000 ? Value : ADefault;
}

}  // namespace

TWindowSettings::TWindowSettings(TSettingsPlaces APlaces) : Common(std::move(APlaces)) {}

void TWindowSettings::Load() {
  Common.Load();
  TIniFile Ini;
  Ini.Load(Common.FileName());
  Jobs = ReadInt(Ini, JobsKey, -1);
  // Clamped rather than reset: 100 becomes 64, and -1 becomes 0 (automatic).
  ThreadsPerFile = std::clamp(ReadInt(Ini, ThreadsPerFileKey, 0), 0, 64);
  BitrateKbits = ReadInt(Ini, BitrateKey, -1);
  VbrQuality = ReadInt(Ini, VbrKey, -1);
  // ReadInt lets up to 1000000 through, but VBR levels stop at 9, so 12 becomes -1 (no VBR).
  if (VbrQuality > 9) VbrQuality = -1;
  ShowPicture = Ini.ReadBool(TSettings::Section, PictureKey, false);
  KeepStopped = Ini.ReadBool(TSettings::Section, KeepStoppedKey, false);
  AbrKbits = ReadInt(Ini, AbrKey, -1);
  // An average rate above 320 kbit/s is dropped back to -1.
  if (AbrKbits > 320) AbrKbits = -1;
  KeepStructure = Ini.ReadBool(TSettings::Section, KeepStructureKey, false);
  NamePattern = Ini.ReadString(TSettings::Section, NamePatternKey, "");
  // A pattern written by hand that cannot name files is left out rather than failing every batch.
  if (std::string Why; !NamePattern.empty() && !CheckNamePattern(NamePattern, Why)) NamePattern.clear();
  const int Existing = ReadInt(Ini, ExistingKey, 0);
  // 0, 1 and 2 map to Number, Skip and Replace. Anything else, including the -1 that ReadInt lets
  // through, gives Number. The local name hides the member, hence this->.
  this->Existing = Existing >= 0 && Existing <= 2 ? static_cast<TExisting>(Existing) : TExisting::Number;
  Id3v24 = Ini.ReadBool(TSettings::Section, Id3v24Key, false);
  Id3v1 = Ini.ReadBool(TSettings::Section, Id3v1Key, false);
  CopyExtras = Ini.ReadBool(TSettings::Section, CopyExtrasKey, false);
  ExtractCover = Ini.ReadBool(TSettings::Section, ExtractCoverKey, false);
  TrashSources = Ini.ReadBool(TSettings::Section, TrashSourcesKey, false);
  const int Gain = ReadInt(Ini, ReplayGainKey, 0);
  // Same mapping as Existing: any value outside 0..2 gives Off.
  ReplayGain = Gain >= 0 && Gain <= 2 ? static_cast<TReplayGain>(Gain) : TReplayGain::Off;
  Normalize = Ini.ReadBool(TSettings::Section, NormalizeKey, false);
  CueTracks = Ini.ReadBool(TSettings::Section, CueTracksKey, true);
  CueCharset = Ini.ReadString(TSettings::Section, CueCharsetKey, "");
  // A charset that KnownCharset rejects is cleared, so sheets are read in the locale's charset.
  if (!CueCharset.empty() && !KnownCharset(CueCharset)) CueCharset.clear();
  // The geometry is binary, so it is kept as base64 text in the INI file.
  Geometry = QByteArray::fromBase64(QByteArray::fromStdString(Ini.ReadString(TSettings::Section, GeometryKey, "")));
  // A name no format has (a newer version's, or one written by hand) falls back to MP3.
  const TOutputFormat* Chosen = FindFormat(Ini.ReadString(TSettings::Section, FormatKey, "mp3"));
  Format = Chosen ? Chosen->Name : Mp3Format().Name;
  // Cleared so that a second Load keeps no quality from the first.
  Qualities.clear();
  for (const TOutputFormat& Known : KnownFormats()) {
    if (Known.IsMp3()) continue;
    const int Value = ReadInt(Ini, (QualityKeyPrefix + Known.Name).c_str(), -1);
    // A value is kept only if it is non-negative and CheckQuality accepts it for that format.
    // Otherwise the format has no entry and counts as "Source". MP3 never gets an entry.
    if (std::string Why; Value >= 0 && CheckQuality(Known, Value, Why)) Qualities[Known.Name] = Value;
  }
  KeepSurround = Ini.ReadBool(TSettings::Section, KeepSurroundKey, false);
  Reencode = Ini.ReadBool(TSettings::Section, ReencodeKey, false);
}

int TWindowSettings::Quality() const {
  const auto Found = Qualities.find(Format);
  // -1 whenever Format has no entry, which is always the case for MP3.
  return Found == Qualities.end() ? -1 : Found->second;
}

bool TWindowSettings::Save() const {
  // Common writes the file first; it is then reloaded so the window's keys are merged into it. If
  // either step fails, false is returned without writing the window's keys.
  if (!Common.Save()) return false;
  TIniFile Ini;
  if (!Ini.Load(Common.FileName())) return false;
  Ini.WriteString(TSettings::Section, JobsKey, std::to_string(Jobs));
  Ini.WriteString(TSettings::Section, ThreadsPerFileKey, std::to_string(ThreadsPerFile));
  Ini.WriteString(TSettings::Section, BitrateKey, std::to_string(BitrateKbits));
  Ini.WriteString(TSettings::Section, VbrKey, std::to_string(VbrQuality));
  Ini.WriteBool(TSettings::Section, PictureKey, ShowPicture);
  Ini.WriteBool(TSettings::Section, KeepStoppedKey, KeepStopped);
  Ini.WriteString(TSettings::Section, GeometryKey, Geometry.toBase64().toStdString());
  Ini.WriteString(TSettings::Section, AbrKey, std::to_string(AbrKbits));
  Ini.WriteBool(TSettings::Section, KeepStructureKey, KeepStructure);
  Ini.WriteString(TSettings::Section, NamePatternKey, NamePattern);
  Ini.WriteString(TSettings::Section, ExistingKey, std::to_string(static_cast<int>(Existing)));
  Ini.WriteBool(TSettings::Section, Id3v24Key, Id3v24);
  Ini.WriteBool(TSettings::Section, Id3v1Key, Id3v1);
  Ini.WriteString(TSettings::Section, FormatKey, Format);
  for (const TOutputFormat& Known : KnownFormats())
    if (!Known.IsMp3()) {
      const auto Found = Qualities.find(Known.Name);
      // Every non-MP3 format gets a key. A format without a quality is written as -1, which Load
      // skips because it requires Value >= 0.
      Ini.WriteString(TSettings::Section, QualityKeyPrefix + Known.Name,
                      std::to_string(Found == Qualities.end() ? -1 : Found->second));
    }
  Ini.WriteBool(TSettings::Section, KeepSurroundKey, KeepSurround);
  Ini.WriteBool(TSettings::Section, ReencodeKey, Reencode);
  Ini.WriteBool(TSettings::Section, CopyExtrasKey, CopyExtras);
  Ini.WriteBool(TSettings::Section, ExtractCoverKey, ExtractCover);
  Ini.WriteBool(TSettings::Section, TrashSourcesKey, TrashSources);
  Ini.WriteString(TSettings::Section, ReplayGainKey, std::to_string(static_cast<int>(ReplayGain)));
  Ini.WriteBool(TSettings::Section, NormalizeKey, Normalize);
  Ini.WriteBool(TSettings::Section, CueTracksKey, CueTracks);
  Ini.WriteString(TSettings::Section, CueCharsetKey, CueCharset);
  return Ini.Save(Common.FileName());
}

TBatchSettings TWindowSettings::BatchSettings() const {
  TBatchSettings Settings;
  Settings.SameFolder = Common.SameFolder;
  // An output folder is set only when outputs do not go beside their sources. An empty Output
  // means the default folder.
  if (!Settings.SameFolder) Settings.OutputFolder = Common.Output.empty() ? Common.DefaultOutput() : Common.Output;
  Settings.Jobs = Jobs;
  Settings.ThreadsPerFile = ThreadsPerFile;
  Settings.VbrQuality = VbrQuality;
  // VBR beats CBR, which beats ABR. Example: VBR 4, bitrate 256, ABR 160 gives VBR 4 with the
  // other two at -1. VBR -1 with bitrate 256 gives CBR 256 and ABR -1. ABR 160 survives only when
  // VBR is -1 and the bitrate is not above 0.
  Settings.BitrateKbits = VbrQuality >= 0 ? -1 : BitrateKbits;
  Settings.AbrKbits = VbrQuality >= 0 || BitrateKbits > 0 ? -1 : AbrKbits;
  Settings.SourceCbr = Common.SourceCbr;
  Settings.KeepStructure = KeepStructure && !Common.SameFolder;
  Settings.NamePattern = NamePattern;
  Settings.SkipExisting = Existing == TExisting::Skip;
  Settings.ReplaceExisting = Existing == TExisting::Replace;
  Settings.Id3.Version24 = Id3v24;
  Settings.Id3.Version1 = Id3v1;
  Settings.KeepStopped = KeepStopped;
  Settings.Format = FormatNamed(Format).Name;
  Settings.Quality = Quality();
  // Extra channels are kept only if the chosen format allows them.
  Settings.KeepSurround = KeepSurround && FormatNamed(Format).MaySurround;
  Settings.Reencode = Reencode;
  // For a format other than MP3, all three MP3 rate fields become -1; the quality comes from
  // Quality() instead.
  if (!FormatNamed(Format).IsMp3()) Settings.BitrateKbits = Settings.VbrQuality = Settings.AbrKbits = -1;
  // Extras fill each album's own folder: without a structure every album would share one.
  const bool AlbumFolders = Settings.KeepStructure || (!NamePattern.empty() && !Common.SameFolder);
  Settings.CopyExtras = CopyExtras && AlbumFolders;
  Settings.ExtractCover = ExtractCover && AlbumFolders;
  Settings.MoveSourcesToTrash = TrashSources;
  Settings.ReplayGain = ReplayGain;
  Settings.Normalize = Normalize;
  Settings.Cue.Off = !CueTracks;
  Settings.Cue.Charset = CueCharset;
  Settings.LogLevel = llQuiet;
  return Settings;
}
