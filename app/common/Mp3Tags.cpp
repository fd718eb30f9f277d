/*
 * Turns the tags and pictures a container holds into what an MP3's ID3v2 tag takes. Tags are
 * collected from the container and the audio stream, then repaired against the file's own Vorbis
 * comments: values cut at a NUL are restored, and repeated fields joined with ";" are split again.
 * They are then mapped to generic names through the alias table, stripped of technical and empty
 * tags, merged with their totals and checked for UTF-8. Attached pictures that decode are copied
 * with a MIME type and an ID3 picture type. Id3TagFrom maps generic names to version 2.3 or 2.4
 * frame ids, with TXXX for the rest and COMM and USLT for comments and lyrics.
 */
#include "Mp3Tags.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "AVHolders.h"
#include "Decoding.h"
#include "LocalFiles.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "VorbisComments.h"

namespace {

// Generic names the MP3 muxer writes as frames of their own, and the other names
// containers give them.
struct TAlias {
  const char* Name;     // as a container has it, lower case
  const char* Generic;  // as the muxer takes it
};

// Internal names for totals, kept apart from the generic names. JoinTotal either merges them into
// the track or disc number or renames them.
constexpr const char* TrackTotal = "\1tracktotal";
constexpr const char* DiscTotal = "\1disctotal";

// Searched in order with case ignored, and the first match wins; a name not listed is kept as it
// is.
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
    {"uslt", "lyrics"},  // as the muxer's own tag wrote lyrics, a user-defined frame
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

// ASCII comparison that ignores case.
bool SameName(const std::string& A, const char* B) { return strcasecmp(A.c_str(), B) == 0; }

bool StartsWithName(const std::string& AName, const char* APrefix) {
  // True when AName begins with APrefix, ignoring case; a name shorter than the prefix fails.
  return strncasecmp(AName.c_str(), APrefix, std::strlen(APrefix)) == 0;
}

bool IsTechnical(const std::string& AName) {
  // "id3v2_priv.*": private frames of another program.
  if (StartsWithName(AName, "id3v2_priv.")) return true;
  // A name is technical when it equals an entry of TechnicalTags, ignoring case.
  return std::any_of(std::begin(TechnicalTags), std::end(TechnicalTags),
                     [&](const char* T) { return SameName(AName, T); });
}

}  // namespace

// "WM/AlbumTitle" gives "album", "TotalDiscs" gives the internal disc-total name, "lyrics-eng"
// gives "lyrics", and an unlisted "mood" comes back unchanged, its case kept.
std::string GenericTagName(const std::string& AName) {
  // ID3 lyrics come back as "lyrics-eng" (the frame's language).
  if (StartsWithName(AName, "lyrics-")) return "lyrics";
  for (const TAlias& A : Aliases)
    if (SameName(AName, A.Name)) return A.Generic;
  return AName;
}

