// A music library's tags and covers: every tag of every container reaches the MP3's
// ID3 tag under its generic name, and the cover comes through byte for byte.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "BatchDriver.h"
#include "LibraryWalk.h"
#include "MediaGenerator.h"
#include "Mp3Tags.h"
#include "OutputNaming.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Collects what the driver reports about each file: every ended file's state and every message, in
// the order they arrive. Progress reports are ignored. The fixtures read Ended after Run to get
// each file's outcome and output path.
class TRecorder : public TBatchReporter {
public:
  void FileProgress(const TFileState&, const TBatchTotals&) override {}
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended.push_back(AFile); }
  void Message(const std::string& AText) override { Messages.push_back(AText); }
  std::vector<TFileState> Ended;
  std::vector<std::string> Messages;
};

// Tag names compared as the libraries do: without regard to case.
struct TNoCase {
  // With strcasecmp as the ordering, "TITLE", "Title" and "title" are one key. A map with this
  // comparator therefore holds at most one entry for each name, whatever its case.
  bool operator()(const std::string& A, const std::string& B) const { return strcasecmp(A.c_str(), B.c_str()) < 0; }
};
using TTagMap = std::map<std::string, std::string, TNoCase>;

TTagMap AsMap(const TTagList& ATags) {
  TTagMap Map;
  // emplace never overwrites. When a list has one name twice, in any mix of cases, the first value
  // stays in the map and later ones are dropped.
  for (const auto& [Key, Value] : ATags) Map.emplace(Key, Value);
  return Map;
}

// The tags of a whole library entry, as the generic names the MP3 must show.
const TTagMap& ExpectedTags() {
  // Built once, on the first call. at() on a name that is not listed throws, so callers look up
  // only the names listed in All.
  static const TTagMap Tags{
      {"title", "Ünïcödé Title – 曲"},
      {"artist", "Artist Ø"},
      {"album", "The Album"},
      {"album_artist", "Various Ärtists"},
      {"composer", "Composer Č"},
      {"genre", "Ambient"},
      {"date", "2019-05-01"},
      {"track", "3/12"},
      {"disc", "2/3"},
      {"copyright", "(c) 2019 Label"},
  };
  return Tags;
}

// How each container names those tags when it writes them.
TTagList VorbisComments() {
  // Here track and disc numbers are split from their totals ("3" and "12"), while ExpectedTags
  // wants them joined as "3/12". PERFORMER, MOOD, the MusicBrainz id and the ReplayGain value have
  // no entry in ExpectedTags, so only the generic-name comparison in the test checks them.
  return {{"TITLE", "Ünïcödé Title – 曲"},
          {"ARTIST", "Artist Ø"},
          {"ALBUM", "The Album"},
          {"ALBUMARTIST", "Various Ärtists"},
          {"COMPOSER", "Composer Č"},
          {"PERFORMER", "Performer P"},
          {"GENRE", "Ambient"},
          {"DATE", "2019-05-01"},
          {"TRACKNUMBER", "3"},
          {"TRACKTOTAL", "12"},
          {"DISCNUMBER", "2"},
          {"DISCTOTAL", "3"},
          {"COMMENT", "A comment"},
          {"COPYRIGHT", "(c) 2019 Label"},
          {"LYRICS", "La la la"},
          {"MUSICBRAINZ_ALBUMID", "9e8f7a6b-0000-4000-8000-000000000001"},
          {"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"},
          {"MOOD", "Calm"}};
}

TTagList GenericTags() {
  // These are already the generic names, with track and disc joined to their totals. They are
  // written as they are into the containers that use such names.
  return {{"title", "Ünïcödé Title – 曲"},
          {"artist", "Artist Ø"},
          {"album", "The Album"},
          {"album_artist", "Various Ärtists"},
          {"composer", "Composer Č"},
          {"genre", "Ambient"},
          {"date", "2019-05-01"},
          {"track", "3/12"},
          {"disc", "2/3"},
          {"comment", "A comment"},
          {"copyright", "(c) 2019 Label"},
          {"lyrics", "La la la"}};
}

// One input container in the table-driven test. Format is the container name given to the
// generator, and Extension names the input file. Codec and SampleRate describe its single audio
// track. Tags go on the file and StreamTags on the audio stream: the Ogg and Opus cases put their
// comments on the stream.
struct TContainerCase {
  const char* Name;
  const char* Format;
  const char* Extension;
  std::string Codec;
  int SampleRate;
  TTagList Tags;        // the file's
  TTagList StreamTags;  // the audio stream's
  bool Cover;           // the container can carry a cover the libraries write
  std::vector<std::string> Expected;  // the tags of ExpectedTags() this container can hold
};

class Mp3Tags : public ::testing::Test {
protected:
  // Runs before each test, so every conversion can rely on the libraries being loaded.
  void SetUp() override { LoadSystemLibraries(); }

  // Converts one file in a fresh batch: one job, quiet logging, output under "out" in the test's
  // folder, and the given ID3 choice. The driver steps run in order: load libraries, check extra
  // options, prepare the output folder, add the file, run. Messages keeps this run's messages so
  // tests can look for warnings afterwards.
  TFileState Convert(const std::string& AInput, const TId3Choice& AId3 = {}) {
    TRecorder Recorder;
    TBatchSettings Settings;
    Settings.OutputFolder = Dir.File("out");
    Settings.Jobs = 1;
    Settings.LogLevel = llQuiet;
    Settings.Id3 = AId3;
    TBatchDriver Driver(Settings, Recorder);
    std::string Error;
    // EXPECT rather than ASSERT, so a failing step still lets the run go on, and Error is printed
    // with the failure.
    EXPECT_TRUE(Driver.LoadLibraries(Error)) << Error;
    EXPECT_TRUE(Driver.CheckExtraOptions(Error)) << Error;
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    Driver.AddFiles({AInput});
    Driver.Run();
    EXPECT_EQ(Recorder.Ended.size(), 1u);
    Messages = Recorder.Messages;
    // If nothing ended, the size check has already failed. A default state is returned so the
    // caller's Outcome check fails too, instead of reading past an empty vector.
    return Recorder.Ended.empty() ? TFileState{} : Recorder.Ended.front();
  }

  // A temporary folder per test. Inputs and the "out" folder are written under it.
  TTempDir Dir;
  std::vector<std::string> Messages;  // of the last conversion
};

