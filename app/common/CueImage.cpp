/*
 * Splits a disc image, one audio file with a cue sheet, into the tracks of its sheet. The sheet
 * comes from a .cue file beside the audio, else from a CUESHEET tag, else from a FLAC cue sheet
 * block. TSheetFinder caches each folder's parsed sheets. CutSheet keeps the sheet's tracks for
 * the file, checks that their starts rise and lie inside the audio, and deals with the sound
 * before the first track. It gives each track its first sample, length, label and tags.
 * ExpandImages turns a list of files into tracks, and a refusal travels as a listing of one track
 * that holds only its reason.
 */
#include "CueImage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "MediaCheck.h"
#include "Mp3Tags.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// The last part of a FILE line's name, whichever separator the ripping system used.
std::string SheetFileName(const std::string& AName) {
  // For "C:\rip\disc.wav" and for "rip/disc.wav" alike, this gives "disc.wav".
  const size_t Slash = AName.find_last_of("/\\");
  return Slash == std::string::npos ? AName : AName.substr(Slash + 1);
}

// Only the last extension goes: "disc.flac" gives "disc".
std::string StemOf(const std::string& AName) { return fs::path(AName).stem().string(); }

// Whether a sheet's FILE name stands for AAudioName: the same name, or (a rip encoded
// again) the same base name.
bool NamesFile(const std::string& ASheetName, const std::string& AAudioName, bool AExactOnly) {
  // An exact name wins at once. Otherwise, unless AExactOnly is set, the stems are compared
  // case-insensitively, so a sheet naming "Disc.WAV" matches "disc.flac".
  const std::string Name = SheetFileName(ASheetName);
  if (Name == AAudioName) return true;
  return !AExactOnly && LowerCase(StemOf(Name)) == LowerCase(StemOf(AAudioName));
}

// "48:03.2": an image's length for a refusal.
std::string LengthText(int64_t ASamples, int ARate) {
  // The length is truncated to tenths of a second. 127,149,120 samples at 44100 Hz give 28832
  // tenths: 28832 / 600 = 48 minutes, 2883 % 60 = 3 seconds and 2 tenths, so "48:03.2".
  const int64_t Tenths = ASamples * 10 / ARate;
  return FormatText("%lld:%02lld.%lld", static_cast<long long>(Tenths / 600), static_cast<long long>(Tenths / 10 % 60),
                    static_cast<long long>(Tenths % 10));
}

std::string PositionText(int64_t APosition, bool ASamplePositions, int ARate) {
  // Sheet and tag positions are in the sheet's own time units, while a FLAC block's positions are
  // samples. Each kind is shown in its own form.
  if (!ASamplePositions) return CueTimeText(APosition);
  return LengthText(APosition, ARate);
}

// Takes ABytes bytes, most significant first, and fits up to 8 bytes. For example, 00 01 02 gives
// 258.
uint64_t BigEndian(const unsigned char* AData, int ABytes) {
  uint64_t Value = 0;
  for (int I = 0; I < ABytes; ++I) Value = (Value << 8) | AData[I];
  return Value;
}

void AddTag(TTagPairs& ATags, const std::string& AName, const std::string& AValue) {
  // Empty values are dropped, and names pass through GenericTagName.
  if (!AValue.empty()) ATags.emplace_back(GenericTagName(AName), AValue);
}

