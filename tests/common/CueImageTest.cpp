// Disc images with a cue sheet: sheets read in any charset, tracks cut to the sample
// (the tracks joined give the image back), pregaps kept when they hold sound, embedded
// sheets, refusals that name the sheet and the track, and tracks converted with their tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "BatchDriver.h"
#include "CueImage.h"
#include "CueSheet.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// 16-bit PCM in a WAV file, every sample as given (interleaved).
void WritePcmWav(const std::string& AFileName, const std::vector<int16_t>& ASamples, int ARate, int AChannels) {
  std::ofstream Out(AFileName, std::ios::binary);
  const auto Put32 = [&](uint32_t V) { Out.write(reinterpret_cast<const char*>(&V), 4); };
  const auto Put16 = [&](uint16_t V) { Out.write(reinterpret_cast<const char*>(&V), 2); };
  const auto Bytes = static_cast<uint32_t>(ASamples.size() * 2);
  Out.write("RIFF", 4);
  Put32(36 + Bytes);
  Out.write("WAVEfmt ", 8);
  Put32(16);
  Put16(1);
  Put16(static_cast<uint16_t>(AChannels));
  Put32(static_cast<uint32_t>(ARate));
  Put32(static_cast<uint32_t>(ARate * AChannels * 2));
  Put16(static_cast<uint16_t>(AChannels * 2));
  Put16(16);
  Out.write("data", 4);
  Put32(Bytes);
  Out.write(reinterpret_cast<const char*>(ASamples.data()), Bytes);
}

// Noise: no stretch of it looks like another, so a cut a sample off shows.
std::vector<int16_t> Noise(int64_t AFrames, int AChannels, uint32_t ASeed, int64_t ASilentFrames = 0) {
  std::mt19937 Random(ASeed);
  std::uniform_int_distribution<int> Value(-20000, 20000);
  std::vector<int16_t> Samples(static_cast<size_t>(AFrames * AChannels));
  for (size_t I = static_cast<size_t>(ASilentFrames * AChannels); I < Samples.size(); ++I)
    Samples[I] = static_cast<int16_t>(Value(Random));
  return Samples;
}

// A sheet of one file with tracks at the given INDEX 01 positions (CD frames).
std::string SheetText(const std::string& AFile, const std::vector<int64_t>& AIndexes) {
  std::string Text = "REM GENRE Test\nREM DATE 2001\nPERFORMER \"The Band\"\nTITLE \"The Album\"\nFILE \"" + AFile +
                     "\" WAVE\n";
  for (size_t I = 0; I < AIndexes.size(); ++I)
    Text += FormatText("  TRACK %02zu AUDIO\n    TITLE \"Song %zu\"\n    INDEX 01 ", I + 1, I + 1) +
            CueTimeText(AIndexes[I]) + "\n";
  return Text;
}

// Converts the stretch of AImage that ATrack names to 16-bit PCM in AOut; what went wrong, or "".
std::string CutTrack(const std::string& AImage, const TImageTrack& ATrack, const std::string& AOut) {
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  Engine.SetSampleRange(ATrack.FirstSample, ATrack.Samples);
  if (!Engine.AddInputFile(AImage)) return "input: " + Engine.LastError();
  Engine.SetAudioCodec("pcm_s16le");
  if (!Engine.AddOutputFile(AOut)) return "output: " + Engine.LastError();
  Engine.Run(false);
  return Engine.Outcome().Finished ? "" : "run: " + Engine.Outcome().Message;
}

std::string EncodeFlac(const std::string& AWav, const std::string& AFlac) {
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  if (!Engine.AddInputFile(AWav)) return "input: " + Engine.LastError();
  Engine.SetAudioCodec("flac");
  if (!Engine.AddOutputFile(AFlac)) return "output: " + Engine.LastError();
  Engine.Run(false);
  return Engine.Outcome().Finished ? "" : "run: " + Engine.Outcome().Message;
}

std::string ValueOf(const TTagList& ATags, const std::string& AName) {
  for (const auto& [Name, Value] : ATags)
    if (LowerCase(Name) == LowerCase(AName)) return Value;
  return std::string();
}

