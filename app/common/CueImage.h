// Disc images: an audio file that a cue sheet cuts into tracks (a sheet beside it, a
// CUESHEET tag, or a FLAC file's own cue sheet block) is listed as its tracks, each
// with its stretch of samples and the sheet's tags.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "BatchTypes.h"
#include "CueSheet.h"
#include "LibraryWalk.h"

// What an audio file is listed as.
struct TImageListing {
  // Its tracks in order; empty: the file is converted whole. A refused image has one
  // entry, whose Refusal says why.
  std::vector<TImageTrack> Tracks;
  std::vector<std::string> Warnings;  // a sheet read in a legacy charset, a silent pregap dropped
};

// The sheet beside AAudioFile that describes it: "NAME.cue" (or "NAME.ext.cue") for
// "NAME.ext", else the only sheet in its folder whose FILE line names it (or names a
// file of its base name: rips re-encoded keep the sheet's "NAME.wav"). Empty when none.
// A finder reads each folder's sheets once, for a listing of many files.
class TSheetFinder {
public:
  explicit TSheetFinder(std::string ACharset) : FCharset(std::move(ACharset)) {}
  std::string SheetBeside(const std::string& AAudioFile);

private:
  struct TFolderSheet {
    std::string Sheet;
    std::vector<std::string> Files;  // the FILE names it holds
  };
  const std::vector<TFolderSheet>& SheetsIn(const std::string& AFolder);

  std::string FCharset;
  std::map<std::string, std::vector<TFolderSheet>> FFolders;
};
std::string SheetBeside(const std::string& AAudioFile, const std::string& ACharset);

// A FLAC file's cue sheet metadata block as a sheet (tracks and ISRCs; positions in
// samples, so CueFramesToSamples is not applied: ASamplePositions). False when it has none.
bool ReadFlacCueSheetBlock(const std::string& AFlacFile, TCueSheet& ASheet);

// The tracks of AAudioFile as a sheet cuts it. Needs the libraries loaded. Sound before
// the first track's INDEX 01 becomes a track 0 when it is not digital silence.
TImageListing ListImageTracks(const std::string& AAudioFile, const TCueChoice& AChoice,
                              TSheetFinder* AFinder = nullptr);

// The same with the sheet ASheetFile (empty: none beside, only one inside the file).
TImageListing ListWithSheet(const std::string& AAudioFile, const std::string& ASheetFile, const TCueChoice& AChoice);

// The same from a sheet already read: the tracks of ASheet that lie in the file (all
// of them when AAllFiles), cut against the image's rate and length.
TImageListing TracksOfSheet(const TCueSheet& ASheet, const std::string& ASheetName, const std::string& AAudioFile,
                            bool AAllFiles, bool ASamplePositions, int ASampleRate, int64_t AImageSamples);

// AFiles with each disc image replaced by its tracks, and each cue sheet among them
// by the tracks of the files it names (none of this when AChoice is Off); the warnings
// go to AWarnings.
std::vector<TLibraryFile> ExpandImages(const std::vector<TLibraryFile>& AFiles, const TCueChoice& AChoice,
                                       std::vector<std::string>& AWarnings);
