#include "PartFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

void Append(const std::string& APath, const std::string& AText) {
  const int Fd = open(APath.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(Fd, 0) << APath;
  ASSERT_EQ(write(Fd, AText.data(), AText.size()), static_cast<ssize_t>(AText.size()));
  close(Fd);
}

std::vector<std::string> Names(const std::string& AFolder) {
  std::vector<std::string> Result;
  for (const auto& Entry : fs::directory_iterator(AFolder)) Result.push_back(Entry.path().filename().string());
  std::sort(Result.begin(), Result.end());
  return Result;
}

}  // namespace

TEST(PartFile, AFileAppearsUnderItsNameOnlyWhenPublished) {
  TTempDir Dir;
  const std::string Final = Dir.File("song.mp3");
  TPartFile Part;
  std::string Error;
  ASSERT_EQ(Part.Create(Final, Error), TPartFile::TCreate::Created) << Error;
  EXPECT_EQ(Part.Path(), Dir.File(".song.mp3.pemmet.part"));
  EXPECT_EQ(Names(Dir.Path()), std::vector<std::string>{".song.mp3.pemmet.part"});
  Append(Part.Path(), "whole");
  EXPECT_EQ(Part.Publish(Final, false, Error), TPartFile::TPublish::Published) << Error;
  EXPECT_EQ(Names(Dir.Path()), std::vector<std::string>{"song.mp3"});
  EXPECT_EQ(FileSizeOf(Final), 5);
  EXPECT_FALSE(Part.Active());
}

// A name taken while the part was written is never replaced; the part waits for another.
TEST(PartFile, PublishingNeverReplacesUnlessAsked) {
  TTempDir Dir;
  const std::string Final = Dir.File("song.mp3");
  TPartFile Part;
  std::string Error;
  ASSERT_EQ(Part.Create(Final, Error), TPartFile::TCreate::Created) << Error;
  Append(Part.Path(), "mine");
  WriteTextFile(Final, "theirs");
  EXPECT_EQ(Part.Publish(Final, false, Error), TPartFile::TPublish::NameTaken);
  EXPECT_EQ(ReadTextFile(Final), "theirs");
  EXPECT_TRUE(Part.Active());
  EXPECT_EQ(Part.Publish(Dir.File("song [1].mp3"), false, Error), TPartFile::TPublish::Published) << Error;
  EXPECT_EQ(ReadTextFile(Dir.File("song [1].mp3")), "mine");

  TPartFile Replacing;
  ASSERT_EQ(Replacing.Create(Final, Error), TPartFile::TCreate::Created) << Error;
  Append(Replacing.Path(), "new");
  EXPECT_EQ(Replacing.Publish(Final, true, Error), TPartFile::TPublish::Published) << Error;
  EXPECT_EQ(ReadTextFile(Final), "new");
}

TEST(PartFile, ADiscardedOrDestroyedPartLeavesNothing) {
  TTempDir Dir;
  std::string Error;
  {
    TPartFile Part;
    ASSERT_EQ(Part.Create(Dir.File("a.mp3"), Error), TPartFile::TCreate::Created) << Error;
    Append(Part.Path(), "cut");
    TPartFile Moved = std::move(Part);
    EXPECT_FALSE(Part.Active());
    EXPECT_TRUE(Moved.Active());
  }
  TPartFile Part;
  ASSERT_EQ(Part.Create(Dir.File("b.mp3"), Error), TPartFile::TCreate::Created) << Error;
  Part.Discard();
  EXPECT_TRUE(Names(Dir.Path()).empty());
}

// The part removed (or replaced) by someone else while it was written is not published,
// and a stranger's file at the part's name is never removed.
TEST(PartFile, APartRemovedWhileWrittenIsLost) {
  TTempDir Dir;
  std::string Error;
  TPartFile Part;
  ASSERT_EQ(Part.Create(Dir.File("a.mp3"), Error), TPartFile::TCreate::Created) << Error;
  const std::string Path = Part.Path();
  ASSERT_EQ(unlink(Path.c_str()), 0);
  WriteTextFile(Path, "a stranger's");
  EXPECT_EQ(Part.Publish(Dir.File("a.mp3"), false, Error), TPartFile::TPublish::Lost);
  EXPECT_FALSE(fs::exists(Dir.File("a.mp3")));
  Part.Discard();
  EXPECT_EQ(ReadTextFile(Path), "a stranger's");
}

