#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "MyUtils.h"
#include "OutputNaming.h"
#include "Settings.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string Label = "MP3 MPEG Layer-3";

class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(ProgramFolder());
    fs::create_directories(Dir.File("home"));
  }
  std::string ProgramFolder() const { return Dir.File("prog") + "/"; }
  std::string UserFolder() const { return Dir.File("config/pemmet") + "/"; }
  TSettingsPlaces Places() const { return {ProgramFolder(), UserFolder(), Dir.File("home")}; }
  std::string ConfFile() const { return ProgramFolder() + "conf.ini"; }

  TTempDir Dir;
};

}  // namespace

// ---------------------------------------------------------------------------
// Settings file

TEST_F(Settings, MissingFileGivesTheDefaults) {
  TSettings S(Places());
  S.Output = "changed";
  S.SameFolder = true;
  EXPECT_TRUE(S.Load());
  EXPECT_EQ(S.Output, Dir.File("home") + "/PemmetVideo");
  EXPECT_FALSE(S.SameFolder);
  EXPECT_EQ(S.FileName(), ConfFile());

  // A home folder given with a trailing separator gets no doubled one.
  TSettings Slashed({ProgramFolder(), UserFolder(), Dir.File("home") + "/"});
  EXPECT_EQ(Slashed.DefaultOutput(), Dir.File("home") + "/PemmetVideo");
  TSettings Root({ProgramFolder(), UserFolder(), "/"});
  EXPECT_EQ(Root.DefaultOutput(), "/PemmetVideo");
}

TEST_F(Settings, ValuesSurviveARoundTrip) {
  for (const auto& [Same, Cbr] : {std::pair{true, false}, {false, true}}) {
    TSettings S(Places());
    S.Output = "/srv/media/out put";
    S.SameFolder = Same;
    S.SourceCbr = Cbr;
    ASSERT_TRUE(S.Save());
    EXPECT_EQ(ReadTextFile(ConfFile()), "[Main]\nstrOutput=/srv/media/out put\nbooSameFolder=" +
                                            std::string(Same ? "1" : "0") + "\nbooSourceCbr=" + (Cbr ? "1" : "0") +
                                            "\n");
    TSettings Again(Places());
    ASSERT_TRUE(Again.Load());
    EXPECT_EQ(Again.Output, "/srv/media/out put");
    EXPECT_EQ(Again.SameFolder, Same);
    EXPECT_EQ(Again.SourceCbr, Cbr);
  }
}

TEST_F(Settings, OtherKeysAndSectionsStayAsTheyWere) {
  WriteTextFile(ConfFile(),
                "; written by hand\r\n"
                "[Window]\r\n"
                "Left=10\r\n"
                "\r\n"
                "[main]\r\n"
                "Language=de\r\n"
                "  STROUTPUT = /old\r\n"
                "; keep me\r\n"
                "\r\n"
                "[Last]\r\n"
                "booSameFolder=7\r\n");
  TSettings S(Places());
  ASSERT_TRUE(S.Load());
  EXPECT_EQ(S.Output, "/old");  // names match without regard to case; blanks around go
  EXPECT_FALSE(S.SameFolder);   // only the "Main" section counts
  S.Output = "/new";
  S.SameFolder = true;
  ASSERT_TRUE(S.Save());
  EXPECT_EQ(ReadTextFile(ConfFile()),
            "; written by hand\r\n"
            "[Window]\r\n"
            "Left=10\r\n"
            "\r\n"
            "[main]\r\n"
            "Language=de\r\n"
            "STROUTPUT=/new\r\n"
            "; keep me\r\n"
            "booSameFolder=1\r\n"
            "booSourceCbr=0\r\n"
            "\r\n"
            "[Last]\r\n"
            "booSameFolder=7\r\n");
}