namespace {

// Returns the value of the first tag named AName, ignoring case, or null; the pointer is valid
// only until ATags changes.
std::string* Find(TTagPairs& ATags, const std::string& AName) {
  for (auto& [Name, Value] : ATags)
    if (SameName(Name, AName.c_str())) return &Value;
  return nullptr;
}

// "3" and a total of "12" as "3/12"; a number that has its total already keeps it.
void JoinTotal(TTagPairs& ATags, const char* ANumber, const char* ATotalName, const char* AKeptName) {
  // The total is matched exactly, because its internal name comes only from GenericTagName.
  const auto Total = std::find_if(ATags.begin(), ATags.end(), [&](const auto& T) { return T.first == ATotalName; });
  if (Total == ATags.end()) return;
  std::string* Number = Find(ATags, ANumber);
  // A track of "3" with a total of " 12 " becomes "3/12". A track of "3/10" keeps its own total,
  // and the separate total is dropped.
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
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop walks the whole
  // dictionary in order.
  while ((Entry = av::av_dict_get(ADictionary, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    ATags.emplace_back(Entry->key, Entry->value);
}

}  // namespace

// Input order is kept. Nameless tags, technical tags and tags whose value is blank after Trim are
// dropped, and when two names give one generic tag the first wins. Totals are joined last, so the
// result is the same whether the number or the total came first.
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

namespace {

// The local path of the input's URL, using an empty URL when it has none, so the file's Vorbis
// comments can be read directly.
std::string FileNameOf(const AVFormatContext* AInput) { return LocalPathOf(AInput->url ? AInput->url : ""); }

// A dictionary's value is cut at a NUL the file holds: the file's own bytes give the
// rest, when they are at hand.
std::string WholeValue(const std::string& AName, const std::string& AValue, const TTagPairs& ARaw) {
  // A raw field replaces the value only when it starts with the whole dictionary value followed by
  // a NUL; "A" becomes the raw "A\0B".
  for (const auto& [Name, Value] : ARaw)
    if (SameName(Name, AName.c_str()) && Value.size() > AValue.size() && Value.compare(0, AValue.size(), AValue) == 0 &&
        Value[AValue.size()] == '\0')
      return Value;
  return AValue;
}

// The libraries join a Vorbis comment's repeated fields ("ARTIST=A", "ARTIST=B") into one
// value with ";": the file's own fields give the values apart again, NUL-separated, when
// they are what was joined. True when they were.
bool SplitRepeatedFields(const std::string& AName, std::string& AValue, const TTagPairs& ARaw) {
  // Raw fields are matched by generic name, so "ARTIST" and "AUTHOR" count as one tag.
  const std::string Generic = GenericTagName(AName);
  std::string Joined, Separated;
  int Count = 0;
  for (const auto& [Name, Value] : ARaw) {
    if (!SameName(GenericTagName(Name), Generic.c_str())) continue;
    Joined += (Count ? ";" : "") + Value;
    Separated += (Count ? std::string(1, '\0') : std::string()) + Value;
    ++Count;
  }
  // The value is split only when two or more raw fields, joined with ";", reproduce it exactly.
  // For example, raw ARTIST=A and ARTIST=B against "A;B" give "A\0B".
  if (Count < 2 || Joined != AValue) return false;
  AValue = Separated;
  return true;
}

// The values of a text the file holds as several, NUL-separated; empty ones go.
std::vector<std::string> ValuesOf(const std::string& AText) {
  // "A\0\0 B" gives "A" and " B": parts that are blank after Trim are dropped, and the others keep
  // their spaces.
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

// Joins the non-blank values; a single value comes back with no separator.
std::string Joined(const std::string& AText, const char* ASeparator) {
  std::string Result;
  for (const std::string& Value : ValuesOf(AText)) Result += (Result.empty() ? "" : ASeparator) + Value;
  return Result;
}

// "lyrics-eng" or "lyrics-Verse-eng": the lyrics' language and description as ID3
// readers name them.
void ReadLyricsName(const std::string& AName, TMp3Tags& ATags) {
  if (!StartsWithName(AName, "lyrics-")) return;
  // The text after "lyrics-" is split at its last dash, so "lyrics-Verse-eng" gives the language
  // "eng" and the description "Verse". A language part that is not three characters long is not
  // taken, but the description still is.
  const std::string Rest = AName.substr(7);
  const size_t Dash = Rest.rfind('-');
  const std::string Language = Dash == std::string::npos ? Rest : Rest.substr(Dash + 1);
  if (Language.size() == 3) ATags.LyricsLanguage = Language;
  if (Dash != std::string::npos) ATags.LyricsDescription = AsUtf8(Rest.substr(0, Dash));
}

}  // namespace

std::string AsUtf8(const std::string& AText, bool* ARepaired) {
  bool Valid = true;
  // The first pass checks each sequence by its lead byte. A lead from 0x80 to 0xC1, or above 0xF4,
  // gives length 0, and the loop ends with the text marked invalid.
  for (size_t I = 0; I < AText.size() && Valid;) {
    const auto Byte = static_cast<unsigned char>(AText[I]);
    const int Length = Byte < 0x80 ? 1 : Byte >= 0xC2 && Byte <= 0xDF ? 2 : (Byte & 0xF0) == 0xE0 ? 3
                                                                          : Byte >= 0xF0 && Byte <= 0xF4 ? 4 : 0;
    Valid = Length > 0 && I + Length <= AText.size();
    // The lead byte keeps only its payload bits: for length 3 the mask 0x7F >> 3 keeps the low
    // four bits.
    uint32_t Point = Length == 1 ? Byte : Byte & (0x7F >> Length);
    for (int K = 1; Valid && K < Length; ++K) {
      const auto Next = static_cast<unsigned char>(AText[I + K]);
      Valid = (Next & 0xC0) == 0x80;
      Point = (Point << 6) | (Next & 0x3F);
    }
    // Over-long forms, surrogates and points past Unicode's end are no UTF-8.
    if (Valid && Length == 3) Valid = Point >= 0x800 && (Point < 0xD800 || Point > 0xDFFF);
    if (Valid && Length == 4) Valid = Point >= 0x10000 && Point <= 0x10FFFF;
    I += Length;
  }
  // ARepaired tells whether the text had to be re-encoded.
  if (ARepaired) *ARepaired = !Valid;
  if (Valid) return AText;
  // Invalid text is read as Latin-1. Each byte from 0x80 up becomes two bytes, so 0xE9 becomes
  // 0xC3 0xA9; bytes below 0x80 stay as they are.
  std::string Text;
  for (char C : AText) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x80) {
      Text += C;
    } else {
      Text += static_cast<char>(0xC0 | (Byte >> 6));
      Text += static_cast<char>(0x80 | (Byte & 0x3F));
    }
  }
  return Text;
}

// Container tags come first and audio-stream tags after, so for one generic name the container's
// value wins in Mp3TagsFrom. A stream index out of range reads only the container's tags.
TMp3Tags Mp3TagSetOf(const AVFormatContext* AInput, int AAudioStream) {
  TMp3Tags Result;
  if (!AInput) return Result;
  TTagPairs All;
  Collect(AInput->metadata, All);
  if (AAudioStream >= 0 && AAudioStream < static_cast<int>(AInput->nb_streams))
    Collect(AInput->streams[AAudioStream]->metadata, All);
  const TTagPairs Raw = ReadVorbisComments(FileNameOf(AInput));
  std::vector<std::string> Repeated;  // generic names of tags the file repeats, its values kept apart
  for (auto& [Name, Value] : All) {
    // The lyrics' language and description are read from the original names, before they become
    // generic.
    ReadLyricsName(Name, Result);
    Value = WholeValue(Name, Value, Raw);
    // The generic names of split tags are noted, so their NULs are not reported as repairs.
    if (SplitRepeatedFields(Name, Value, Raw)) Repeated.push_back(GenericTagName(Name));
  }
  Result.Tags = Mp3TagsFrom(All);
  for (auto& [Name, Value] : Result.Tags) {
    bool Repaired = false;
    Value = AsUtf8(Value, &Repaired);
    if (Repaired) Result.Repairs.push_back("tag \"" + Name + "\" is not UTF-8: read as Latin-1");
    if (std::find(Repeated.begin(), Repeated.end(), Name) != Repeated.end()) continue;
    // Tags with several NUL-separated values, or with a NUL beside a single value, are reported
    // but kept as they are.
    if (ValuesOf(Value).size() > 1)
      Result.Repairs.push_back("tag \"" + Name + "\" holds " + std::to_string(ValuesOf(Value).size()) +
                               " values separated by NUL: all kept");
    else if (Value.find('\0') != std::string::npos)
      Result.Repairs.push_back("tag \"" + Name + "\" holds a NUL: the text around it kept");
  }
  return Result;
}

TTagPairs WithValuesJoined(TTagPairs ATags) {
  // Each list of NUL-separated values becomes one text joined with "; ", with blank values
  // dropped.
  for (auto& Tag : ATags) Tag.second = Joined(Tag.second, "; ");
  return ATags;
}

TTagPairs Mp3TagsOf(const AVFormatContext* AInput, int AAudioStream) {
  return WithValuesJoined(Mp3TagSetOf(AInput, AAudioStream).Tags);
}

// Returns the attached picture whose comment is exactly "Cover (front)", or else the first
// attached picture with data, or else -1.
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

// The position in the list is the ID3 picture type. Names are compared without case, so "cover
// (front)" gives 3, and an unknown name gives 0.
uint8_t PictureTypeNumber(const std::string& AName) {
  // ID3's picture types in order, as the libraries' demuxers name them.
  static const char* const Types[] = {"Other",
                                      "32x32 pixels 'file icon'",
                                      "Other file icon",
                                      "Cover (front)",
                                      "Cover (back)",
                                      "Leaflet page",
                                      "Media (e.g. label side of CD)",
                                      "Lead artist/lead performer/soloist",
                                      "Artist/performer",
                                      "Conductor",
                                      "Band/Orchestra",
                                      "Composer",
                                      "Lyricist/text writer",
                                      "Recording Location",
                                      "During recording",
                                      "During performance",
                                      "Movie/video screen capture",
                                      "A bright coloured fish",
                                      "Illustration",
                                      "Band/artist logotype",
                                      "Publisher/Studio logotype"};
  for (size_t I = 0; I < std::size(Types); ++I)
    if (SameName(AName, Types[I])) return static_cast<uint8_t>(I);
  return 0;
}

// Whether the attached picture's packet decodes to a frame with a width and a height. The decoder
// runs on one thread and is opened under CodecLock.
bool PictureDecodes(const AVStream* AStream) {
  if (!AStream || AStream->attached_pic.size <= 0) return false;
  const AVCodec* Codec = av::avcodec_find_decoder(AStream->codecpar->codec_id);
  if (!Codec) return false;
  TCodecContextPtr Decoder(av::avcodec_alloc_context3(Codec));
  if (!Decoder || av::avcodec_parameters_to_context(Decoder.get(), AStream->codecpar) < 0) return false;
  Decoder->thread_count = 1;
  {
    std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
    if (av::avcodec_open2(Decoder.get(), Codec, nullptr) < 0) return false;
  }
  TPacketPtr Packet(av::av_packet_alloc());
  TFramePtr Frame(av::av_frame_alloc());
  if (!Packet || !Frame || av::av_packet_ref(Packet.get(), &AStream->attached_pic) < 0) return false;
  bool Pictured = false, Damaged = false;
  const auto Look = [&Pictured](const AVFrame* AFrame) { Pictured |= AFrame->width > 0 && AFrame->height > 0; };
  if (DecodePacket(Decoder.get(), Packet.get(), Frame.get(), Damaged, Look) < 0) return false;
  // A picture decoder may hold its one frame back until the end.
  DecodePacket(Decoder.get(), nullptr, Frame.get(), Damaged, Look);
  return Pictured;
}

namespace {

std::string StreamTag(const AVStream* AStream, const char* AName) {
  const AVDictionaryEntry* Entry = av::av_dict_get(AStream->metadata, AName, nullptr, 0);
  // The stream tag's value, or empty when there is none.
  return Entry ? Entry->value : "";
}

std::string MimeTypeOf(AVCodecID ACodec) {
  const AVCodecDescriptor* Descriptor = av::avcodec_descriptor_get(ACodec);
  // The first MIME type the codec descriptor lists, or else "image/" followed by the codec's name.
  if (Descriptor && Descriptor->mime_types && Descriptor->mime_types[0]) return Descriptor->mime_types[0];
  return std::string("image/") + av::avcodec_get_name(ACodec);
}

}  // namespace

// Every attached picture with data is tried. One that does not decode is reported in AProblems and
// left out; the rest keep their bytes, a MIME type, a type taken from the comment tag, and their
// title as the description.
std::vector<TId3PictureFrame> Mp3PicturesOf(const AVFormatContext* AInput, std::vector<std::string>& AProblems) {
  std::vector<TId3PictureFrame> Pictures;
  if (!AInput) return Pictures;
  for (unsigned I = 0; I < AInput->nb_streams; ++I) {
    const AVStream* St = AInput->streams[I];
    if (!(St->disposition & AV_DISPOSITION_ATTACHED_PIC) || St->attached_pic.size <= 0) continue;
    const std::string Kind = StreamTag(St, "comment");
    if (!PictureDecodes(St)) {
      AProblems.push_back("picture \"" + (Kind.empty() ? std::string("Other") : Kind) +
                          "\" is no image the libraries can read: left out");
      continue;
    }
    TId3PictureFrame Picture;
    Picture.MimeType = MimeTypeOf(St->codecpar->codec_id);
    Picture.Type = PictureTypeNumber(Kind);
    Picture.Description = AsUtf8(StreamTag(St, "title"));
    Picture.Data.assign(St->attached_pic.data, St->attached_pic.data + St->attached_pic.size);
    Pictures.push_back(std::move(Picture));
  }
  return Pictures;
}

namespace {

// The frame of a generic name in each version; none: a user-defined frame.
struct TFrameName {
  const char* Generic;
  const char* Version3;
  const char* Version4;
};

// A generic name listed here maps to a fixed frame. A null 2.3 id means that version has no such
// frame, and the tag goes to TXXX.
constexpr TFrameName FrameNames[] = {
    {"title", "TIT2", "TIT2"},       {"artist", "TPE1", "TPE1"},        {"album", "TALB", "TALB"},
    {"album_artist", "TPE2", "TPE2"}, {"composer", "TCOM", "TCOM"},     {"performer", "TPE3", "TPE3"},
    {"genre", "TCON", "TCON"},       {"track", "TRCK", "TRCK"},         {"disc", "TPOS", "TPOS"},
    {"copyright", "TCOP", "TCOP"},   {"publisher", "TPUB", "TPUB"},     {"encoded_by", "TENC", "TENC"},
    {"language", "TLAN", "TLAN"},    {"grouping", "TIT1", "TIT1"},      {"date", nullptr, "TDRC"},
    {"compilation", nullptr, "TCMP"}, {"album-sort", nullptr, "TSOA"}, {"artist-sort", nullptr, "TSOP"},
    {"title-sort", nullptr, "TSOT"}, {"isrc", "TSRC", "TSRC"},
};

// Text frames of each version that a tag may name directly ("TBPM=120").
constexpr const char* TextFrames3 =
    " TALB TBPM TCOM TCON TCOP TDAT TDLY TENC TEXT TFLT TIME TIT1 TIT2 TIT3 TKEY TLAN TLEN TMED TOAL TOFN TOLY TOPE"
    " TORY TOWN TPE1 TPE2 TPE3 TPE4 TPOS TPUB TRCK TRDA TRSN TRSO TSIZ TSRC TSSE TYER ";
// The ids are padded with spaces, so a search for " XXXX " matches whole ids only.
constexpr const char* TextFrames4 =
    " TALB TBPM TCOM TCON TCOP TDEN TDLY TDOR TDRC TDRL TDTG TENC TEXT TFLT TIPL TIT1 TIT2 TIT3 TKEY TLAN TLEN TMCL"
    " TMED TMOO TOAL TOFN TOLY TOPE TOWN TPE1 TPE2 TPE3 TPE4 TPOS TPRO TPUB TRCK TRSN TRSO TSOA TSOP TSOT TSRC TSSE"
    " TSST ";

// "date" gives "TDRC" for 2.4 and "" for 2.3. A four-letter name such as "TBPM" gives itself when
// that version's list holds it, and strstr compares case exactly, so "tbpm" is not listed.
std::string FrameIdOf(const std::string& AName, bool AVersion24) {
  for (const TFrameName& F : FrameNames) {
    if (!SameName(AName, F.Generic)) continue;
    const char* Id = AVersion24 ? F.Version4 : F.Version3;
    return Id ? Id : "";
  }
  const bool Listed = AName.size() == 4 && std::strstr(AVersion24 ? TextFrames4 : TextFrames3, (" " + AName + " ").c_str());
  return Listed ? AName : "";
}

// 2.3 keeps a date in two frames: the year, and day and month as "DDMM".
bool AddDate23(const std::string& ADate, TId3v2Tag& ATag) {
  // Accepts only "YYYY" or "YYYY-..." forms. "2004-07-15" gives TYER "2004" and TDAT "1507",
  // "2004" gives TYER alone, and anything else returns false so the date goes to TXXX.
  const std::string Date = Trim(ADate);
  auto Digits = [&](size_t AAt, size_t ACount) {
    return Date.size() >= AAt + ACount &&
           std::all_of(Date.begin() + AAt, Date.begin() + AAt + ACount, [](char C) { return C >= '0' && C <= '9'; });
  };
  if (!Digits(0, 4) || (Date.size() > 4 && Date[4] != '-')) return false;
  ATag.Texts.push_back({"TYER", "", {Date.substr(0, 4)}});
  if (Date.size() >= 10 && Digits(5, 2) && Date[7] == '-' && Digits(8, 2))
    ATag.Texts.push_back({"TDAT", "", {Date.substr(8, 2) + Date.substr(5, 2)}});
  return true;
}

// Returns the first language tag that is three letters after Trim, in lower case, or else "und";
// comment and lyrics frames use it.
std::string LanguageOf(const TTagPairs& ATags) {
  for (const auto& [Name, Value] : ATags)
    if (SameName(Name, "language") && Trim(Value).size() == 3) return LowerCase(Trim(Value));
  return "und";
}

}  // namespace

// Expects generic names, as Mp3TagSetOf gives them. Comments and lyrics become COMM and USLT
// frames whose values are joined into one text, and lyrics use their own language when it is
// known. Every other tag keeps all its NUL-separated values in a single text frame.
TId3v2Tag Id3TagFrom(const TMp3Tags& ATags, const TId3Choice& AChoice) {
  TId3v2Tag Tag;
  Tag.Version = AChoice.Version24 ? 4 : 3;
  const std::string Language = LanguageOf(ATags.Tags);
  for (const auto& [Name, Value] : ATags.Tags) {
    if (Name == "comment" || Name == "lyrics") {
      TId3CommentFrame Frame;
      Frame.Id = Name == "comment" ? "COMM" : "USLT";
      Frame.Language = Name == "lyrics" && !ATags.LyricsLanguage.empty() ? ATags.LyricsLanguage : Language;
      if (Name == "lyrics") Frame.Description = ATags.LyricsDescription;
      Frame.Text = Joined(Value, "; ");
      Tag.Comments.push_back(Frame);
      continue;
    }
    // For 2.3, a date that AddDate23 accepts is written as TYER and TDAT rather than as one frame.
    if (Name == "date" && !AChoice.Version24 && AddDate23(Value, Tag)) continue;
    const std::string Id = FrameIdOf(Name, AChoice.Version24);
    if (Id.empty())
      Tag.Texts.push_back({"TXXX", Name, ValuesOf(Value)});
    else
      Tag.Texts.push_back({Id, "", ValuesOf(Value)});
  }
  return Tag;
}