class CueImage : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // An image of AFrames CD frames of noise (the first ASilent frames digital silence),
  // as WAV or, encoded by the libraries, FLAC.
  std::string Image(const std::string& AName, int ARate, int AChannels, int64_t AFrames, int64_t ASilent = 0,
                    uint32_t ASeed = 7) {
    const int64_t Samples = CueFramesToSamples(AFrames, ARate);
    const std::string Wav = Dir.File(fs::path(AName).stem().string() + ".wav");
    WritePcmWav(Wav, Noise(Samples, AChannels, ASeed, CueFramesToSamples(ASilent, ARate)), ARate, AChannels);
    if (fs::path(AName).extension() == ".wav") return Wav;
    const std::string Flac = Dir.File(AName);
    const std::string Error = EncodeFlac(Wav, Flac);
    EXPECT_EQ(Error, "");
    fs::remove(Wav);
    return Flac;
  }

  TTempDir Dir;
};

// ---------------------------------------------------------------------------
// The sheet's text

TEST(CueSheet, FramesAreSamplesAtTheImagesOwnRate) {
  struct TCase {
    int64_t Frames;
    int Rate;
    int64_t Samples;
  } Cases[] = {{1, 44100, 588},       {75, 44100, 44100},   {13, 48000, 8320},       {1, 96000, 1280},
               {7, 32000, 2986},      {1, 22050, 294},      {269999, 44100, 158759412}, {0, 44100, 0}};
  for (const TCase& C : Cases)
    EXPECT_EQ(CueFramesToSamples(C.Frames, C.Rate), C.Samples) << C.Frames << " frames at " << C.Rate;
  EXPECT_EQ(CueTimeText(52 * 60 * 75 + 10 * 75), "52:10:00");
  EXPECT_EQ(CueTimeText(74), "00:00:74");
}

TEST(CueSheet, EveryFieldReachesItsValue) {
  const std::string Text =
      "\xEF\xBB\xBFREM GENRE \"Classic Rock\"\r\nREM DATE 1999\r\nREM DISCID 9A0B2C0D\r\n"
      "REM COMMENT \"ExactAudioCopy v1.0\"\r\nREM DISCNUMBER 2\r\nPERFORMER \"Ансамбль\"\r\n"
      "TITLE \"Álbum\"\r\nSONGWRITER \"Writer\"\r\nFILE \"disc.flac\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n    TITLE \"One\"\r\n    PERFORMER \"Solo\"\r\n    SONGWRITER \"Author\"\r\n"
      "    ISRC USRC17607839\r\n    INDEX 01 00:00:33\r\n"
      "  TRACK 02 AUDIO\r\n    TITLE \"Two\"\r\n    INDEX 00 03:10:70\r\n    INDEX 01 03:12:01\r\n";
  std::string Utf8, Used, Error;
  ASSERT_TRUE(CueTextToUtf8(Text, "WINDOWS-1251", Utf8, Used, Error)) << Error;
  EXPECT_EQ(Used, "UTF-8") << "valid UTF-8 is read as such whatever the charset chosen";
  TCueSheet Sheet;
  ASSERT_TRUE(ParseCueSheet(Utf8, Sheet, Error)) << Error;
  EXPECT_EQ(Sheet.Title, "Álbum");
  EXPECT_EQ(Sheet.Performer, "Ансамбль");
  EXPECT_EQ(Sheet.Songwriter, "Writer");
  EXPECT_EQ(Sheet.Genre, "Classic Rock");
  EXPECT_EQ(Sheet.Date, "1999");
  EXPECT_EQ(Sheet.DiscId, "9A0B2C0D");
  EXPECT_EQ(Sheet.Comment, "ExactAudioCopy v1.0");
  EXPECT_EQ(Sheet.DiscNumber, "2");
  ASSERT_EQ(Sheet.Files, std::vector<std::string>{"disc.flac"});
  ASSERT_EQ(Sheet.Tracks.size(), 2u);
  const TCueTrack& One = Sheet.Tracks[0];
  EXPECT_EQ(One.Number, 1);
  EXPECT_EQ(One.Title, "One");
  EXPECT_EQ(One.Performer, "Solo");
  EXPECT_EQ(One.Songwriter, "Author");
  EXPECT_EQ(One.Isrc, "USRC17607839");
  EXPECT_EQ(One.Index0, -1);
  EXPECT_EQ(One.Index1, 33);
  EXPECT_EQ(Sheet.Tracks[1].Index0, (3 * 60 + 10) * 75 + 70);
  EXPECT_EQ(Sheet.Tracks[1].Index1, (3 * 60 + 12) * 75 + 1);
}