TEST_F(Mp3Tags, EveryContainersTagsAndCoverReachTheMp3) {
  // The same names as ExpectedTags. Every container except WAV must carry all of them.
  const std::vector<std::string> All{"title", "artist", "album", "album_artist", "composer",
                                     "genre", "date",   "track", "disc",         "copyright"};
  // WAV is checked for six of the names only. The WMA and WAV cases get no cover, so their cover
  // check is skipped.
  const std::vector<TContainerCase> Cases{
      {"FLAC", "flac", ".flac", "flac", 44100, VorbisComments(), {}, true, All},
      {"Ogg Vorbis", "ogg", ".ogg", VorbisEncoderName(), 44100, {}, VorbisComments(), true, All},
      {"Opus", "ogg", ".opus", "libopus", 48000, {}, VorbisComments(), true, All},
      {"MP4", "ipod", ".m4a", "aac", 44100, GenericTags(), {}, true, All},
      {"WMA", "asf", ".wma", "wmav2", 44100, GenericTags(), {}, false, All},
      {"WAV", "wav", ".wav", "pcm_s16le", 44100, GenericTags(), {}, false,
       {"title", "artist", "album", "genre", "date", "copyright"}},
      {"MP3", "mp3", ".mp3", "libmp3lame", 44100, GenericTags(), {}, true, All},
  };
  // One PNG is shared by all cases, so each output's cover is compared with the same bytes.
  const TCoverPicture Cover = MakeCover("png");
  for (const TContainerCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMediaSpec Spec;
    // Format and extension both go into the name, so the Ogg Vorbis and Opus inputs get distinct
    // files ("in-ogg.ogg" and "in-ogg.opus").
    Spec.FileName = Dir.File(std::string("in-") + C.Format + C.Extension);
    Spec.Format = C.Format;
    Spec.Seconds = 1.0;
    // One second of a single 440 Hz tone in the case's codec and sample rate.
    Spec.Audio.push_back(TAudioTrack{C.Codec, C.SampleRate, 2, {440.0}, 0, ""});
    Spec.Tags = C.Tags;
    Spec.StreamTags = C.StreamTags;
    if (C.Cover) Spec.Cover = Cover;
    MakeMedia(Spec);

    const TFileState File = Convert(Spec.FileName);
    // ASSERT inside the loop ends the whole test, so containers after a failing one are not
    // checked.
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    const TTagMap Got = AsMap(ReadTags(File.Output));
    for (const std::string& Key : C.Expected) {
      const auto Found = Got.find(Key);
      // ASSERT_NE stops the test before an end iterator would be dereferenced on the next line.
      ASSERT_NE(Found, Got.end()) << Key;
      EXPECT_EQ(Found->second, ExpectedTags().at(Key)) << Key;
    }
    // Every tag the input shows is in the MP3 too, under its generic name (lyrics come
    // back named with their language, "lyrics-und").
    const TTagMap Input = AsMap(Mp3TagsFrom(ReadTags(Spec.FileName)));
    const TTagMap GotGeneric = AsMap(Mp3TagsFrom(ReadTags(File.Output)));
    // The input's "encoder" entry need not reach the output.
    for (const auto& [Key, Value] : Input)
      if (Key != "encoder") { EXPECT_EQ(GotGeneric.count(Key), 1u) << "lost: " << Key << "=" << Value; }
    // The LAME header's delay and padding came along: the MP3 decodes to the input's
    // length to the sample.
    EXPECT_EQ(DecodeAudio(File.Output).Frames(), DecodeAudio(Spec.FileName).Frames()) << "not gapless";
    // Only containers that carried a cover are checked: the codec must be PNG and the bytes must
    // match exactly.
    if (C.Cover) {
      const TCoverPicture Out = ReadCover(File.Output);
      EXPECT_EQ(Out.Codec, "png");
      EXPECT_TRUE(Out.Bytes == Cover.Bytes) << Out.Bytes.size() << " bytes against " << Cover.Bytes.size();
    }
  }
}

// The first and last bytes of a file.
std::string Head(const std::string& AFileName, size_t ACount) {
  // The string is filled with NULs first, so a file shorter than ACount leaves the unread bytes as
  // '\0'.
  std::ifstream In(AFileName, std::ios::binary);
  std::string Bytes(ACount, '\0');
  In.read(Bytes.data(), static_cast<std::streamsize>(ACount));
  return Bytes;
}

std::string Tail(const std::string& AFileName, size_t ACount) {
  // Opening at the end makes tellg return the file size. The read then starts ACount bytes before
  // the end, which for 128 bytes is where an ID3v1 block sits.
  std::ifstream In(AFileName, std::ios::binary | std::ios::ate);
  const auto Size = static_cast<std::streamoff>(In.tellg());
  std::string Bytes(ACount, '\0');
  In.seekg(Size - static_cast<std::streamoff>(ACount));
  In.read(Bytes.data(), static_cast<std::streamsize>(ACount));
  return Bytes;
}

// Three ID3 choices, written as {Version24, Version1}. No choice gives ID3v2.3 only. Asking for
// 2.4 gives ID3v2.4. Asking for version 1 gives ID3v2.3 plus an ID3v1 block at the end of the
// file.
TEST_F(Mp3Tags, Id3VersionTwoThreeByDefaultFourAndVersionOneOnRequest) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("in.flac");
  Spec.Format = "flac";
  Spec.Audio.push_back(TAudioTrack{});
  Spec.Tags = {{"TITLE", "Title"}, {"ARTIST", "Artist"}, {"DATE", "2019-05-01"}};
  MakeMedia(Spec);
  const struct {
    TId3Choice Id3;
    char Version;
    bool Version1;
  } Cases[] = {{{false, false}, 3, false}, {{true, false}, 4, false}, {{false, true}, 3, true}};
  for (const auto& C : Cases) {
    // The trace reads, for example, "2.3 and 1".
    SCOPED_TRACE(testing::Message() << "2." << int(C.Version) << (C.Version1 ? " and 1" : ""));
    const TFileState File = Convert(Spec.FileName, C.Id3);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    // "ID3" followed by the major version byte.
    EXPECT_EQ(Head(File.Output, 4), std::string("ID3") + C.Version);
    const std::string Last = Tail(File.Output, 128);
    // An ID3v1 block starts with "TAG". Its title field begins at offset 3, so "Title" fills bytes
    // 3 to 7.
    EXPECT_EQ(Last.substr(0, 3) == "TAG", C.Version1);
    if (C.Version1) { EXPECT_EQ(Last.substr(3, 5), "Title"); }
    const TTagMap Got = AsMap(ReadTags(File.Output));
    // The count guard turns a missing tag into "" and a readable failure, instead of an exception
    // from at().
    EXPECT_EQ(Got.count("date") ? Got.at("date") : "", "2019-05-01");
    EXPECT_EQ(Got.count("artist") ? Got.at("artist") : "", "Artist");
  }
}

// The names containers give one tag meet under the generic name; the first wins, and
// the old file's technical tags are left behind.
TEST(Mp3TagNames, AliasesMeetTotalsJoinTechnicalTagsGo) {
  // Traced through the expected list. ALBUMARTIST and WM/AlbumArtist both become album_artist, and
  // the first, "A", wins. TRACKNUMBER 7 and TOTALTRACKS 9 join as "7/9". DISCTOTAL without a disc
  // number keeps its name. lyrics-eng becomes lyrics and Year becomes date. The encoder,
  // major_brand, id3v2_priv and all-blank COMMENT entries are dropped. musicbrainz_trackid becomes
  // "MusicBrainz Track Id", and CUSTOM stays.
  const TTagList Tags = Mp3TagsFrom({{"ALBUMARTIST", "A"},
                                     {"WM/AlbumArtist", "B"},
                                     {"TRACKNUMBER", "7"},
                                     {"TOTALTRACKS", "9"},
                                     {"DISCTOTAL", "2"},
                                     {"lyrics-eng", "Words"},
                                     {"encoder", "Lavf"},
                                     {"major_brand", "M4A"},
                                     {"id3v2_priv.www.example", "x"},
                                     {"Year", "1999"},
                                     {"COMMENT", "   "},
                                     {"musicbrainz_trackid", "id"},
                                     {"CUSTOM", "kept"}});
  // The lists are compared whole, so the order counts: the survivors keep the order in which they
  // first appear in the input.
  const TTagList Expected{{"album_artist", "A"},
                          {"track", "7/9"},
                          {"DISCTOTAL", "2"},
                          {"lyrics", "Words"},
                          {"date", "1999"},
                          {"MusicBrainz Track Id", "id"},
                          {"CUSTOM", "kept"}};
  EXPECT_EQ(Tags, Expected);
}

}  // namespace