// The sheet's tags for one track, over the image's own: an image's own title names
// the album, so a track without a title gets none; the image's sheet stays with it.
TTagPairs TrackTags(const TCueSheet& ASheet, const TCueTrack& ATrack, int ATotal) {
  // The title goes in even when empty, unlike the fields passed through AddTag. CUESHEET and the
  // two total tags go in with empty values too, so these entries stand over the image's own.
  TTagPairs Tags;
  Tags.emplace_back("title", ATrack.Title);
  AddTag(Tags, "artist", ATrack.Performer.empty() ? ASheet.Performer : ATrack.Performer);
  AddTag(Tags, "album", ASheet.Title);
  AddTag(Tags, "album_artist", ASheet.Performer);
  AddTag(Tags, "composer", ATrack.Songwriter.empty() ? ASheet.Songwriter : ATrack.Songwriter);
  AddTag(Tags, "ISRC", ATrack.Isrc);
  AddTag(Tags, "date", ASheet.Date);
  AddTag(Tags, "genre", ASheet.Genre);
  AddTag(Tags, "comment", ASheet.Comment);
  AddTag(Tags, "DISCID", ASheet.DiscId);
  AddTag(Tags, "disc", ASheet.DiscNumber);
  // ATotal counts every track of the sheet, even the tracks of its other files.
  Tags.emplace_back("track", FormatText("%d/%d", ATrack.Number, ATotal));
  for (const char* Gone : {"CUESHEET", "tracktotal", "totaltracks"}) Tags.emplace_back(Gone, std::string());
  return Tags;
}

std::string TrackLabel(const TCueSheet& ASheet, const TCueTrack& ATrack) {
  // This gives "03 Song — Artist", or "03 Track 03" when the track has no title. The track's
  // performer is used first, then the sheet's performer.
  const std::string Performer = ATrack.Performer.empty() ? ASheet.Performer : ATrack.Performer;
  std::string Label = FormatText("%02d ", ATrack.Number) +
                      (ATrack.Title.empty() ? FormatText("Track %02d", ATrack.Number) : ATrack.Title);
  if (!Performer.empty()) Label += " \u2014 " + Performer;
  return Label;
}

// Callers tell a refusal by a non-empty Refusal on the listing's first track.
TImageListing Refused(const std::string& AWhy) {
  TImageListing Listing;
  TImageTrack Track;
  Track.Refusal = AWhy;
  Listing.Tracks.push_back(Track);
  return Listing;
}