// Legacy sheets read right once the charset is chosen, and wrong with another: the
// choice is what decides, and the warning names the file and the charset.
TEST_F(CueImage, LegacySheetsReadInTheChosenCharset) {
  struct TCase {
    const char* Name;
    std::string Bytes;  // the title as the legacy sheet holds it
    const char* Charset;
    const char* Title;
    const char* Shown;
  } Cases[] = {
      {"cyrillic.cue", "\xCA\xE8\xED\xEE \xE3\xF0\xF3\xEF\xEF\xE0", "Windows-1251", "Кино группа", "Windows-1251"},
      {"latin.cue", "Caf\xE9 M\xFCller", "Latin-1", "Café Müller", "Latin-1"},
      {"western.cue", "\x93Quoted\x94 \x80", "windows-1252", "\u201CQuoted\u201D \u20AC", "Windows-1252"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteTextFile(Dir.File(C.Name), "TITLE \"" + C.Bytes + "\"\nFILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"" +
                                        C.Bytes + "\"\n    INDEX 01 00:00:00\n");
    TCueSheet Sheet;
    std::string Warning, Error;
    ASSERT_TRUE(ReadCueSheet(Dir.File(C.Name), C.Charset, Sheet, Warning, Error)) << Error;
    EXPECT_EQ(Sheet.Title, C.Title);
    EXPECT_EQ(Sheet.Tracks[0].Title, C.Title);
    EXPECT_EQ(Warning, std::string("[") + C.Name + "] not UTF-8: read as " + C.Shown);
    ASSERT_TRUE(ReadCueSheet(Dir.File(C.Name), "KOI8-R", Sheet, Warning, Error)) << Error;
    EXPECT_NE(Sheet.Title, C.Title);
  }
  TCueSheet Sheet;
  std::string Warning, Error;
  EXPECT_FALSE(ReadCueSheet(Dir.File("latin.cue"), "no-such-charset", Sheet, Warning, Error));
  EXPECT_NE(Error.find("[latin.cue]"), std::string::npos) << Error;
}

// ---------------------------------------------------------------------------
// Cutting

// Each track starts at its INDEX 01 to the sample and ends where the next begins: the
// tracks decoded and joined are the image, at CD and other rates, in WAV and FLAC,
// at frame positions that fall inside the codec's blocks.
TEST_F(CueImage, TracksJoinedAreTheImageToTheSample) {
  struct TCase {
    const char* Name;
    int Rate;
    int Channels;
    int64_t Frames;
    std::vector<int64_t> Indexes;
  } Cases[] = {
      {"cd.wav", 44100, 2, 400, {0, 37, 113, 271}},
      {"cd.flac", 44100, 2, 430, {0, 1, 74, 151, 333}},
      {"dvd.flac", 48000, 2, 300, {0, 59, 211}},
      {"mono.flac", 96000, 1, 160, {0, 3, 89, 97}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Image = this->Image(C.Name, C.Rate, C.Channels, C.Frames);
    TCueSheet Sheet;
    std::string Error;
    ASSERT_TRUE(ParseCueSheet(SheetText(C.Name, C.Indexes), Sheet, Error)) << Error;
    const TImageListing Listing =
        TracksOfSheet(Sheet, "x.cue", Image, true, false, C.Rate, CueFramesToSamples(C.Frames, C.Rate));
    ASSERT_EQ(Listing.Tracks.size(), C.Indexes.size());
    const TDecodedAudio Whole = DecodeAudio(Image);
    ASSERT_EQ(Whole.Frames(), CueFramesToSamples(C.Frames, C.Rate));
    std::vector<double> Joined;
    for (size_t T = 0; T < Listing.Tracks.size(); ++T) {
      const TImageTrack& Track = Listing.Tracks[T];
      const std::string Out = Dir.File(FormatText("%s-%zu.wav", C.Name, T));
      ASSERT_EQ(CutTrack(Image, Track, Out), "") << "track " << Track.Number;
      const TDecodedAudio Part = DecodeAudio(Out);
      const int64_t First = CueFramesToSamples(C.Indexes[T], C.Rate);
      const int64_t Next =
          T + 1 < C.Indexes.size() ? CueFramesToSamples(C.Indexes[T + 1], C.Rate) : Whole.Frames();
      EXPECT_EQ(Part.Frames(), Next - First) << "track " << Track.Number;
      ASSERT_GT(Part.Frames(), 8);
      for (int64_t I = 0; I < 8 * C.Channels; ++I)
        ASSERT_EQ(Part.Samples[I], Whole.Samples[First * C.Channels + I]) << "track " << Track.Number << " sample " << I;
      Joined.insert(Joined.end(), Part.Samples.begin(), Part.Samples.end());
    }
    EXPECT_EQ(Joined.size(), Whole.Samples.size());
    EXPECT_TRUE(Joined == Whole.Samples) << "the tracks joined differ from the image";
  }
}

// Sound before track 1's INDEX 01 (a hidden track) is kept as track 0; a pregap of
// digital silence is left out, with a word.
TEST_F(CueImage, PregapKeptWhenItHoldsSound) {
  struct TCase {
    const char* Name;
    int64_t SilentFrames;
    bool Kept;
  } Cases[] = {{"hidden.wav", 0, true}, {"silent.wav", 150, false}, {"soundtoo.wav", 149, true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Image = this->Image(C.Name, 44100, 2, 400, C.SilentFrames);
    WriteTextFile(Dir.File(fs::path(C.Name).stem().string() + ".cue"), SheetText(C.Name, {150, 260}));
    const TImageListing Listing = ListImageTracks(Image, TCueChoice());
    ASSERT_EQ(Listing.Tracks.size(), C.Kept ? 3u : 2u);
    const TImageTrack& First = Listing.Tracks.front();
    EXPECT_EQ(First.Number, C.Kept ? 0 : 1);
    EXPECT_EQ(First.FirstSample, C.Kept ? 0 : 150 * 588);
    if (C.Kept) {
      EXPECT_EQ(First.Samples, 150 * 588);
      EXPECT_TRUE(Listing.Warnings.empty());
    } else {
      ASSERT_EQ(Listing.Warnings.size(), 1u);
      EXPECT_NE(Listing.Warnings[0].find("silence before track 1"), std::string::npos) << Listing.Warnings[0];
    }
  }
}

// A sheet inside the image: a CUESHEET tag, and a FLAC file's own cue sheet block.
TEST_F(CueImage, SheetsInsideTheImageListItsTracks) {
  const std::string Sheet = SheetText("embedded.flac", {0, 75, 188});
  TMediaSpec Spec;
  Spec.FileName = Dir.File("tagged.flac");
  Spec.Format = "flac";
  Spec.Seconds = 4;
  Spec.Audio = {TAudioTrack()};
  Spec.Tags = {{"CUESHEET", Sheet}, {"ALBUM", "Own album"}};
  MakeMedia(Spec);
  TImageListing Tagged = ListImageTracks(Spec.FileName, TCueChoice());
  ASSERT_EQ(Tagged.Tracks.size(), 3u);
  EXPECT_EQ(Tagged.Tracks[2].FirstSample, 188 * 588);
  EXPECT_EQ(Tagged.Tracks[1].Label, "02 Song 2 \u2014 The Band");
  EXPECT_EQ(ValueOf(Tagged.Tracks[1].Tags, "album"), "The Album");
  EXPECT_TRUE(ListImageTracks(Spec.FileName, TCueChoice{true, ""}).Tracks.empty()) << "--no-cue";

  // The block holds CD frames as samples, and the lead-out; metaflac writes it.
  const std::string Block = Image("block.flac", 44100, 2, 300);
  WriteTextFile(Dir.File("import.cue"), "FILE \"block.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    ISRC GBAYE0000351\n    INDEX 00 00:01:00\n"
                                        "    INDEX 01 00:01:33\n  TRACK 03 AUDIO\n    INDEX 01 00:03:12\n");
  const TProgramRun Metaflac = RunSystemTool("metaflac", {"--import-cuesheet-from=" + Dir.File("import.cue"), Block});
  if (Metaflac.Status != 0) GTEST_SKIP() << "metaflac cannot write the block: " << Metaflac.Output;
  TCueSheet Read;
  ASSERT_TRUE(ReadFlacCueSheetBlock(Block, Read));
  ASSERT_EQ(Read.Tracks.size(), 3u) << "the lead-out is no track";
  EXPECT_EQ(Read.Tracks[1].Isrc, "GBAYE0000351");
  EXPECT_EQ(Read.Tracks[1].Index0, 75 * 588);
  EXPECT_EQ(Read.Tracks[1].Index1, (75 + 33) * 588);
  const TImageListing Listed = ListImageTracks(Block, TCueChoice());
  ASSERT_EQ(Listed.Tracks.size(), 3u);
  EXPECT_EQ(Listed.Tracks[1].FirstSample, (75 + 33) * 588);
  EXPECT_EQ(Listed.Tracks[1].Samples, (3 * 75 + 12 - 75 - 33) * 588);
  EXPECT_EQ(ValueOf(Listed.Tracks[1].Tags, "ISRC"), "GBAYE0000351");
}

// A sheet that cannot be cut as it says is refused whole, naming the sheet and the track.
TEST_F(CueImage, SheetsThatCannotBeCutAreRefused) {
  struct TCase {
    std::vector<int64_t> Indexes;
    const char* Refusal;
  } Cases[] = {
      {{0, 100, 52 * 60 * 75 + 10 * 75},
       "[album.cue] track 3 starts at 52:10:00, after the end of album.wav (0:04.0)"},
      {{0, 300}, "[album.cue] track 2 starts at 00:04:00, after the end of album.wav (0:04.0)"},
      {{0, 200, 150}, "[album.cue] track 3 starts at 00:02:00, not after track 2"},
  };
  const std::string Image = this->Image("album.wav", 44100, 2, 300);
  for (const TCase& C : Cases) {
    WriteTextFile(Dir.File("album.cue"), SheetText("album.wav", C.Indexes));
    const TImageListing Listing = ListImageTracks(Image, TCueChoice());
    ASSERT_EQ(Listing.Tracks.size(), 1u);
    EXPECT_EQ(Listing.Tracks[0].Refusal, C.Refusal);
    EXPECT_FALSE(Listing.Tracks[0].IsTrack());
  }
}

// Which sheet describes a file: its own name's, else the only one naming it.
TEST_F(CueImage, TheSheetBesideIsFoundByNameOrByItsFileLine) {
  const std::string Image = this->Image("rip.flac", 44100, 2, 200);
  EXPECT_EQ(SheetBeside(Image, ""), "");
  WriteTextFile(Dir.File("Some Disc.cue"), SheetText("rip.wav", {0, 100}));  // a rip encoded again
  EXPECT_EQ(SheetBeside(Image, ""), Dir.File("Some Disc.cue"));
  WriteTextFile(Dir.File("Other.cue"), SheetText("rip.flac", {0, 50}));
  EXPECT_EQ(SheetBeside(Image, ""), "") << "two sheets name it: neither is taken";
  WriteTextFile(Dir.File("rip.cue"), SheetText("whatever.wav", {0, 20, 40}));
  EXPECT_EQ(SheetBeside(Image, ""), Dir.File("rip.cue"));
  EXPECT_EQ(ListImageTracks(Image, TCueChoice()).Tracks.size(), 3u);
}

// ---------------------------------------------------------------------------
// Through the batch

class TQuietReporter : public TBatchReporter {
public:
  void FileProgress(const TFileState&, const TBatchTotals&) override {}
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended.push_back(AFile); }
  void Message(const std::string& AText) override { Messages.push_back(AText); }
  std::vector<TFileState> Ended;
  std::vector<std::string> Messages;
};

// Every track becomes an MP3 of its own length, named "NN Title", with the sheet's
// tags over the image's and the image's cover; the image's own sheet stays behind.
TEST_F(CueImage, TracksConvertWithTheirTagsAndTheCover) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("disc.flac");
  Spec.Format = "flac";
  Spec.Seconds = 3;
  Spec.Audio = {TAudioTrack()};
  Spec.Tags = {{"ALBUM", "Image album"}, {"TITLE", "Image title"}, {"LABEL", "Own label"}};
  Spec.Cover = MakeCover();
  MakeMedia(Spec);
  WriteTextFile(Dir.File("disc.cue"),
                "REM GENRE Jazz\nREM DATE 1959\nREM DISCNUMBER 1\nPERFORMER \"Quartet\"\nTITLE \"Time Out\"\n"
                "FILE \"disc.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Blue/Rondo\"\n    INDEX 01 00:00:00\n"
                "  TRACK 02 AUDIO\n    TITLE \"Strange Meadow\"\n    PERFORMER \"Guest\"\n    SONGWRITER \"Dave\"\n"
                "    ISRC USSM15900113\n    INDEX 01 00:01:17\n  TRACK 03 AUDIO\n    INDEX 01 00:02:01\n");
  TBatchSettings Settings;
  Settings.OutputFolder = Dir.File("out");
  Settings.Jobs = 1;
  Settings.LogLevel = llQuiet;
  TQuietReporter Reporter;
  TBatchDriver Driver(Settings, Reporter);
  std::string Error;
  ASSERT_TRUE(Driver.LoadLibraries(Error)) << Error;
  ASSERT_TRUE(Driver.CheckExtraOptions(Error)) << Error;
  ASSERT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
  std::vector<std::string> Warnings;
  Driver.AddLibraryFiles(ExpandImages({{Spec.FileName, "", {}}}, Settings.Cue, Warnings));
  Driver.Run();
  ASSERT_EQ(Reporter.Ended.size(), 3u);
  struct TWant {
    const char* Name;
    double Seconds;
    TTagList Tags;
  } Want[] = {
      {"01 Blue_Rondo (MP3 MPEG Layer-3).mp3", 1 + 17 / 75.0,
       {{"title", "Blue/Rondo"}, {"artist", "Quartet"}, {"album", "Time Out"}, {"track", "1/3"}, {"genre", "Jazz"},
        {"date", "1959"}, {"disc", "1"}, {"album_artist", "Quartet"}, {"publisher", "Own label"}}},
      {"02 Strange Meadow (MP3 MPEG Layer-3).mp3", 2 + 1 / 75.0 - 1 - 17 / 75.0,
       {{"title", "Strange Meadow"}, {"artist", "Guest"}, {"composer", "Dave"}, {"track", "2/3"}, {"TSRC", "USSM15900113"}}},
      {"03 disc (MP3 MPEG Layer-3).mp3", 3 - 2 - 1 / 75.0, {{"track", "3/3"}, {"title", ""}, {"CUESHEET", ""}}},
  };
  for (size_t I = 0; I < 3; ++I) {
    const TFileState& File = Reporter.Ended[I];
    SCOPED_TRACE(Want[I].Name);
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    EXPECT_EQ(File.Source, Reporter.Ended[0].Id) << "one source for every track of the image";
    EXPECT_EQ(fs::path(File.Output).filename().string(), Want[I].Name);
    const TDecodedAudio Audio = DecodeAudio(File.Output);
    EXPECT_NEAR(static_cast<double>(Audio.Frames()) / Audio.SampleRate, Want[I].Seconds, 0.01);
    const TTagList Tags = ReadTags(File.Output);
    for (const auto& [Name, Value] : Want[I].Tags) EXPECT_EQ(ValueOf(Tags, Name), Value) << Name;
    EXPECT_EQ(ReadCover(File.Output).Bytes, Spec.Cover.Bytes);
  }
}

// An image's own sheet describes the image: its tracks do not carry it, nor the
// image's title, which names the album.
TEST_F(CueImage, TheImagesOwnSheetStaysBehind) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("inside.flac");
  Spec.Format = "flac";
  Spec.Seconds = 2;
  Spec.Audio = {TAudioTrack()};
  Spec.Tags = {{"CUESHEET", SheetText("inside.flac", {0, 80})}, {"TITLE", "Whole disc"}, {"ARTIST", "Own artist"}};
  MakeMedia(Spec);
  TBatchSettings Settings;
  Settings.OutputFolder = Dir.File("out");
  Settings.Jobs = 0;
  Settings.LogLevel = llQuiet;
  TQuietReporter Reporter;
  TBatchDriver Driver(Settings, Reporter);
  std::string Error;
  ASSERT_TRUE(Driver.LoadLibraries(Error)) << Error;
  ASSERT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
  std::vector<std::string> Warnings;
  Driver.AddLibraryFiles(ExpandImages({{Spec.FileName, "", {}}}, Settings.Cue, Warnings));
  Driver.Run();
  ASSERT_EQ(Reporter.Ended.size(), 2u);
  for (const TFileState& File : Reporter.Ended) {
    ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
    const TTagList Tags = ReadTags(File.Output);
    EXPECT_EQ(ValueOf(Tags, "CUESHEET"), "");
    EXPECT_EQ(ValueOf(Tags, "title"), "Song " + std::to_string(File.Track.Number));
    EXPECT_EQ(ValueOf(Tags, "artist"), "The Band") << "the sheet's performer wins over the image's artist";
  }
}

