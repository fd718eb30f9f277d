// What an MP3 keeps of its input's tags and cover, and how its ID3 tags are written.
//
// Containers name one tag many ways (Vorbis comments "ALBUMARTIST", ASF
// "WM/AlbumArtist", MP4 "album_artist"); the libraries read some of them into their
// generic names and leave others as they are. The MP3 muxer writes the generic names
// as ID3v2 frames (TPE2, TPOS, TCOM, ...) and any other name as a user-defined text
// frame (TXXX), so every tag is brought to its generic name here and none is dropped
// but those that describe the old file rather than the music.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;

using TTagPairs = std::vector<std::pair<std::string, std::string>>;

// The input's tags for its MP3: the file's own, then those of the stream AAudioStream
// (-1: none) that the file has not; generic names, "track" and "disc" with their
// totals ("3/12"), empty values and the old file's technical tags left out.
TTagPairs Mp3TagsOf(const AVFormatContext* AInput, int AAudioStream);

// The generic name of a tag name as containers write it ("ALBUMARTIST", "WM/Year",
// "tracknumber" give "album_artist", "date", "track"); other names stay as they are.
std::string GenericTagName(const std::string& AName);

// The same from a plain list of (name, value) pairs, in order of preference: the
// first of two tags that mean the same wins.
TTagPairs Mp3TagsFrom(const TTagPairs& ATags);

// The stream of AInput that holds its cover: an attached picture, the front cover
// when it says which one it is; -1 when there is none.
int CoverStreamOf(const AVFormatContext* AInput);

// How the ID3 tags are written.
struct TId3Choice {
  bool Version24 = false;  // ID3v2.4 instead of 2.3, which more players read
  bool Version1 = false;   // an ID3v1 tag at the end as well
};

// The muxer option lines ("name=value") for AChoice.
std::string Id3OptionLines(const TId3Choice& AChoice);