namespace {

// Quality choices and MP3 inputs: what the user asks for is what the MP3 gets, and an
// MP3 that nothing asks to change keeps its frames.
class Mp3Quality : public Mp3Tags {
protected:
  // Like Convert, except that the callback fills in the settings before the driver is built. It
  // does not record Messages.
  TFileState ConvertWith(const std::string& AInput, const std::function<void(TBatchSettings&)>& AChoose) {
    TRecorder Recorder;
    TBatchSettings Settings;
    Settings.OutputFolder = Dir.File("out");
    Settings.Jobs = 1;
    Settings.LogLevel = llQuiet;
    AChoose(Settings);
    TBatchDriver Driver(Settings, Recorder);
    std::string Error;
    EXPECT_TRUE(Driver.LoadLibraries(Error)) << Error;
    EXPECT_TRUE(Driver.CheckExtraOptions(Error)) << Error;
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    Driver.AddFiles({AInput});
    Driver.Run();
    EXPECT_EQ(Recorder.Ended.size(), 1u);
    return Recorder.Ended.empty() ? TFileState{} : Recorder.Ended.front();
  }

  // Three seconds of four tones at 44100 Hz in the given container and codec, tagged title and
  // album_artist. ABitRate is 0 for the FLAC input and 128000 for the MP3 one.
  std::string Chord(const std::string& AName, const std::string& AFormat, const std::string& ACodec, int64_t ABitRate) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Seconds = 3.0;
    Spec.Audio.push_back(TAudioTrack{ACodec, 44100, 2, {220.0, 277.2, 329.6, 3520.0}, ABitRate, ""});
    Spec.Tags = {{"title", "Chord"}, {"album_artist", "Band"}};
    MakeMedia(Spec);
    return Spec.FileName;
  }

  // Total bytes times 8, divided by the total duration, divided by 1000. For example, 100 packets
  // of 313 bytes at 0.026122 s each give 250400 / 2.6122 / 1000, about 95.9 kbit/s. With no
  // duration it returns 0 rather than divide by zero.
  static double KbitsPerSecond(const TStreamPackets& APackets) {
    double Bytes = 0, Seconds = 0;
    for (const TPacketInfo& P : APackets.Packets) {
      Bytes += P.Size;
      Seconds += P.Duration;
    }
    return Seconds > 0 ? Bytes * 8 / Seconds / 1000 : 0;
  }

  // A set, so its size is the number of distinct packet sizes, which is what tells constant from
  // variable rate.
  static std::set<int> Sizes(const TStreamPackets& APackets) {
    std::set<int> Result;
    for (const TPacketInfo& P : APackets.Packets) Result.insert(P.Size);
    return Result;
  }
};

TEST_F(Mp3Quality, VbrVariesByFrameAbrAndCbrKeepTheirRate) {
  const std::string Input = Chord("chord.flac", "flac", "flac", 0);
  // The frame count of the decoded source. Every re-encoded output must decode to exactly this
  // many frames.
  const double Source = DecodeAudio(Input).Frames();

  const TFileState Vbr = ConvertWith(Input, [](TBatchSettings& S) { S.VbrQuality = 2; });
  ASSERT_EQ(Vbr.Outcome, TFileOutcome::Done) << Vbr.Message;
  EXPECT_EQ(DecodeAudio(Vbr.Output).Frames(), Source);
  // A constant rate gives two frame sizes at most (with and without the padding byte).
  EXPECT_GT(Sizes(ReadPackets(Vbr.Output, AVMEDIA_TYPE_AUDIO)).size(), 2u) << "not variable";

  // Constant 96 kbit/s: at most two frame sizes, and a measured rate within 2 kbit/s of 96.
  const TFileState Cbr = ConvertWith(Input, [](TBatchSettings& S) { S.BitrateKbits = 96; });
  ASSERT_EQ(Cbr.Outcome, TFileOutcome::Done) << Cbr.Message;
  EXPECT_LE(Sizes(ReadPackets(Cbr.Output, AVMEDIA_TYPE_AUDIO)).size(), 2u);
  EXPECT_NEAR(KbitsPerSecond(ReadPackets(Cbr.Output, AVMEDIA_TYPE_AUDIO)), 96, 2);

  // LAME spends less than the average on a plain chord, never much more, and more
  // for a higher average.
  double Previous = 0;
  // Previous starts at 0, so for 96 the lower check only asks for a positive rate. For 256 the
  // rate must exceed 110% of what 96 gave, and each rate must stay below 110% of its own target.
  for (int Kbits : {96, 256}) {
    const TFileState Abr = ConvertWith(Input, [&](TBatchSettings& S) { S.AbrKbits = Kbits; });
    ASSERT_EQ(Abr.Outcome, TFileOutcome::Done) << Abr.Message;
    EXPECT_EQ(DecodeAudio(Abr.Output).Frames(), Source);
    const TStreamPackets Packets = ReadPackets(Abr.Output, AVMEDIA_TYPE_AUDIO);
    EXPECT_GT(Sizes(Packets).size(), 2u) << "ABR " << Kbits << " is not variable";
    EXPECT_LT(KbitsPerSecond(Packets), Kbits * 1.1);
    EXPECT_GT(KbitsPerSecond(Packets), Previous * 1.1) << "ABR " << Kbits;
    Previous = KbitsPerSecond(Packets);
  }
}

TEST_F(Mp3Quality, AnMp3KeepsItsFramesUnlessAChangeIsAskedFor) {
  // An MP3 input at 128 kbit/s, whose frames the converter can copy unchanged.
  const std::string Input = Chord("chord.mp3", "mp3", "libmp3lame", 128000);
  const TStreamPackets Source = ReadPackets(Input, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(Source.Packets.empty());
  // True only when the output has the same number of audio packets as the input and each packet's
  // hash matches the input's at the same position.
  auto SameFrames = [&](const TStreamPackets& AOut) {
    if (AOut.Packets.size() != Source.Packets.size()) return false;
    for (size_t I = 0; I < AOut.Packets.size(); ++I)
      if (AOut.Packets[I].Hash != Source.Packets[I].Hash) return false;
    return true;
  };

  // No choices: the frames are copied, the length matches to the sample, and the album_artist tag
  // survives.
  const TFileState Copied = ConvertWith(Input, [](TBatchSettings&) {});
  ASSERT_EQ(Copied.Outcome, TFileOutcome::Done) << Copied.Message;
  EXPECT_TRUE(SameFrames(ReadPackets(Copied.Output, AVMEDIA_TYPE_AUDIO)));
  EXPECT_EQ(DecodeAudio(Copied.Output).Frames(), DecodeAudio(Input).Frames());
  EXPECT_EQ(AsMap(ReadTags(Copied.Output)).count("album_artist"), 1u);
  // A tag of the user's changes no sound: the frames are still copied.
  const TFileState Retagged = ConvertWith(Input, [](TBatchSettings& S) { S.ExtraLines = {"metadata=title=Other"}; });
  ASSERT_EQ(Retagged.Outcome, TFileOutcome::Done) << Retagged.Message;
  EXPECT_TRUE(SameFrames(ReadPackets(Retagged.Output, AVMEDIA_TYPE_AUDIO)));
  // operator[] on this local copy yields "" for a missing title, so the comparison fails without
  // throwing.
  EXPECT_EQ(AsMap(ReadTags(Retagged.Output))["title"], "Other");

  // Each entry is a choice that must force a new encode. Only the "-b 64" entry also has its
  // resulting rate checked.
  const struct {
    const char* Name;
    std::function<void(TBatchSettings&)> Choose;
    double Kbits;  // expected rate; 0: not checked
  } Changes[] = {
      {"-b 64", [](TBatchSettings& S) { S.BitrateKbits = 64; }, 64},
      {"-V 4", [](TBatchSettings& S) { S.VbrQuality = 4; }, 0},
      {"ar=22050", [](TBatchSettings& S) { S.ExtraLines = {"ar=22050"}; }, 0},
      {"--reencode", [](TBatchSettings& S) { S.Reencode = true; }, 0},
      {"an option of the MP3 encoder", [](TBatchSettings& S) { S.ExtraLines = {"reservoir=0"}; }, 0},
  };
  for (const auto& C : Changes) {
    SCOPED_TRACE(C.Name);
    const TFileState Out = ConvertWith(Input, C.Choose);
    ASSERT_EQ(Out.Outcome, TFileOutcome::Done) << Out.Message;
    const TStreamPackets Packets = ReadPackets(Out.Output, AVMEDIA_TYPE_AUDIO);
    EXPECT_FALSE(SameFrames(Packets)) << "not encoded again";
    if (C.Kbits > 0) { EXPECT_NEAR(KbitsPerSecond(Packets), C.Kbits, 2); }
  }
}

}  // namespace