// Exact file names are tried first. Stem matches are tried only when no track matches exactly, so
// a rip encoded again is still found without mixing in files that share only a stem.
TImageListing CutSheet(const TCueSheet& ASheet, const std::string& ASheetName, const std::string& AAudioFile,
                       bool AAllFiles, bool ASamplePositions, int ARate, int64_t AImageSamples,
                       const std::function<int(int64_t)>& ASoundBefore) {
  TImageListing Listing;
  const std::string AudioName = ExtractFileName(AAudioFile);
  std::vector<TCueTrack> Tracks;
  for (const TCueTrack& T : ASheet.Tracks)
    if (AAllFiles || NamesFile(T.File, AudioName, true)) Tracks.push_back(T);
  if (Tracks.empty() && !AAllFiles)
    for (const TCueTrack& T : ASheet.Tracks)
      if (NamesFile(T.File, AudioName, false)) Tracks.push_back(T);
  // An empty listing tells the caller that the file is no image of this sheet.
  if (Tracks.empty()) return Listing;
  const std::string Lead = "[" + ASheetName + "] ";
  const auto Samples = [&](int64_t APosition) {
    return ASamplePositions ? APosition : CueFramesToSamples(APosition, ARate);
  };
  const int Total = static_cast<int>(ASheet.Tracks.size());
  for (size_t I = 0; I < Tracks.size(); ++I) {
    const TCueTrack& T = Tracks[I];
    const int64_t First = Samples(T.Index1);
    // A negative AImageSamples means the length is unknown, and then this check is skipped. A
    // track that starts at or beyond the last sample is refused.
    if (AImageSamples >= 0 && First >= AImageSamples)
      return Refused(Lead + FormatText("track %d starts at ", T.Number) + PositionText(T.Index1, ASamplePositions, ARate) +
                     ", after the end of " + AudioName + " (" + LengthText(AImageSamples, ARate) + ")");
    // Starts must rise strictly, so two tracks at the same position are refused.
    if (I > 0 && First <= Samples(Tracks[I - 1].Index1))
      return Refused(Lead + FormatText("track %d starts at ", T.Number) + PositionText(T.Index1, ASamplePositions, ARate) +
                     FormatText(", not after track %d", Tracks[I - 1].Number));
  }
  // In a sheet of several files, what comes before a file's first track (its pregap,
  // INDEX 00 at the file's start) goes with that track: nothing of the file is lost.
  const bool OwnsTheStart = Tracks.front().Number != ASheet.Tracks.front().Number;
  // Sound before the disc's first track is kept as a track of its own; a pregap of
  // digital silence is nothing to keep.
  const int64_t Lead0 = Samples(Tracks.front().Index1);
  // Sound before the first track is checked only in the file that holds the disc's first track. A
  // read failure (below 0) refuses the image. Sound (above 0) becomes track 0, "00 Pregap", from
  // sample 0 up to Lead0. Silence (0) only adds a warning.
  if (Lead0 > 0 && !OwnsTheStart) {
    const int Sound = ASoundBefore(Lead0);
    if (Sound < 0) return Refused(Lead + "the sound before track " + std::to_string(Tracks.front().Number) +
                                  " cannot be read from " + AudioName);
    if (Sound > 0) {
      TCueTrack Pregap;
      Pregap.Number = 0;
      Pregap.Title = "Pregap";
      Pregap.Index1 = 0;
      Tracks.insert(Tracks.begin(), Pregap);
    } else {
      Listing.Warnings.push_back(Lead + "the silence before track " + std::to_string(Tracks[0].Number) + " (" +
                                 LengthText(Lead0, ARate) + ") is left out");
    }
  }
  // Each track runs to the next track's start, and the last one gets -1 for the rest of the file.
  // For example, starts at 0, 44100 and 88200 give lengths of 44100, 44100 and -1.
  for (size_t I = 0; I < Tracks.size(); ++I) {
    const TCueTrack& T = Tracks[I];
    TImageTrack Track;
    Track.Number = T.Number;
    Track.Total = Total;
    Track.SampleRate = ARate;
    // The first track of a later file takes that file's start, its pregap, from sample 0.
    Track.FirstSample = I == 0 && OwnsTheStart ? 0 : Samples(T.Index1);
    if (I + 1 < Tracks.size())
      Track.Samples = Samples(Tracks[I + 1].Index1) - Track.FirstSample;
    else
      Track.Samples = -1;
    Track.Sheet = ASheetName;
    Track.Label = TrackLabel(ASheet, T);
    Track.Tags = TrackTags(ASheet, T, Total);
    Listing.Tracks.push_back(Track);
  }
  return Listing;
}

bool ReadSheetFile(const std::string& AFileName, const std::string& ACharset, TCueSheet& ASheet,
                   std::string& AWarning) {
  // The error text is dropped, and callers see only whether the sheet was read.
  std::string Error;
  return ReadCueSheet(AFileName, ACharset, ASheet, AWarning, Error);
}

// The extension test is case-insensitive, so "DISC.CUE" counts.
bool IsSheetName(const fs::path& APath) { return LowerCase(APath.extension().string()) == ".cue"; }

// Whether a FLAC file's metadata holds a cue sheet block or a CUESHEET comment: read
// from its first bytes, so that files without one are not opened by the libraries.
bool FlacMayHoldSheet(const std::string& AFileName) {
  // Each FLAC metadata block header is one byte (bit 7 marks the last block, the low 7 bits give
  // the type) and then a 24-bit length. Type 5 is a cue sheet block, and type 4 the Vorbis
  // comment, which is searched case-insensitively for "cuesheet=". Other blocks are skipped
  // unread, and the walk ends after the last block.
  std::ifstream In(AFileName, std::ios::binary);
  char Head[10];
  if (!In.read(Head, 4)) return false;
  if (std::equal(Head, Head + 3, "ID3")) return true;  // rare: let the libraries look
  if (!std::equal(Head, Head + 4, "fLaC")) return false;
  for (bool Last = false; !Last;) {
    unsigned char Block[4];
    if (!In.read(reinterpret_cast<char*>(Block), 4)) return false;
    Last = Block[0] & 0x80;
    const int Type = Block[0] & 0x7F;
    const auto Length = static_cast<size_t>(BigEndian(Block + 1, 3));
    if (Type == 5) return true;
    if (Type != 4) {
      In.seekg(static_cast<std::streamoff>(Length), std::ios::cur);
      continue;
    }
    std::string Comments(Length, '\0');
    if (!In.read(Comments.data(), static_cast<std::streamsize>(Length))) return false;
    return LowerCase(Comments).find("cuesheet=") != std::string::npos;
  }
  return false;
}

