/*
 * Checks that CheckExtraOptions sorts each "name=value" line into input settings, output settings,
 * tags, a thread count or a flag for encoding an MP3 input again. It also checks that start
 * position, recording time and sample rate are kept as numbers, that the first refused line is
 * named, and that ApplyUserTags merges user tags into carried ones. The table-driven tests trace
 * each case's input, so a failing expectation names its case.
 */
#include <gtest/gtest.h>

#include <cstdint>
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

namespace {

// The checked settings as "name=value" lines.
std::vector<std::string> LinesOf(const std::vector<TOptionSetting>& ASettings) {
  // Joins Name and Value with one "=", so the settings can be compared with the literal lines of
  // each case; a value holding "=" comes back as it was.
  std::vector<std::string> Lines;
  for (const TOptionSetting& S : ASettings) Lines.push_back(S.Name + "=" + S.Value);
  return Lines;
}

}  // namespace

// What each accepted line becomes: a setting of the input or the output, a tag, the
// thread count, or a reason to encode an MP3 input again; the start position, the
// recording time and the sample rate are kept as parsed.
TEST_F(ExtraOptions, AcceptedLinesAreSortedByWhatTakesThem) {
  // Worked cases: "ss=1" gives StartUs 1000000 and "t=00:01:30" gives 90000000, both in
  // microseconds. Of three "ss" lines the last sets StartUs, while all three stay input settings.
  // "metadata=title=A=B" splits at its second "=" and keeps "A=B", and an empty value is still a
  // tag. "threads=3" reaches no settings list. reservoir, cutoff and acutoff set EncoderOptions;
  // id3v2_version, write_xing and ab do not.
  const struct {
    std::vector<std::string> Lines;
    std::vector<std::string> InputLines;
    std::vector<std::string> OutputLines;
    TTagList Tags;
    int ThreadCount;
    bool EncoderOptions;
    int64_t StartUs, RecordingUs;
    int32_t SampleRate;
  } Cases[] = {
      {{}, {}, {}, {}, 0, false, 0, 0, 0},
      {{"ar=22050", "ss=1", "t=2"}, {"ss=1"}, {"ar=22050", "t=2"}, {}, 0, false, 1000000, 2000000, 22050},
      {{"itsoffset=0.5", "ss=1:02.5", "ss=3"}, {"itsoffset=0.5", "ss=1:02.5", "ss=3"}, {}, {}, 0, false, 3000000, 0, 0},
      {{"t=00:01:30"}, {}, {"t=00:01:30"}, {}, 0, false, 0, 90000000, 0},
      {{"threads=3", "ac=1"}, {}, {"ac=1"}, {}, 3, false, 0, 0, 0},
      {{"metadata=title=A=B", "metadata=comment="}, {}, {}, {{"title", "A=B"}, {"comment", ""}}, 0, false, 0, 0, 0},
      {{"reservoir=0"}, {}, {"reservoir=0"}, {}, 0, true, 0, 0, 0},
      {{"cutoff=15000"}, {}, {"cutoff=15000"}, {}, 0, true, 0, 0, 0},
      {{"acutoff=15000"}, {}, {"acutoff=15000"}, {}, 0, true, 0, 0, 0},
      {{"id3v2_version=4"}, {}, {"id3v2_version=4"}, {}, 0, false, 0, 0, 0},
      {{"write_xing=0", "ab=128000"}, {}, {"write_xing=0", "ab=128000"}, {}, 0, false, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Lines));
    TCheckedOptions Checked;
    // Both fields start non-zero, so every case expecting 0 proves that the check resets them.
    Checked.ThreadCount = 99;  // left over from an earlier check: replaced
    Checked.StartUs = 7;
    std::string Error;
    ASSERT_TRUE(CheckExtraOptions(C.Lines, Checked, Error)) << Error;
    EXPECT_EQ(LinesOf(Checked.InputSettings), C.InputLines);
    EXPECT_EQ(LinesOf(Checked.OutputSettings), C.OutputLines);
    EXPECT_EQ(Checked.Tags, C.Tags);
    EXPECT_EQ(Checked.ThreadCount, C.ThreadCount);
    EXPECT_EQ(Checked.EncoderOptions, C.EncoderOptions);
    EXPECT_EQ(Checked.StartUs, C.StartUs);
    EXPECT_EQ(Checked.RecordingUs, C.RecordingUs);
    EXPECT_EQ(Checked.SampleRate, C.SampleRate);
  }
}

// The first refused line is named, whatever came before it.
TEST_F(ExtraOptions, TheRefusalNamesTheLine) {
  TCheckedOptions Checked;
  std::string Error;
  // Only reservoir=7 is named: the good line before it is passed over, and map=0:1 after it never
  // reaches the message.
  EXPECT_FALSE(CheckExtraOptions({"ar=22050", "reservoir=7", "map=0:1"}, Checked, Error));
  EXPECT_EQ(Error, "--opt reservoir=7: '7' is not a value reservoir takes (0 or 1)");
  EXPECT_FALSE(CheckExtraOptions({"ss=-1"}, Checked, Error));
  EXPECT_EQ(Error, "--opt ss=-1: ss takes a start position of 0 or more, not -1");
  // rfind at position 0 is a starts-with test, so the range text after "from " is left unchecked.
  EXPECT_FALSE(CheckExtraOptions({"compression_level=x"}, Checked, Error));
  EXPECT_EQ(Error.rfind("--opt compression_level=x: 'x' is not a value compression_level takes (from ", 0), 0u)
      << Error;
}

// Name matching ignores case, and a replacing tag keeps the user's spelling and moves to the end.
// An empty user value removes the carried tag. Of two user tags with one name, only the last is
// kept.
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
