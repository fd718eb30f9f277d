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
#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class TRecorder : public TBatchReporter {
public:
  void FileProgress(const TFileState&, const TBatchTotals&) override {}
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended.push_back(AFile); }
  void Message(const std::string&) override {}
  std::vector<TFileState> Ended;
};

// Tag names compared as the libraries do: without regard to case.
struct TNoCase {
  bool operator()(const std::string& A, const std::string& B) const { return strcasecmp(A.c_str(), B.c_str()) < 0; }
};
using TTagMap = std::map<std::string, std::string, TNoCase>;

TTagMap AsMap(const TTagList& ATags) {
  TTagMap Map;
  for (const auto& [Key, Value] : ATags) Map.emplace(Key, Value);
  return Map;
}

// The tags of a whole library entry, as the generic names the MP3 must show.
const TTagMap& ExpectedTags() {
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
  void SetUp() override { LoadSystemLibraries(); }

  TFileState Convert(const std::string& AInput, const TId3Choice& AId3 = {}) {
    TRecorder Recorder;
    TBatchSettings Settings;
    Settings.OutputFolder = Dir.File("out");
    Settings.Jobs = 1;
    Settings.LogLevel = llQuiet;
    Settings.Id3 = AId3;
    TBatchDriver Driver(Settings, Recorder);
    std::string Error;
    EXPECT_TRUE(Driver.LoadLibraries(Error)) << Error;
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    Driver.AddFiles({AInput});
    Driver.Run();
    EXPECT_EQ(Recorder.Ended.size(), 1u);
    return Recorder.Ended.empty() ? TFileState{} : Recorder.Ended.front();
  }

  TTempDir Dir;
};

TEST_F(Mp3Tags, EveryContainersTagsAndCoverReachTheMp3) {
  const std::vector<std::string> All{"title", "artist", "album", "album_artist", "composer",
                                     "genre", "date",   "track", "disc",         "copyright"};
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
  const TCoverPicture Cover = MakeCover("png");
  for (const TContainerCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMediaSpec Spec;
    Spec.FileName = Dir.File(std::string("in-") + C.Format + C.Extension);
    Spec.Format = C.Format;
    Spec.Seconds = 1.0;
    Spec.Audio.push_back(TAudioTrack{C.Codec, C.SampleRate, 2, {440.0}, 0, ""});
    Spec.Tags = C.Tags;
    Spec.StreamTags = C.StreamTags;
    if (C.Cover) Spec.Cover = Cover;
    MakeMedia(Spec);

    const TFileState File = Convert(Spec.FileName);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    const TTagMap Got = AsMap(ReadTags(File.Output));
    for (const std::string& Key : C.Expected) {
      const auto Found = Got.find(Key);
      ASSERT_NE(Found, Got.end()) << Key;
      EXPECT_EQ(Found->second, ExpectedTags().at(Key)) << Key;
    }
    // Every tag the input shows is in the MP3 too, under its generic name (lyrics come
    // back named with their language, "lyrics-und").
    const TTagMap Input = AsMap(Mp3TagsFrom(ReadTags(Spec.FileName)));
    const TTagMap GotGeneric = AsMap(Mp3TagsFrom(ReadTags(File.Output)));
    for (const auto& [Key, Value] : Input)
      if (Key != "encoder") EXPECT_EQ(GotGeneric.count(Key), 1u) << "lost: " << Key << "=" << Value;
    // The LAME header's delay and padding came along: the MP3 decodes to the input's
    // length to the sample.
    EXPECT_EQ(DecodeAudio(File.Output).Frames(), DecodeAudio(Spec.FileName).Frames()) << "not gapless";
    if (C.Cover) {
      const TCoverPicture Out = ReadCover(File.Output);
      EXPECT_EQ(Out.Codec, "png");
      EXPECT_TRUE(Out.Bytes == Cover.Bytes) << Out.Bytes.size() << " bytes against " << Cover.Bytes.size();
    }
  }
}

// The first and last bytes of a file.
std::string Head(const std::string& AFileName, size_t ACount) {
  std::ifstream In(AFileName, std::ios::binary);
  std::string Bytes(ACount, '\0');
  In.read(Bytes.data(), static_cast<std::streamsize>(ACount));
  return Bytes;
}