// Formats that carry a cue sheet inside: only these are opened to look for one.
bool MayEmbedSheet(const std::string& AFileName) {
  // FLAC is checked from its bytes. APE, WavPack and TTA files are always opened, and other
  // extensions never.
  const std::string Ext = LowerCase(ExtractFileExt(AFileName));
  if (Ext == ".flac") return FlacMayHoldSheet(AFileName);
  return Ext == ".ape" || Ext == ".wv" || Ext == ".tta";
}

}  // namespace

// Each folder is scanned once per finder. Later calls return the stored vector, even when the
// first scan failed or found nothing. Sheets that cannot be read are left out, and a directory
// error ends the scan quietly.
const std::vector<TSheetFinder::TFolderSheet>& TSheetFinder::SheetsIn(const std::string& AFolder) {
  const auto Known = FFolders.find(AFolder);
  if (Known != FFolders.end()) return Known->second;
  // operator[] creates the entry before the scan, so a failed scan is cached as empty.
  std::vector<TFolderSheet>& Sheets = FFolders[AFolder];
  std::error_code Error;
  for (fs::directory_iterator It(AFolder, Error), End; !Error && It != End; It.increment(Error)) {
    if (!IsSheetName(It->path()) || !It->is_regular_file(Error)) continue;
    TCueSheet Sheet;
    std::string Warning;
    if (ReadSheetFile(It->path().string(), FCharset, Sheet, Warning)) Sheets.push_back({It->path().string(), Sheet.Files});
  }
  return Sheets;
}

// For "disc.flac", this tries "disc.cue" and then "disc.flac.cue". Otherwise it accepts a folder
// sheet naming the file or its stem only when exactly one sheet does, and two such sheets give no
// sheet.
std::string TSheetFinder::SheetBeside(const std::string& AAudioFile) {
  const fs::path Audio(AAudioFile);
  const fs::path Folder = Audio.has_parent_path() ? Audio.parent_path() : fs::path(".");
  std::error_code Error;
  for (const fs::path& Candidate : {fs::path(Folder / (Audio.stem().string() + ".cue")),
                                    fs::path(Folder / (Audio.filename().string() + ".cue"))})
    if (fs::is_regular_file(Candidate, Error)) return Candidate.string();
  std::vector<std::string> Naming;
  for (const TFolderSheet& Sheet : SheetsIn(Folder.string()))
    if (std::any_of(Sheet.Files.begin(), Sheet.Files.end(),
                    [&](const std::string& F) { return NamesFile(F, Audio.filename().string(), false); }))
      Naming.push_back(Sheet.Sheet);
  return Naming.size() == 1 ? Naming.front() : std::string();
}

std::string SheetBeside(const std::string& AAudioFile, const std::string& ACharset) {
  // A new finder each time means nothing is cached across calls.
  return TSheetFinder(ACharset).SheetBeside(AAudioFile);
}