TEST_F(Settings, SaveKeepsWhatChangedOnDiskSinceLoading) {
  TSettings S(Places());
  ASSERT_TRUE(S.Load());
  WriteTextFile(ConfFile(), "[Main]\nWidth=800\n");
  S.Output = "/x";
  ASSERT_TRUE(S.Save());
  EXPECT_EQ(ReadTextFile(ConfFile()), "[Main]\nWidth=800\nstrOutput=/x\nbooSameFolder=0\nbooSourceCbr=0\n");
}

TEST_F(Settings, SameFolderIsAnIntegerOrAYesNoWord) {
  struct TCase {
    const char* Value;
    bool Same;
  } Cases[] = {{"1", true},      {"0", false},     {"-3", true},    {"2", true},     {" 1 ", true},
               {"00", false},    {"yes", true},    {"", false},     {"1x", false},   {"+", false},
               {"true", true},   {"TRUE", true},   {"On", true},    {" yes ", true}, {"no", false},
               {"False", false}, {"off", false},   {"y", false},    {"truth", false}, {"99999999999999999999", true}};
  for (const TCase& Case : Cases) {
    WriteTextFile(ConfFile(), std::string("[Main]\nbooSameFolder=") + Case.Value + "\n");
    TSettings S(Places());
    ASSERT_TRUE(S.Load());
    EXPECT_EQ(S.SameFolder, Case.Same) << "\"" << Case.Value << "\"";
  }
}

// A value that is neither a number nor one of the words keeps the caller's default,
// whichever it is; a word says the same under both defaults.
TEST_F(Settings, BooleansKeepTheDefaultForAnyOtherValue) {
  struct TCase {
    const char* Value;
    int Read;  // 1 true, 0 false, -1 the default
  } Cases[] = {{"true", 1}, {"YES", 1}, {"on", 1}, {"1", 1},   {"false", 0}, {"No", 0}, {"OFF", 0},
               {"0", 0},    {"", -1},   {"y", -1}, {"n", -1}, {"enabled", -1}, {"0n", -1}, {"yes!", -1}};
  for (const TCase& Case : Cases) {
    TIniFile Ini;
    Ini.SetText(std::string("[Main]\nbooFlag=") + Case.Value + "\n");
    for (const bool Default : {false, true}) {
      const bool Expected = Case.Read < 0 ? Default : Case.Read == 1;
      EXPECT_EQ(Ini.ReadBool("Main", "booFlag", Default), Expected) << "\"" << Case.Value << "\", default " << Default;
    }
  }
}

TEST_F(Settings, ProgramFolderThatCannotBeWrittenSendsTheFileToTheUserFolder) {
  TSettings S({Dir.File("no-such-folder") + "/", UserFolder(), Dir.File("home")});
  EXPECT_EQ(S.FileName(), UserFolder() + "conf.ini");
  S.Output = "/u";
  ASSERT_TRUE(S.Save());  // creates the folder with its parents
  EXPECT_EQ(ReadTextFile(UserFolder() + "conf.ini"), "[Main]\nstrOutput=/u\nbooSameFolder=0\nbooSourceCbr=0\n");
  TSettings Again({Dir.File("no-such-folder") + "/", UserFolder(), Dir.File("home")});
  ASSERT_TRUE(Again.Load());
  EXPECT_EQ(Again.Output, "/u");
}

// An installed program never keeps its settings beside itself, even when it may write
// there (root may write anywhere): the file would be every user's and outlive the package.
TEST_F(Settings, InstalledProgramKeepsTheFileInTheUserFolder) {
  for (const char* Installed : {"/usr/bin/", "/usr/local/bin/", "/opt/pemmet/bin/", "/bin/"}) {
    TSettings S({Installed, UserFolder(), Dir.File("home")});
    EXPECT_EQ(S.FileName(), UserFolder() + "conf.ini") << Installed;
  }
}

