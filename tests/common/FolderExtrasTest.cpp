// Covers, booklets and scans follow an album into its output folder once, never over a
// file that is there; an album without a cover file gets its first file's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "BatchDriver.h"
#include "FolderExtras.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Reporter that drops progress, keeps each file's final state by Id and gathers messages; keyed by
// Id, a file that ends twice still counts once in Ended.
class TQuiet : public TBatchReporter {
public:
  void FileProgress(const TFileState&, const TBatchTotals&) override {}
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended[AFile.Id] = AFile; }
  void Message(const std::string& AText) override { Messages.push_back(AText); }
  std::map<int32_t, TFileState> Ended;
  std::vector<std::string> Messages;
};

// Every file below AFolder, by its path relative to it.
std::set<std::string> Tree(const std::string& AFolder) {
  // Only regular files count, by paths such as "Scans/Disc/label.png", so empty folders never
  // show.
  std::set<std::string> Names;
  for (const auto& Entry : fs::recursive_directory_iterator(AFolder))
    if (Entry.is_regular_file()) Names.insert(fs::relative(Entry.path(), AFolder).string());
  return Names;
}

class FolderExtras : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // Makes a 0.3 s FLAC with one FLAC audio track below Music, creating its parent folders first,
  // embeds ACover in it and returns its path.
  std::string Song(const std::string& AName, const TCoverPicture& ACover = TCoverPicture()) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File("Music/" + AName);
    fs::create_directories(fs::path(Spec.FileName).parent_path());
    Spec.Format = "flac";
    Spec.Seconds = 0.3;
    Spec.Audio.push_back(TAudioTrack());
    Spec.Audio.back().Codec = "flac";
    Spec.Cover = ACover;
    MakeMedia(Spec);
    return Spec.FileName;
  }

  // Runs one fresh driver over the given files with one job, folder structure kept, extras copied
  // and covers extracted. It calls LoadLibraries, CheckExtraOptions and PrepareOutputFolder before
  // the files are added and Run is called. Each file gets Music as its root, so
  // Music/Album/one.flac lands in out/Album. Returns that run's extras tally.
  TExtrasTally Convert(const std::vector<std::string>& AExtraArgs = {}) {
    TBatchSettings S;
    S.OutputFolder = Out;
    S.Jobs = 1;
    S.LogLevel = llQuiet;
    S.KeepStructure = true;
    S.CopyExtras = true;
    S.ExtractCover = true;
    TBatchDriver Driver(S, Reporter);
    std::string Error;
    EXPECT_TRUE(Driver.LoadLibraries(Error)) << Error;
    EXPECT_TRUE(Driver.CheckExtraOptions(Error)) << Error;
    EXPECT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    std::vector<TLibraryFile> Files;
    for (const std::string& Name : AExtraArgs) Files.push_back({Name, Dir.File("Music")});
    Driver.AddLibraryFiles(Files);
    Driver.Run();
    return Driver.Extras();
  }

  TTempDir Dir;
  // Members are built in declaration order, so Dir exists when Out is initialised from it.
  std::string Out = Dir.File("out");
  TQuiet Reporter;
};

TEST(FolderExtraNames, PicturesAndBookletsBySomeNamesOnly) {
  const struct {
    const char* Name;
    bool Extra;
  } Cases[] = {{"cover.jpg", true},  {"Cover.PNG", true},   {"folder.jpg", true},  {"front.webp", true},
               {"back.jpeg", true},  {"Booklet.pdf", true}, {"liner notes.PDF", true},
               {"front.flac", false}, {"cover", false},     {"notes.txt", false}, {"artist.jpg", false},
               {"song.mp3", false}};
  for (const auto& C : Cases) EXPECT_EQ(IsFolderExtra(C.Name), C.Extra) << C.Name;
  EXPECT_TRUE(IsExtrasFolder("Scans"));
  EXPECT_TRUE(IsExtrasFolder("artwork"));
  EXPECT_FALSE(IsExtrasFolder("CD1"));
}

