/*
 * Gathers finished tracks into albums keyed by folder, album and album-artist tags, and hands an
 * album out only once no listed file of its folder is pending: Listed and Ended keep each folder's
 * waiting set, AddTrack files tracks, TakeComplete removes and returns the ready albums.
 */
#include "AlbumGain.h"

namespace {

std::string TagOf(const std::vector<std::pair<std::string, std::string>>& ATags, const std::string& AName) {
  for (const auto& [Name, Value] : ATags)
    if (Name == AName) return Value;
  return std::string();
}

}  // namespace

TAlbumKey AlbumKeyOf(const std::string& AFolder, const std::vector<std::pair<std::string, std::string>>& ATags) {
  TAlbumKey Key;
  Key.Folder = AFolder;
  Key.Album = TagOf(ATags, "album");
  // Without an album tag, the artist tags are left out of the key, so all such files of one folder
  // form a single album.
  if (Key.Album.empty()) return Key;
  Key.AlbumArtist = TagOf(ATags, "album_artist");
  if (Key.AlbumArtist.empty()) Key.AlbumArtist = TagOf(ATags, "artist");
  return Key;
}

TLoudness TAlbum::Loudness() const {
  std::vector<const TLoudnessMeter*> Meters;
  for (const TAlbumTrack& Track : Tracks) Meters.push_back(&Track.Meter);
  return TLoudnessMeter::Album(Meters);
}

void TAlbumBook::Listed(int32_t AFile, const std::string& AFolder) {
  FFolderOf[AFile] = AFolder;
  FWaiting[AFolder].insert(AFile);
}

void TAlbumBook::Ended(int32_t AFile) {
  const auto Found = FFolderOf.find(AFile);
  if (Found == FFolderOf.end()) return;
  FWaiting[Found->second].erase(AFile);
  FFolderOf.erase(Found);
}

void TAlbumBook::AddTrack(const TAlbumKey& AKey, TAlbumTrack ATrack) {
  TAlbum& Album = FAlbums[AKey];
  Album.Key = AKey;
  Album.Tracks.push_back(std::move(ATrack));
}

std::vector<TAlbum> TAlbumBook::TakeComplete() {
  std::vector<TAlbum> Complete;
  for (auto It = FAlbums.begin(); It != FAlbums.end();) {
    const auto Waiting = FWaiting.find(It->first.Folder);
    // A folder never listed, or whose waiting set has emptied, waits on nothing, so its albums are
    // complete.
    if (Waiting != FWaiting.end() && !Waiting->second.empty()) {
      ++It;
      continue;
    }
    Complete.push_back(std::move(It->second));
    It = FAlbums.erase(It);
  }
  return Complete;
}