TEST_F(Settings, UnreadableFileGivesDefaultsAndIsNotReplaced) {
  fs::create_directories(ConfFile() + "/inside");  // a folder where the file should be
  TSettings S(Places());
  S.Output = "/x";
  EXPECT_FALSE(S.Load());
  EXPECT_EQ(S.Output, S.DefaultOutput());
  EXPECT_FALSE(S.SameFolder);
  S.Output = "/y";
  EXPECT_FALSE(S.Save());
  EXPECT_TRUE(fs::is_directory(ConfFile() + "/inside"));
}

TEST_F(Settings, UnwritablePlaceLosesTheChangesButSaysSo) {
  WriteTextFile(Dir.File("plain-file"), "");
  const TSettingsPlaces Blocked{Dir.File("no-such-folder") + "/", Dir.File("plain-file") + "/pemmet/",
                                Dir.File("home")};
  TSettings S(Blocked);
  S.Output = "/lost";
  EXPECT_FALSE(S.Save());
  TSettings Again(Blocked);
  EXPECT_TRUE(Again.Load());  // nothing there: defaults
  EXPECT_EQ(Again.Output, Again.DefaultOutput());
}

TEST_F(Settings, LineBreakInAValueIsNotWritten) {
  WriteTextFile(ConfFile(), "[Main]\nstrOutput=/old\n");
  TSettings S(Places());
  S.Output = "/a\n[Other]\nkey=1";
  EXPECT_FALSE(S.Save());
  EXPECT_EQ(ReadTextFile(ConfFile()), "[Main]\nstrOutput=/old\n");
}

// A file keeps the line ends of its first line; a stray carriage return elsewhere
// stays where it was instead of turning every line end into its kind.
TEST_F(Settings, LineEndsStayAsTheFileHasThem) {
  const struct {
    std::string Before, After;
  } Cases[] = {
      {"[Main]\nstrOutput=/old\n; from elsewhere\r\n", "[Main]\nstrOutput=/new\n; from elsewhere\r\nbooSameFolder=0\nbooSourceCbr=0\n"},
      {"[Main]\r\nstrOutput=/old\r\n; mixed\n", "[Main]\r\nstrOutput=/new\r\n; mixed\r\nbooSameFolder=0\r\nbooSourceCbr=0\r\n"},
      {"[Main]\nstrOutput=/old\nlast=x\r", "[Main]\nstrOutput=/new\nlast=x\r\nbooSameFolder=0\nbooSourceCbr=0\n"},
  };
  for (const auto& Case : Cases) {
    WriteTextFile(ConfFile(), Case.Before);
    TSettings S(Places());
    ASSERT_TRUE(S.Load());
    EXPECT_EQ(S.Output, "/old");
    S.Output = "/new";
    ASSERT_TRUE(S.Save());
    EXPECT_EQ(ReadTextFile(ConfFile()), Case.After) << Case.Before;
  }
}

// Blanks around a value are the file's layout, not the value's: a folder whose name
// starts or ends with one is written in quotes, and a quoted value is read without them.
TEST_F(Settings, FolderWithBlanksAtItsEndsReadsBackWhole) {
  const struct {
    std::string Output;
    std::string Line;
  } Cases[] = {
      {"/srv/out ", "strOutput=\"/srv/out \""},
      {" /srv/out", "strOutput=\" /srv/out\""},
      {"/srv/out\t", "strOutput=\"/srv/out\t\""},
      {"\"/srv/out\"", "strOutput=\"\"/srv/out\"\""},
      {"\"/srv/out", "strOutput=\"/srv/out"},
      {"/srv/\"out\"/x", "strOutput=/srv/\"out\"/x"},
  };
  for (const auto& Case : Cases) {
    TSettings S(Places());
    S.Output = Case.Output;
    ASSERT_TRUE(S.Save());
    EXPECT_EQ(ReadTextFile(ConfFile()), "[Main]\n" + Case.Line + "\nbooSameFolder=0\nbooSourceCbr=0\n") << Case.Output;
    TSettings Again(Places());
    ASSERT_TRUE(Again.Load());
    EXPECT_EQ(Again.Output, Case.Output);
    fs::remove(ConfFile());
  }
  // Quotes written by hand around a value hold its blanks too.
  WriteTextFile(ConfFile(), "[Main]\nstrOutput = \" /by hand \" \n");
  TSettings ByHand(Places());
  ASSERT_TRUE(ByHand.Load());
  EXPECT_EQ(ByHand.Output, " /by hand ");
}