// Two songs of one album: its extras reach the album's output folder once, the Scans
// folder whole; a file already there keeps its content, and a second run copies
// nothing again.
TEST_F(FolderExtras, AlbumExtrasAreCopiedOncePerOutputFolderAndNeverOverAFile) {
  const std::string One = Song("Album/one.flac");
  const std::string Two = Song("Album/two.flac");
  WriteTextFile(Dir.File("Music/Album/cover.jpg"), "cover bytes");
  WriteTextFile(Dir.File("Music/Album/back.png"), "new back");
  WriteTextFile(Dir.File("Music/Album/Booklet.pdf"), std::string(300000, 'b'));
  WriteTextFile(Dir.File("Music/Album/notes.txt"), "not an extra");
  fs::create_directories(Dir.File("Music/Album/Scans/Disc"));
  WriteTextFile(Dir.File("Music/Album/Scans/inlay.png"), "inlay");
  WriteTextFile(Dir.File("Music/Album/Scans/Disc/label.png"), "label");
  // A back.png that is already in the output folder; the run must leave it as it is.
  fs::create_directories(Out + "/Album");
  WriteTextFile(Out + "/Album/back.png", "the user's own back");

  // Copied 4 counts cover.jpg, Booklet.pdf and the two Scans files, copied once although two songs
  // share the folder. Existing 1 is the user's back.png. notes.txt is not an extra.
  TExtrasTally Tally = Convert({One, Two});
  ASSERT_EQ(Reporter.Ended.size(), 2u);
  for (const auto& [Id, File] : Reporter.Ended) ASSERT_EQ(File.Outcome, TFileOutcome::Done) << File.Message;
  EXPECT_EQ(Tree(Out + "/Album"), (std::set<std::string>{"one (MP3 MPEG Layer-3).mp3", "two (MP3 MPEG Layer-3).mp3",
                                                         "cover.jpg", "back.png", "Booklet.pdf", "Scans/inlay.png",
                                                         "Scans/Disc/label.png"}));
  EXPECT_EQ(ReadTextFile(Out + "/Album/back.png"), "the user's own back");
  EXPECT_EQ(ReadTextFile(Out + "/Album/cover.jpg"), "cover bytes");
  EXPECT_EQ(fs::file_size(Out + "/Album/Booklet.pdf"), 300000u);
  EXPECT_EQ(Tally.Copied, 4);
  EXPECT_EQ(Tally.Existing, 1);
  EXPECT_EQ(Tally.Covers, 0) << "the folder had a cover file: none is taken from the tags";

  // A new driver finds all five extras in place (cover, back, booklet and both scans) and copies
  // none.
  Tally = Convert({One});
  EXPECT_EQ(Tally.Copied, 0);
  EXPECT_EQ(Tally.Existing, 5);
  EXPECT_EQ(ReadTextFile(Out + "/Album/cover.jpg"), "cover bytes");
}

// An album without a cover file gets the first file that has a cover's own, in its
// kind of image; an output folder that has a cover keeps it.
TEST_F(FolderExtras, TheFirstEmbeddedCoverIsWrittenOutWhereTheFolderHasNone) {
  const TCoverPicture Png = MakeCover("png");
  const TCoverPicture Jpeg = MakeCover("mjpeg");
  const std::string Bare = Song("Plain/0 bare.flac");
  // Files are added in this order, so "0 bare", which has no cover, is passed over and "1 first"
  // gives its PNG; the JPEG of "2 second" is never written.
  const std::string First = Song("Plain/1 first.flac", Png);
  const std::string Second = Song("Plain/2 second.flac", Jpeg);
  const std::string Kept = Song("Kept/song.flac", Jpeg);
  // Kept's output folder already holds Cover.png, so its song's JPEG is not written and Covers
  // stays 1.
  fs::create_directories(Out + "/Kept");
  WriteTextFile(Out + "/Kept/Cover.png", "the user's cover");

  const TExtrasTally Tally = Convert({Bare, First, Second, Kept});
  EXPECT_EQ(Tally.Covers, 1);
  ASSERT_TRUE(fs::exists(Out + "/Plain/cover.png"));
  EXPECT_FALSE(fs::exists(Out + "/Plain/cover.jpg"));
  const std::string Written = ReadTextFile(Out + "/Plain/cover.png");
  EXPECT_EQ(Written, std::string(Png.Bytes.begin(), Png.Bytes.end()));
  EXPECT_EQ(Tree(Out + "/Kept"), (std::set<std::string>{"song (MP3 MPEG Layer-3).mp3", "Cover.png"}));
  EXPECT_EQ(ReadTextFile(Out + "/Kept/Cover.png"), "the user's cover");
}

}  // namespace