// Two writers meet at the part of the name both want: the second sees it busy while
// the first lives, and takes it over once the first is gone.
TEST(PartFile, APartIsBusyWhileItsWriterLivesAndStaleAfter) {
  TTempDir Dir;
  const std::string Final = Dir.File("song.mp3");
  std::string Error;
  int Ready[2], Release[2];
  ASSERT_EQ(pipe(Ready), 0);
  ASSERT_EQ(pipe(Release), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TPartFile Theirs;
    std::string ChildError;
    const bool Made = Theirs.Create(Final, ChildError) == TPartFile::TCreate::Created;
    if (Made) Append(Theirs.Path(), "half a song");
    char Byte = Made ? 'y' : 'n';
    (void)!write(Ready[1], &Byte, 1);
    (void)!read(Release[0], &Byte, 1);
    _exit(0);  // without its destructor: a writer killed half way
  }
  char Byte = 0;
  ASSERT_EQ(read(Ready[0], &Byte, 1), 1);
  ASSERT_EQ(Byte, 'y');

  TPartFile Mine;
  EXPECT_EQ(Mine.Create(Final, Error), TPartFile::TCreate::Busy);
  EXPECT_EQ(RemoveStaleParts(Dir.Path()), 0);
  EXPECT_EQ(FileSizeOf(PartNameFor(Final)), 11);

  (void)!write(Release[1], &Byte, 1);
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_EQ(RemoveStaleParts(Dir.Path()), 1);
  EXPECT_TRUE(Names(Dir.Path()).empty());
  // Left again by a dead writer: the next writer of that name takes its place.
  WriteTextFile(PartNameFor(Final), "left behind");
  ASSERT_EQ(Mine.Create(Final, Error), TPartFile::TCreate::Created) << Error;
  EXPECT_EQ(FileSizeOf(Mine.Path()), 0);
  for (int Fd : {Ready[0], Ready[1], Release[0], Release[1]}) close(Fd);
}

TEST(PartFile, OnlyThisProgramsPartsAreCleanedUp) {
  TTempDir Dir;
  const struct {
    const char* Name;
    bool Removed;
  } Cases[] = {{".song.mp3.pemmet.part", true},  {".x.pemmet.part", true},     {"song.mp3.part", false},
               {".song.mp3.part", false},        {"song.pemmet.part", false},  {".pemmet.part", false},
               {"song.mp3", false}};
  for (const auto& C : Cases) WriteTextFile(Dir.File(C.Name), "x");
  mkdir(Dir.File(".folder.pemmet.part").c_str(), 0755);
  // A link of a part's name is nobody's part: neither it nor what it points to goes.
  fs::create_symlink(Dir.File("song.mp3"), Dir.File(".link.pemmet.part"));
  RemoveStaleParts(Dir.Path());
  for (const auto& C : Cases) EXPECT_EQ(!fs::exists(Dir.File(C.Name)), C.Removed) << C.Name;
  EXPECT_TRUE(fs::is_directory(Dir.File(".folder.pemmet.part")));
  EXPECT_TRUE(fs::is_symlink(Dir.File(".link.pemmet.part")));
  // And a writer that wants that part's name is told it is taken, not failed.
  TPartFile Part;
  std::string Error;
  EXPECT_EQ(Part.Create(Dir.File("link"), Error), TPartFile::TCreate::Busy) << Error;
}

// A final name as long as the folder takes still has a part whose name fits.
TEST(PartFile, ALongNameStillHasAPart) {
  TTempDir Dir;
  const std::string Final = Dir.File(std::string(NAME_MAX - 4, 'a') + ".mp3");
  TPartFile Part;
  std::string Error;
  ASSERT_EQ(Part.Create(Final, Error), TPartFile::TCreate::Created) << Error;
  EXPECT_LE(fs::path(Part.Path()).filename().string().size(), static_cast<size_t>(NAME_MAX));
  EXPECT_EQ(Part.Publish(Final, false, Error), TPartFile::TPublish::Published) << Error;
  EXPECT_TRUE(fs::exists(Final));
}
