// Sources leave for the desktop's trash only when every output made from them is whole
// and reads back to their length; anything less keeps them where they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "BatchDriver.h"
#include "DesktopTrash.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "SourceRelease.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class TRecorder : public TBatchReporter {
public:
  void FileProgress(const TFileState& AFile, const TBatchTotals&) override {
    if (OnProgress) OnProgress(AFile);
  }
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended[AFile.Id] = AFile; }
  void Message(const std::string& AText) override { Messages.push_back(AText); }
  std::map<int32_t, TFileState> Ended;
  std::vector<std::string> Messages;
  std::function<void(const TFileState&)> OnProgress;
};

// The original paths the home trash's ".trashinfo" files name.
std::vector<std::string> TrashedPaths(const std::string& ADataHome) {
  std::vector<std::string> Paths;
  std::error_code Error;
  for (fs::directory_iterator It(ADataHome + "/Trash/info", Error), End; !Error && It != End; It.increment(Error)) {
    std::ifstream Info(It->path());
    for (std::string Line; std::getline(Info, Line);)
      if (Line.rfind("Path=", 0) == 0) Paths.push_back(Line.substr(5));
  }
  return Paths;
}

bool Trashed(const std::string& ADataHome, const std::string& APath) {
  // A .trashinfo holds the path URI-escaped; the tests' names need no escaping.
  for (const std::string& Path : TrashedPaths(ADataHome))
    if (Path == APath) return true;
  return false;
}

// GIO reads XDG_DATA_HOME once per process: one home trash serves every test of a
// process, each looking for its own files in it.
const std::string& TestDataHome() {
  static const TTempDir Folder;
  return Folder.Path();
}

class SourceTrash : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", DataHome.c_str(), 1);
    LoadSystemLibraries();
    fs::create_directories(In);
  }

  std::string Tone(const std::string& AName, double ASeconds) {
    const std::string Name = In + "/" + AName;
    WriteToneWav(Name, ASeconds, 22050, 1);
    return Name;
  }

  std::string CutFlac(const std::string& AName) {
    TMediaSpec Spec;
    Spec.FileName = In + "/" + AName;
    Spec.Format = "flac";
    Spec.Seconds = 6.0;
    TAudioTrack Track;
    Track.Codec = "flac";
    Spec.Audio.push_back(Track);
    MakeMedia(Spec);
    fs::resize_file(Spec.FileName, 20000);
    return Spec.FileName;
  }

  TBatchSettings Settings() {
    TBatchSettings S;
    S.OutputFolder = Dir.File("out");
    S.Jobs = 1;
    S.LogLevel = llQuiet;
    S.MoveSourcesToTrash = true;
    return S;
  }

  void Run(TBatchDriver& ADriver, const std::vector<std::string>& AFiles) {
    std::string Error;
    ASSERT_TRUE(ADriver.LoadLibraries(Error)) << Error;
    ASSERT_TRUE(ADriver.CheckExtraOptions(Error)) << Error;
    ASSERT_TRUE(ADriver.PrepareOutputFolder(Error)) << Error;
    ADriver.AddFiles(AFiles);
    ADriver.Run();
  }

  TTempDir Dir;
  std::string DataHome = TestDataHome();
  std::string In = Dir.File("in");
};