std::string Tail(const std::string& AFileName, size_t ACount) {
  std::ifstream In(AFileName, std::ios::binary | std::ios::ate);
  const auto Size = static_cast<std::streamoff>(In.tellg());
  std::string Bytes(ACount, '\0');
  In.seekg(Size - static_cast<std::streamoff>(ACount));
  In.read(Bytes.data(), static_cast<std::streamsize>(ACount));
  return Bytes;
}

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
    SCOPED_TRACE(testing::Message() << "2." << int(C.Version) << (C.Version1 ? " and 1" : ""));
    const TFileState File = Convert(Spec.FileName, C.Id3);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    EXPECT_EQ(Head(File.Output, 4), std::string("ID3") + C.Version);
    const std::string Last = Tail(File.Output, 128);
    EXPECT_EQ(Last.substr(0, 3) == "TAG", C.Version1);
    if (C.Version1) EXPECT_EQ(Last.substr(3, 5), "Title");
    const TTagMap Got = AsMap(ReadTags(File.Output));
    EXPECT_EQ(Got.count("date") ? Got.at("date") : "", "2019-05-01");
    EXPECT_EQ(Got.count("artist") ? Got.at("artist") : "", "Artist");
  }
}

// The names containers give one tag meet under the generic name; the first wins, and
// the old file's technical tags are left behind.
TEST(Mp3TagNames, AliasesMeetTotalsJoinTechnicalTagsGo) {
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
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    Driver.AddFiles({AInput});
    Driver.Run();
    EXPECT_EQ(Recorder.Ended.size(), 1u);
    return Recorder.Ended.empty() ? TFileState{} : Recorder.Ended.front();
  }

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

  static double KbitsPerSecond(const TStreamPackets& APackets) {
    double Bytes = 0, Seconds = 0;
    for (const TPacketInfo& P : APackets.Packets) {
      Bytes += P.Size;
      Seconds += P.Duration;
    }
    return Seconds > 0 ? Bytes * 8 / Seconds / 1000 : 0;
  }

  static std::set<int> Sizes(const TStreamPackets& APackets) {
    std::set<int> Result;
    for (const TPacketInfo& P : APackets.Packets) Result.insert(P.Size);
    return Result;
  }
};

TEST_F(Mp3Quality, VbrVariesByFrameAbrAndCbrKeepTheirRate) {
  const std::string Input = Chord("chord.flac", "flac", "flac", 0);
  const double Source = DecodeAudio(Input).Frames();

  const TFileState Vbr = ConvertWith(Input, [](TBatchSettings& S) { S.VbrQuality = 2; });
  ASSERT_EQ(Vbr.Outcome, TFileOutcome::Done) << Vbr.Message;
  EXPECT_EQ(DecodeAudio(Vbr.Output).Frames(), Source);
  // A constant rate gives two frame sizes at most (with and without the padding byte).
  EXPECT_GT(Sizes(ReadPackets(Vbr.Output, AVMEDIA_TYPE_AUDIO)).size(), 2u) << "not variable";

  const TFileState Cbr = ConvertWith(Input, [](TBatchSettings& S) { S.BitrateKbits = 96; });
  ASSERT_EQ(Cbr.Outcome, TFileOutcome::Done) << Cbr.Message;
  EXPECT_LE(Sizes(ReadPackets(Cbr.Output, AVMEDIA_TYPE_AUDIO)).size(), 2u);
  EXPECT_NEAR(KbitsPerSecond(ReadPackets(Cbr.Output, AVMEDIA_TYPE_AUDIO)), 96, 2);

  // LAME spends less than the average on a plain chord, never much more, and more
  // for a higher average.
  double Previous = 0;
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
  const std::string Input = Chord("chord.mp3", "mp3", "libmp3lame", 128000);
  const TStreamPackets Source = ReadPackets(Input, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(Source.Packets.empty());
  auto SameFrames = [&](const TStreamPackets& AOut) {
    if (AOut.Packets.size() != Source.Packets.size()) return false;
    for (size_t I = 0; I < AOut.Packets.size(); ++I)
      if (AOut.Packets[I].Hash != Source.Packets[I].Hash) return false;
    return true;
  };

  const TFileState Copied = ConvertWith(Input, [](TBatchSettings&) {});
  ASSERT_EQ(Copied.Outcome, TFileOutcome::Done) << Copied.Message;
  EXPECT_TRUE(SameFrames(ReadPackets(Copied.Output, AVMEDIA_TYPE_AUDIO)));
  EXPECT_EQ(DecodeAudio(Copied.Output).Frames(), DecodeAudio(Input).Frames());
  EXPECT_EQ(AsMap(ReadTags(Copied.Output)).count("album_artist"), 1u);

  const struct {
    const char* Name;
    std::function<void(TBatchSettings&)> Choose;
    double Kbits;  // expected rate; 0: not checked
  } Changes[] = {
      {"-b 64", [](TBatchSettings& S) { S.BitrateKbits = 64; }, 64},
      {"-V 4", [](TBatchSettings& S) { S.VbrQuality = 4; }, 0},
      {"ar=22050", [](TBatchSettings& S) { S.ExtraLines = {"ar=22050"}; }, 0},
      {"--reencode", [](TBatchSettings& S) { S.Reencode = true; }, 0},
  };
  for (const auto& C : Changes) {
    SCOPED_TRACE(C.Name);
    const TFileState Out = ConvertWith(Input, C.Choose);
    ASSERT_EQ(Out.Outcome, TFileOutcome::Done) << Out.Message;
    const TStreamPackets Packets = ReadPackets(Out.Output, AVMEDIA_TYPE_AUDIO);
    EXPECT_FALSE(SameFrames(Packets)) << "not encoded again";
    if (C.Kbits > 0) EXPECT_NEAR(KbitsPerSecond(Packets), C.Kbits, 2);
  }
}

}  // namespace