// With the sheets turned off the image converts whole.
TEST_F(CueImage, NoCueConvertsTheImageWhole) {
  const std::string Image = this->Image("whole.wav", 44100, 2, 150);
  WriteTextFile(Dir.File("whole.cue"), SheetText("whole.wav", {0, 75}));
  std::vector<std::string> Warnings;
  const auto Files = ExpandImages({{Image, "", {}}}, TCueChoice{true, ""}, Warnings);
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_FALSE(Files[0].Track.IsTrack());
  EXPECT_EQ(ExpandImages({{Image, "", {}}}, TCueChoice(), Warnings).size(), 2u);
}

}  // namespace

namespace {

// A sheet of two files, named by the user: the tracks of both, each file cut on its own
// (its first track from the file's start, its last to the file's end); a file missing
// fails the sheet, naming the file and its track.
TEST_F(CueImage, ASheetOfSeveralFilesGivesTheTracksOfEach) {
  const std::string First = Image("cd1.wav", 44100, 2, 300, 0, 1);
  const std::string Second = Image("cd2.wav", 44100, 2, 200, 0, 2);
  const std::string Text = "FILE \"cd1.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                           "  TRACK 02 AUDIO\n    INDEX 01 00:02:11\nFILE \"cd2.wav\" WAVE\n"
                           "  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:40\n"
                           "  TRACK 04 AUDIO\n    INDEX 01 00:01:50\n";
  WriteTextFile(Dir.File("two.cue"), Text);
  std::vector<std::string> Warnings;
  const auto Files = ExpandImages({{Dir.File("two.cue"), "", {}}}, TCueChoice(), Warnings);
  struct TWant {
    std::string File;
    int Number;
    int64_t First, Samples;
  } Want[] = {{First, 1, 0, 161 * 588},
              {First, 2, 161 * 588, -1},
              {Second, 3, 0, 125 * 588},
              {Second, 4, 125 * 588, -1}};
  ASSERT_EQ(Files.size(), 4u);
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(Files[I].File, Want[I].File);
    EXPECT_EQ(Files[I].Track.Number, Want[I].Number);
    EXPECT_EQ(Files[I].Track.FirstSample, Want[I].First) << Want[I].Number;
    EXPECT_EQ(Files[I].Track.Samples, Want[I].Samples) << Want[I].Number;
  }
  // The image beside, listed itself, gives its own tracks only.
  EXPECT_EQ(ListWithSheet(Second, Dir.File("two.cue"), TCueChoice()).Tracks.size(), 2u);

  fs::remove(Second);
  const auto Missing = ExpandImages({{Dir.File("two.cue"), "", {}}}, TCueChoice(), Warnings);
  ASSERT_EQ(Missing.size(), 1u);
  EXPECT_EQ(Missing[0].Track.Refusal, "[two.cue] track 3: its file cd2.wav is missing");
}

}  // namespace
