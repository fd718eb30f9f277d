// pemmet-convert --replaygain and --normalize as a user runs them, checked against the
// tags read back, our own measure of the inputs and, where it is installed, loudgain.
#include <gtest/gtest.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "AVUtilHlpr.h"
#include "Loudness.h"
#include "LoudnessScan.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr double Pi = 3.14159265358979323846;

// A 16-bit stereo WAV of ASeconds of ASample(i) in [-1, 1], written byte by byte.
void WriteWav(const std::string& AFile, double ASeconds, const std::function<double(int64_t)>& ASample) {
  // Every header field below is derived from these: byte rate 44100 × 2 × 2 = 176400, block align
  // 4, and for 6 seconds Frames = 264600, so DataBytes = 1058400.
  const int Rate = 44100, Channels = 2;
  const auto Frames = static_cast<uint32_t>(ASeconds * Rate);
  const uint32_t DataBytes = Frames * Channels * 2;
  std::ofstream Out(AFile, std::ios::binary);
  // Each helper writes the value's bytes as the host stores them, with no byte swapping.
  auto U32 = [&](uint32_t V) { Out.write(reinterpret_cast<const char*>(&V), 4); };
  auto U16 = [&](uint16_t V) { Out.write(reinterpret_cast<const char*>(&V), 2); };
  Out.write("RIFF", 4);
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", the 24-byte fmt chunk and
  // the 8-byte data header make 36, plus the sample bytes.
  U32(36 + DataBytes);
  Out.write("WAVEfmt ", 8);
  // A 16-byte fmt chunk whose format tag 1 is uncompressed PCM, followed by channels, rate, byte
  // rate, block align and bits per sample.
  U32(16);
  U16(1);
  U16(Channels);
  U32(Rate);
  U32(Rate * Channels * 2);
  U16(Channels * 2);
  U16(16);
  Out.write("data", 4);
  U32(DataBytes);
  for (uint32_t I = 0; I < Frames; ++I) {
    // Clamping before scaling keeps the rounded value inside int16. For example, 1.2 becomes
    // 32767, and -0.5 becomes lround(-16383.5) = -16384, since lround rounds halves away from
    // zero.
    const auto S = static_cast<int16_t>(std::lround(std::clamp(ASample(I), -1.0, 1.0) * 32767));
    // The same sample goes to both channels, interleaved frame by frame. The uint16 cast keeps the
    // two's-complement bits of the negative values.
    for (int C = 0; C < Channels; ++C) U16(static_cast<uint16_t>(S));
  }
}

void QuietTone(const std::string& AFile) {
  // An amplitude of 0.05 is 20·log10(0.05) ≈ -26 dB below full scale, so this track needs a
  // positive gain to reach the reference.
  WriteWav(AFile, 6.0, [](int64_t I) { return 0.05 * std::sin(2 * Pi * 440.0 * I / 44100); });
}

// Loud noise, low-passed so that an MP3 keeps its loudness and its peaks.
void LoudNoise(const std::string& AFile) {
  // The fixed seed 7 makes the noise, and every value measured from it, the same on each run.
  std::mt19937 Random(7);
  std::uniform_real_distribution<double> Uniform(-1.0, 1.0);
  double Low = 0;
  WriteWav(AFile, 6.0, [&](int64_t) {
    // A one-pole low-pass: each output moves 3% of the way toward a fresh uniform value, which
    // smooths away the high frequencies. The factor 3 raises the level again, and WriteWav clamps
    // anything beyond ±1.
    Low = 0.97 * Low + 0.03 * Uniform(Random);
    return 3.0 * Low;
  });
}

std::map<std::string, std::string> GainTagsOf(const std::string& AFile) {
  std::map<std::string, std::string> Texts;
  // The second argument false opens the file without reading its audio properties; only the tags
  // are needed.
  TagLib::MPEG::File File(AFile.c_str(), false);
  // A file with no ID3v2 tag gives an empty map, which the kept-MP3 test relies on for its
  // untagged first output.
  if (!File.ID3v2Tag()) return Texts;
  // Only TXXX frames are read: field 0 is the description and field 1 the value. Frames lacking a
  // value are skipped, a later frame with the same description overwrites an earlier one, and
  // to8Bit(true) yields UTF-8.
  for (TagLib::ID3v2::Frame* Frame : File.ID3v2Tag()->frameList("TXXX"))
    if (auto* Text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(Frame))
      if (Text->fieldList().size() > 1) Texts[Text->description().to8Bit(true)] = Text->fieldList()[1].to8Bit(true);
  return Texts;
}

