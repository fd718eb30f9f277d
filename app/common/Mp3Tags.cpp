#include "Mp3Tags.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "AVFormatHlpr.h"
#include "AVUtilHlpr.h"
#include "MyUtils.h"

namespace {

// Generic names the MP3 muxer writes as frames of their own, and the other names
// containers give them.
struct TAlias {
  const char* Name;     // as a container has it, lower case
  const char* Generic;  // as the muxer takes it
};

constexpr const char* TrackTotal = "\1tracktotal";
constexpr const char* DiscTotal = "\1disctotal";

constexpr TAlias Aliases[] = {
    {"title", "title"},
    {"wm/title", "title"},
    {"artist", "artist"},
    {"author", "artist"},
    {"album", "album"},
    {"wm/albumtitle", "album"},
    {"album_artist", "album_artist"},
    {"albumartist", "album_artist"},
    {"album artist", "album_artist"},
    {"wm/albumartist", "album_artist"},
    {"composer", "composer"},
    {"wm/composer", "composer"},
    {"performer", "performer"},
    {"genre", "genre"},
    {"wm/genre", "genre"},
    {"date", "date"},
    {"year", "date"},
    {"wm/year", "date"},
    {"track", "track"},
    {"tracknumber", "track"},
    {"wm/tracknumber", "track"},
    {"tracktotal", TrackTotal},
    {"totaltracks", TrackTotal},
    {"track_total", TrackTotal},
    {"disc", "disc"},
    {"disk", "disc"},
    {"discnumber", "disc"},
    {"wm/partofset", "disc"},
    {"disctotal", DiscTotal},
    {"totaldiscs", DiscTotal},
    {"disc_total", DiscTotal},
    {"comment", "comment"},
    {"description", "comment"},
    {"copyright", "copyright"},
    {"lyrics", "lyrics"},
    {"unsyncedlyrics", "lyrics"},
    {"unsynced lyrics", "lyrics"},
    {"wm/lyrics", "lyrics"},
    {"publisher", "publisher"},
    {"organization", "publisher"},
    {"label", "publisher"},
    {"wm/publisher", "publisher"},
    {"encoded_by", "encoded_by"},
    {"encodedby", "encoded_by"},
    // MusicBrainz identifiers under the descriptions taggers write in ID3.
    {"musicbrainz_albumid", "MusicBrainz Album Id"},
    {"musicbrainz_artistid", "MusicBrainz Artist Id"},
    {"musicbrainz_albumartistid", "MusicBrainz Album Artist Id"},
    {"musicbrainz_releasegroupid", "MusicBrainz Release Group Id"},
    {"musicbrainz_releasetrackid", "MusicBrainz Release Track Id"},
    {"musicbrainz_trackid", "MusicBrainz Track Id"},
    {"musicbrainz_workid", "MusicBrainz Work Id"},
    {"musicbrainz_discid", "MusicBrainz Disc Id"},
    {"musicbrainz_albumstatus", "MusicBrainz Album Status"},
    {"releasestatus", "MusicBrainz Album Status"},
    {"musicbrainz_albumtype", "MusicBrainz Album Type"},
    {"releasetype", "MusicBrainz Album Type"},
    {"releasecountry", "MusicBrainz Album Release Country"},
};

// Tags about the old file, its encoder and its container: wrong for the MP3.
constexpr const char* TechnicalTags[] = {
    "encoder", "encoder_options", "major_brand", "minor_version", "compatible_brands", "creation_time",
    "handler_name", "vendor_id", "duration", "itunsmpb", "itunnorm", "metadata_block_picture", "coverart",
    "coverartmime", "wmfsdkversion", "wmfsdkneeded", "isvbr", "deviceconformancetemplate", "wm/encodingtime",
    "wm/encodingsettings", "wm/toolname", "wm/toolversion", "wm/mediaprimaryclassid",
};

bool SameName(const std::string& A, const char* B) { return strcasecmp(A.c_str(), B) == 0; }

bool StartsWithName(const std::string& AName, const char* APrefix) {
  return strncasecmp(AName.c_str(), APrefix, std::strlen(APrefix)) == 0;
}

bool IsTechnical(const std::string& AName) {
  // "id3v2_priv.*": private frames of another program.
  if (StartsWithName(AName, "id3v2_priv.")) return true;
  return std::any_of(std::begin(TechnicalTags), std::end(TechnicalTags),
                     [&](const char* T) { return SameName(AName, T); });
}

}  // namespace