namespace {

// A library of folders: outputs keep its structure or take names from tags, and a
// second run over a grown library converts only what is new.
class MusicLibrary : public Mp3Quality {
protected:
  // Writes a 0.3-second FLAC track at Music/ARelative. The folders are created first, because the
  // generator only writes the file itself.
  void Track(const std::string& ARelative, const TTagList& ATags) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File("Music/" + ARelative);
    fs::create_directories(fs::path(Spec.FileName).parent_path());
    Spec.Format = "flac";
    Spec.Seconds = 0.3;
    Spec.Audio.push_back(TAudioTrack{});
    Spec.Tags = ATags;
    MakeMedia(Spec);
  }

  // Walks the Music folder and converts what the walk found, with two jobs and output under "out".
  // The walk must report no problems. Unlike the single-file helpers, it skips CheckExtraOptions.
  // The tests compare only counts and sets of the returned states, never their order.
  std::vector<TFileState> RunLibrary(const std::function<void(TBatchSettings&)>& AChoose) {
    TRecorder Recorder;
    TBatchSettings Settings;
    Settings.OutputFolder = Dir.File("out");
    Settings.Jobs = 2;
    Settings.LogLevel = llQuiet;
    AChoose(Settings);
    TBatchDriver Driver(Settings, Recorder);
    std::string Error;
    EXPECT_TRUE(Driver.LoadLibraries(Error)) << Error;
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    const TLibraryWalk Walk = WalkLibrary(Dir.File("Music"));
    EXPECT_TRUE(Walk.Problems.empty());
    Driver.AddLibraryFiles(Walk.Files);
    Driver.Run();
    return Recorder.Ended;
  }

  // Paths of every regular file below AFolder, relative to it, including the files in subfolders.
  std::set<std::string> OutputsBelow(const std::string& AFolder) {
    std::set<std::string> Names;
    for (const auto& Entry : fs::recursive_directory_iterator(AFolder))
      if (Entry.is_regular_file()) Names.insert(fs::path(Entry.path()).lexically_relative(AFolder).string());
    return Names;
  }

  // Four tracks and one file that is not sound. Every test expects four ended files, so cover.jpg
  // is never converted. The second title holds ':' and '/'. The Artist B track has ARTIST but no
  // ALBUMARTIST, and its track number carries a total, "1/9".
  void MakeLibrary() {
    Track("Artist A/Album One/01.flac", {{"ALBUMARTIST", "Artist A"}, {"ALBUM", "Album One"}, {"TRACKNUMBER", "1"},
                                         {"TITLE", "First"}});
    Track("Artist A/Album One/02.flac", {{"ALBUMARTIST", "Artist A"}, {"ALBUM", "Album One"}, {"TRACKNUMBER", "2"},
                                         {"TITLE", "Second: Part/2"}});
    Track("Artist B/Live/Disc 1/01.flac", {{"ARTIST", "Artist B"}, {"ALBUM", "Live"}, {"TRACKNUMBER", "1/9"},
                                           {"TITLE", "Opener"}});
    Track("loose.flac", {{"TITLE", "Loose"}});  // no album: keeps its own name
    std::ofstream(Dir.File("Music/Artist A/Album One/cover.jpg")) << "not sound";
  }
};

// With KeepStructure, each output sits in the same relative folder as its input and keeps its
// stem, with " (MP3 MPEG Layer-3)" added before ".mp3".
TEST_F(MusicLibrary, KeepStructureMirrorsTheFolders) {
  MakeLibrary();
  const std::vector<TFileState> Ended = RunLibrary([](TBatchSettings& S) { S.KeepStructure = true; });
  ASSERT_EQ(Ended.size(), 4u);
  for (const TFileState& F : Ended) EXPECT_EQ(F.Outcome, TFileOutcome::Done) << F.Input << ": " << F.Message;
  const std::set<std::string> Expected{"Artist A/Album One/01 (MP3 MPEG Layer-3).mp3",
                                       "Artist A/Album One/02 (MP3 MPEG Layer-3).mp3",
                                       "Artist B/Live/Disc 1/01 (MP3 MPEG Layer-3).mp3", "loose (MP3 MPEG Layer-3).mp3"};
  EXPECT_EQ(OutputsBelow(Dir.File("out")), Expected);
}

TEST_F(MusicLibrary, NamesFromTagsAndASecondRunSkipsWhatExists) {
  MakeLibrary();
  // "{track:02}" pads the number to two digits: "1/9" gives "01". The track's total is left out of
  // the name.
  const std::string Pattern = "{albumartist}/{album}/{track:02} {title}";
  auto Named = [&](TBatchSettings& S) { S.NamePattern = Pattern; };
  std::vector<TFileState> Ended = RunLibrary(Named);
  ASSERT_EQ(Ended.size(), 4u);
  for (const TFileState& F : Ended) EXPECT_EQ(F.Outcome, TFileOutcome::Done) << F.Input << ": " << F.Message;
  // Traced from the tags. "Second: Part/2" becomes "Second_ Part_2". Artist B has no album artist
  // yet lands in "Artist B", so {albumartist} takes the artist when no album artist is given. The
  // "Disc 1" folder is gone, and the track with no album keeps its own name.
  const std::set<std::string> First{"Artist A/Album One/01 First (MP3 MPEG Layer-3).mp3",
                                    "Artist A/Album One/02 Second_ Part_2 (MP3 MPEG Layer-3).mp3",
                                    "Artist B/Live/01 Opener (MP3 MPEG Layer-3).mp3", "loose (MP3 MPEG Layer-3).mp3"};
  EXPECT_EQ(OutputsBelow(Dir.File("out")), First);

  // The library grows by one file; the second run converts only that one.
  Track("Artist B/Live/Disc 1/02.flac", {{"ARTIST", "Artist B"}, {"ALBUM", "Live"}, {"TRACKNUMBER", "2"},
                                         {"TITLE", "Closer"}});
  // The second run sees five files: the four with existing outputs are skipped, and only the new
  // "02 Closer" is converted.
  Ended = RunLibrary([&](TBatchSettings& S) {
    Named(S);
    S.SkipExisting = true;
  });
  ASSERT_EQ(Ended.size(), 5u);
  int Done = 0, Skipped = 0;
  for (const TFileState& F : Ended) {
    Done += F.Outcome == TFileOutcome::Done;
    Skipped += F.Outcome == TFileOutcome::Skipped;
    if (F.Outcome == TFileOutcome::Done) { EXPECT_NE(F.Output.find("02 Closer"), std::string::npos) << F.Output; }
  }
  EXPECT_EQ(Done, 1);
  EXPECT_EQ(Skipped, 4);
  std::set<std::string> Second = First;
  Second.insert("Artist B/Live/02 Closer (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(OutputsBelow(Dir.File("out")), Second);

  // Without the skip, nothing is overwritten: the same names come numbered.
  Ended = RunLibrary(Named);
  // A third run without the skip numbers each colliding name: " [1]" goes inside the parentheses,
  // before ".mp3".
  EXPECT_EQ(OutputsBelow(Dir.File("out")).count("Artist A/Album One/01 First (MP3 MPEG Layer-3 [1]).mp3"), 1u);
}

}  // namespace