// "-6.52 dB" as a number.
double Decibels(const std::string& AText) { return std::stod(AText); }
// Converts a linear peak to dB: 1.0 gives 0, and 0.5 gives about -6.02.
double DbOf(double ALinear) { return 20 * std::log10(ALinear); }

// The MP3 each input became, by the input's name.
std::map<std::string, std::string> OutputsIn(const std::string& AFolder) {
  std::map<std::string, std::string> Outputs;
  // The scan is recursive, so MP3s written into subfolders of the output are found too. Two
  // outputs with the same key overwrite each other.
  for (const auto& Entry : fs::recursive_directory_iterator(AFolder)) {
    const std::string Name = Entry.path().filename().string();
    // The key is the name up to " (MP3", so "quiet (MP3…).mp3" maps to "quiet". A name without
    // that marker keeps its whole file name, extension included.
    if (Entry.path().extension() == ".mp3") Outputs[Name.substr(0, Name.find(" (MP3"))] = Entry.path().string();
  }
  return Outputs;
}

TLoudness Measured(const std::string& AFile) {
  TLoudnessMeter Meter;
  std::string Error;
  // EXPECT rather than ASSERT: a failed measurement is reported, and the meter's result is still
  // returned.
  EXPECT_TRUE(MeasureFileLoudness(AFile, Meter, nullptr, Error)) << Error;
  return Meter.Result();
}

struct TLoudgainRow {
  double Gain = 0;
  double Peak = 0;
};

// loudgain's own reading of copies of AFiles (it may write nothing into ours): its rows
// by file name, the album's as "Album".
std::map<std::string, TLoudgainRow> Loudgain(const std::vector<std::string>& AFiles, const TTempDir& ADir) {
  // loudgain runs on copies placed in a folder of their own under ADir, so the converter's outputs
  // stay as they were written.
  const std::string Folder = ADir.File("loudgain-" + std::to_string(std::rand()));
  fs::create_directories(Folder);
  std::vector<std::string> Args = {"-a", "-O", "-q", "-s", "s"};
  for (const std::string& File : AFiles) {
    const std::string Copy = Folder + "/" + fs::path(File).filename().string();
    fs::copy_file(File, Copy);
    Args.push_back(Copy);
  }
  const TProgramRun Run = RunSystemTool("loudgain", Args);
  EXPECT_EQ(Run.Status, 0) << Run.Output;
  std::map<std::string, TLoudgainRow> Rows;
  std::istringstream Lines(Run.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::vector<std::string> Cells;
    std::istringstream Fields(Line);
    // Splits on tabs. Per the column list below, cell 3 is the linear true peak and cell 8 the
    // gain in dB.
    for (std::string Cell; std::getline(Fields, Cell, '\t');) Cells.push_back(Cell);
    // File, Loudness, Range, True_Peak, True_Peak_dBTP, Reference, Will_clip, Clip_prevent, Gain, ...
    if (Cells.size() < 9 || Cells[0] == "File") continue;
    // The album row is stored under "Album" and each track under its bare file name, which is how
    // the first test looks them up. Two input files therefore give three rows.
    Rows[Cells[0] == "Album" ? "Album" : fs::path(Cells[0]).filename().string()] = {std::stod(Cells[8]),
                                                                                    std::stod(Cells[3])};
  }
  return Rows;
}

// `command -v` exits with 0 only when it finds the program; all output is discarded.
bool LoudgainInstalled() { return std::system("command -v loudgain >/dev/null 2>&1") == 0; }

class ReplayGainCli : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }
  TProgramRun Convert(const std::vector<std::string>& AArgs) { return RunProgram(PEMMET_CONVERT_BINARY, AArgs); }
  // gtest builds a fresh fixture for each test, so every test writes into its own temporary
  // directory.
  TTempDir Dir;
};