std::string GenericTagName(const std::string& AName) {
  // ID3 lyrics come back as "lyrics-eng" (the frame's language).
  if (StartsWithName(AName, "lyrics-")) return "lyrics";
  for (const TAlias& A : Aliases)
    if (SameName(AName, A.Name)) return A.Generic;
  return AName;
}

namespace {

std::string* Find(TTagPairs& ATags, const std::string& AName) {
  for (auto& [Name, Value] : ATags)
    if (SameName(Name, AName.c_str())) return &Value;
  return nullptr;
}

// "3" and a total of "12" as "3/12"; a number that has its total already keeps it.
void JoinTotal(TTagPairs& ATags, const char* ANumber, const char* ATotalName, const char* AKeptName) {
  const auto Total = std::find_if(ATags.begin(), ATags.end(), [&](const auto& T) { return T.first == ATotalName; });
  if (Total == ATags.end()) return;
  std::string* Number = Find(ATags, ANumber);
  if (Number && Number->find('/') == std::string::npos) {
    *Number += "/" + Trim(Total->second);
    ATags.erase(Total);
  } else if (Number) {
    ATags.erase(Total);
  } else {
    Total->first = AKeptName;  // a total alone stays a tag of its own
  }
}

void Collect(const AVDictionary* ADictionary, TTagPairs& ATags) {
  const AVDictionaryEntry* Entry = nullptr;
  while ((Entry = av::av_dict_get(ADictionary, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    ATags.emplace_back(Entry->key, Entry->value);
}

}  // namespace

TTagPairs Mp3TagsFrom(const TTagPairs& ATags) {
  TTagPairs Result;
  for (const auto& [Name, Value] : ATags) {
    if (Name.empty() || Trim(Value).empty() || IsTechnical(Name)) continue;
    if (SameName(Name, "language") && SameName(Value, "und")) continue;  // says nothing
    const std::string Generic = GenericTagName(Name);
    if (Find(Result, Generic)) continue;  // the first of two names for one tag wins
    Result.emplace_back(Generic, Value);
  }
  JoinTotal(Result, "track", TrackTotal, "TRACKTOTAL");
  JoinTotal(Result, "disc", DiscTotal, "DISCTOTAL");
  return Result;
}

TTagPairs Mp3TagsOf(const AVFormatContext* AInput, int AAudioStream) {
  TTagPairs All;
  if (!AInput) return All;
  Collect(AInput->metadata, All);
  if (AAudioStream >= 0 && AAudioStream < static_cast<int>(AInput->nb_streams))
    Collect(AInput->streams[AAudioStream]->metadata, All);
  return Mp3TagsFrom(All);
}

int CoverStreamOf(const AVFormatContext* AInput) {
  if (!AInput) return -1;
  int First = -1;
  for (unsigned I = 0; I < AInput->nb_streams; ++I) {
    const AVStream* St = AInput->streams[I];
    if (!(St->disposition & AV_DISPOSITION_ATTACHED_PIC) || St->attached_pic.size <= 0) continue;
    const AVDictionaryEntry* Kind = av::av_dict_get(St->metadata, "comment", nullptr, 0);
    if (Kind && std::strcmp(Kind->value, "Cover (front)") == 0) return static_cast<int>(I);
    if (First < 0) First = static_cast<int>(I);
  }
  return First;
}

std::string Id3OptionLines(const TId3Choice& AChoice) {
  std::string Lines = AChoice.Version24 ? "id3v2_version=4\n" : "id3v2_version=3\n";
  if (AChoice.Version1) Lines += "write_id3v1=1\n";
  return Lines;
}
