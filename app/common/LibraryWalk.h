// Folders of a music library: the files below a folder that may hold sound, and the
// names their outputs take from their place and their tags.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "BatchTypes.h"
#include "OutputNaming.h"

// A file to convert and the folder it was found under (empty when it was named
// itself): outputs that keep the library's structure keep its place below that folder.
struct TLibraryFile {
  TLibraryFile(std::string AFile = {}, std::string ARoot = {}, TImageTrack ATrack = {})
      : File(std::move(AFile)), Root(std::move(ARoot)), Track(std::move(ATrack)) {}
  std::string File;
  std::string Root;
  TImageTrack Track;  // a track of a disc image (ListImageTracks); none: the file whole
};

struct TLibraryWalk {
  std::vector<TLibraryFile> Files;  // in name order, folder by folder
  int32_t PlainlyNotMedia = 0;      // pictures, texts, playlists, cue sheets: left out quietly
  std::vector<std::string> Problems;  // folders that could not be read, with the reason
};

// Every file below AFolder, its sub-folders too, but those that are plainly not media
// and hidden ones. A folder reached twice (through a link) is walked once.
TLibraryWalk WalkLibrary(const std::string& AFolder);

// Whether a file's extension says it holds no sound (".jpg", ".txt", ".cue", ...).
bool IsPlainlyNotMedia(const std::string& AFileName);

// The folders between ARoot and AFile's own folder ("Artist/Album"); empty when AFile
// lies in ARoot itself or ARoot is empty.
std::string SubFolderOf(const TLibraryFile& AFile);

// An output name from a pattern of tags: "{albumartist}/{album}/{track:02} {title}"
// with each "{name}" the tag's value ("{name:0N}": a number at least N digits wide,
// its total cut off; "{albumartist}" is the artist where no album artist is named).
// Characters a file name cannot hold become "_", "/" in a value
// too, so a tag never makes folders; a missing tag makes the whole name fall back to
// AFallback (the input's own name). The result has no extension. A part longer than
// ALimits allows loses its end, never inside a UTF-8 character.
std::string NameFromPattern(const std::string& APattern, const std::vector<std::pair<std::string, std::string>>& ATags,
                            const std::string& AFallback, const TNamePartLimits& ALimits = {});

// Whether APattern is one NameFromPattern takes; otherwise AError says why.
bool CheckNamePattern(const std::string& APattern, std::string& AError);