TEST_F(ReplayGainCli, TrackAndAlbumValuesAgreeWithLoudgain) {
  if (!LoudgainInstalled()) GTEST_SKIP() << "loudgain is not installed";
  fs::create_directories(Dir.File("album"));
  QuietTone(Dir.File("album/quiet.wav"));
  LoudNoise(Dir.File("album/noise.wav"));
  const TProgramRun Run = Convert({"-o", Dir.File("out"), "--replaygain", "album", Dir.File("album")});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const auto Outputs = OutputsIn(Dir.File("out"));
  ASSERT_EQ(Outputs.size(), 2u);
  // loudgain reads our MP3 outputs, so both sides measure the same decoded audio.
  const auto Theirs = Loudgain({Outputs.at("quiet"), Outputs.at("noise")}, Dir);
  ASSERT_EQ(Theirs.size(), 3u);
  for (const auto& [Input, Output] : Outputs) {
    SCOPED_TRACE(Input);
    const auto Ours = GainTagsOf(Output);
    const TLoudgainRow& Track = Theirs.at(fs::path(Output).filename().string());
    EXPECT_NEAR(Decibels(Ours.at("REPLAYGAIN_TRACK_GAIN")), Track.Gain, 0.1);
    // Peaks are compared in dB so the 0.1 tolerance means the same thing as for the gains.
    EXPECT_NEAR(DbOf(std::stod(Ours.at("REPLAYGAIN_TRACK_PEAK"))), DbOf(Track.Peak), 0.1);
    EXPECT_NEAR(Decibels(Ours.at("REPLAYGAIN_ALBUM_GAIN")), Theirs.at("Album").Gain, 0.1);
    EXPECT_NEAR(DbOf(std::stod(Ours.at("REPLAYGAIN_ALBUM_PEAK"))), DbOf(Theirs.at("Album").Peak), 0.1);
  }
  // The two differ by far more than the tolerance: the values are each file's own.
  EXPECT_GT(Decibels(GainTagsOf(Outputs.at("quiet")).at("REPLAYGAIN_TRACK_GAIN")) -
                Decibels(GainTagsOf(Outputs.at("noise")).at("REPLAYGAIN_TRACK_GAIN")),
            10.0);
}

TEST_F(ReplayGainCli, AFolderOfTwoAlbumsGivesEachAlbumItsOwnValue) {
  fs::create_directories(Dir.File("music"));
  const struct TCase {
    const char* Name;
    const char* Album;
    std::vector<double> Chord;
  } Cases[] = {{"x1", "X", {440.0}},
               {"x2", "X", {440.0, 660.0, 880.0, 1320.0}},
               {"y1", "Y", {220.0}},
               {"y2", "Y", {3000.0, 5000.0}},
               {"loose", "", {1000.0}}};
  std::map<std::string, std::string> AlbumOf;
  for (const TCase& Case : Cases) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File(std::string("music/") + Case.Name + ".flac");
    Spec.Format = "flac";
    Spec.Seconds = 3.0;
    TAudioTrack Track;
    Track.Frequencies = Case.Chord;
    Spec.Audio.push_back(Track);
    // An empty Album string leaves the file untagged; the check reads the string's first
    // character.
    if (*Case.Album) Spec.Tags = {{"album", Case.Album}, {"artist", "Band"}};
    MakeMedia(Spec);
    // The loose file maps to "", so it forms its own group in Meters and Expected.
    AlbumOf[Case.Name] = Case.Album;
  }
  // The same run as the album test, but with "-j 2", over a folder holding two albums and one
  // untagged file.
  const TProgramRun Run = Convert({"-o", Dir.File("out"), "-j", "2", "--replaygain", "album", Dir.File("music")});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const auto Outputs = OutputsIn(Dir.File("out"));
  ASSERT_EQ(Outputs.size(), 5u);
  // What each album measures from its inputs: the MP3s were measured on the same samples.
  std::map<std::string, std::vector<TLoudnessMeter>> Meters;
  for (const TCase& Case : Cases) {
    TLoudnessMeter Meter;
    std::string Error;
    ASSERT_TRUE(MeasureFileLoudness(Dir.File(std::string("music/") + Case.Name + ".flac"), Meter, nullptr, Error));
    Meters[Case.Album].push_back(std::move(Meter));
  }
  std::map<std::string, double> Expected;
  for (const auto& [Album, List] : Meters) {
    std::vector<const TLoudnessMeter*> All;
    // The pointers point into List, which is no longer changed, so they stay valid for the Album
    // call.
    for (const TLoudnessMeter& Meter : List) All.push_back(&Meter);
    Expected[Album] = ReplayGainDb(TLoudnessMeter::Album(All));
  }
  // The albums must differ by more than a dB; otherwise a run that mixed the two groups would
  // still pass.
  EXPECT_GT(std::fabs(Expected["X"] - Expected["Y"]), 1.0);
  for (const auto& [Name, Output] : Outputs) {
    SCOPED_TRACE(Name);
    const auto Tags = GainTagsOf(Output);
    ASSERT_EQ(Tags.count("REPLAYGAIN_ALBUM_GAIN"), 1u);
    // The tag carries two decimals, so rounding adds at most 0.005 dB to the 0.02 tolerance.
    EXPECT_NEAR(Decibels(Tags.at("REPLAYGAIN_ALBUM_GAIN")), Expected.at(AlbumOf.at(Name)), 0.02);
    EXPECT_NEAR(Decibels(Tags.at("REPLAYGAIN_TRACK_GAIN")), ReplayGainDb(Measured(Dir.File("music/" + Name + ".flac"))),
                0.02);
    // No hidden ".name.pemmet.part" file is left next to any output.
    EXPECT_FALSE(fs::exists(fs::path(Output).parent_path() / ("." + fs::path(Output).filename().string() +
                                                               ".pemmet.part")));
  }
  // The file without an album tag is an album of its own: its album gain is its track gain.
  const auto Loose = GainTagsOf(Outputs.at("loose"));
  // An exact string comparison: both tags must be formatted from the same value.
  EXPECT_EQ(Loose.at("REPLAYGAIN_ALBUM_GAIN"), Loose.at("REPLAYGAIN_TRACK_GAIN"));
}