TEST_F(Settings, LinkedFileIsWrittenThrough) {
  const std::string Real = Dir.File("real.ini");
  WriteTextFile(Real, "[Main]\nstrOutput=/old\n");
  fs::create_symlink(Real, ConfFile());
  TSettings S(Places());
  ASSERT_TRUE(S.Load());
  S.Output = "/new";
  ASSERT_TRUE(S.Save());
  EXPECT_TRUE(fs::is_symlink(ConfFile()));
  EXPECT_EQ(ReadTextFile(Real), "[Main]\nstrOutput=/new\nbooSameFolder=0\nbooSourceCbr=0\n");
}

TEST(SettingsPlaces, UserFolderFollowsTheConfigurationHome) {
  struct TCase {
    const char *Xdg, *Home, *Folder;
  } Cases[] = {
      {"/xdg", "/home/u", "/xdg/pemmet/"},
      {"/xdg/", "/home/u", "/xdg/pemmet/"},
      {"", "/home/u", "/home/u/.config/pemmet/"},
      {"relative/path", "/home/u", "/home/u/.config/pemmet/"},
      {"", "/home/u/", "/home/u/.config/pemmet/"},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(UserSettingsFolder(Case.Xdg, Case.Home), Case.Folder) << Case.Xdg << " " << Case.Home;
}

// ---------------------------------------------------------------------------
// Output names

TEST(OutputNames, LabelReplacesTheLastExtension) {
  const TNameTaken Nothing = [](const std::string&) { return false; };
  struct TCase {
    const char *Input, *Output;
  } Cases[] = {
      {"/music/song.ogg", "/music/song (MP3 MPEG Layer-3).mp3"},
      {"/music/my.song.ogg", "/music/my.song (MP3 MPEG Layer-3).mp3"},
      {"/music/song", "/music/song (MP3 MPEG Layer-3).mp3"},
      {"/music.d/song", "/music.d/song (MP3 MPEG Layer-3).mp3"},  // a dot in a folder is no extension
      {"/music/song.", "/music/song (MP3 MPEG Layer-3).mp3"},
      {"/music/.hidden", "/music/.hidden (MP3 MPEG Layer-3).mp3"},
      {"/music/.hidden.ogg", "/music/.hidden (MP3 MPEG Layer-3).mp3"},
      {"song.ogg", "song (MP3 MPEG Layer-3).mp3"},
      {"/out//song.ogg", "/out//song (MP3 MPEG Layer-3).mp3"},  // a doubled separator stays
  };
  for (const TCase& Case : Cases) EXPECT_EQ(MakeOutputName(Case.Input, ".mp3", Label, Nothing), Case.Output);
}

TEST(OutputNames, ExistingFilesAreNeverNamed) {
  TTempDir Dir;
  const std::string Input = Dir.File("song.ogg");
  EXPECT_EQ(MakeOutputName(Input, ".mp3", Label), Dir.File("song (MP3 MPEG Layer-3).mp3"));
  WriteTextFile(Dir.File("song (MP3 MPEG Layer-3).mp3"), "x");
  EXPECT_EQ(MakeOutputName(Input, ".mp3", Label), Dir.File("song (MP3 MPEG Layer-3 [1]).mp3"));
  WriteTextFile(Dir.File("song (MP3 MPEG Layer-3 [1]).mp3"), "x");
  EXPECT_EQ(MakeOutputName(Input, ".mp3", Label), Dir.File("song (MP3 MPEG Layer-3 [2]).mp3"));
  // The numbers are tried in order: a free gap is taken.
  WriteTextFile(Dir.File("song (MP3 MPEG Layer-3 [3]).mp3"), "x");
  EXPECT_EQ(MakeOutputName(Input, ".mp3", Label), Dir.File("song (MP3 MPEG Layer-3 [2]).mp3"));
  // Through a doubled separator the existing file is found all the same.
  EXPECT_EQ(MakeOutputName(Dir.Path() + "//song.ogg", ".mp3", Label),
            Dir.Path() + "//song (MP3 MPEG Layer-3 [2]).mp3");
}

TEST(OutputNames, AFolderOrALinkTakesTheNameToo) {
  TTempDir Dir;
  // A file of that name could not be created over a folder, nor through a link.
  fs::create_directory(Dir.File("clip (MP3 MPEG Layer-3).mp3"));
  EXPECT_EQ(MakeOutputName(Dir.File("clip.avi"), ".mp3", Label), Dir.File("clip (MP3 MPEG Layer-3 [1]).mp3"));
  fs::create_symlink(Dir.File("nowhere"), Dir.File("tune (MP3 MPEG Layer-3).mp3"));
  EXPECT_EQ(MakeOutputName(Dir.File("tune.flac"), ".mp3", Label), Dir.File("tune (MP3 MPEG Layer-3 [1]).mp3"));
}

TEST(OutputNames, BatchGivesEachOutputItsOwnName) {
  TTempDir Dir;
  const std::string Out = Dir.Path();
  TOutputNameReservations Batch;
  // Same file name from two folders, converted into one output folder.
  EXPECT_EQ(Batch.MakeOutputName(Out + "/song.ogg", ".mp3", Label), Out + "/song (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(Batch.MakeOutputName(Out + "/song.ogg", ".mp3", Label), Out + "/song (MP3 MPEG Layer-3 [1]).mp3");
  // Written another way, the same place is still the same name.
  EXPECT_EQ(Batch.MakeOutputName(Out + "//./song.ogg", ".mp3", Label),
            Out + "//./song (MP3 MPEG Layer-3 [2]).mp3");
  EXPECT_EQ(Batch.Count(), 3u);
  // Names on disk and names reserved both count.
  WriteTextFile(Out + "/song (MP3 MPEG Layer-3 [3]).mp3", "x");
  EXPECT_EQ(Batch.MakeOutputName(Out + "/song.wav", ".mp3", Label), Out + "/song (MP3 MPEG Layer-3 [4]).mp3");
  // A name given back can be given out again; a separate batch knows nothing of these.
  Batch.Release(Out + "/song (MP3 MPEG Layer-3 [1]).mp3");
  EXPECT_FALSE(Batch.IsReserved(Out + "/song (MP3 MPEG Layer-3 [1]).mp3"));
  EXPECT_EQ(Batch.MakeOutputName(Out + "/song.mp2", ".mp3", Label), Out + "/song (MP3 MPEG Layer-3 [1]).mp3");
  TOutputNameReservations Other;
  EXPECT_EQ(Other.MakeOutputName(Out + "/song.ogg", ".mp3", Label), Out + "/song (MP3 MPEG Layer-3).mp3");
  Batch.Clear();
  EXPECT_EQ(Batch.Count(), 0u);
}

TEST(OutputNames, ReservationsSeeThroughLinkedAndMissingFolders) {
  TTempDir Dir;
  fs::create_directory(Dir.File("out"));
  fs::create_directory_symlink(Dir.File("out"), Dir.File("link"));
  TOutputNameReservations Batch;
  EXPECT_EQ(Batch.MakeOutputName(Dir.File("out/a.ogg"), ".mp3", Label), Dir.File("out/a (MP3 MPEG Layer-3).mp3"));
  EXPECT_EQ(Batch.MakeOutputName(Dir.File("link/a.ogg"), ".mp3", Label),
            Dir.File("link/a (MP3 MPEG Layer-3 [1]).mp3"));
  // The output folder is made only when the first output is written.
  EXPECT_EQ(Batch.MakeOutputName(Dir.File("new/sub/a.ogg"), ".mp3", Label),
            Dir.File("new/sub/a (MP3 MPEG Layer-3).mp3"));
  EXPECT_EQ(Batch.MakeOutputName(Dir.File("new/x/../sub/a.ogg"), ".mp3", Label),
            Dir.File("new/x/../sub/a (MP3 MPEG Layer-3 [1]).mp3"));
  EXPECT_FALSE(Batch.Reserve(Dir.File("new/sub/a (MP3 MPEG Layer-3).mp3")));
  EXPECT_TRUE(Batch.Reserve(Dir.File("new/sub/b.mp3")));
}

TEST(OutputNames, RelativeNamesMeetTheirAbsoluteSpelling) {
  TTempDir Dir;
  const std::string Old = fs::current_path().string();
  fs::current_path(Dir.Path());
  TOutputNameReservations Batch;
  const std::string First = Batch.MakeOutputName("a.ogg", ".mp3", Label);
  const std::string Second = Batch.MakeOutputName(Dir.File("a.ogg"), ".mp3", Label);
  fs::current_path(Old);
  EXPECT_EQ(First, "a (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(Second, Dir.File("a (MP3 MPEG Layer-3 [1]).mp3"));
}

TEST(OutputNames, ClaimingAnOutputCreatesOnlyItsPartAndPassesOverTakenNames) {
  TTempDir Dir;
  const std::string First = Dir.File("song (MP3 MPEG Layer-3).mp3");
  const std::string Second = Dir.File("song (MP3 MPEG Layer-3 [1]).mp3");
  // Another program writes the first after the look at the disk found it free, and
  // another conversion is writing the second.
  WriteTextFile(First, "theirs");
  TPartFile Theirs;
  std::string Error;
  ASSERT_EQ(Theirs.Create(Second, Error), TPartFile::TCreate::Created) << Error;
  TOutputNameReservations Batch;
  TPartFile Part;
  const std::string Name = Batch.ClaimOutput(Dir.File("song.flac"), ".mp3", Label, Part, Error);
  EXPECT_EQ(Name, Dir.File("song (MP3 MPEG Layer-3 [2]).mp3")) << Error;
  EXPECT_FALSE(fs::exists(Name));
  EXPECT_EQ(Part.Path(), PartNameFor(Name));
  EXPECT_EQ(FileSizeOf(Part.Path()), 0);
  EXPECT_EQ(ReadTextFile(First), "theirs");
  EXPECT_TRUE(Batch.IsReserved(Name));
  // The next output of the batch does not meet the names already met.
  TPartFile Next;
  EXPECT_EQ(Batch.ClaimOutput(Dir.File("song.ogg"), ".mp3", Label, Next, Error),
            Dir.File("song (MP3 MPEG Layer-3 [3]).mp3"));

  // Asked not to pass over the first name: taken on the disk or held by another writer.
  const struct {
    std::string Input;
    const char* Says;
  } Refusals[] = {{Dir.File("song.wav"), "exists already"}};
  for (const auto& R : Refusals) {
    TOutputNameReservations Other;
    TPartFile Unused;
    bool TakenFirst = false;
    EXPECT_EQ(Other.ClaimOutput(R.Input, ".mp3", Label, Unused, Error, OutputNameTaken, true, &TakenFirst), "");
    EXPECT_TRUE(TakenFirst);
    EXPECT_NE(Error.find(R.Says), std::string::npos) << Error;
  }
  fs::remove(First);
  TPartFile Holder;
  ASSERT_EQ(Holder.Create(First, Error), TPartFile::TCreate::Created) << Error;
  TOutputNameReservations Other;
  TPartFile Unused;
  bool TakenFirst = false;
  EXPECT_EQ(Other.ClaimOutput(Dir.File("song.wav"), ".mp3", Label, Unused, Error, OutputNameTaken, true, &TakenFirst),
            "");
  EXPECT_TRUE(TakenFirst);
  EXPECT_NE(Error.find("being written by another conversion"), std::string::npos) << Error;

  // A folder that cannot take the file: no name, and the system's reason.
  const struct {
    std::string Input;
    const char* Reason;
  } Failures[] = {{Dir.File("missing/song.flac"), "No such file or directory"},
                  {Dir.File("song (MP3 MPEG Layer-3 [1]).mp3.d/a.flac"), "No such file or directory"}};
  for (const auto& F : Failures) {
    Error.clear();
    TPartFile Failed;
    EXPECT_EQ(Batch.ClaimOutput(F.Input, ".mp3", Label, Failed, Error), "") << F.Input;
    EXPECT_NE(Error.find(F.Reason), std::string::npos) << Error;
    EXPECT_NE(Error.find(" (MP3 MPEG Layer-3).mp3: "), std::string::npos) << Error;
  }
  WriteTextFile(Dir.File("plain"), "x");
  TPartFile Failed;
  EXPECT_EQ(Batch.ClaimOutput(Dir.File("plain/a.flac"), ".mp3", Label, Failed, Error), "");
  EXPECT_NE(Error.find("Not a directory"), std::string::npos) << Error;
}

// The file system takes names of at most 255 bytes, and the output's part must fit as
// well: the input's name gives way, the label, the number and the extension stay, and
// a cut never splits a character.
TEST(OutputNames, LongNamesAreShortenedToTheFileSystemsLimit) {
  TTempDir Dir;
  const size_t Limit = OutputNameLimitFor(Dir.File("x"));
  EXPECT_EQ(Limit + PartNameExtra(), NameLimitFor(Dir.File("x")));
  ASSERT_GE(Limit, 64u);
  const std::string Suffix = " (MP3 MPEG Layer-3).mp3";
  const struct TCase {
    const char* Name;
    std::string Stem;  // the input's name without ".flac"
  } Cases[] = {
      {"ASCII, just fitting", std::string(Limit - Suffix.size(), 'a')},
      {"short", "song"},
      {"ASCII, one byte over", std::string(Limit - Suffix.size() + 1, 'b')},
      {"ASCII, 250 bytes", std::string(245, 'c')},
      {"two-byte characters", [] {
         std::string S;
         for (int I = 0; I < 125; ++I) S += "\xC3\xA9";  // é
         return S;
       }()},
      {"four-byte characters", [] {
         std::string S;
         for (int I = 0; I < 62; ++I) S += "\xF0\x9F\x8E\xB5";  // a musical note
         return S;
       }()},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TOutputNameReservations Batch;
    std::vector<std::string> Names;
    TPartFile Parts[3];
    for (int I = 0; I < 3; ++I) {
      std::string Error;
      const std::string Name = Batch.ClaimOutput(Dir.File(C.Stem + ".flac"), ".mp3", Label, Parts[I], Error);
      ASSERT_FALSE(Name.empty()) << Error;
      ASSERT_EQ(Parts[I].Publish(Name, false, Error), TPartFile::TPublish::Published) << Error;
      Names.push_back(Name);
      const std::string File = fs::path(Name).filename().string();
      EXPECT_LE(File.size(), Limit);
      const std::string End = I == 0 ? Suffix : " (MP3 MPEG Layer-3 [" + std::to_string(I) + "]).mp3";
      ASSERT_GE(File.size(), End.size());
      EXPECT_EQ(File.substr(File.size() - End.size()), End);
      const std::string Kept = File.substr(0, File.size() - End.size());
      EXPECT_EQ(C.Stem.compare(0, Kept.size(), Kept), 0) << File;
      // Cut only between characters, and only as far as needed.
      if (Kept.size() < C.Stem.size()) {
        EXPECT_NE(static_cast<unsigned char>(C.Stem[Kept.size()]) & 0xC0, 0x80) << File;
        EXPECT_GT(File.size() + 4, Limit) << File;
      }
    }
    EXPECT_NE(Names[0], Names[1]);
    EXPECT_NE(Names[1], Names[2]);
    for (const std::string& Name : Names) fs::remove(Name);
  }
}