// Same block walk as FlacMayHoldSheet, but an ID3v2 tag ahead of "fLaC" is skipped first, and only
// a type 5 block is read.
bool ReadFlacCueSheetBlock(const std::string& AFlacFile, TCueSheet& ASheet) {
  std::ifstream In(AFlacFile, std::ios::binary);
  unsigned char Head[10];
  if (!In.read(reinterpret_cast<char*>(Head), 4)) return false;
  if (std::equal(Head, Head + 3, "ID3")) {
    // An ID3v2 tag ahead of the stream: its size is in 7-bit bytes.
    if (!In.read(reinterpret_cast<char*>(Head + 4), 6)) return false;
    // The four size bytes hold 7 bits each: 00 00 02 01 gives 2 × 128 + 1 = 257. A footer flag
    // (0x10) adds 10 bytes, so the stream starts at byte 267 without a footer and at 277 with one.
    const uint64_t Size = (Head[6] << 21) | (Head[7] << 14) | (Head[8] << 7) | Head[9];
    In.seekg(static_cast<std::streamoff>(10 + Size + ((Head[5] & 0x10) ? 10 : 0)));
    if (!In.read(reinterpret_cast<char*>(Head), 4)) return false;
  }
  if (!std::equal(Head, Head + 4, "fLaC")) return false;
  for (bool Last = false; !Last;) {
    unsigned char Block[4];
    if (!In.read(reinterpret_cast<char*>(Block), 4)) return false;
    Last = Block[0] & 0x80;
    const int Type = Block[0] & 0x7F;
    const auto Length = static_cast<size_t>(BigEndian(Block + 1, 3));
    if (Type != 5) {
      In.seekg(static_cast<std::streamoff>(Length), std::ios::cur);
      continue;
    }
    std::vector<unsigned char> Data(Length);
    if (!In.read(reinterpret_cast<char*>(Data.data()), static_cast<std::streamsize>(Length))) return false;
    // Catalogue number (128), lead-in (8), CD flag and reserved (259), track count (1).
    size_t At = 395;
    if (Data.size() < At + 1) return false;
    const int Tracks = Data[At++];
    ASheet = TCueSheet();
    for (int T = 0; T < Tracks; ++T) {
      // Each track record is 36 bytes: an 8-byte sample offset, its number, a 12-byte ISRC, a
      // flags byte at 21 whose bit 7 marks non-audio, and its index count at 35. Each index point
      // that follows is 12 bytes, an 8-byte offset relative to the track and its number.
      if (Data.size() < At + 36) return false;
      const auto Offset = static_cast<int64_t>(BigEndian(&Data[At], 8));
      const int Number = Data[At + 8];
      const std::string Isrc(reinterpret_cast<const char*>(&Data[At + 9]), 12);
      const bool Audio = !(Data[At + 21] & 0x80);
      const int Indexes = Data[At + 35];
      At += 36;
      TCueTrack Track;
      Track.Number = Number;
      // The ISRC is cut at its first NUL, and an all-NUL one becomes empty, which AddTag then
      // leaves out.
      Track.Isrc = Isrc.substr(0, Isrc.find('\0'));
      // -1 marks a track with no INDEX 01, and the test below skips it.
      Track.Index1 = -1;
      for (int I = 0; I < Indexes; ++I) {
        if (Data.size() < At + 12) return false;
        const auto Point = static_cast<int64_t>(BigEndian(&Data[At], 8));
        if (Data[At + 8] == 0) Track.Index0 = Offset + Point;
        if (Data[At + 8] == 1) Track.Index1 = Offset + Point;
        At += 12;
      }
      // The lead-out (170 on a CD, 255 otherwise) ends the disc; it is no track.
      if (Number == 170 || Number == 255 || !Audio || Track.Index1 < 0) continue;
      ASheet.Tracks.push_back(Track);
    }
    return !ASheet.Tracks.empty();
  }
  return false;
}

TImageListing TracksOfSheet(const TCueSheet& ASheet, const std::string& ASheetName, const std::string& AAudioFile,
                            bool AAllFiles, bool ASamplePositions, int ASampleRate, int64_t AImageSamples) {
  // CutSheet calls this only when there is audio before the disc's first track. Only in that case
  // is the file read for sound.
  return CutSheet(ASheet, ASheetName, AAudioFile, AAllFiles, ASamplePositions, ASampleRate, AImageSamples,
                  [&](int64_t ASamples) { return SoundInFirstSamples(AAudioFile, ASamples); });
}

