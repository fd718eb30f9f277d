// Library folders: what a walk finds below a folder, and names made from tags.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "LibraryWalk.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Writes a single byte, making the parent folders first.
void Touch(const std::string& AFileName) {
  fs::create_directories(fs::path(AFileName).parent_path());
  std::ofstream(AFileName) << "x";
}

TEST(LibraryWalk, FindsEveryFileOnceAndLeavesPlainlyOtherFilesQuietly) {
  TTempDir Dir;
  const std::string Music = Dir.File("Music");
  Touch(Music + "/Artist/Album/01 One.flac");
  Touch(Music + "/Artist/Album/02 Two.ogg");
  Touch(Music + "/Artist/Album/cover.JPG");
  Touch(Music + "/Artist/Album/album.cue");
  Touch(Music + "/Artist/Album/rip.log");
  Touch(Music + "/Artist/Album/.hidden.flac");
  Touch(Music + "/Artist/Single.mp3");
  Touch(Music + "/top.wav");
  Touch(Music + "/unknown.xyz");  // not plainly other: the libraries decide
  // "loop" points back up to Artist and "Album again" reaches Album a second time, so the walk
  // meets both a cycle and a repeated folder.
  fs::create_directory_symlink("..", Music + "/Artist/Album/loop");
  fs::create_directory_symlink(Music + "/Artist/Album", Music + "/Album again");

  const TLibraryWalk Walk = WalkLibrary(Music);
  std::vector<std::string> Found;
  for (const TLibraryFile& F : Walk.Files) {
    EXPECT_EQ(F.Root, Music);
    Found.push_back(fs::path(F.File).filename().string());
  }
  // Each once, whichever way the walk reached it.
  std::sort(Found.begin(), Found.end());
  // The picture, cue sheet and log count as plainly not media and are not listed; the hidden FLAC
  // is neither listed nor counted.
  const std::vector<std::string> Expected{"01 One.flac", "02 Two.ogg", "Single.mp3", "top.wav", "unknown.xyz"};
  EXPECT_EQ(Found, Expected);
  EXPECT_EQ(Walk.PlainlyNotMedia, 3);
  EXPECT_TRUE(Walk.Problems.empty());
}

TEST(LibraryWalk, AMissingFolderIsReportedWithItsReason) {
  TTempDir Dir;
  const TLibraryWalk Walk = WalkLibrary(Dir.File("no such folder"));
  EXPECT_TRUE(Walk.Files.empty());
  ASSERT_EQ(Walk.Problems.size(), 1u);
  // The problem text carries the system's reason for the missing folder.
  EXPECT_NE(Walk.Problems[0].find("No such file or directory"), std::string::npos) << Walk.Problems[0];
}

TEST(LibraryWalk, AnUnreadableFolderIsReportedAndTheRestWalked) {
  TTempDir Dir;
  Touch(Dir.File("lib/a/one.flac"));
  Touch(Dir.File("lib/b/two.flac"));
  // lib/a can't be listed, and the walk runs while a TPermissionsBind is alive.
  fs::permissions(Dir.File("lib/a"), fs::perms::none);
  const TLibraryWalk Walk = [&] {
    TPermissionsBind Bind;
    return WalkLibrary(Dir.File("lib"));
  }();
  // Permissions are restored before any ASSERT can end the test early.
  fs::permissions(Dir.File("lib/a"), fs::perms::owner_all);
  ASSERT_EQ(Walk.Files.size(), 1u);
  EXPECT_EQ(Walk.Files[0].File, Dir.File("lib/b/two.flac"));
  ASSERT_EQ(Walk.Problems.size(), 1u);
  EXPECT_NE(Walk.Problems[0].find("lib/a"), std::string::npos) << Walk.Problems[0];
}

TEST(LibraryWalk, SubFolderIsThePlaceBelowTheRoot) {
  // Gives the file's folder relative to the root. It is empty when the file sits in the root, when
  // the root is empty, or when the file lies outside the root.
  EXPECT_EQ(SubFolderOf({"/m/Artist/Album/01.flac", "/m"}), "Artist/Album");
  EXPECT_EQ(SubFolderOf({"/m/01.flac", "/m"}), "");
  EXPECT_EQ(SubFolderOf({"/m/01.flac", ""}), "");
  EXPECT_EQ(SubFolderOf({"/other/01.flac", "/m"}), "");
}

// Worked: the "/" in AC/DC and ":", "?" and "*" become "_", the title loses its trailing ". ", and
// track "3/12" at width 02 gives "03". {albumartist} reads album_artist, field names ignore case,
// and {year} takes 2019 from the date. A pattern that can't be filled gives the input's own name.
TEST(NamePattern, FieldsWidthsAndUnsafeCharacters) {
  const std::vector<std::pair<std::string, std::string>> Tags{
      {"album_artist", "AC/DC"}, {"album", "Who: Made? Who*"}, {"track", "3/12"},
      {"title", "Title. "},      {"date", "2019-05-01"},       {"artist", "Ärtist"}};
  const struct {
    const char* Pattern;
    const char* Expected;
  } Cases[] = {
      {"{albumartist}/{album}/{track:02} {title}", "AC_DC/Who_ Made_ Who_/03 Title"},
      {"{ARTIST} - {title}", "Ärtist - Title"},
      {"{year}/{track:3}", "input"},  // a width without its zero is no pattern
      {"{year}/{track:003}", "2019/003"},
      {"{album_artist}/{composer}", "input"},  // a missing tag: the input's own name
      {"../{title}", "Title"},                 // no climbing out of the output folder
      {"plain text", "input"},
      {"{title", "input"},
  };
  for (const auto& C : Cases) EXPECT_EQ(NameFromPattern(C.Pattern, Tags, "input"), C.Expected) << C.Pattern;
}

TEST(NamePattern, CheckSaysWhatIsWrong) {
  std::string Error;
  EXPECT_TRUE(CheckNamePattern("{albumartist}/{album}/{track:02} {title}", Error)) << Error;
  // Each of these fails with a message: an empty pattern, no fields, an unclosed or unopened
  // brace, an empty field, a width that is not a number, and {track:010}.
  for (const char* Bad : {"", "no fields", "{title", "title}", "{}", "{track:x}", "{track:010}"}) {
    Error.clear();
    EXPECT_FALSE(CheckNamePattern(Bad, Error)) << Bad;
    EXPECT_FALSE(Error.empty()) << Bad;
  }
}

}  // namespace
