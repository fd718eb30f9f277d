// Tags and pictures of a finished output in its container's own convention, written
// and read with TagLib: Vorbis comments for Ogg Vorbis and Ogg Opus (pictures as
// METADATA_BLOCK_PICTURE), Vorbis comments and picture blocks for FLAC, iTunes atoms for
// MP4 (several values joined with "; ", pictures without types), RIFF INFO and an "id3 "
// chunk for WAV. An MP3 gets its ID3v2 tag from the engine
// while it is written; here it only has user-defined text frames added or replaced.
//
// The codec libraries' muxers write few of these (no picture types, no several values,
// no freeform atoms), so the tags are written into the output once it is complete and
// closed, before it is synced and given its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Id3Choice.h"
#include "Id3v2Tag.h"
#include "Mp3Tags.h"

class TAVProbe;
struct AVFormatContext;

// One tag: its generic name as Mp3Tags gives it ("title", "album_artist", "track",
// "MusicBrainz Album Id", or any other name as the input has it) and its values, each
// kept apart. "track" and "disc" hold their totals as "3/12".
struct TTagValues {
  std::string Name;
  std::vector<std::string> Values;
  bool operator==(const TTagValues&) const = default;
};

// Where an encoder's priming and padding lie, in samples at the stream's rate, and how
// many samples are heard between them: what iTunSMPB tells a player of an MP4. The
// libraries' MP4 reader trims the priming it states too, so it must be the encoder's.
struct TGaplessInfo {
  int64_t EncoderDelay = 0;
  int64_t Padding = 0;
  int64_t SampleCount = 0;
  bool operator==(const TGaplessInfo&) const = default;
};

struct TContainerTagSet {
  std::vector<TTagValues> Tags;
  std::vector<TId3PictureFrame> Pictures;  // bytes as they are, with ID3's type number
  // Values of this run's own (REPLAYGAIN_TRACK_GAIN, ...), each under its own name; one
  // of them replaces a tag of the same name (in any case).
  TTagPairs Extra;
  std::optional<TGaplessInfo> Gapless;  // written as an MP4's iTunSMPB
  std::string LyricsLanguage;           // the lyrics' language in ID3 (empty: the tags' "language", or "und")
  std::string LyricsDescription;
  TId3Choice Id3;  // the version of a WAV's ID3 tag
};

// The input's tags and pictures for its output, as CarryTags takes them for an MP3: the
// technical tags left out, values repaired to UTF-8, a picture no image decoder reads
// left out; AUserTags (name, value; an empty value removes the tag) win. What was
// repaired or left out goes to AProblems, a line each, the input's name first.
TContainerTagSet ContainerTagSetOf(const TAVProbe& ATaskProbe, const TTagPairs& AUserTags,
                                   std::vector<std::string>& AProblems);
// The same from an opened input and its audio stream (-1: the file's own tags only),
// with no user tags and no names in the lines.
TContainerTagSet ContainerTagSetOf(const AVFormatContext* AInput, int AAudioStream,
                                   std::vector<std::string>& AProblems);

// The tags of ASet as they are written: Extra's values in place of the tags of the same
// name, after the others.
std::vector<TTagValues> TagsWithExtra(const TContainerTagSet& ASet);

// The containers tags are written in, told by the file's first bytes (an output's part
// has no extension of its own).
enum class TTagContainer { Unknown, Mp3, OggVorbis, OggOpus, Flac, Mp4, Wav };
TTagContainer TagContainerOf(const std::string& AFileName);
const char* TagContainerName(TTagContainer AContainer);

// Makes AFileName's tags and pictures those of ASet, in its container's convention:
// every tag the file held before goes, but the name of the encoder that wrote it, and
// so does every picture. An MP3 keeps the tag the engine wrote: only ASet's Extra
// values are added, as in WriteExtraTexts. The audio is not touched.
//
// False with AError ("cannot write the tags of ...: No space left on device") when the
// file is none of these containers, cannot be opened or read, or a write fails. TagLib
// rewrites the file in place, moving what follows a tag when the tag grows: after a
// failure the file may hold anything, and its caller treats the output as failed and
// removes it (a conversion's part file, before it is synced and renamed).
bool WriteContainerTags(const std::string& AFileName, const TContainerTagSet& ASet, std::string& AError);

// Adds free-form values to AFileName's tags, each replacing a value of the same name:
// user-defined text frames (TXXX) in an MP3's ID3v2 tag, in the tag's own version and
// with its other frames as they were (a file without a tag gets an ID3v2.3 one); fields
// of a Vorbis comment; freeform "----:com.apple.iTunes:" atoms in an MP4; TXXX frames in
// a WAV's ID3 chunk. Failures as WriteContainerTags.
bool WriteExtraTexts(const std::string& AFileName, const TTagPairs& ATexts, std::string& AError);

// What a file of any of these containers holds, read with TagLib: the tags under their
// generic names (several values apart, "track" with its total as "3/12"), the pictures
// (an MP4 names no picture types: its first is the front cover), iTunSMPB as Gapless,
// the lyrics' language; the encoder's name and other technical tags are left out.
// False with AError when the file cannot be read.
bool ReadContainerTags(const std::string& AFileName, TContainerTagSet& ASet, std::string& AError);