TImageListing ListImageTracks(const std::string& AAudioFile, const TCueChoice& AChoice, TSheetFinder* AFinder) {
  // A FIFO or a device would be waited on or read for ever; the batch tells what it is.
  std::error_code Error;
  // With no finder passed, Own's cache lasts this one call.
  if (AChoice.Off || !fs::is_regular_file(AAudioFile, Error)) return TImageListing();
  TSheetFinder Own(AChoice.Charset);
  return ListWithSheet(AAudioFile, (AFinder ? AFinder : &Own)->SheetBeside(AAudioFile), AChoice);
}

TImageListing ListWithSheet(const std::string& AAudioFile, const std::string& ASheetFile, const TCueChoice& AChoice) {
  TImageListing Listing;
  const std::string AudioName = ExtractFileName(AAudioFile);
  const std::string& SheetFile = ASheetFile;
  // This repeats the file check because ExpandSheet calls this function directly.
  if (std::error_code NotThere; !fs::is_regular_file(AAudioFile, NotThere)) return Listing;
  // A file with no sheet beside it is opened only when its format may embed one.
  if (SheetFile.empty() && !MayEmbedSheet(AAudioFile)) return Listing;
  const TImageFacts Facts = ReadImageFacts(AAudioFile);
  if (!Facts.Ok) return Listing;  // not audio: the batch tells why
  TCueSheet Sheet;
  std::string SheetName, Warning, Error;
  bool AllFiles = true, InSamples = false;
  if (!SheetFile.empty()) {
    SheetName = ExtractFileName(SheetFile);
    if (!ReadCueSheet(SheetFile, AChoice.Charset, Sheet, Warning, Error)) return Refused(Error);
    // A sheet of one file is this file's, whatever name the rip gave it.
    AllFiles = Sheet.Files.size() <= 1;
  } else if (!Facts.CueSheetTag.empty()) {
    SheetName = AudioName + " (CUESHEET tag)";
    std::string Text, Used;
    if (!CueTextToUtf8(Facts.CueSheetTag, AChoice.Charset, Text, Used, Error) || !ParseCueSheet(Text, Sheet, Error))
      return Refused("[" + SheetName + "] " + Error);
  } else if (LowerCase(ExtractFileExt(AAudioFile)) == ".flac" && ReadFlacCueSheetBlock(AAudioFile, Sheet)) {
    SheetName = AudioName + " (cue sheet block)";
    // Only the block's positions are samples. An embedded sheet of either kind is cut with all its
    // tracks (AllFiles stays true).
    InSamples = true;
  } else {
    return Listing;
  }
  if (!Warning.empty()) Listing.Warnings.push_back(Warning);
  TImageListing Cut = TracksOfSheet(Sheet, SheetName, AAudioFile, AllFiles, InSamples, Facts.SampleRate, Facts.Samples);
  // The sheet's own warning comes first, ahead of the cut's warnings.
  Cut.Warnings.insert(Cut.Warnings.begin(), Listing.Warnings.begin(), Listing.Warnings.end());
  return Cut;
}

