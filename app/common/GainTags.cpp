/*
 * Writes ReplayGain values into an output's tags through TagLib. WriteGainTags picks a writer by
 * the extension. Each writer opens the file through one TTagFileStream, turns the TGainTags into
 * name/value entries and sets them in the tag system that kind carries; an empty value clears the
 * name. A writer's false and an error the stream recorded both fail the call. RewriteGainTags runs
 * the same on a copy in a locked part file and publishes that copy over the output only once the
 * tags went in.
 */
#include "GainTags.h"

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "MyUtils.h"
#include "PartFile.h"
#include "TagFileStream.h"

namespace fs = std::filesystem;

namespace {

enum class TTagKind { None, Mp3, Wav, Flac, Vorbis, Opus, Mp4 };

// The extension is compared lower-cased, so ".MP3" and ".mp3" are one kind; any extension not
// listed, the empty one too, is None and gets no tags.
TTagKind TagKindOf(const std::string& AExtension) {
  const std::string Ext = LowerCase(AExtension);
  if (Ext == ".mp3") return TTagKind::Mp3;
  if (Ext == ".wav") return TTagKind::Wav;
  if (Ext == ".flac") return TTagKind::Flac;
  if (Ext == ".ogg" || Ext == ".oga") return TTagKind::Vorbis;
  if (Ext == ".opus") return TTagKind::Opus;
  if (Ext == ".m4a" || Ext == ".mp4") return TTagKind::Mp4;
  return TTagKind::None;
}

// The values to write and the names to clear, as name/value pairs; an empty value
// removes the name.
using TEntries = std::vector<std::pair<std::string, std::string>>;

// Track gain and peak come only from a track with loudness. Album values come from the album's
// loudness; with DropAlbum and no album loudness they become empty entries that clear the old
// ones. With neither, old album tags are left alone.
TEntries ReplayGainEntries(const TGainTags& ATags) {
  TEntries Entries;
  if (ATags.Track && ATags.Track->HasLoudness) {
    Entries.emplace_back("REPLAYGAIN_TRACK_GAIN", GainText(ReplayGainDb(*ATags.Track)));
    Entries.emplace_back("REPLAYGAIN_TRACK_PEAK", PeakText(ATags.Track->TruePeak));
  }
  if (ATags.Album && ATags.Album->HasLoudness) {
    Entries.emplace_back("REPLAYGAIN_ALBUM_GAIN", GainText(ReplayGainDb(*ATags.Album)));
    Entries.emplace_back("REPLAYGAIN_ALBUM_PEAK", PeakText(ATags.Album->TruePeak));
  } else if (ATags.DropAlbum) {
    Entries.emplace_back("REPLAYGAIN_ALBUM_GAIN", "");
    Entries.emplace_back("REPLAYGAIN_ALBUM_PEAK", "");
  }
  return Entries;
}

TagLib::String Utf8(const std::string& AText) { return TagLib::String(AText, TagLib::String::UTF8); }

// The loop walks a copy of the TXXX list because removeFrame changes the tag's own list. Both
// sides are lower-cased, so "replaygain_track_gain" and "REPLAYGAIN_TRACK_GAIN" both go before the
// one new frame is added. An empty value only removes.
void SetUserText(TagLib::ID3v2::Tag& ATag, const std::string& AName, const std::string& AValue) {
  // Any frame of the name goes, whatever its case: players read the first they meet.
  for (TagLib::ID3v2::Frame* Frame : TagLib::ID3v2::FrameList(ATag.frameList("TXXX"))) {
    auto* Text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(Frame);
    if (Text && LowerCase(Text->description().to8Bit(true)) == LowerCase(AName)) ATag.removeFrame(Frame);
  }
  if (AValue.empty()) return;
  auto* Frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
  Frame->setDescription(Utf8(AName));
  Frame->setText(Utf8(AValue));
  ATag.addFrame(Frame);
}

// A tag already on the disk keeps its major version; only a new tag takes AWanted, and any major
// other than 4 gives v3. Example: a file whose tag is 2.3 stays 2.3 even with 4 wanted, and a file
// with no tag and AWanted 3 gets 2.3.
TagLib::ID3v2::Version Id3v2VersionOf(const TagLib::ID3v2::Tag* ATag, bool AOnDisk, int AWanted) {
  const unsigned Major = AOnDisk && ATag ? ATag->header()->majorVersion() : static_cast<unsigned>(AWanted);
  return Major == 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
}

bool WriteMp3(TTagFileStream& AStream, const TGainTags& ATags) {
  TagLib::MPEG::File File(&AStream, TagLib::ID3v2::FrameFactory::instance(), false);
  // TagLib takes any file for an MP3; one without a single frame is not.
  if (!File.isValid() || File.firstFrameOffset() < 0) return false;
  // This is read before ID3v2Tag(true), which makes a tag when the file has none. After that call
  // there is always a tag in memory, so OnDisk is what tells a tag read from the file from a new
  // one.
  const bool OnDisk = File.hasID3v2Tag();
  TagLib::ID3v2::Tag* Tag = File.ID3v2Tag(true);
  const TagLib::ID3v2::Version Version = Id3v2VersionOf(Tag, OnDisk, ATags.Id3v2Version);
  for (const auto& [Name, Value] : ReplayGainEntries(ATags)) SetUserText(*Tag, Name, Value);
  // The ID3v1 tag at the end, when there is one, stays as it is.
  return File.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, Version, TagLib::File::DoNotDuplicate);
}