namespace {

// An MP3's ID3v2 tag read frame by frame, as a player reads it.
struct TRawFrame {
  // Id holds the frame's four-character name. Body holds the bytes after the frame's 10-byte
  // header.
  std::string Id;
  std::string Body;
};

// The 10-byte header must begin "ID3". Its fourth byte is the version, and otherwise AVersion is 0
// and no frames come back. Each frame is a 4-byte name, a 4-byte size (syncsafe in 2.4, plain
// big-endian in 2.3), two flag bytes and the body. The flag bytes are not read.
std::vector<TRawFrame> RawId3v2Frames(const std::string& AFileName, int& AVersion) {
  std::vector<TRawFrame> Frames;
  std::ifstream In(AFileName, std::ios::binary);
  std::string Header(10, '\0');
  In.read(Header.data(), 10);
  AVersion = Header.compare(0, 3, "ID3") == 0 ? Header[3] : 0;
  if (AVersion == 0) return Frames;
  // Four bytes of 7 bits each, most significant first. Bytes 00 00 02 01 give (2 << 7) | 1 = 257.
  auto SyncSafe = [](const std::string& ABytes, size_t AAt) {
    uint32_t Value = 0;
    for (size_t I = AAt; I < AAt + 4; ++I) Value = (Value << 7) | (static_cast<unsigned char>(ABytes[I]) & 0x7F);
    return Value;
  };
  // The tag size is bytes 6 to 9 of the header. If the file is shorter, the buffer keeps its
  // zeros, and the loop below stops at them.
  std::string Tag(SyncSafe(Header, 6), '\0');
  In.read(Tag.data(), static_cast<std::streamsize>(Tag.size()));
  // A frame needs room for its 10-byte header. A NUL where a name should start is padding, which
  // ends the frames.
  for (size_t At = 0; At + 10 <= Tag.size() && Tag[At] != '\0';) {
    uint32_t Size = 0;
    if (AVersion >= 4)
      Size = SyncSafe(Tag, At + 4);
    else
      for (size_t I = At + 4; I < At + 8; ++I) Size = (Size << 8) | static_cast<unsigned char>(Tag[I]);
    // A frame whose stated size runs past the tag ends the walk, rather than reading out of range.
    if (At + 10 + Size > Tag.size()) break;
    Frames.push_back({Tag.substr(At, 4), Tag.substr(At + 10, Size)});
    At += 10 + Size;
  }
  return Frames;
}

// Appends one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, 0x3A9 is below
// 0x800, so it becomes 0xC0 | 0x0E = 0xCE, then 0x80 | 0x29 = 0xA9.
void PutUtf8(std::string& AText, uint32_t APoint) {
  if (APoint < 0x80) {
    AText += static_cast<char>(APoint);
  } else if (APoint < 0x800) {
    AText += static_cast<char>(0xC0 | (APoint >> 6));
    AText += static_cast<char>(0x80 | (APoint & 0x3F));
  } else if (APoint < 0x10000) {
    AText += static_cast<char>(0xE0 | (APoint >> 12));
    AText += static_cast<char>(0x80 | ((APoint >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (APoint & 0x3F));
  } else {
    AText += static_cast<char>(0xF0 | (APoint >> 18));
    AText += static_cast<char>(0x80 | ((APoint >> 12) & 0x3F));
    AText += static_cast<char>(0x80 | ((APoint >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (APoint & 0x3F));
  }
}

// The strings of a frame's body from AAt on in ID3 encoding AEncoding, as UTF-8; the
// last one need not be terminated. AEnd receives where the first AMax strings end.
std::vector<std::string> FrameStrings(char AEncoding, const std::string& ABody, size_t AAt, size_t AMax = 99,
                                      size_t* AEnd = nullptr) {
  std::vector<std::string> Strings;
  // Encodings 1 (UTF-16 with a byte-order mark) and 2 (UTF-16 big-endian) are read two bytes at a
  // time. Any other value is read up to a single NUL: 0 is converted byte by byte as Latin-1, and
  // the rest are taken as UTF-8 as they stand.
  const bool Wide = AEncoding == 1 || AEncoding == 2;
  while (AAt < ABody.size() && Strings.size() < AMax) {
    std::string Text;
    if (!Wide) {
      const size_t Nul = ABody.find('\0', AAt);
      const std::string Raw = ABody.substr(AAt, Nul == std::string::npos ? std::string::npos : Nul - AAt);
      if (AEncoding == 0)
        for (char C : Raw) PutUtf8(Text, static_cast<unsigned char>(C));
      else
        Text = Raw;
      // With no terminating NUL, the string runs to the end of the body and the loop ends.
      AAt = Nul == std::string::npos ? ABody.size() : Nul + 1;
    } else {
      bool Little = AEncoding == 1;
      std::vector<uint32_t> Units;
      // Pairs are read until a double NUL, which is skipped. A final odd byte is never read.
      for (; AAt + 1 < ABody.size(); AAt += 2) {
        const auto A = static_cast<unsigned char>(ABody[AAt]), B = static_cast<unsigned char>(ABody[AAt + 1]);
        if (A == 0 && B == 0) {
          AAt += 2;
          break;
        }
        // A mark at the start of an encoding-1 string sets the byte order: FF FE is little-endian,
        // FE FF big-endian. Without one, encoding 1 is read little-endian.
        if (AEncoding == 1 && Units.empty() && ((A == 0xFF && B == 0xFE) || (A == 0xFE && B == 0xFF))) {
          Little = A == 0xFF;
          Units.push_back(0);  // the mark, dropped below
          continue;
        }
        Units.push_back(Little ? A | (B << 8) : (A << 8) | B);
      }
      // For encoding 1 the first unit is dropped, since a mark's placeholder sits there.
      for (size_t I = AEncoding == 1 && !Units.empty() ? 1 : 0; I < Units.size(); ++I) {
        uint32_t Point = Units[I];
        // A high surrogate joins with the unit after it. For example, D83D and DE00 give 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (Point >= 0xD800 && Point < 0xDC00 && I + 1 < Units.size())
          Point = 0x10000 + ((Point - 0xD800) << 10) + (Units[++I] - 0xDC00);
        PutUtf8(Text, Point);
      }
    }
    Strings.push_back(Text);
  }
  // AEnd ends up just past the last string read. PictureOf uses it to find where the picture data
  // starts.
  if (AEnd) *AEnd = AAt;
  return Strings;
}

// A text frame's values; for TXXX the description comes first.
std::vector<std::string> TextValues(const TRawFrame& AFrame) {
  // The first byte is the encoding, and every string after it is a value. An empty body gives no
  // values.
  return AFrame.Body.empty() ? std::vector<std::string>{} : FrameStrings(AFrame.Body[0], AFrame.Body, 1);
}

struct TRawComment {
  std::string Language, Description, Text;
};
// COMM and USLT bodies share a layout: an encoding byte, a 3-byte language, a description and the
// text. A body under 4 bytes leaves all fields empty, and only the first two strings are used.
TRawComment CommentOf(const TRawFrame& AFrame) {
  TRawComment C;
  if (AFrame.Body.size() < 4) return C;
  C.Language = AFrame.Body.substr(1, 3);
  const std::vector<std::string> Strings = FrameStrings(AFrame.Body[0], AFrame.Body, 4);
  if (Strings.size() > 0) C.Description = Strings[0];
  if (Strings.size() > 1) C.Text = Strings[1];
  return C;
}

struct TRawPicture {
  std::string Mime;
  int Type = -1;
  std::string Description;
  std::string Data;
};
// An APIC body is an encoding byte, a MIME type ending in NUL, one picture-type byte, a
// description in the frame's encoding, and the raw data. Type stays -1 when the body is too short
// to hold a type.
TRawPicture PictureOf(const TRawFrame& AFrame) {
  TRawPicture P;
  const size_t MimeEnd = AFrame.Body.find('\0', 1);
  if (AFrame.Body.empty() || MimeEnd == std::string::npos || MimeEnd + 2 > AFrame.Body.size()) return P;
  P.Mime = AFrame.Body.substr(1, MimeEnd - 1);
  P.Type = static_cast<unsigned char>(AFrame.Body[MimeEnd + 1]);
  size_t End = 0;
  // AMax of 1 reads only the description, so End marks where the data begins, whatever bytes the
  // data holds.
  const std::vector<std::string> Description = FrameStrings(AFrame.Body[0], AFrame.Body, MimeEnd + 2, 1, &End);
  P.Description = Description.empty() ? "" : Description[0];
  P.Data = AFrame.Body.substr(End);
  return P;
}

// Every frame with that name, in the order they appear in the tag.
std::vector<TRawFrame> FramesNamed(const std::vector<TRawFrame>& AFrames, const std::string& AId) {
  std::vector<TRawFrame> Found;
  for (const TRawFrame& F : AFrames)
    if (F.Id == AId) Found.push_back(F);
  return Found;
}

// True only when a single message contains every piece. Pieces found in different messages do not
// count.
bool AnyMessageHas(const std::vector<std::string>& AMessages, const std::vector<std::string>& APieces) {
  for (const std::string& M : AMessages) {
    bool All = true;
    for (const std::string& P : APieces) All = All && M.find(P) != std::string::npos;
    if (All) return true;
  }
  return false;
}

// Writes NUL bytes into a file where the generator had to put a stand-in (a value
// with a NUL cannot pass through the libraries' tag dictionaries).
void NulsFor(const std::string& AFileName, const std::string& AWith) {
  std::string Bytes;
  {
    std::ifstream In(AFileName, std::ios::binary);
    Bytes.assign(std::istreambuf_iterator<char>(In), {});
  }
  const size_t At = Bytes.find(AWith);
  ASSERT_NE(At, std::string::npos) << AWith;
  for (size_t I = At; I < At + AWith.size(); ++I)
    if (Bytes[I] == '\x01') Bytes[I] = '\0';
  std::ofstream(AFileName, std::ios::binary | std::ios::trunc) << Bytes;
}

// With no LANGUAGE tag, both frames get "und"; with one, they get its code. DESCRIPTION and
// UNSYNCEDLYRICS must end up in COMM and USLT just as COMMENT and LYRICS do.
TEST_F(Mp3Tags, CommentAndLyricsGoIntoCommAndUsltInEveryVersion) {
  const struct TCase {
    const char* Name;
    TId3Choice Id3;
    TTagList Tags;
    const char* Language;  // expected in both frames
  } Cases[] = {
      {"2.3, no language", {false, false}, {{"COMMENT", "Nice one"}, {"LYRICS", "La la\nLa"}}, "und"},
      {"2.4, no language", {true, false}, {{"COMMENT", "Nice one"}, {"LYRICS", "La la\nLa"}}, "und"},
      {"2.3 and 1, French", {false, true}, {{"COMMENT", "Nice one"}, {"LYRICS", "La la\nLa"}, {"LANGUAGE", "fra"}}, "fra"},
      {"2.4, Ünïcödé", {true, false}, {{"DESCRIPTION", "Schön – 曲"}, {"UNSYNCEDLYRICS", "Wörter"}}, "und"},
      {"2.3, Ünïcödé", {false, false}, {{"COMMENT", "Schön – 曲"}, {"LYRICS", "Wörter"}}, "und"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMediaSpec Spec;
    Spec.FileName = Dir.File("in.flac");
    Spec.Format = "flac";
    Spec.Audio.push_back(TAudioTrack{});
    Spec.Tags = C.Tags;
    Spec.Tags.push_back({"TITLE", "T"});
    MakeMedia(Spec);
    // In every case the comment is the first tag and the lyrics the second. TITLE is appended
    // after them, so these indices still hold.
    const std::string Comment = C.Tags[0].second, Lyrics = C.Tags[1].second;

    const TFileState File = Convert(Spec.FileName, C.Id3);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    int Version = 0;
    const std::vector<TRawFrame> Frames = RawId3v2Frames(File.Output, Version);
    EXPECT_EQ(Version, C.Id3.Version24 ? 4 : 3);
    const std::vector<TRawFrame> Comm = FramesNamed(Frames, "COMM"), Uslt = FramesNamed(Frames, "USLT");
    ASSERT_EQ(Comm.size(), 1u);
    ASSERT_EQ(Uslt.size(), 1u);
    EXPECT_EQ(CommentOf(Comm[0]).Language, C.Language);
    EXPECT_EQ(CommentOf(Comm[0]).Description, "");
    EXPECT_EQ(CommentOf(Comm[0]).Text, Comment);
    EXPECT_EQ(CommentOf(Uslt[0]).Language, C.Language);
    EXPECT_EQ(CommentOf(Uslt[0]).Text, Lyrics);
    // The comment and lyrics must not also show up as user-defined text frames.
    for (const TRawFrame& F : FramesNamed(Frames, "TXXX"))
      EXPECT_TRUE(TextValues(F).empty() || (TextValues(F)[0] != "comment" && TextValues(F)[0] != "USLT"))
          << "a user-defined frame " << TextValues(F)[0];
    // The libraries read them back as the comment and the lyrics in their language.
    const TTagMap Got = AsMap(ReadTags(File.Output));
    EXPECT_EQ(Got.count("comment") ? Got.at("comment") : "", Comment);
    // The libraries name lyrics by their language, for example "lyrics-und" or "lyrics-fra".
    const std::string LyricsKey = std::string("lyrics-") + C.Language;
    EXPECT_EQ(Got.count(LyricsKey) ? Got.at(LyricsKey) : "", Lyrics);
    // Gapless still: the LAME frame follows the tag that the engine wrote.
    EXPECT_EQ(DecodeAudio(File.Output).Frames(), DecodeAudio(Spec.FileName).Frames());
    if (C.Id3.Version1) {
      const std::string Last = Tail(File.Output, 128);
      ASSERT_EQ(Last.substr(0, 3), "TAG");
      // The ID3v1 comment field starts at offset 97: 3 for "TAG", then 30 each for title, artist
      // and album, then 4 for the year.
      EXPECT_EQ(Last.substr(97, Comment.size()), Comment) << "the ID3v1 comment field";
    }
  }
}

// Three pictures, each with a different type: a PNG front cover with a description, a 32 x 32 JPEG
// back cover with a non-ASCII description, and a 16 x 16 PNG artist picture. In both versions they
// must come out as APIC types 3, 4 and 8 in that order, with MIME types image/png and image/jpeg.
TEST_F(Mp3Tags, PicturesKeepTheirTypesAndDescriptions) {
  TCoverPicture Front = MakeCover("png");
  Front.Description = "Album cover";
  TCoverPicture Back = MakeCover("mjpeg", 32, 32);
  Back.Kind = "Cover (back)";
  Back.Description = "Rückseite";
  TCoverPicture Artist = MakeCover("png", 16, 16);
  Artist.Kind = "Artist/performer";
  TMediaSpec Spec;
  Spec.FileName = Dir.File("in.flac");
  Spec.Format = "flac";
  Spec.Audio.push_back(TAudioTrack{});
  Spec.Tags = {{"TITLE", "Pictures"}};
  Spec.Cover = Front;
  Spec.MorePictures = {Back, Artist};
  MakeMedia(Spec);
  const struct {
    const TCoverPicture* Picture;
    const char* Mime;
    int Type;
  } Expected[] = {{&Front, "image/png", 3}, {&Back, "image/jpeg", 4}, {&Artist, "image/png", 8}};

  for (const bool Version24 : {false, true}) {
    SCOPED_TRACE(Version24 ? "2.4" : "2.3");
    const TFileState File = Convert(Spec.FileName, {Version24, false});
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    int Version = 0;
    const std::vector<TRawFrame> Apic = FramesNamed(RawId3v2Frames(File.Output, Version), "APIC");
    // One APIC per picture, in the input's order: front, back, artist.
    ASSERT_EQ(Apic.size(), std::size(Expected));
    for (size_t I = 0; I < Apic.size(); ++I) {
      SCOPED_TRACE(Expected[I].Type);
      const TRawPicture Got = PictureOf(Apic[I]);
      EXPECT_EQ(Got.Mime, Expected[I].Mime);
      EXPECT_EQ(Got.Type, Expected[I].Type);
      EXPECT_EQ(Got.Description, Expected[I].Picture->Description);
      // The picture data must match the generated image byte for byte.
      EXPECT_TRUE(Got.Data == std::string(Expected[I].Picture->Bytes.begin(), Expected[I].Picture->Bytes.end()));
    }
    // As the libraries read them: the front cover first, its type and description.
    const TCoverPicture Read = ReadCover(File.Output);
    EXPECT_EQ(Read.Description, "Album cover");
    EXPECT_TRUE(Read.Bytes == Front.Bytes);
    EXPECT_EQ(DecodeAudio(File.Output).Frames(), DecodeAudio(Spec.FileName).Frames());
  }
}

// A FLAC picture block that says its picture is 0 x 0: the muxer refuses to write one,
// so its size is set to zero in the file afterwards.
void ZeroPictureSize(const std::string& AFileName, const std::string& AMime) {
  std::string Bytes;
  {
    std::ifstream In(AFileName, std::ios::binary);
    Bytes.assign(std::istreambuf_iterator<char>(In), {});
  }
  // The MIME type, an empty description's length, then width and height.
  const size_t At = Bytes.find(AMime + std::string(4, '\0'));
  ASSERT_NE(At, std::string::npos);
  std::fill_n(Bytes.begin() + static_cast<std::ptrdiff_t>(At + AMime.size() + 4), 8, '\0');
  std::ofstream(AFileName, std::ios::binary | std::ios::trunc) << Bytes;
}

// In each case the front cover is broken in a different way, and the back cover (Good) is always
// intact. A front cover no decoder reads must be dropped, with a warning that names the file,
// "Cover (front)" and "left out", while the back cover stays. A whole PNG whose block claims 0 x 0
// is still kept.
TEST_F(Mp3Tags, APictureNoDecoderReadsIsLeftOutWithAWarning) {
  std::vector<uint8_t> Noise(600);
  // A fixed 600-byte pattern, the same on every run, that is no valid image.
  for (size_t I = 0; I < Noise.size(); ++I) Noise[I] = static_cast<uint8_t>((I * 7919 + 13) % 251);
  TCoverPicture Good = MakeCover("png", 16, 16);
  Good.Kind = "Cover (back)";
  const TCoverPicture Png = MakeCover("png");
  const struct TCase {
    const char* Name;
    TCoverPicture Front;
    bool ZeroSize;  // the FLAC block says 0 x 0
    bool Kept;
  } Cases[] = {
      {"JPEG of random bytes", {"mjpeg", 48, 32, Noise, "", "Cover (front)"}, false, false},
      {"0 x 0 of random bytes", {"png", 48, 32, Noise, "", "Cover (front)"}, true, false},
      {"half a PNG", {"png", 48, 32, std::vector<uint8_t>(Png.Bytes.begin(), Png.Bytes.begin() + Png.Bytes.size() / 2),
                      "", "Cover (front)"}, false, false},
      {"a whole PNG said to be 0 x 0", Png, true, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMediaSpec Spec;
    Spec.FileName = Dir.File("bad cover.flac");
    Spec.Format = "flac";
    Spec.Audio.push_back(TAudioTrack{});
    Spec.Tags = {{"TITLE", "Bad cover"}};
    Spec.Cover = C.Front;
    Spec.MorePictures = {Good};
    MakeMedia(Spec);
    // The size is zeroed in the written file, after the generator has made it.
    if (C.ZeroSize) ZeroPictureSize(Spec.FileName, C.Front.Codec == "png" ? "image/png" : "image/jpeg");
    const TFileState File = Convert(Spec.FileName);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    EXPECT_EQ(AnyMessageHas(Messages, {"bad cover.flac", "Cover (front)", "left out"}), !C.Kept)
        << ::testing::PrintToString(Messages);
    int Version = 0;
    const std::vector<TRawFrame> Apic = FramesNamed(RawId3v2Frames(File.Output, Version), "APIC");
    ASSERT_EQ(Apic.size(), C.Kept ? 2u : 1u);
    // The last APIC is always the back cover, type 4, whether or not the front survived.
    EXPECT_EQ(PictureOf(Apic.back()).Type, 4);
    if (C.Kept) { EXPECT_TRUE(PictureOf(Apic[0]).Data == std::string(Png.Bytes.begin(), Png.Bytes.end())); }
    EXPECT_EQ(AsMap(ReadTags(File.Output)).count("title"), 1u);
  }
}

// Latin-1 values come out as UTF-8, with a "not UTF-8" warning. Several values in 2.3 are joined
// into one: "/" for artist, "; " for genre and for a TXXX mood. In 2.4 the values stay separate
// strings, and the libraries read back the first. A trailing NUL is dropped, with a "holds a NUL"
// warning.
TEST_F(Mp3Tags, ValuesRepairedToUtf8AndValuesAroundANulKept) {
  const struct TCase {
    const char* Name;
    bool Version24;
    const char* Tag;         // as the FLAC file names it
    std::string Value;       // "\x01" stands for a NUL
    const char* Frame;
    std::vector<std::string> Values;  // the frame's values
    const char* Warning;     // a piece of the warning, with the tag's generic name
    const char* Read;        // the value the libraries read back
  } Cases[] = {
      {"Latin-1 artist, 2.3", false, "ARTIST", "Caf\xE9 \xC5se", "TPE1", {"Café Åse"}, "\"artist\" is not UTF-8", "Café Åse"},
      {"Latin-1 artist, 2.4", true, "ARTIST", "Caf\xE9 \xC5se", "TPE1", {"Café Åse"}, "\"artist\" is not UTF-8", "Café Åse"},
      {"two artists, 2.3", false, "ARTIST", "Alpha\x01" "Beta", "TPE1", {"Alpha/Beta"}, "\"artist\" holds 2 values", "Alpha/Beta"},
      {"two artists, 2.4", true, "ARTIST", "Alpha\x01" "Beta", "TPE1", {"Alpha", "Beta"}, "\"artist\" holds 2 values", "Alpha"},
      {"two genres, 2.3", false, "GENRE", "Rock\x01" "Pop", "TCON", {"Rock; Pop"}, "\"genre\" holds 2 values", "Rock; Pop"},
      {"a NUL at the end, 2.3", false, "TITLE", "Whole\x01", "TIT2", {"Whole"}, "\"title\" holds a NUL", "Whole"},
      {"a mood of two, 2.3", false, "MOOD", "Calm\x01" "Warm", "TXXX", {"MOOD", "Calm; Warm"}, "\"MOOD\" holds 2 values", "Calm; Warm"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMediaSpec Spec;
    Spec.FileName = Dir.File("odd.flac");
    Spec.Format = "flac";
    Spec.Audio.push_back(TAudioTrack{});
    Spec.Tags = {{C.Tag, C.Value}, {"ALBUM", "Album"}};
    MakeMedia(Spec);
    // Only values with \x01 are rewritten in the file, after it is made.
    if (C.Value.find('\x01') != std::string::npos) NulsFor(Spec.FileName, C.Value);
    const TFileState File = Convert(Spec.FileName, {C.Version24, false});
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    EXPECT_TRUE(AnyMessageHas(Messages, {"odd.flac", C.Warning})) << ::testing::PrintToString(Messages);
    int Version = 0;
    const std::vector<TRawFrame> Frames = FramesNamed(RawId3v2Frames(File.Output, Version), C.Frame);
    ASSERT_EQ(Frames.size(), 1u);
    // For TXXX the description "MOOD" is the first value, ahead of the joined text.
    EXPECT_EQ(TextValues(Frames[0]), C.Values);
    const TTagMap Got = AsMap(ReadTags(File.Output));
    // The tag's generic name is the key the libraries read back.
    const std::string Key = GenericTagName(C.Tag);
    EXPECT_EQ(Got.count(Key) ? Got.at(Key) : "", C.Read);
  }
}

}  // namespace

namespace {

// The limits are {folder part, file part} in bytes. Parts are cut so that no multi-byte character
// is split, and a trailing blank is trimmed. Two-byte characters: 255 would split one, so the
// folder keeps 254, and 201 gives 200. Three-byte: 255 is a whole number of characters, while 200
// becomes 198. "Ab cd" cut to 3 gives "Ab ", which becomes "Ab".
TEST(Mp3TagNames, NamesFromTagsAreCutPerPartAtACharacter) {
  const std::string Long(300, 'a');
  std::string Wide;  // 2 bytes a character
  while (Wide.size() < 300) Wide += "é";
  std::string Wider;  // 3 bytes a character
  while (Wider.size() < 300) Wider += "曲";
  const struct TCase {
    const char* Name;
    TTagList Tags;
    TNamePartLimits Limits;
    std::string Expected;
  } Cases[] = {
      {"short parts stay", {{"album", "Album"}, {"title", "Title"}}, {10, 8}, "Album/Title"},
      {"a long folder", {{"album", Long}, {"title", "T"}}, {255, 200}, std::string(255, 'a') + "/T"},
      {"a long file", {{"album", "A"}, {"title", Long}}, {255, 200}, "A/" + std::string(200, 'a')},
      {"two-byte characters", {{"album", Wide}, {"title", Wide}}, {255, 201}, Wide.substr(0, 254) + "/" + Wide.substr(0, 200)},
      {"three-byte characters", {{"album", Wider}, {"title", Wider}}, {255, 200}, Wider.substr(0, 255) + "/" + Wider.substr(0, 198)},
      {"a cut ending in a blank", {{"album", "Ab cd"}, {"title", "Title"}}, {3, 255}, "Ab/Title"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(NameFromPattern("{album}/{title}", C.Tags, "fallback", C.Limits), C.Expected);
  }
}

}  // namespace

namespace {

// Tags of 300 bytes must still give paths whose every part is at most 255 bytes and whole UTF-8.
// Each case also writes two identical tracks, which must end up as two different outputs.
TEST_F(MusicLibrary, TagsOfThreeHundredBytesMakeNamesTheFileSystemTakes) {
  std::string Wide;
  while (Wide.size() < 300) Wide += "ü";
  const std::string Long(300, 'x');
  const struct TCase {
    const char* Name;
    TTagList Tags;
  } Cases[] = {
      {"a long title", {{"ALBUMARTIST", "A"}, {"ALBUM", "B"}, {"TITLE", Long}}},
      {"a long album", {{"ALBUMARTIST", "A"}, {"ALBUM", Long}, {"TITLE", "T"}}},
      {"a long artist of two-byte characters", {{"ALBUMARTIST", Wide}, {"ALBUM", "B"}, {"TITLE", Wide}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Both folders are cleared, so every case starts with an empty library and output.
    fs::remove_all(Dir.File("Music"));
    fs::remove_all(Dir.File("out"));
    // Two files whose names from tags are the same: the second is numbered.
    Track("one.flac", C.Tags);
    Track("two.flac", C.Tags);
    const std::vector<TFileState> Ended = RunLibrary([](TBatchSettings& S) { S.NamePattern = "{albumartist}/{album}/{title}"; });
    ASSERT_EQ(Ended.size(), 2u);
    std::set<std::string> Outputs;
    for (const TFileState& F : Ended) {
      ASSERT_EQ(F.Outcome, TFileOutcome::Done) << F.Input << ": " << F.Message;
      Outputs.insert(F.Output);
      const fs::path Relative = fs::path(F.Output).lexically_relative(Dir.File("out"));
      for (const fs::path& Part : Relative) {
        EXPECT_LE(Part.string().size(), 255u) << Part;
        // AsUtf8 returning the part unchanged shows that no cut landed inside a character.
        EXPECT_EQ(AsUtf8(Part.string()), Part.string()) << "cut inside a character: " << Part;
      }
      // Room for the hidden name the output may be written under first.
      EXPECT_LE(Relative.filename().string().size() + 6, 255u);
    }
    // Two outputs, so the second track did not overwrite the first.
    EXPECT_EQ(Outputs.size(), 2u);
  }
}

}  // namespace