namespace {

// The file a sheet's FILE line names, in the sheet's folder: by its name, else (a rip
// encoded again) the one audio file of its base name. Empty when there is none.
std::string FileOfSheet(const std::string& ASheetFile, const std::string& AName) {
  // A bare sheet name has an empty Folder: Named is then taken relative to the working folder, and
  // the scan looks in ".". For example, "disc.wav" named and only "Disc.flac" present finds
  // "Disc.flac". Two files with that stem give none.
  const fs::path Folder = fs::path(ASheetFile).parent_path();
  std::error_code Error;
  const fs::path Named = Folder / SheetFileName(AName);
  if (fs::is_regular_file(Named, Error)) return Named.string();
  std::vector<std::string> Found;
  for (fs::directory_iterator It(Folder.empty() ? fs::path(".") : Folder, Error), End; !Error && It != End;
       It.increment(Error))
    if (It->is_regular_file(Error) && !IsSheetName(It->path()) &&
        LowerCase(It->path().stem().string()) == LowerCase(StemOf(SheetFileName(AName))))
      Found.push_back(It->path().string());
  return Found.size() == 1 ? Found.front() : std::string();
}

// A sheet named by the user stands for the tracks of every file it names; a file that
// is missing fails the sheet, naming the file and its first track.
void ExpandSheet(const TLibraryFile& ASheet, const TCueChoice& AChoice, std::vector<TLibraryFile>& AOut,
                 std::vector<std::string>& AWarnings) {
  TCueSheet Sheet;
  std::string Warning, Error;
  // Refuse returns void, so "return Refuse(...)" ends ExpandSheet after adding the sheet as one
  // refused entry.
  const auto Refuse = [&](const std::string& AWhy) {
    TLibraryFile Refused{ASheet.File, ASheet.Root, {}};
    Refused.Track.Refusal = AWhy;
    AOut.push_back(Refused);
  };
  if (!ReadCueSheet(ASheet.File, AChoice.Charset, Sheet, Warning, Error)) return Refuse(Error);
  if (!Warning.empty()) AWarnings.push_back(Warning);
  std::vector<std::pair<std::string, std::string>> Files;  // as named, as found
  // Every file is located before any is listed, so a missing one fails the whole sheet.
  for (const std::string& Name : Sheet.Files) {
    const std::string Found = FileOfSheet(ASheet.File, Name);
    if (Found.empty()) {
      const auto First = std::find_if(Sheet.Tracks.begin(), Sheet.Tracks.end(),
                                      [&](const TCueTrack& T) { return T.File == Name; });
      return Refuse("[" + ExtractFileName(ASheet.File) + "] track " + std::to_string(First->Number) + ": its file " +
                    Name + " is missing");
    }
    Files.emplace_back(Name, Found);
  }
  // Tracks are gathered apart and appended only at the end, so a later file's refusal leaves none
  // of the earlier files' tracks in AOut.
  std::vector<TLibraryFile> Tracks;
  for (const auto& [Name, Found] : Files) {
    TImageListing Listing = ListWithSheet(Found, ASheet.File, AChoice);
    if (Listing.Tracks.empty())
      return Refuse("[" + ExtractFileName(ASheet.File) + "] its file " + Name + " holds no sound that can be read");
    if (!Listing.Tracks.front().Refusal.empty()) return Refuse(Listing.Tracks.front().Refusal);
    // The sheet's charset was told once above.
    if (!Listing.Warnings.empty() && Listing.Warnings.front() == Warning) Listing.Warnings.erase(Listing.Warnings.begin());
    AWarnings.insert(AWarnings.end(), Listing.Warnings.begin(), Listing.Warnings.end());
    for (const TImageTrack& Track : Listing.Tracks) Tracks.push_back({Found, ASheet.Root, Track});
  }
  AOut.insert(AOut.end(), Tracks.begin(), Tracks.end());
}

}  // namespace

std::vector<TLibraryFile> ExpandImages(const std::vector<TLibraryFile>& AFiles, const TCueChoice& AChoice,
                                       std::vector<std::string>& AWarnings) {
  std::vector<TLibraryFile> Out;
  TSheetFinder Finder(AChoice.Charset);
  // The finder is shared by every file of the list, so each folder is scanned once.
  for (const TLibraryFile& File : AFiles) {
    // Entries that are already tracks or refusals, or every entry when cue handling is off, pass
    // through unchanged.
    if (AChoice.Off || File.Track.IsTrack() || !File.Track.Refusal.empty()) {
      Out.push_back(File);
      continue;
    }
    std::error_code Error;
    if (IsSheetName(File.File) && fs::is_regular_file(File.File, Error)) {
      ExpandSheet(File, AChoice, Out, AWarnings);
      continue;
    }
    const TImageListing Listing = ListImageTracks(File.File, AChoice, &Finder);
    AWarnings.insert(AWarnings.end(), Listing.Warnings.begin(), Listing.Warnings.end());
    // A file that is no image stays as it is.
    if (Listing.Tracks.empty()) {
      Out.push_back(File);
      continue;
    }
    for (const TImageTrack& Track : Listing.Tracks) Out.push_back({File.File, File.Root, Track});
  }
  return Out;
}
