#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtraOptions.h"
#include "TestSupport.h"

namespace {

class ExtraOptions : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }
};

}  // namespace

// What each accepted line becomes: an engine line, a tag, the thread count, or a
// reason to encode an MP3 input again.
TEST_F(ExtraOptions, AcceptedLinesAreSortedByWhatTakesThem) {
  const struct {
    std::vector<std::string> Lines;
    std::vector<std::string> EngineLines;
    TTagList Tags;
    int ThreadCount;
    bool EncoderOptions;
  } Cases[] = {
      {{}, {}, {}, 0, false},
      {{"ar=22050", "ss=1", "t=2"}, {"ar=22050", "ss=1", "t=2"}, {}, 0, false},
      {{"threads=3", "ac=1"}, {"ac=1"}, {}, 3, false},
      {{"metadata=title=A=B", "metadata=comment="}, {}, {{"title", "A=B"}, {"comment", ""}}, 0, false},
      {{"reservoir=0"}, {"reservoir=0"}, {}, 0, true},
      {{"cutoff=15000"}, {"cutoff=15000"}, {}, 0, true},
      {{"acutoff=15000"}, {"acutoff=15000"}, {}, 0, true},
      {{"id3v2_version=4"}, {"id3v2_version=4"}, {}, 0, false},
      {{"write_xing=0", "ab=128000"}, {"write_xing=0", "ab=128000"}, {}, 0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Lines));
    TCheckedOptions Checked;
    Checked.ThreadCount = 99;  // left over from an earlier check: replaced
    std::string Error;
    ASSERT_TRUE(CheckExtraOptions(C.Lines, Checked, Error)) << Error;
    EXPECT_EQ(Checked.Lines, C.EngineLines);
    EXPECT_EQ(Checked.Tags, C.Tags);
    EXPECT_EQ(Checked.ThreadCount, C.ThreadCount);
    EXPECT_EQ(Checked.EncoderOptions, C.EncoderOptions);
  }
}

// The first refused line is named, whatever came before it.
TEST_F(ExtraOptions, TheRefusalNamesTheLine) {
  TCheckedOptions Checked;
  std::string Error;
  EXPECT_FALSE(CheckExtraOptions({"ar=22050", "reservoir=7", "map=0:1"}, Checked, Error));
  EXPECT_EQ(Error, "--opt reservoir=7: '7' is not a value reservoir takes (0 or 1)");
  EXPECT_FALSE(CheckExtraOptions({"ss=-1"}, Checked, Error));
  EXPECT_EQ(Error, "--opt ss=-1: ss takes a start position of 0 or more, not -1");
  EXPECT_FALSE(CheckExtraOptions({"compression_level=x"}, Checked, Error));
  EXPECT_EQ(Error.rfind("--opt compression_level=x: 'x' is not a value compression_level takes (from ", 0), 0u)
      << Error;
}

TEST_F(ExtraOptions, UserTagsReplaceOrRemoveTheInputs) {
  const struct {
    const char* Name;
    TTagList User;
    TTagList Carried;
    TTagList Expected;
  } Cases[] = {
      {"none", {}, {{"title", "A"}}, {{"title", "A"}}},
      {"replaced in any case", {{"Title", "B"}}, {{"title", "A"}, {"artist", "X"}}, {{"artist", "X"}, {"Title", "B"}}},
      {"removed", {{"comment", ""}}, {{"comment", "c"}, {"title", "A"}}, {{"title", "A"}}},
      {"added", {{"mood", "calm"}}, {{"title", "A"}}, {{"title", "A"}, {"mood", "calm"}}},
      {"the last of a name wins", {{"title", "B"}, {"TITLE", "C"}}, {}, {{"TITLE", "C"}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTagList Tags = C.Carried;
    ApplyUserTags(C.User, Tags);
    EXPECT_EQ(Tags, C.Expected);
  }
}
