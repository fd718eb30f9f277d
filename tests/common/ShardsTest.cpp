// Shares of a library: disjoint, covering it, and stable for each file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "LibraryWalk.h"
#include "Shards.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Parent folders are created first so that nested library paths can be made in one call; each file
// gets one byte of content.
void Touch(const std::string& AFile) {
  fs::create_directories(fs::path(AFile).parent_path());
  std::ofstream(AFile) << "x";
}

// Each listed file's key and share: what a machine running share K takes.
std::map<std::string, int> SharesOf(const std::vector<TLibraryFile>& AFiles, int ACount) {
  // Maps each file's key to the share that listed it; emplace returns false on a second insert of
  // the same key, which flags a file that two shares both took.
  std::map<std::string, int> Shares;
  for (int K = 0; K < ACount; ++K)
    for (const TLibraryFile& File : FilesOfShard(AFiles, TShard{K, ACount})) {
      const bool New = Shares.emplace(ShareKeyOf(File), K).second;
      EXPECT_TRUE(New) << ShareKeyOf(File) << " is in two shares of " << ACount;
    }
  return Shares;
}

TEST(Shards, SharesAreDisjointCoverTheLibraryAndKeepEachFile) {
  TTempDir Dir;
  const std::string Library = Dir.File("Music");
  // 6 artists by 9 tracks makes the 54 files checked below.
  for (int Artist = 0; Artist < 6; ++Artist)
    for (int Track = 0; Track < 9; ++Track)
      Touch(Library + "/Artist " + std::to_string(Artist) + "/Album/" + std::to_string(Track) + " Song.flac");
  const std::vector<TLibraryFile> Before = WalkLibrary(Library).Files;
  ASSERT_EQ(Before.size(), 54u);

  // With 100 shares and only 54 files some shares must be empty, so only counts up to 3 are
  // checked for every share getting a file.
  for (int Count : {1, 2, 3, 7, 100}) {
    SCOPED_TRACE(Count);
    const std::map<std::string, int> Shares = SharesOf(Before, Count);
    // Keys are unique per file, so a map as large as the listing means no file was left out of
    // every share.
    EXPECT_EQ(Shares.size(), Before.size()) << "every file in one share";
    if (Count <= 3) {
      std::set<int> Used;
      for (const auto& [Key, Share] : Shares) Used.insert(Share);
      EXPECT_EQ(int(Used.size()), Count) << "no share is left empty of 54 files";
    }

    // The same library mounted elsewhere, grown by new files and folders: each file
    // that was there keeps its share.
    const std::string Elsewhere = Dir.File("mnt/" + std::to_string(Count) + "/library");
    fs::create_directories(fs::path(Elsewhere).parent_path());
    // Copying to a different absolute path checks that the key depends only on the path below the
    // library folder.
    fs::copy(Library, Elsewhere, fs::copy_options::recursive);
    for (int New = 0; New < 20; ++New) Touch(Elsewhere + "/New Artist/" + std::to_string(New) + ".ogg");
    // The trailing separator must not change any key, so old and grown keys still compare equal.
    const std::map<std::string, int> Grown = SharesOf(WalkLibrary(Elsewhere + "/").Files, Count);
    EXPECT_EQ(Grown.size(), Before.size() + 20);
    for (const auto& [Key, Share] : Shares) {
      ASSERT_TRUE(Grown.count(Key)) << Key;
      EXPECT_EQ(Grown.at(Key), Share) << Key;
    }
  }
  // A file's key is its path below the folder named, whatever that folder's name.
  EXPECT_EQ(ShareKeyOf({Library + "/A/b.flac", Library}), "A/b.flac");
  EXPECT_EQ(ShareKeyOf({Library + "/A/b.flac", Library + "/"}), "A/b.flac");
  // An empty library folder leaves the whole path as the key.
  EXPECT_EQ(ShareKeyOf({"named.flac", ""}), "named.flac");
}

TEST(Shards, BadSharesAreRefused) {
  const struct {
    const char* Text;
    bool Good;
    TShard Shard;
  } Cases[] = {
      {"0/1", true, {0, 1}},      {"2/3", true, {2, 3}},    {"0/1000000", true, {0, 1000000}},
      {"3/3", false, {}},         {"0/0", false, {}},       {"-1/3", false, {}},
      {"1", false, {}},           {"1/", false, {}},        {"/3", false, {}},
      {"1/2/3", false, {}},       {"+1/3", false, {}},      {"1/1000001", false, {}},
      {"a/b", false, {}},         {" 1/3", false, {}},      {"", false, {}},
  };
  for (const auto& C : Cases) {
    // Preset to 5/9 so a refused text can be seen to leave the shard untouched.
    TShard Shard{5, 9};
    std::string Error;
    // Cases show the index must be below the count, the count from 1 to 1000000, and no sign,
    // blank or extra part is accepted.
    EXPECT_EQ(ParseShard(C.Text, Shard, Error), C.Good) << C.Text;
    if (C.Good) {
      EXPECT_EQ(Shard.Index, C.Shard.Index) << C.Text;
      EXPECT_EQ(Shard.Count, C.Shard.Count) << C.Text;
    } else {
      EXPECT_EQ(Shard.Index, 5) << C.Text << ": left as it was";
      EXPECT_NE(Error.find("--shard takes K/N"), std::string::npos) << Error;
    }
  }
}

}  // namespace