// This works like the MP3 writer, on the RIFF file's ID3v2 tag; AllTags saves the file's tags with
// the version chosen from OnDisk.
bool WriteWav(TTagFileStream& AStream, const TGainTags& ATags) {
  TagLib::RIFF::WAV::File File(&AStream, false);
  if (!File.isValid()) return false;
  const bool OnDisk = File.hasID3v2Tag();
  TagLib::ID3v2::Tag* Tag = File.ID3v2Tag();
  const TagLib::ID3v2::Version Version = Id3v2VersionOf(Tag, OnDisk, ATags.Id3v2Version);
  for (const auto& [Name, Value] : ReplayGainEntries(ATags)) SetUserText(*Tag, Name, Value);
  return File.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, Version);
}

// Each name is removed whole first, so an old value never sits beside the new one; then only a
// non-empty value is added back.
void SetComments(TagLib::Ogg::XiphComment& AComment, const TEntries& AEntries) {
  for (const auto& [Name, Value] : AEntries) {
    AComment.removeFields(Utf8(Name));
    if (!Value.empty()) AComment.addField(Utf8(Name), Utf8(Value), true);
  }
}

// RFC 7845: Opus carries R128 gains (Q7.8 dB to -23 LUFS, on top of the header's
// output gain) and no ReplayGain comments.
TEntries OpusEntries(const TGainTags& ATags) {
  // The four ReplayGain names are always cleared. A track without loudness gets no R128_TRACK_GAIN
  // entry, and the album gain is cleared only with DropAlbum.
  TEntries Entries = {{"REPLAYGAIN_TRACK_GAIN", ""}, {"REPLAYGAIN_TRACK_PEAK", ""},
                      {"REPLAYGAIN_ALBUM_GAIN", ""}, {"REPLAYGAIN_ALBUM_PEAK", ""}};
  if (ATags.Track && ATags.Track->HasLoudness)
    Entries.emplace_back("R128_TRACK_GAIN", std::to_string(R128GainQ78(*ATags.Track)));
  if (ATags.Album && ATags.Album->HasLoudness)
    Entries.emplace_back("R128_ALBUM_GAIN", std::to_string(R128GainQ78(*ATags.Album)));
  else if (ATags.DropAlbum)
    Entries.emplace_back("R128_ALBUM_GAIN", "");
  return Entries;
}

// Ogg Vorbis and Opus share this writer, since for both tag() is the Xiph comment. A file TagLib
// cannot parse, or one without a comment, is false before anything is saved.
template <typename TFile>
bool WriteXiph(TTagFileStream& AStream, const TEntries& AEntries) {
  TFile File(&AStream, false);
  if (!File.isValid() || !File.tag()) return false;
  SetComments(*File.tag(), AEntries);
  return File.save();
}

bool WriteFlac(TTagFileStream& AStream, const TGainTags& ATags) {
  TagLib::FLAC::File File(&AStream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!File.isValid()) return false;
  // xiphComment(true) makes a comment block when the file has none, so a FLAC file without tags
  // still takes the gains.
  SetComments(*File.xiphComment(true), ReplayGainEntries(ATags));
  return File.save();
}