TEST_F(ReplayGainCli, AnMp3KeptAsItIsStillGetsItsTrackValues) {
  QuietTone(Dir.File("quiet.wav"));
  // The first conversion runs without --replaygain, so its MP3 must carry no gain tags.
  ASSERT_EQ(Convert({"-o", Dir.File("first"), Dir.File("quiet.wav")}).Status, 0);
  const std::string First = OutputsIn(Dir.File("first")).at("quiet");
  EXPECT_TRUE(GainTagsOf(First).empty());
  // The second run takes that MP3 itself as its input.
  const TProgramRun Run = Convert({"-o", Dir.File("second"), "--replaygain", "track", First});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  // begin() works because a single input yields a single output.
  const std::string Second = OutputsIn(Dir.File("second")).begin()->second;
  auto Hashes = [](const std::string& AFile) {
    std::vector<uint64_t> Result;
    // Audio packet hashes; equal lists mean the second run kept the frames as they were.
    for (const TPacketInfo& Packet : ReadPackets(AFile, AVMEDIA_TYPE_AUDIO).Packets) Result.push_back(Packet.Hash);
    return Result;
  };
  EXPECT_EQ(Hashes(First), Hashes(Second));  // copied, not encoded again
  // Measured on First, whose audio, as shown above, is identical to Second's.
  EXPECT_NEAR(Decibels(GainTagsOf(Second).at("REPLAYGAIN_TRACK_GAIN")), ReplayGainDb(Measured(First)), 0.02);
}

