// What an MP3 keeps of its input's tags and cover, and how its ID3 tags are written.
//
// Containers name one tag many ways (Vorbis comments "ALBUMARTIST", ASF
// "WM/AlbumArtist", MP4 "album_artist"); the libraries read some of them into their
// generic names and leave others as they are. The MP3 muxer writes the generic names
// as ID3v2 frames (TPE2, TPOS, TCOM, ...) and any other name as a user-defined text
// frame (TXXX), so every tag is brought to its generic name here and none is dropped
// but those that describe the old file rather than the music.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Id3Choice.h"
#include "Id3v2Tag.h"

struct AVFormatContext;
struct AVStream;

using TTagPairs = std::vector<std::pair<std::string, std::string>>;

// The input's tags for its MP3: the file's own, then those of the stream AAudioStream
// (-1: none) that the file has not; generic names, "track" and "disc" with their
// totals ("3/12"), empty values and the old file's technical tags left out. Values are
// UTF-8 (one that is not is read as Latin-1), and a value the file holds as several
// (NUL-separated) has them joined with "; ".
TTagPairs Mp3TagsOf(const AVFormatContext* AInput, int AAudioStream);

// The same with each value of several kept apart by a NUL (a Vorbis comment's repeated
// fields too, which the libraries join with ";"), and what was repaired on the way, one
// line per tag ("tag \"artist\" ...").
struct TMp3Tags {
  TTagPairs Tags;
  std::string LyricsLanguage;     // the language the input names for its lyrics, or empty
  std::string LyricsDescription;  // the description it gives them, or empty
  std::vector<std::string> Repairs;
};
TMp3Tags Mp3TagSetOf(const AVFormatContext* AInput, int AAudioStream);
// ATags with each value of several joined with "; ".
TTagPairs WithValuesJoined(TTagPairs ATags);

// The generic name of a tag name as containers write it ("ALBUMARTIST", "WM/Year",
// "tracknumber" give "album_artist", "date", "track"); other names stay as they are.
std::string GenericTagName(const std::string& AName);

// The same from a plain list of (name, value) pairs, in order of preference: the
// first of two tags that mean the same wins.
TTagPairs Mp3TagsFrom(const TTagPairs& ATags);

// A text as valid UTF-8: itself when it is, else its bytes read as Latin-1.
std::string AsUtf8(const std::string& AText, bool* ARepaired = nullptr);

// The stream of AInput that holds its cover: an attached picture, the front cover
// when it says which one it is; -1 when there is none.
int CoverStreamOf(const AVFormatContext* AInput);

// ID3's number for a picture type as the libraries name it ("Cover (front)" 3,
// "Cover (back)" 4, ...); 0 ("Other") for a name it does not know.
uint8_t PictureTypeNumber(const std::string& AName);

// Whether an attached picture's bytes are an image the libraries decode: its codec
// opened and one picture, larger than 0 x 0, decoded.
bool PictureDecodes(const AVStream* AStream);

// Every attached picture of AInput as an ID3 picture, with its type and description;
// a picture that does not decode is left out with a line in AProblems.
std::vector<TId3PictureFrame> Mp3PicturesOf(const AVFormatContext* AInput, std::vector<std::string>& AProblems);

// The ID3v2 tag in AChoice's version for ATags: each generic name in its own frame,
// the comment and the lyrics in COMM and USLT in the input's language ("und" when it
// names none), any other tag as a user-defined text frame; no pictures.
TId3v2Tag Id3TagFrom(const TMp3Tags& ATags, const TId3Choice& AChoice);