bool WriteMp4(TTagFileStream& AStream, const TGainTags& ATags) {
  TagLib::MP4::File File(&AStream, false);
  if (!File.isValid() || !File.tag()) return false;
  TagLib::MP4::Tag& Tag = *File.tag();
  for (const auto& [Name, Value] : ReplayGainEntries(ATags)) {
    // These are iTunes freeform keys, as "----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN". Both that
    // key and its lower-case form are removed before the upper-case key is set, so one item
    // remains.
    const std::string Key = "----:com.apple.iTunes:" + Name;
    for (const std::string& Old : {Key, "----:com.apple.iTunes:" + LowerCase(Name)}) Tag.removeItem(Utf8(Old));
    if (!Value.empty()) Tag.setItem(Utf8(Key), TagLib::MP4::Item(TagLib::StringList(Utf8(Value))));
  }
  return File.save();
}

}  // namespace

bool GainTagsSupported(const std::string& AExtension) { return TagKindOf(AExtension) != TTagKind::None; }

bool WriteGainTags(const std::string& APath, const std::string& AExtension, const TGainTags& ATags,
                   std::string& AError) {
  const TTagKind Kind = TagKindOf(AExtension);
  if (Kind == TTagKind::None) {
    AError = "ReplayGain tags are not written to " + AExtension + " files";
    return false;
  }
  // TagLib's own stream drops its writes' results: a full disk would pass for saved tags.
  TTagFileStream Stream(APath, true);
  if (!Stream.Opened()) {
    AError = "the ReplayGain tags could not be written: " + std::string(std::strerror(Stream.Error()));
    return false;
  }
  bool Written = false;
  switch (Kind) {
    // This case cannot be reached, since None returned above; it keeps every kind in the switch.
    case TTagKind::None: break;
    case TTagKind::Mp3: Written = WriteMp3(Stream, ATags); break;
    case TTagKind::Wav: Written = WriteWav(Stream, ATags); break;
    case TTagKind::Flac: Written = WriteFlac(Stream, ATags); break;
    case TTagKind::Vorbis: Written = WriteXiph<TagLib::Ogg::Vorbis::File>(Stream, ReplayGainEntries(ATags)); break;
    case TTagKind::Opus: Written = WriteXiph<TagLib::Ogg::Opus::File>(Stream, OpusEntries(ATags)); break;
    case TTagKind::Mp4: Written = WriteMp4(Stream, ATags); break;
  }
  // The stream is checked after the writer has returned, whatever the writer returned. A write the
  // stream saw fail turns even a reported save into a failure, given with the system's reason.
  if (Stream.Error()) {
    AError = "the ReplayGain tags could not be written: " + std::string(std::strerror(Stream.Error()));
    return false;
  }
  // The writer returned false without a stream error: the file was not of the kind its extension
  // named, or TagLib did not save it.
  if (!Written) AError = "the ReplayGain tags could not be written";
  return Written;
}

// Every failure returns before Publish, so the output itself is never touched then.
bool RewriteGainTags(const std::string& AOutput, const TGainTags& ATags, std::string& AError) {
  TPartFile Part;
  std::string Error;
  // Anything but Created fails; an empty reason is taken as another run holding the part.
  if (Part.Create(AOutput, Error) != TPartFile::TCreate::Created) {
    AError = Error.empty() ? "another run writes " + AOutput : Error;
    return false;
  }
  std::error_code Copy;
  // The part is the file created and locked above: copied into, not replaced.
  fs::copy_file(AOutput, Part.Path(), fs::copy_options::overwrite_existing, Copy);
  if (Copy) {
    AError = AOutput + ": " + Copy.message();
    return false;
  }
  // The part's own name says nothing of its kind, so the extension comes from AOutput.
  if (!WriteGainTags(Part.Path(), ExtractFileExt(AOutput), ATags, Error)) {
    AError = AOutput + ": " + Error;
    return false;
  }
  if (Part.Publish(AOutput, true, Error) != TPartFile::TPublish::Published) {
    AError = Error.empty() ? AOutput + ": the tagged copy could not replace it" : Error;
    return false;
  }
  return true;
}
