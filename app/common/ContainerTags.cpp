/*
 * Reads and writes the tags of MP3, Ogg Vorbis, Ogg Opus, FLAC, MP4 and WAV files through TagLib,
 * with TContainerTagSet (typed tags under generic names, pictures, lyrics language and
 * description, extra texts, gapless data) as the one form every container maps to and from.
 * ContainerTagSetOf fills a set from a libavformat input through the Mp3Tags helpers.
 * TagContainerOf sniffs a file's first 64 bytes to pick the container. WriteTags opens a
 * TTagFileStream and hands it to SaveTags, which maps generic names onto Vorbis fields, MP4 atoms,
 * ID3v2 frames or RIFF INFO fields. ReadContainerTags runs the reverse mappings, and passes every
 * result through GenericTags so read tags come back under the names the writers take.
 */
#include "ContainerTags.h"

#include <strings.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AVProbe.h"
#include "ExtraOptions.h"
#include "MyUtils.h"
#include "TagFileStream.h"

namespace {

// Case-insensitive through strcasecmp; every name match in this file goes through it, so "Title"
// and "TITLE" count as one tag.
bool SameName(const std::string& A, const std::string& B) { return strcasecmp(A.c_str(), B.c_str()) == 0; }

// TagLib strings come out as UTF-8 (to8Bit(true)), and std::string goes in read as UTF-8, so text
// crosses the TagLib boundary without loss either way.
std::string Utf8Of(const TagLib::String& AText) { return AText.to8Bit(true); }
TagLib::String TextOf(const std::string& AText) { return TagLib::String(AText, TagLib::String::UTF8); }

TagLib::StringList TextsOf(const std::vector<std::string>& AValues) {
  TagLib::StringList List;
  for (const std::string& Value : AValues) List.append(TextOf(Value));
  return List;
}

TagLib::ByteVector BytesOf(const std::vector<uint8_t>& AData) {
  return TagLib::ByteVector(reinterpret_cast<const char*>(AData.data()), static_cast<unsigned>(AData.size()));
}

std::vector<uint8_t> DataOf(const TagLib::ByteVector& ABytes) {
  return std::vector<uint8_t>(ABytes.data(), ABytes.data() + ABytes.size());
}

// The values a text holds NUL-separated, blank ones left out.
std::vector<std::string> SplitValues(const std::string& AText) {
  // Splits at each NUL and keeps a part unless it trims to nothing; kept parts are not trimmed.
  // "a\0 \0 b" gives {"a", " b"}; text with no NUL gives itself, or nothing when blank.
  std::vector<std::string> Values;
  size_t Start = 0;
  for (;;) {
    const size_t Nul = AText.find('\0', Start);
    const std::string Part = AText.substr(Start, Nul == std::string::npos ? std::string::npos : Nul - Start);
    if (!Trim(Part).empty()) Values.push_back(Part);
    if (Nul == std::string::npos) return Values;
    Start = Nul + 1;
  }
}

std::string JoinValues(const std::vector<std::string>& AValues, const std::string& ASeparator) {
  std::string Text;
  // {"a", "b"} with "; " gives "a; b". The separator is skipped while Text is still empty, so {"",
  // "b"} gives "b", not "; b".
  for (const std::string& Value : AValues) Text += (Text.empty() ? "" : ASeparator) + Value;
  return Text;
}

// A pair whose values are all blank is dropped, so no TTagValues has an empty Values list.
std::vector<TTagValues> TypedTags(const TTagPairs& APairs) {
  std::vector<TTagValues> Tags;
  for (const auto& [Name, Value] : APairs) {
    std::vector<std::string> Values = SplitValues(Value);
    if (!Values.empty()) Tags.push_back({Name, std::move(Values)});
  }
  return Tags;
}

// Tags read from a container, brought to their generic names as Mp3Tags brings an
// input's: a name for one tag given twice keeps the first, totals join their numbers,
// technical tags go.
std::vector<TTagValues> GenericTags(const std::vector<TTagValues>& ARead) {
  TTagPairs Pairs;
  // The values are NUL-joined into the pair form Mp3TagsFrom takes, and TypedTags splits its
  // result back into lists.
  for (const TTagValues& Tag : ARead) Pairs.emplace_back(Tag.Name, JoinValues(Tag.Values, std::string(1, '\0')));
  return TypedTags(Mp3TagsFrom(Pairs));
}

// A user's tag under the generic name of the input's tag it replaces.
TTagPairs UserTagsByGenericName(const TTagPairs& AUserTags) {
  TTagPairs Tags;
  for (const auto& [Name, Value] : AUserTags) {
    // A user's name for which GenericTagName gives an empty result, or one starting with the byte
    // 1, is kept as the user wrote it.
    const std::string Generic = GenericTagName(Name);
    Tags.emplace_back(Generic.empty() || Generic[0] == '\1' ? Name : Generic, Value);
  }
  return Tags;
}

// "3/12" as number and total; either may be empty.
void SplitNumber(const std::string& AValue, std::string& ANumber, std::string& ATotal) {
  // "3/12" gives "3" and "12"; "3" gives "3" and ""; "/12" gives "" and "12". Both parts are
  // trimmed.
  const size_t Slash = AValue.find('/');
  ANumber = Trim(AValue.substr(0, Slash));
  ATotal = Slash == std::string::npos ? std::string() : Trim(AValue.substr(Slash + 1));
}

bool ReadCount(const std::string& AText, int& AValue) {
  // Only 1 to 9 ASCII digits pass, so std::stoi cannot overflow an int (999999999 is the largest);
  // "+3", "-1", " 3" and "" all give false and leave AValue as it was.
  if (AText.empty() || AText.size() > 9 ||
      !std::all_of(AText.begin(), AText.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  AValue = std::stoi(AText);
  return true;
}

// The first tag whose name matches case-insensitively, or null when none does.
const TTagValues* FindTag(const std::vector<TTagValues>& ATags, const char* AName) {
  for (const TTagValues& Tag : ATags)
    if (SameName(Tag.Name, AName)) return &Tag;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The tag set

namespace {

// The Mp3Tags' Repairs are not carried into the set; both ContainerTagSetOf overloads move them
// into their problem lists before calling this.
TContainerTagSet SetFrom(TMp3Tags ATags, std::vector<TId3PictureFrame> APictures) {
  TContainerTagSet Set;
  Set.Tags = TypedTags(ATags.Tags);
  Set.Pictures = std::move(APictures);
  Set.LyricsLanguage = ATags.LyricsLanguage;
  Set.LyricsDescription = ATags.LyricsDescription;
  return Set;
}

}  // namespace

TContainerTagSet ContainerTagSetOf(const AVFormatContext* AInput, int AAudioStream,
                                   std::vector<std::string>& AProblems) {
  // The repairs made while reading tags come first in AProblems, then any picture problems, each
  // without a file name.
  TMp3Tags Tags = Mp3TagSetOf(AInput, AAudioStream);
  AProblems.insert(AProblems.end(), Tags.Repairs.begin(), Tags.Repairs.end());
  std::vector<TId3PictureFrame> Pictures = Mp3PicturesOf(AInput, AProblems);
  return SetFrom(std::move(Tags), std::move(Pictures));
}

TContainerTagSet ContainerTagSetOf(const TAVProbe& ATaskProbe, const TTagPairs& AUserTags,
                                   std::vector<std::string>& AProblems) {
  TMp3Tags Tags = Mp3TagSetOf(ATaskProbe.Context(), ATaskProbe.FirstAudio());
  // User tags are applied after the input's tags are read, under the generic names, so a user's
  // "TITLE" replaces the input's "title".
  ApplyUserTags(UserTagsByGenericName(AUserTags), Tags.Tags);
  std::vector<std::string> Problems = Tags.Repairs;
  std::vector<TId3PictureFrame> Pictures = Mp3PicturesOf(ATaskProbe.Context(), Problems);
  const std::string Name = ExtractFileName(ATaskProbe.LoadedFileName());
  // Problems are gathered locally so each can carry the file's name: a repair text R for "a.flac"
  // becomes "[a.flac] R".
  for (const std::string& Problem : Problems) AProblems.push_back("[" + Name + "] " + Problem);
  return SetFrom(std::move(Tags), std::move(Pictures));
}

std::vector<TTagValues> TagsWithExtra(const TContainerTagSet& ASet) {
  // Each extra removes every tag whose generic name equals its own (compared case-insensitively),
  // then is added unless blank, so a blank extra only deletes. Extras apply in order: a later
  // extra with the same generic name removes an earlier one.
  std::vector<TTagValues> Tags = ASet.Tags;
  for (const auto& [Name, Value] : ASet.Extra) {
    const std::string Generic = GenericTagName(Name);
    Tags.erase(std::remove_if(Tags.begin(), Tags.end(),
                              [&](const TTagValues& T) { return SameName(GenericTagName(T.Name), Generic); }),
               Tags.end());
    if (!Trim(Value).empty()) Tags.push_back({Name, {Value}});
  }
  return Tags;
}

// ---------------------------------------------------------------------------------
// Failures, and the container a file holds

namespace {

std::string ErrorText(int AError) {
  // The buffer is zeroed so the text ends with a NUL whatever strerror_r writes.
  char Text[256] = {};
  return strerror_r(AError, Text, sizeof Text);
}

bool Failed(const std::string& AStep, const std::string& AFileName, const std::string& AReason, std::string& AError) {
  // Builds e.g. "cannot read the tags of x.mp3: not a regular file". It always returns false, so
  // callers can return its result directly.
  AError = "cannot " + AStep + " " + AFileName + ": " + AReason;
  return false;
}

std::string StartOf(const std::string& AFileName, size_t ASize) {
  // A separate read-only stream; a file shorter than ASize gives a shorter string.
  TTagFileStream Stream(AFileName, false);
  Stream.seek(0, TagLib::IOStream::Beginning);
  const TagLib::ByteVector Bytes = Stream.readBlock(ASize);
  return std::string(Bytes.data(), Bytes.size());
}

}  // namespace

TTagContainer TagContainerOf(const std::string& AFileName) {
  // Only the first 64 bytes are looked at, and the magic checks run in this order; an "ID3" start
  // is taken as MP3 only after the Ogg, FLAC, RIFF and ftyp checks fail.
  const std::string Start = StartOf(AFileName, 64);
  const auto At = [&](size_t AOffset, const char* AMagic) {
    return Start.compare(AOffset, std::strlen(AMagic), AMagic) == 0;
  };
  if (At(0, "OggS") && Start.size() >= 28) {
    // The first page's one packet is the stream's identification header.
    const size_t Packet = 27 + static_cast<unsigned char>(Start[26]);
    if (At(Packet, "\x01vorbis")) return TTagContainer::OggVorbis;
    if (At(Packet, "OpusHead")) return TTagContainer::OggOpus;
    return TTagContainer::Unknown;
  }
  if (At(0, "fLaC")) return TTagContainer::Flac;
  // A RIFF file counts as WAV only when its form type at offset 8 reads "WAVE".
  if (At(0, "RIFF") && At(8, "WAVE")) return TTagContainer::Wav;
  // MP4's ftyp box name follows the box's 4-byte size, so it sits at offset 4.
  if (At(4, "ftyp")) return TTagContainer::Mp4;
  if (At(0, "ID3")) return TTagContainer::Mp3;
  // An MPEG audio frame's sync; layer bits of 0 are AAC's ADTS, no MP3.
  const auto Byte = [&](size_t AAt) { return AAt < Start.size() ? static_cast<unsigned char>(Start[AAt]) : 0; };
  // Eleven sync bits set: byte 0 is 0xFF and the top three bits of byte 1 are set. 0xFF 0xFB
  // passes (0xFB & 0x06 is 2); 0xFF 0xF1 has layer bits 0 and is refused.
  if (Byte(0) == 0xFF && (Byte(1) & 0xE0) == 0xE0 && (Byte(1) & 0x06) != 0) return TTagContainer::Mp3;
  return TTagContainer::Unknown;
}

const char* TagContainerName(TTagContainer AContainer) {
  switch (AContainer) {
    case TTagContainer::Mp3: return "MP3";
    case TTagContainer::OggVorbis: return "Ogg Vorbis";
    case TTagContainer::OggOpus: return "Ogg Opus";
    case TTagContainer::Flac: return "FLAC";
    case TTagContainer::Mp4: return "MP4";
    case TTagContainer::Wav: return "WAV";
    case TTagContainer::Unknown: break;
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------
// Vorbis comments (Ogg Vorbis, Ogg Opus, FLAC)

namespace {

// Generic names and the fields Vorbis comments keep them in; any other tag keeps its
// own name, in upper case.
struct TNamePair {
  const char* Generic;
  const char* Field;
};

// Searched one way by generic name when writing and the other way by field when reading, so each
// pair round-trips; a name missing here is written in upper case and read back in upper case.
constexpr TNamePair VorbisNames[] = {
    {"title", "TITLE"},
    {"artist", "ARTIST"},
    {"album", "ALBUM"},
    {"album_artist", "ALBUMARTIST"},
    {"composer", "COMPOSER"},
    {"performer", "PERFORMER"},
    {"genre", "GENRE"},
    {"date", "DATE"},
    {"comment", "COMMENT"},
    {"lyrics", "LYRICS"},
    {"copyright", "COPYRIGHT"},
    {"publisher", "ORGANIZATION"},
    {"encoded_by", "ENCODEDBY"},
    {"language", "LANGUAGE"},
    {"grouping", "GROUPING"},
    {"compilation", "COMPILATION"},
    {"album-sort", "ALBUMSORT"},
    {"artist-sort", "ARTISTSORT"},
    {"title-sort", "TITLESORT"},
    {"album_artist-sort", "ALBUMARTISTSORT"},
    {"composer-sort", "COMPOSERSORT"},
    {"MusicBrainz Album Id", "MUSICBRAINZ_ALBUMID"},
    {"MusicBrainz Artist Id", "MUSICBRAINZ_ARTISTID"},
    {"MusicBrainz Album Artist Id", "MUSICBRAINZ_ALBUMARTISTID"},
    {"MusicBrainz Release Group Id", "MUSICBRAINZ_RELEASEGROUPID"},
    {"MusicBrainz Release Track Id", "MUSICBRAINZ_RELEASETRACKID"},
    {"MusicBrainz Track Id", "MUSICBRAINZ_TRACKID"},
    {"MusicBrainz Work Id", "MUSICBRAINZ_WORKID"},
    {"MusicBrainz Disc Id", "MUSICBRAINZ_DISCID"},
    {"MusicBrainz Album Status", "RELEASESTATUS"},
    {"MusicBrainz Album Type", "RELEASETYPE"},
    {"MusicBrainz Album Release Country", "RELEASECOUNTRY"},
};

// A field name holds printable ASCII but "=": any other character becomes "_".
std::string VorbisFieldOf(const std::string& AName) {
  // A known generic name takes its mapped field, matched in any case: "Album_Artist" gives
  // "ALBUMARTIST".
  for (const TNamePair& Pair : VorbisNames)
    if (SameName(AName, Pair.Generic)) return Pair.Field;
  std::string Field;
  // Other characters are upper-cased; bytes from 0x7E up (UTF-8 included, as char is negative
  // there) and "=" become "_". "my tag=1" gives "MY TAG_1".
  for (char C : AName) Field += C >= 0x20 && C <= 0x7D && C != '=' ? static_cast<char>(std::toupper(C)) : '_';
  return Field;
}

// A field not in the table keeps its name as read, so "BPM" stays "BPM".
std::string GenericOfVorbisField(const std::string& AField) {
  for (const TNamePair& Pair : VorbisNames)
    if (SameName(AField, Pair.Field)) return Pair.Generic;
  return AField;
}

// "3/12" as TRACKNUMBER=3 and TRACKTOTAL=12.
void AddNumberFields(TagLib::Ogg::XiphComment& AComment, const TTagValues& ATag, const char* ANumberField,
                     const char* ATotalField) {
  // Each value's number is added, so {"3/12", "4/12"} gives TRACKNUMBER=3, TRACKNUMBER=4 and one
  // TRACKTOTAL=12; only the first non-empty total is written.
  bool TotalWritten = false;
  for (const std::string& Value : ATag.Values) {
    std::string Number, Total;
    SplitNumber(Value, Number, Total);
    if (!Number.empty()) AComment.addField(ANumberField, TextOf(Number), false);
    if (!Total.empty() && !TotalWritten) AComment.addField(ATotalField, TextOf(Total), false);
    TotalWritten |= !Total.empty();
  }
}

void AddVorbisFields(TagLib::Ogg::XiphComment& AComment, const std::vector<TTagValues>& ATags) {
  for (const TTagValues& Tag : ATags) {
    // Track and disc skip the removeFields step below, so two tags of these names add to each
    // other's fields; FillXiphComment has already cleared them.
    if (SameName(Tag.Name, "track")) {
      AddNumberFields(AComment, Tag, "TRACKNUMBER", "TRACKTOTAL");
    } else if (SameName(Tag.Name, "disc")) {
      AddNumberFields(AComment, Tag, "DISCNUMBER", "DISCTOTAL");
    } else {
      const std::string Field = VorbisFieldOf(Tag.Name);
      AComment.removeFields(Field);  // a second tag of one field name replaces the first
      for (const std::string& Value : Tag.Values) AComment.addField(Field, TextOf(Value), false);
    }
  }
}

// Every field goes but the encoder's name, which describes this file.
void ClearVorbisFields(TagLib::Ogg::XiphComment& AComment) {
  // The map is copied first, since removeFields changes the comment's own map while it is walked.
  const TagLib::Ogg::FieldListMap Fields = AComment.fieldListMap();
  for (const auto& Field : Fields)
    if (!SameName(Field.first.to8Bit(), "ENCODER")) AComment.removeFields(Field.first);
}

std::unique_ptr<TagLib::FLAC::Picture> FlacPictureOf(const TId3PictureFrame& APicture) {
  auto Picture = std::make_unique<TagLib::FLAC::Picture>();
  // The picture type number is carried as it is, in both directions; FLAC and ID3 use one
  // numbering for it.
  Picture->setType(static_cast<TagLib::FLAC::Picture::Type>(APicture.Type));
  Picture->setMimeType(TextOf(APicture.MimeType));
  Picture->setDescription(TextOf(APicture.Description));
  Picture->setData(BytesOf(APicture.Data));
  return Picture;
}

TId3PictureFrame PictureOf(const TagLib::FLAC::Picture& APicture) {
  TId3PictureFrame Picture;
  Picture.MimeType = Utf8Of(APicture.mimeType());
  Picture.Type = static_cast<uint8_t>(APicture.type());
  Picture.Description = Utf8Of(APicture.description());
  Picture.Data = DataOf(APicture.data());
  return Picture;
}

void FillXiphComment(TagLib::Ogg::XiphComment& AComment, const TContainerTagSet& ASet, bool APictures) {
  // Clearing comes first so no field from the file survives beside the set's; only ENCODER is
  // kept.
  ClearVorbisFields(AComment);
  AComment.removeAllPictures();
  AddVorbisFields(AComment, TagsWithExtra(ASet));
  // FLAC passes false, as it keeps pictures in their own metadata blocks, which SaveTags writes
  // itself.
  if (APictures)
    for (const TId3PictureFrame& Picture : ASet.Pictures) AComment.addPicture(FlacPictureOf(Picture).release());
}

std::vector<TTagValues> VorbisTagsOf(const TagLib::Ogg::XiphComment& AComment) {
  std::vector<TTagValues> Read;
  // Each field becomes one tag holding all its values, under its generic name when the table has
  // one.
  for (const auto& [Field, Values] : AComment.fieldListMap()) {
    TTagValues Tag{GenericOfVorbisField(Field.to8Bit(true)), {}};
    for (const TagLib::String& Value : Values) Tag.Values.push_back(Utf8Of(Value));
    Read.push_back(std::move(Tag));
  }
  return GenericTags(Read);
}

}  // namespace

// ---------------------------------------------------------------------------------
// MP4 atoms

namespace {

// Freeform items are keyed as this prefix plus the tag's own name; SetFreeform writes them and
// ReadMp4Tag strips the prefix again.
constexpr const char* FreeformPrefix = "----:com.apple.iTunes:";

// Generic names that have their own atom; the atom names are made as Latin-1 strings wherever they
// are compared or set.
constexpr TNamePair Mp4Names[] = {
    {"title", "\251nam"},          {"artist", "\251ART"},        {"album_artist", "aART"},
    {"album", "\251alb"},          {"date", "\251day"},          {"genre", "\251gen"},
    {"composer", "\251wrt"},       {"comment", "\251cmt"},       {"lyrics", "\251lyr"},
    {"grouping", "\251grp"},       {"copyright", "cprt"},        {"album-sort", "soal"},
    {"artist-sort", "soar"},       {"title-sort", "sonm"},       {"album_artist-sort", "soaa"},
    {"composer-sort", "soco"},
};

TagLib::String Mp4AtomOf(const std::string& AName) {
  for (const TNamePair& Pair : Mp4Names)
    if (SameName(AName, Pair.Generic)) return TagLib::String(Pair.Field, TagLib::String::Latin1);
  // An empty string tells AddMp4Tag to write the tag as a freeform item instead.
  return TagLib::String();
}

// "3/12" as trkn's pair; false when it is not one.
bool Mp4PairOf(const TTagValues& ATag, int& ANumber, int& ATotal) {
  std::string Number, Total;
  // Only the first value is split; the size test below refuses any list of more than one.
  SplitNumber(ATag.Values.front(), Number, Total);
  ATotal = 0;
  // "3/12" gives 3 and 12, "3" gives 3 and 0; "A1" or "3/x" gives false, and AddMp4Tag then writes
  // the tag as a freeform item named "track" or "disc".
  return ATag.Values.size() == 1 && ReadCount(Number, ANumber) && (Total.empty() || ReadCount(Total, ATotal));
}

bool IsYes(const std::string& AValue) {
  // " Yes " and "TRUE" count as yes; "2", "on" and "" count as no.
  const std::string Value = LowerCase(Trim(AValue));
  return Value == "1" || Value == "yes" || Value == "true";
}

// Any other MIME type gives Unknown, and MimeOf turns Unknown back into "", so such a picture is
// read back with no type.
TagLib::MP4::CoverArt::Format CoverFormatOf(const std::string& AMimeType) {
  const std::string Mime = LowerCase(AMimeType);
  if (Mime == "image/jpeg" || Mime == "image/jpg") return TagLib::MP4::CoverArt::JPEG;
  if (Mime == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (Mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  if (Mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  return TagLib::MP4::CoverArt::Unknown;
}

std::string MimeOf(TagLib::MP4::CoverArt::Format AFormat) {
  switch (AFormat) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    default: return "";
  }
}

std::string SmpbText(const TGaplessInfo& AGapless) {
  // Delay and padding are written as 8 hex digits, the sample count as 16. Delay 1, padding 2,
  // count 3 give " 00000000 00000001 00000002 0000000000000003" followed by eight zero groups.
  char Text[160];
  std::snprintf(Text, sizeof Text,
                " 00000000 %08X %08X %016" PRIX64 " 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                " 00000000",
                static_cast<unsigned>(AGapless.EncoderDelay), static_cast<unsigned>(AGapless.Padding),
                static_cast<uint64_t>(AGapless.SampleCount));
  return Text;
}

std::optional<TGaplessInfo> GaplessOf(const std::string& ASmpb) {
  unsigned Delay = 0, Padding = 0;
  unsigned long long Count = 0;
  // Skips the first hex group, then reads delay, padding and count; the text above gives back 1, 2
  // and 3. Fewer than three numbers read gives no gapless data.
  if (std::sscanf(ASmpb.c_str(), " %*x %x %x %llx", &Delay, &Padding, &Count) != 3) return std::nullopt;
  return TGaplessInfo{Delay, Padding, static_cast<int64_t>(Count)};
}

void SetFreeform(TagLib::MP4::Tag& ATag, const std::string& AName, const std::vector<std::string>& AValues) {
  // Freeform names are matched as written: one of another case would stay beside it.
  const TagLib::MP4::ItemMap Items = ATag.itemMap();
  for (const auto& Item : Items) {
    const std::string Key = Item.first.to8Bit(true);
    // Removes every freeform item whose name after the prefix matches case-insensitively; the item
    // map was copied above so removal does not disturb the walk.
    if (Key.rfind(FreeformPrefix, 0) == 0 && SameName(Key.substr(std::strlen(FreeformPrefix)), AName))
      ATag.removeItem(Item.first);
  }
  // Values are set as given, even blank; AddMp4Tag joins lists into one text before calling.
  ATag.setItem(TextOf(FreeformPrefix + AName), TagLib::MP4::Item(TextsOf(AValues)));
}

// An item may hold several texts, but players and the libraries read its first only:
// several values are joined, as an MP3's 2.3 tag joins them.
void AddMp4Tag(TagLib::MP4::Tag& ATag, const TTagValues& AValue) {
  int Number = 0, Total = 0;
  const bool Numbered = SameName(AValue.Name, "track") || SameName(AValue.Name, "disc");
  // A track or disc value that is not one plain pair falls through to the branches below.
  if (Numbered && Mp4PairOf(AValue, Number, Total)) {
    ATag.setItem(SameName(AValue.Name, "track") ? "trkn" : "disk", TagLib::MP4::Item(Number, Total));
  } else if (SameName(AValue.Name, "compilation") && AValue.Values.size() == 1) {
    ATag.setItem("cpil", TagLib::MP4::Item(IsYes(AValue.Values.front())));
  } else if (const TagLib::String Atom = Mp4AtomOf(AValue.Name); !Atom.isEmpty()) {
    // Values are joined with "; ": {"A", "B"} becomes the one text "A; B".
    ATag.setItem(Atom, TagLib::MP4::Item(TagLib::StringList(TextOf(JoinValues(AValue.Values, "; ")))));
  } else {
    SetFreeform(ATag, AValue.Name, {JoinValues(AValue.Values, "; ")});
  }
}

// The front cover first: a player shows the first.
TagLib::MP4::CoverArtList CoversOf(const std::vector<TId3PictureFrame>& APictures) {
  // Pointers into APictures let the order change without copying the image data; they are used
  // only within this call.
  std::vector<const TId3PictureFrame*> Ordered;
  for (const TId3PictureFrame& Picture : APictures) Ordered.push_back(&Picture);
  // stable_partition keeps the input order inside the front covers and inside the rest. Only
  // format and data go into a cover, so type and description are not written to MP4.
  std::stable_partition(Ordered.begin(), Ordered.end(), [](const TId3PictureFrame* P) { return P->Type == 3; });
  TagLib::MP4::CoverArtList Covers;
  for (const TId3PictureFrame* Picture : Ordered)
    Covers.append(TagLib::MP4::CoverArt(CoverFormatOf(Picture->MimeType), BytesOf(Picture->Data)));
  return Covers;
}

void FillMp4Tag(TagLib::MP4::Tag& ATag, const TContainerTagSet& ASet) {
  // Items are collected first and then removed, all but the encoder atom, so a cover or tag the
  // set lacks is gone after saving.
  const TagLib::MP4::ItemMap Items = ATag.itemMap();
  for (const auto& Item : Items)
    if (Item.first != "\251too") ATag.removeItem(Item.first);  // the encoder's name describes this file
  for (const TTagValues& Tag : TagsWithExtra(ASet)) AddMp4Tag(ATag, Tag);
  // Gapless data is written after the tags, so it replaces any iTunSMPB item a tag of that name
  // set.
  if (ASet.Gapless) SetFreeform(ATag, "iTunSMPB", {SmpbText(*ASet.Gapless)});
  // With no pictures no covr item is set, and the clearing above has already removed the file's.
  if (!ASet.Pictures.empty()) ATag.setItem("covr", TagLib::MP4::Item(CoversOf(ASet.Pictures)));
}

// Compared exactly, not by SameName; an atom not in the table gives "" and is not read.
std::string GenericOfMp4Atom(const TagLib::String& AAtom) {
  for (const TNamePair& Pair : Mp4Names)
    if (AAtom == TagLib::String(Pair.Field, TagLib::String::Latin1)) return Pair.Generic;
  return std::string();
}

void ReadMp4Tag(const TagLib::MP4::Tag& ATag, TContainerTagSet& ASet) {
  std::vector<TTagValues> Read;
  for (const auto& [Key, Item] : ATag.itemMap()) {
    // Atom names are Latin-1 ("\251nam"), a freeform's own name UTF-8.
    const std::string Atom = Key.to8Bit(true);
    // Covers keep their order; the first is read as type 3 and the rest as 0, matching CoversOf,
    // which writes type-3 pictures first.
    if (Atom == "covr") {
      bool First = true;
      for (const TagLib::MP4::CoverArt& Cover : Item.toCoverArtList()) {
        TId3PictureFrame Picture;
        Picture.MimeType = MimeOf(Cover.format());
        Picture.Type = First ? 3 : 0;
        Picture.Data = DataOf(Cover.data());
        ASet.Pictures.push_back(std::move(Picture));
        First = false;
      }
    } else if (Atom == "trkn" || Atom == "disk") {
      const TagLib::MP4::Item::IntPair Pair = Item.toIntPair();
      // A zero number means none and is skipped; a zero total is left out, so (3, 0) reads as "3"
      // and (3, 12) as "3/12".
      if (Pair.first > 0)
        Read.push_back({Atom == "trkn" ? "track" : "disc",
                        {std::to_string(Pair.first) + (Pair.second > 0 ? "/" + std::to_string(Pair.second) : "")}});
    } else if (Atom == "cpil") {
      // Written back as "1" or "0", which IsYes maps to the same flag.
      Read.push_back({"compilation", {Item.toBool() ? "1" : "0"}});
    } else if (Atom.rfind(FreeformPrefix, 0) == 0) {
      const std::string Name = Atom.substr(std::strlen(FreeformPrefix));
      const TagLib::StringList Values = Item.toStringList();
      // iTunSMPB goes to the set's gapless data only and never becomes a tag; text that does not
      // parse leaves no gapless data.
      if (SameName(Name, "iTunSMPB")) {
        if (!Values.isEmpty()) ASet.Gapless = GaplessOf(Utf8Of(Values.front()));
        continue;
      }
      TTagValues Tag{Name, {}};
      for (const TagLib::String& Value : Values) Tag.Values.push_back(Utf8Of(Value));
      Read.push_back(std::move(Tag));
    } else if (const std::string Generic = GenericOfMp4Atom(Key); !Generic.empty()) {
      TTagValues Tag{Generic, {}};
      for (const TagLib::String& Value : Item.toStringList()) Tag.Values.push_back(Utf8Of(Value));
      Read.push_back(std::move(Tag));
    }
  }
  // Any atom not handled above, the encoder's included, is left out of the set.
  ASet.Tags = GenericTags(Read);
}

}  // namespace

// ---------------------------------------------------------------------------------
// ID3v2 (a WAV's "id3 " chunk; an MP3's user-defined frames) and RIFF INFO

namespace {

// Frame texts are given to TagLib as UTF-8; it writes them as the tag's version allows
// (UTF-16 in 2.3).
void AddId3Frames(TagLib::ID3v2::Tag& ATag, const TId3v2Tag& AFrames) {
  // Frames are made with UTF-8 text encoding throughout; TagLib converts it when the tag's version
  // needs it.
  const auto Encoding = TagLib::String::UTF8;
  for (const TId3TextFrame& Text : AFrames.Texts) {
    // 2.3 has no lists: several values are joined as an MP3's 2.3 tag joins them.
    const TagLib::StringList Values =
        AFrames.Version == 4 ? TextsOf(Text.Values) : TagLib::StringList(TextOf(Id3JoinedValues(Text)));
    // TXXX carries its name in a description; every other text frame is made from its 4-character
    // id as given.
    if (Text.Id == "TXXX") {
      auto Frame = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(Encoding);
      Frame->setDescription(TextOf(Text.Description));
      Frame->setText(Values);
      ATag.addFrame(Frame.release());
    } else {
      auto Frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(
          TagLib::ByteVector(Text.Id.c_str(), static_cast<unsigned>(Text.Id.size())), Encoding);
      Frame->setText(Values);
      ATag.addFrame(Frame.release());
    }
  }
  for (const TId3CommentFrame& Comment : AFrames.Comments) {
    const TagLib::ByteVector Language(Comment.Language.c_str(), static_cast<unsigned>(Comment.Language.size()));
    // Comment frames with the id "USLT" become lyrics frames, any other id a COMM frame.
    if (Comment.Id == "USLT") {
      auto Frame = std::make_unique<TagLib::ID3v2::UnsynchronizedLyricsFrame>(Encoding);
      Frame->setLanguage(Language);
      Frame->setDescription(TextOf(Comment.Description));
      Frame->setText(TextOf(Comment.Text));
      ATag.addFrame(Frame.release());
    } else {
      auto Frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(Encoding);
      Frame->setLanguage(Language);
      Frame->setDescription(TextOf(Comment.Description));
      Frame->setText(TextOf(Comment.Text));
      ATag.addFrame(Frame.release());
    }
  }
  // Each frame is released to the tag, which owns and frees it from then on.
  for (const TId3PictureFrame& Picture : AFrames.Pictures) {
    auto Frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    Frame->setTextEncoding(Encoding);
    Frame->setMimeType(TextOf(Picture.MimeType));
    Frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(Picture.Type));
    Frame->setDescription(TextOf(Picture.Description));
    Frame->setPicture(BytesOf(Picture.Data));
    ATag.addFrame(Frame.release());
  }
}

// The frames to remove are listed apart first: a copy of TagLib's own list would share
// its ownership of the frames.
std::vector<TagLib::ID3v2::Frame*> FramesOf(const TagLib::ID3v2::FrameList& AList) {
  return std::vector<TagLib::ID3v2::Frame*>(AList.begin(), AList.end());
}

void RemoveAllFrames(TagLib::ID3v2::Tag& ATag) {
  // true tells TagLib to delete each frame as it is removed.
  for (TagLib::ID3v2::Frame* Frame : FramesOf(ATag.frameList())) ATag.removeFrame(Frame, true);
}

TId3v2Tag Id3FramesOf(const TContainerTagSet& ASet) {
  // The tags go into the NUL-joined pair form that Id3TagFrom takes, with extras already applied.
  TMp3Tags Tags;
  for (const TTagValues& Tag : TagsWithExtra(ASet))
    Tags.Tags.emplace_back(Tag.Name, JoinValues(Tag.Values, std::string(1, '\0')));
  Tags.LyricsLanguage = ASet.LyricsLanguage;
  Tags.LyricsDescription = ASet.LyricsDescription;
  // The frames come from the shared MP3 tag builder, so a WAV's ID3 chunk gets the same frames as
  // an MP3's tag.
  TId3v2Tag Frames = Id3TagFrom(Tags, ASet.Id3);
  // The set's pictures replace whatever pictures the built frames held.
  Frames.Pictures = ASet.Pictures;
  return Frames;
}

// Text frames and the generic names they hold; any other text frame is read under its
// own identifier, as a tag naming one directly ("TBPM") is written.
constexpr TNamePair Id3Names[] = {
    {"title", "TIT2"},        {"artist", "TPE1"},      {"album", "TALB"},        {"album_artist", "TPE2"},
    {"composer", "TCOM"},     {"performer", "TPE3"},   {"genre", "TCON"},        {"track", "TRCK"},
    {"disc", "TPOS"},         {"copyright", "TCOP"},   {"publisher", "TPUB"},    {"encoded_by", "TENC"},
    {"language", "TLAN"},     {"grouping", "TIT1"},    {"date", "TDRC"},         {"compilation", "TCMP"},
    {"album-sort", "TSOA"},   {"artist-sort", "TSOP"}, {"title-sort", "TSOT"},
};

// An id not in the table is kept as the name, so TBPM is read as "TBPM".
std::string GenericOfId3Frame(const std::string& AId) {
  for (const TNamePair& Pair : Id3Names)
    if (AId == Pair.Field) return Pair.Generic;
  return AId;
}

void ReadId3Tag(const TagLib::ID3v2::Tag& ATag, TContainerTagSet& ASet) {
  std::vector<TTagValues> Read;
  // Any major version below 4 (2.2 or 2.3) is recorded as not 2.4.
  ASet.Id3.Version24 = ATag.header()->majorVersion() >= 4;
  for (TagLib::ID3v2::Frame* Frame : ATag.frameList()) {
    const std::string Id(Frame->frameID().data(), Frame->frameID().size());
    // TXXX is tested before plain text frames, as TagLib's user text frame is itself a text
    // identification frame and would match the next test.
    if (const auto* Text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(Frame)) {
      TTagValues Tag{Utf8Of(Text->description()), {}};
      for (const TagLib::String& Value : Text->fieldList()) Tag.Values.push_back(Utf8Of(Value));
      if (!Tag.Values.empty()) Tag.Values.erase(Tag.Values.begin());  // the description comes first
      Read.push_back(std::move(Tag));
    } else if (const auto* Text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(Frame)) {
      TTagValues Tag{GenericOfId3Frame(Id), {}};
      for (const TagLib::String& Value : Text->fieldList()) Tag.Values.push_back(Utf8Of(Value));
      Read.push_back(std::move(Tag));
    } else if (const auto* Comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(Frame)) {
      // Comments with a description are other programs' notes (iTunNORM, ...).
      if (Comment->description().isEmpty()) Read.push_back({"comment", {Utf8Of(Comment->text())}});
    } else if (const auto* Lyrics = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(Frame)) {
      Read.push_back({"lyrics", {Utf8Of(Lyrics->text())}});
      // When several lyrics frames exist, the last one read sets the language and description.
      ASet.LyricsLanguage = std::string(Lyrics->language().data(), Lyrics->language().size());
      ASet.LyricsDescription = Utf8Of(Lyrics->description());
    } else if (const auto* Picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(Frame)) {
      TId3PictureFrame Item;
      Item.MimeType = Utf8Of(Picture->mimeType());
      Item.Type = static_cast<uint8_t>(Picture->type());
      Item.Description = Utf8Of(Picture->description());
      Item.Data = DataOf(Picture->picture());
      ASet.Pictures.push_back(std::move(Item));
    }
  }
  // Frames of kinds not handled above are left out of the set.
  ASet.Tags = GenericTags(Read);
}

// RIFF INFO holds one text per field (TagLib keeps it in UTF-8). The libraries read a
// WAV's INFO rather than its ID3 chunk when it has both, so it holds what INFO can.
constexpr TNamePair InfoNames[] = {
    {"title", "INAM"}, {"artist", "IART"},  {"album", "IPRD"},     {"date", "ICRD"},
    {"genre", "IGNR"}, {"comment", "ICMT"}, {"track", "ITRK"},     {"copyright", "ICOP"},
};

void FillInfoTag(TagLib::RIFF::Info::Tag& ATag, const std::vector<TTagValues>& ATags) {
  // The field map is copied before removal; every field but ISFT goes.
  const TagLib::RIFF::Info::FieldListMap Fields = ATag.fieldListMap();
  for (const auto& Field : Fields)
    if (Field.first != "ISFT") ATag.removeField(Field.first);  // the encoder's name describes this file
  // Only the table's eight names are written, each from the first tag of that name.
  for (const TNamePair& Pair : InfoNames) {
    const TTagValues* Tag = FindTag(ATags, Pair.Generic);
    if (!Tag) continue;
    std::string Text = JoinValues(Tag->Values, "; ");
    // ITRK takes just the number: "3/12" becomes "3".
    if (SameName(Tag->Name, "track")) {
      std::string Total;
      SplitNumber(Tag->Values.front(), Text, Total);
    }
    if (!Text.empty()) ATag.setFieldText(Pair.Field, TextOf(Text));
  }
}

void ReadInfoTag(const TagLib::RIFF::Info::Tag& ATag, TContainerTagSet& ASet) {
  std::vector<TTagValues> Read;
  // Fields not in the table are not read.
  for (const auto& [Id, Text] : ATag.fieldListMap()) {
    const std::string Field(Id.data(), Id.size());
    for (const TNamePair& Pair : InfoNames)
      if (Field == Pair.Field) Read.push_back({Pair.Generic, {Utf8Of(Text)}});
  }
  ASet.Tags = GenericTags(Read);
}

// TXXX frames named as ATexts' in place of those of the same name (in any case).
void SetUserTexts(TagLib::ID3v2::Tag& ATag, const TTagPairs& ATexts) {
  for (const auto& [Name, Value] : ATexts) {
    // Removal is by description in any case, before adding, so "Mood" replaces "MOOD".
    for (TagLib::ID3v2::Frame* Frame : FramesOf(ATag.frameList("TXXX"))) {
      const auto* Text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(Frame);
      if (Text && SameName(Utf8Of(Text->description()), Name)) ATag.removeFrame(Frame, true);
    }
    // A blank value only removes.
    if (Trim(Value).empty()) continue;
    // Plain ASCII as ISO-8859-1, as the engine writes it; TagLib writes UTF-8 as UTF-16 in 2.3.
    const std::string Text = Name + Value;
    // "Mood" with "calm" is all below 0x80 and goes as Latin-1; any byte from 0x80 up makes the
    // frame UTF-8.
    const bool Ascii =
        std::all_of(Text.begin(), Text.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
    auto Frame = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(Ascii ? TagLib::String::Latin1
                                                                                     : TagLib::String::UTF8);
    Frame->setDescription(TextOf(Name));
    Frame->setText(TextOf(Value));
    ATag.addFrame(Frame.release());
  }
}

// Keeps a file's existing 2.4 tag at 2.4; a new tag, or one below 2.4, is saved as 2.3.
TagLib::ID3v2::Version Id3VersionOf(const TagLib::ID3v2::Tag& ATag, bool AHadTag) {
  return AHadTag && ATag.header()->majorVersion() >= 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The entry points

namespace {

// A FLAC metadata block states its length in 24 bits: a longer one would be written
// with its length cut, and the file would end there for every reader.
constexpr size_t FlacBlockLimit = 0xFFFFFF;

bool FitsFlacBlocks(TagLib::FLAC::File& AFile, std::string& AReason) {
  for (const TagLib::FLAC::Picture* Picture : AFile.pictureList())
    if (Picture->render().size() > FlacBlockLimit) {
      AReason = "a picture of " + std::to_string(Picture->data().size()) +
                " bytes is more than a FLAC picture block holds (16 MiB)";
      return false;
    }
  const TagLib::Ogg::XiphComment* Comment = AFile.xiphComment();
  // Checked before save, so an oversized tag leaves the file unwritten.
  if (Comment && Comment->render(false).size() > FlacBlockLimit) {
    AReason = "the tags are more than a FLAC comment block holds (16 MiB)";
    return false;
  }
  return true;
}

// One container's file opened through AStream; false when TagLib did not take a step,
// or with AReason when the tags do not fit the container.
bool SaveTags(TTagContainer AContainer, TTagFileStream& AStream, const TContainerTagSet& ASet,
              const TTagPairs* AOnlyTexts, std::string& AReason) {
  // The shared frame factory is passed to the FLAC and MPEG readers so ID3 frames they meet are
  // parsed.
  const auto Factory = TagLib::ID3v2::FrameFactory::instance();
  switch (AContainer) {
    case TTagContainer::OggVorbis:
    case TTagContainer::OggOpus: {
      // The file is held through its Ogg base type so both codecs share the steps below.
      std::unique_ptr<TagLib::Ogg::File> File;
      TagLib::Ogg::XiphComment* Comment = nullptr;
      if (AContainer == TTagContainer::OggVorbis) {
        auto Vorbis = std::make_unique<TagLib::Ogg::Vorbis::File>(&AStream, false);
        // The comment pointer stays valid after the move, since only the owning pointer moves, not
        // the file object.
        Comment = Vorbis->tag();
        File = std::move(Vorbis);
      } else {
        auto Opus = std::make_unique<TagLib::Ogg::Opus::File>(&AStream, false);
        Comment = Opus->tag();
        File = std::move(Opus);
      }
      if (!File->isValid() || !Comment) return false;
      // With texts only, each named field is replaced and every other field is kept; a blank value
      // only removes.
      if (AOnlyTexts) {
        for (const auto& [Name, Value] : *AOnlyTexts) {
          Comment->removeFields(VorbisFieldOf(Name));
          if (!Trim(Value).empty()) Comment->addField(VorbisFieldOf(Name), TextOf(Value), false);
        }
      } else {
        FillXiphComment(*Comment, ASet, true);
      }
      return File->save();
    }
    case TTagContainer::Flac: {
      TagLib::FLAC::File File(&AStream, Factory, false);
      if (!File.isValid()) return false;
      // true creates a comment block when the file has none.
      TagLib::Ogg::XiphComment* Comment = File.xiphComment(true);
      if (AOnlyTexts) {
        for (const auto& [Name, Value] : *AOnlyTexts) {
          Comment->removeFields(VorbisFieldOf(Name));
          if (!Trim(Value).empty()) Comment->addField(VorbisFieldOf(Name), TextOf(Value), false);
        }
      } else {
        // Pictures are cleared and rewritten as FLAC picture blocks, not inside the comment.
        FillXiphComment(*Comment, ASet, false);
        File.removePictures();
        for (const TId3PictureFrame& Picture : ASet.Pictures) File.addPicture(FlacPictureOf(Picture).release());
      }
      return FitsFlacBlocks(File, AReason) && File.save();
    }
    case TTagContainer::Mp4: {
      TagLib::MP4::File File(&AStream, false);
      // With no MP4 tag there is nothing to write to, and the step fails.
      if (!File.isValid() || !File.tag()) return false;
      if (AOnlyTexts) {
        // Each text becomes a freeform item, even when its name has its own atom.
        for (const auto& [Name, Value] : *AOnlyTexts) SetFreeform(*File.tag(), Name, {Value});
      } else {
        FillMp4Tag(*File.tag(), ASet);
      }
      return File.save();
    }
    case TTagContainer::Wav: {
      TagLib::RIFF::WAV::File File(&AStream, false);
      if (!File.isValid()) return false;
      // Checked before ID3v2Tag() below, which provides a tag whether or not the file had one.
      const bool HadTag = File.hasID3v2Tag();
      TagLib::ID3v2::Tag& Tag = *File.ID3v2Tag();
      // A full write saves the ID3 chunk at the version the set records.
      TagLib::ID3v2::Version Version = ASet.Id3.Version24 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
      if (AOnlyTexts) {
        // A texts-only write keeps the file's own version rather than the empty set's.
        Version = Id3VersionOf(Tag, HadTag);
        SetUserTexts(Tag, *AOnlyTexts);
      } else {
        // A full write clears every ID3 frame first, then rebuilds from the set; the INFO chunk is
        // rewritten as well.
        RemoveAllFrames(Tag);
        AddId3Frames(Tag, Id3FramesOf(ASet));
        FillInfoTag(*File.InfoTag(), TagsWithExtra(ASet));
      }
      // Both the ID3 chunk and the INFO chunk are saved; StripNone leaves other tags in place.
      return File.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, Version);
    }
    case TTagContainer::Mp3: {
      // The engine wrote the whole tag already.
      if (!AOnlyTexts && ASet.Extra.empty()) return true;
      // Opened only when there are texts or extras to set as TXXX frames.
      TagLib::MPEG::File File(&AStream, Factory, false);
      if (!File.isValid()) return false;
      const bool HadTag = File.hasID3v2Tag();
      // true creates an ID3v2 tag when the file has none; HadTag, read before, then picks version
      // 2.3.
      TagLib::ID3v2::Tag& Tag = *File.ID3v2Tag(true);
      const TagLib::ID3v2::Version Version = Id3VersionOf(Tag, HadTag);
      // A full write sets only the set's extras; all other frames stay as the engine wrote them.
      SetUserTexts(Tag, AOnlyTexts ? *AOnlyTexts : ASet.Extra);
      // Only the ID3v2 tag is saved: an ID3v1 or APE tag at the end stays as it is.
      return File.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, Version, TagLib::File::DoNotDuplicate);
    }
    case TTagContainer::Unknown: break;
  }
  // Unknown never reaches here from WriteTags, which refuses it first.
  return false;
}

bool WriteTags(const std::string& AFileName, const TContainerTagSet& ASet, const TTagPairs* AOnlyTexts,
               std::string& AError) {
  const std::string Step = "write the tags of";
  // Opened for writing before the container is sniffed, so an unwritable file fails with the
  // system's reason.
  TTagFileStream Stream(AFileName, true);
  if (!Stream.Opened()) return Failed(Step, AFileName, ErrorText(Stream.Error()), AError);
  if (!Stream.Regular()) return Failed(Step, AFileName, "not a regular file", AError);
  // Sniffing reads through its own stream, so this stream's position is not used for it.
  const TTagContainer Container = TagContainerOf(AFileName);
  if (Container == TTagContainer::Unknown)
    return Failed(Step, AFileName, "not an MP3, Ogg Vorbis, Ogg Opus, FLAC, MP4 or WAV file", AError);
  std::string Reason;
  const bool Saved = SaveTags(Container, Stream, ASet, AOnlyTexts, Reason);
  // Stream errors are reported first, as a failed read or write can also make TagLib fail.
  if (Stream.Error()) return Failed(Step, AFileName, ErrorText(Stream.Error()), AError);
  // Only the FLAC size check sets a reason.
  if (!Reason.empty()) return Failed(Step, AFileName, Reason, AError);
  if (!Saved)
    return Failed(Step, AFileName, std::string("TagLib could not read or save it as ") + TagContainerName(Container),
                  AError);
  return true;
}

}  // namespace

bool WriteContainerTags(const std::string& AFileName, const TContainerTagSet& ASet, std::string& AError) {
  // No texts pointer: the whole set is written.
  return WriteTags(AFileName, ASet, nullptr, AError);
}

bool WriteExtraTexts(const std::string& AFileName, const TTagPairs& ATexts, std::string& AError) {
  // An empty set with the texts to replace; only the named texts change.
  return WriteTags(AFileName, TContainerTagSet(), &ATexts, AError);
}

bool ReadContainerTags(const std::string& AFileName, TContainerTagSet& ASet, std::string& AError) {
  const std::string Step = "read the tags of";
  // The set is reset first, so tags from an earlier call never remain.
  ASet = TContainerTagSet();
  TTagFileStream Stream(AFileName, false);
  if (!Stream.Opened()) return Failed(Step, AFileName, ErrorText(Stream.Error()), AError);
  const TTagContainer Container = TagContainerOf(AFileName);
  bool Valid = false;
  const auto Factory = TagLib::ID3v2::FrameFactory::instance();
  switch (Container) {
    case TTagContainer::OggVorbis: {
      TagLib::Ogg::Vorbis::File File(&Stream, false);
      if ((Valid = File.isValid() && File.tag())) {
        ASet.Tags = VorbisTagsOf(*File.tag());
        for (const TagLib::FLAC::Picture* Picture : File.tag()->pictureList())
          ASet.Pictures.push_back(PictureOf(*Picture));
      }
      break;
    }
    case TTagContainer::OggOpus: {
      TagLib::Ogg::Opus::File File(&Stream, false);
      if ((Valid = File.isValid() && File.tag())) {
        ASet.Tags = VorbisTagsOf(*File.tag());
        for (const TagLib::FLAC::Picture* Picture : File.tag()->pictureList())
          ASet.Pictures.push_back(PictureOf(*Picture));
      }
      break;
    }
    case TTagContainer::Flac: {
      TagLib::FLAC::File File(&Stream, Factory, false);
      if ((Valid = File.isValid())) {
        // A FLAC with no comment block is still valid and gives no tags.
        if (File.hasXiphComment()) ASet.Tags = VorbisTagsOf(*File.xiphComment());
        for (const TagLib::FLAC::Picture* Picture : File.pictureList()) ASet.Pictures.push_back(PictureOf(*Picture));
      }
      break;
    }
    case TTagContainer::Mp4: {
      TagLib::MP4::File File(&Stream, false);
      if ((Valid = File.isValid() && File.tag())) ReadMp4Tag(*File.tag(), ASet);
      break;
    }
    case TTagContainer::Wav: {
      TagLib::RIFF::WAV::File File(&Stream, false);
      if ((Valid = File.isValid())) {
        // The ID3 chunk is read when present, and INFO only without it.
        if (File.hasID3v2Tag())
          ReadId3Tag(*File.ID3v2Tag(), ASet);
        else if (File.hasInfoTag())
          ReadInfoTag(*File.InfoTag(), ASet);
      }
      break;
    }
    case TTagContainer::Mp3: {
      TagLib::MPEG::File File(&Stream, Factory, false);
      // Only the ID3v2 tag is read; an MP3 with none is valid and gives an empty set.
      if ((Valid = File.isValid()) && File.hasID3v2Tag()) ReadId3Tag(*File.ID3v2Tag(), ASet);
      break;
    }
    // Returns before the stream error check, as nothing was read.
    case TTagContainer::Unknown:
      return Failed(Step, AFileName, "not an MP3, Ogg Vorbis, Ogg Opus, FLAC, MP4 or WAV file", AError);
  }
  // A read error comes before TagLib's verdict, since the error is the likelier reason for an
  // invalid file.
  if (Stream.Error()) return Failed(Step, AFileName, ErrorText(Stream.Error()), AError);
  if (!Valid)
    return Failed(Step, AFileName, std::string("TagLib could not read it as ") + TagContainerName(Container), AError);
  return true;
}
