// The albums of a batch for album gain: the files of one folder that share their album
// and album-artist tags (or, without an album tag, the folder's files), each with its
// finished output and the meter that measured it. An album is complete once every
// file of its folder in the batch has ended. Plain values; the batch driver's thread
// owns the book.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Loudness.h"

struct TAlbumKey {
  std::string Folder;
  std::string Album;        // empty: the folder's files without an album tag
  std::string AlbumArtist;  // the album artist, else the artist
  auto operator<=>(const TAlbumKey&) const = default;
};

// AFolder with the album and album-artist (else artist) tags of ATags.
TAlbumKey AlbumKeyOf(const std::string& AFolder, const std::vector<std::pair<std::string, std::string>>& ATags);

struct TAlbumTrack {
  int32_t File = -1;
  std::string Output;
  TLoudnessMeter Meter;
};

struct TAlbum {
  TAlbumKey Key;
  std::vector<TAlbumTrack> Tracks;
  TLoudness Loudness() const;
};

class TAlbumBook {
public:
  // A file joins the batch: its folder waits for it.
  void Listed(int32_t AFile, const std::string& AFolder);
  // A file ended (whatever its outcome) or left the batch; any number of times.
  void Ended(int32_t AFile);
  // A finished file's output and meter join its album.
  void AddTrack(const TAlbumKey& AKey, TAlbumTrack ATrack);
  // The albums whose folders have no file left to end, taken out of the book.
  std::vector<TAlbum> TakeComplete();

private:
  std::map<int32_t, std::string> FFolderOf;            // files not ended yet
  std::map<std::string, std::set<int32_t>> FWaiting;   // per folder, its files not ended yet
  std::map<TAlbumKey, TAlbum> FAlbums;
};