TEST_F(ReplayGainCli, NormalizeBringsTheSoundToTheReferenceUnderTheCeiling) {
  QuietTone(Dir.File("quiet.wav"));
  LoudNoise(Dir.File("noise.wav"));
  // A quiet tone with a loud click each second: its gain to -18 LUFS would clip.
  WriteWav(Dir.File("clicks.wav"), 6.0, [](int64_t I) {
    // For the first 40 samples of each second (I % 44100), a 0.5 sine with an 80-sample period is
    // added: half a cycle, under a millisecond.
    return 0.02 * std::sin(2 * Pi * 440.0 * I / 44100) + (I % 44100 < 40 ? 0.5 * std::sin(2 * Pi * I / 80.0) : 0.0);
  });
  const TProgramRun Run = Convert({"-o", Dir.File("out"), "--normalize", "--replaygain", "track", Dir.File("quiet.wav"),
                                   Dir.File("noise.wav"), Dir.File("clicks.wav")});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const auto Outputs = OutputsIn(Dir.File("out"));
  const struct TCase {
    const char* Name;
    bool Held;  // the true peak, not the loudness, decides the gain
  } Cases[] = {{"quiet", false}, {"noise", false}, {"clicks", true}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TLoudness Source = Measured(Dir.File(std::string(Case.Name) + ".wav"));
    const TLoudness Output = Measured(Outputs.at(Case.Name));
    const auto Tags = GainTagsOf(Outputs.at(Case.Name));
    if (!Case.Held) {
      // A track that reached -18 LUFS needs no further gain, so its tag reads exactly "+0.00 dB".
      EXPECT_NEAR(Output.IntegratedLufs, -18.0, 0.2);
      EXPECT_EQ(Tags.at("REPLAYGAIN_TRACK_GAIN"), "+0.00 dB");
      continue;
    }
    // The gain stops where the true peak lands at -1 dBTP. For example, a source peak of -6.5 dBTP
    // allows 5.5 dB.
    const double Gain = -1.0 - Source.TruePeakDbtp();
    // The peak limit must fall at least 3 dB short of the loudness gain, or this case would not
    // test the ceiling.
    EXPECT_LT(Gain, -18.0 - Source.IntegratedLufs - 3.0);
    EXPECT_NEAR(Output.IntegratedLufs, Source.IntegratedLufs + Gain, 0.2);
    EXPECT_NEAR(Output.TruePeakDbtp(), -1.0, 0.3);
    // The tags tell what the file still lacks, and its peak as it is now.
    EXPECT_NEAR(Decibels(Tags.at("REPLAYGAIN_TRACK_GAIN")), -18.0 - Output.IntegratedLufs, 0.1);
    // The peak tag is linear; -1 dB ± 0.05 means roughly 0.885 to 0.897.
    EXPECT_NEAR(DbOf(std::stod(Tags.at("REPLAYGAIN_TRACK_PEAK"))), -1.0, 0.05);
  }
}

TEST_F(ReplayGainCli, AnAlbumIsNormalizedAsAWholeAndKeepsItsTracksApart) {
  fs::create_directories(Dir.File("album"));
  QuietTone(Dir.File("album/quiet.wav"));
  // An amplitude of 0.3 against the quiet tone's 0.05 is a ratio of 6, about 15.6 dB before
  // loudness weighting.
  WriteWav(Dir.File("album/mid.wav"), 6.0, [](int64_t I) { return 0.3 * std::sin(2 * Pi * 1000.0 * I / 44100); });
  const TProgramRun Run = Convert({"-o", Dir.File("out"), "--normalize", "--replaygain", "album", Dir.File("album")});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const auto Outputs = OutputsIn(Dir.File("out"));
  // The distance between the tracks is measured on the inputs, before any gain is applied.
  const double Before = Measured(Dir.File("album/mid.wav")).IntegratedLufs - Measured(Dir.File("album/quiet.wav")).IntegratedLufs;
  const TLoudness Mid = Measured(Outputs.at("mid")), Quiet = Measured(Outputs.at("quiet"));
  // One gain for both: the distance between them stays, and the album reaches -18 LUFS.
  EXPECT_GT(Before, 10.0);
  // A single gain for the whole album shifts both tracks alike, so their distance holds within 0.2
  // LU.
  EXPECT_NEAR(Mid.IntegratedLufs - Quiet.IntegratedLufs, Before, 0.2);
  for (const auto& [Name, Output] : Outputs) {
    SCOPED_TRACE(Name);
    // The album as a whole was brought to the reference, so no album gain remains.
    EXPECT_EQ(GainTagsOf(Output).at("REPLAYGAIN_ALBUM_GAIN"), "+0.00 dB");
  }
  // The track tag still gives the quiet track's own remaining distance to -18 LUFS.
  EXPECT_NEAR(Decibels(GainTagsOf(Outputs.at("quiet")).at("REPLAYGAIN_TRACK_GAIN")), -18.0 - Quiet.IntegratedLufs, 0.1);
}

TEST_F(ReplayGainCli, TheOptionTakesItsThreeWordsOnly) {
  QuietTone(Dir.File("quiet.wav"));
  const TProgramRun Run = Convert({"-o", Dir.File("out"), "--replaygain", "loud", Dir.File("quiet.wav")});
  // An unknown word for --replaygain ends the run with status 2.
  EXPECT_EQ(Run.Status, 2);
  EXPECT_NE(Run.Output.find("--replaygain takes track, album or off"), std::string::npos) << Run.Output;
  // The value is rejected before anything is written; not even the output folder is created.
  EXPECT_FALSE(fs::exists(Dir.File("out")));
}

}  // namespace