namespace {

// A library of folders: outputs keep its structure or take names from tags, and a
// second run over a grown library converts only what is new.
class MusicLibrary : public Mp3Quality {
protected:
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

  std::set<std::string> OutputsBelow(const std::string& AFolder) {
    std::set<std::string> Names;
    for (const auto& Entry : fs::recursive_directory_iterator(AFolder))
      if (Entry.is_regular_file()) Names.insert(fs::path(Entry.path()).lexically_relative(AFolder).string());
    return Names;
  }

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
  const std::string Pattern = "{albumartist}/{album}/{track:02} {title}";
  auto Named = [&](TBatchSettings& S) { S.NamePattern = Pattern; };
  std::vector<TFileState> Ended = RunLibrary(Named);
  ASSERT_EQ(Ended.size(), 4u);
  for (const TFileState& F : Ended) EXPECT_EQ(F.Outcome, TFileOutcome::Done) << F.Input << ": " << F.Message;
  const std::set<std::string> First{"Artist A/Album One/01 First (MP3 MPEG Layer-3).mp3",
                                    "Artist A/Album One/02 Second_ Part_2 (MP3 MPEG Layer-3).mp3",
                                    "Artist B/Live/01 Opener (MP3 MPEG Layer-3).mp3", "loose (MP3 MPEG Layer-3).mp3"};
  EXPECT_EQ(OutputsBelow(Dir.File("out")), First);

  // The library grows by one file; the second run converts only that one.
  Track("Artist B/Live/Disc 1/02.flac", {{"ARTIST", "Artist B"}, {"ALBUM", "Live"}, {"TRACKNUMBER", "2"},
                                         {"TITLE", "Closer"}});
  Ended = RunLibrary([&](TBatchSettings& S) {
    Named(S);
    S.SkipExisting = true;
  });
  ASSERT_EQ(Ended.size(), 5u);
  int Done = 0, Skipped = 0;
  for (const TFileState& F : Ended) {
    Done += F.Outcome == TFileOutcome::Done;
    Skipped += F.Outcome == TFileOutcome::Skipped;
    if (F.Outcome == TFileOutcome::Done) EXPECT_NE(F.Output.find("02 Closer"), std::string::npos) << F.Output;
  }
  EXPECT_EQ(Done, 1);
  EXPECT_EQ(Skipped, 4);
  std::set<std::string> Second = First;
  Second.insert("Artist B/Live/02 Closer (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(OutputsBelow(Dir.File("out")), Second);

  // Without the skip, nothing is overwritten: the same names come numbered.
  Ended = RunLibrary(Named);
  EXPECT_EQ(OutputsBelow(Dir.File("out")).count("Artist A/Album One/01 First (MP3 MPEG Layer-3 [1]).mp3"), 1u);
}

}  // namespace