// The rule alone: a source of several outputs goes only after the last one, and only
// when each was whole; a source changed between its listings never goes.
TEST(SourceRelease, ASourceGoesOnlyAfterItsLastOutputAndOnlyWhenEveryOneWasWhole) {
  const TSourceStamp Stamp{true, 1, 2, 100, 5};
  TSourceStamp Changed = Stamp;
  Changed.Size = 101;
  const struct {
    const char* Name;
    std::vector<TSourceStamp> Listings;
    std::vector<bool> Whole;  // the outputs' ends, in order
    std::vector<bool> Releases;
  } Cases[] = {
      {"one whole output", {Stamp}, {true}, {true}},
      {"one failed output", {Stamp}, {false}, {false}},
      {"three tracks, all whole", {Stamp, Stamp, Stamp}, {true, true, true}, {false, false, true}},
      {"three tracks, the first failed", {Stamp, Stamp, Stamp}, {false, true, true}, {false, false, false}},
      {"three tracks, the last failed", {Stamp, Stamp, Stamp}, {true, true, false}, {false, false, false}},
      {"changed between its listings", {Stamp, Changed}, {true, true}, {false, false}},
      {"a source that could not be looked at", {TSourceStamp()}, {true}, {false}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSourceRelease Release;
    for (const TSourceStamp& Listing : C.Listings) Release.Listed("/music/disc.flac", Listing);
    Release.Listed("/music/other.flac", Stamp);
    for (size_t I = 0; I < C.Whole.size(); ++I) {
      TSourceStamp Listed;
      EXPECT_EQ(Release.Ended("/music/disc.flac", C.Whole[I], Listed), C.Releases[I]) << "output " << I;
      if (C.Releases[I]) {
        EXPECT_EQ(Listed, Stamp);
      }
    }
    // Another source's count is its own.
    TSourceStamp Listed;
    EXPECT_TRUE(Release.Ended("/music/other.flac", true, Listed));
    // Listed again after it went: a new count.
    Release.Listed("/music/disc.flac", Stamp);
    EXPECT_TRUE(Release.Ended("/music/disc.flac", true, Listed));
  }
}

// A good file's source is in the trash, with the ".trashinfo" that names where it was;
// failed, damaged and unreadable outputs keep theirs in place, and the summary's list
// names only what went.
TEST_F(SourceTrash, OnlyASourceWhoseOutputIsWholeAndReadsBackGoesToTheTrash) {
  const std::string Good = Tone("good.wav", 1.0);
  const std::string Damaged = CutFlac("cut.flac");
  const std::string Broken = In + "/broken.wav";
  WriteTextFile(Broken, std::string(4000, 'x'));
  const std::string Unreadable = Tone("unreadable.wav", 1.2);
  const std::string Shortened = Tone("shortened.wav", 1.4);
  TRecorder Recorder;
  TBatchDriver Driver(Settings(), Recorder);
  // The check an output gets, with faults slipped in before it: an output that
  // another program cut short, and one that is gone.
  Driver.SetOutputCheck([&](const std::string& AOutput, int64_t AExpectedMs) {
    if (AOutput.find("shortened") != std::string::npos) fs::resize_file(AOutput, fs::file_size(AOutput) / 2);
    if (AOutput.find("unreadable") != std::string::npos) fs::remove(AOutput);
    return CheckOutputLength(AOutput, AExpectedMs);
  });
  Run(Driver, {Good, Damaged, Broken, Unreadable, Shortened});

  EXPECT_EQ(Recorder.Ended[0].Outcome, TFileOutcome::Done);
  EXPECT_EQ(Recorder.Ended[1].Outcome, TFileOutcome::Damaged);
  EXPECT_EQ(Recorder.Ended[2].Outcome, TFileOutcome::Failed);
  EXPECT_FALSE(fs::exists(Good));
  EXPECT_TRUE(Trashed(DataHome, Good)) << "the trash names the original path";
  EXPECT_TRUE(fs::exists(DataHome + "/Trash/files/good.wav"));
  for (const std::string& Kept : {Damaged, Broken, Unreadable, Shortened}) {
    EXPECT_TRUE(fs::exists(Kept)) << Kept;
    EXPECT_FALSE(Trashed(DataHome, Kept)) << Kept;
  }
  EXPECT_EQ(Driver.TrashedSources(), std::vector<std::string>{Good});
  std::string Said;
  for (const std::string& Line : Recorder.Messages) Said += Line + "\n";
  EXPECT_NE(Said.find("shortened.wav stays in place: its output decodes to"), std::string::npos) << Said;
  EXPECT_NE(Said.find("unreadable.wav stays in place: its output does not read back"), std::string::npos) << Said;
  EXPECT_NE(Said.find("cut.flac stays in place: it could not be read whole"), std::string::npos) << Said;
}

// One source listed twice (as a disc image's tracks are) goes once both outputs are
// whole, and stays when one of them is not; a stopped batch keeps every source.
TEST_F(SourceTrash, ASourceOfSeveralOutputsWaitsForAllAndAStopKeepsIt) {
  const struct {
    const char* Name;
    bool SecondReadsBack;
    bool Stop;
    bool Goes;
  } Cases[] = {
      {"both outputs whole", true, false, true},
      {"the second does not read back", false, false, false},
      {"stopped during the second", true, true, false},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Source = Tone("disc" + std::to_string(N++) + ".wav", C.Stop ? 30.0 : 1.0);
    TRecorder Recorder;
    TBatchSettings S = Settings();
    S.OutputFolder = Dir.File("out" + std::to_string(N));
    TBatchDriver Driver(S, Recorder);
    int Checked = 0;
    Driver.SetOutputCheck([&](const std::string& AOutput, int64_t AExpectedMs) {
      if (++Checked == 2 && !C.SecondReadsBack) return std::string("does not read back: simulated");
      return CheckOutputLength(AOutput, AExpectedMs);
    });
    if (C.Stop)
      Recorder.OnProgress = [&](const TFileState& AFile) {
        if (AFile.Id == 1 && AFile.DoneMs > 1000) Driver.RequestStop();
      };
    Run(Driver, {Source, Source});
    EXPECT_EQ(Recorder.Ended[0].Outcome, TFileOutcome::Done);
    EXPECT_EQ(Recorder.Ended[1].Outcome, C.Stop ? TFileOutcome::Stopped : TFileOutcome::Done);
    EXPECT_EQ(fs::exists(Source), !C.Goes);
    EXPECT_EQ(Trashed(DataHome, Source), C.Goes);
  }
}

// The trash is never a way to delete: a file that cannot go there stays, with the reason.
TEST_F(SourceTrash, AFileThatCannotGoToTheTrashStaysWithTheReason) {
  std::string Error;
  EXPECT_FALSE(MoveToTrash(In + "/missing.wav", Error));
  EXPECT_FALSE(Error.empty());
  const std::string Present = Tone("present.wav", 0.2);
  ASSERT_TRUE(MoveToTrash(Present, Error)) << Error;
  EXPECT_FALSE(fs::exists(Present));
  EXPECT_TRUE(Trashed(DataHome, Present));
}

}  // namespace
