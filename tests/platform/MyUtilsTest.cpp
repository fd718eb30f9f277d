/*
 * Checks the text, path, file and number helpers, mostly with tables of cases that each call the
 * helper and carry the input text into any failure message. SplitText edits its source in place,
 * and ParseInteger is run into both a 32-bit and a 64-bit target. LeadingInteger only finds the
 * number, and its range is checked by ParseInteger.
 */
#include <gtest/gtest.h>

#include <string>

#include "MyUtils.h"
#include "TestSupport.h"

// SplitText returns the text before the first separator. With Remove set, the source keeps only
// what follows that separator; with no separator the whole text is the head and the source ends
// empty. Without Remove, the source is left as it was.
TEST(SplitText, TakesTheHeadAndOptionallyRemovesIt) {
  struct TCase {
    std::string Source, Separator;
    bool Remove;
    std::string Head, Rest;
  } Cases[] = {
      {"a=b", "=", true, "a", "b"},
      {"a=b=c", "=", true, "a", "b=c"},
      {"a=b", "=", false, "a", "a=b"},
      {"abc", "=", true, "abc", ""},
      {"abc", "=", false, "abc", "abc"},
      {"=x", "=", true, "", "x"},
      {"x=", "=", true, "x", ""},
      {"", ",", true, "", ""},
      {"one, two", ", ", true, "one", "two"},
  };
  for (const TCase& C : Cases) {
    // This is a copy, because SplitText changes its first argument and the case table is const.
    std::string Source = C.Source;
    EXPECT_EQ(SplitText(Source, C.Separator, C.Remove), C.Head) << C.Source;
    EXPECT_EQ(Source, C.Rest) << C.Source;
  }
}

// An empty file has to give 0, so that an empty file can be told apart from the -1 of a path that
// is no regular file.
TEST(FileSizeOf, IsMinusOneOnlyForMissingFiles) {
  TTempDir Dir;
  EXPECT_EQ(FileSizeOf(Dir.File("missing")), -1);
  EXPECT_EQ(FileSizeOf(Dir.Path()), -1) << "a folder is no file";
  WriteTextFile(Dir.File("empty"), "");
  EXPECT_EQ(FileSizeOf(Dir.File("empty")), 0);
  WriteTextFile(Dir.File("five"), "12345");
  EXPECT_EQ(FileSizeOf(Dir.File("five")), 5);
}

TEST(FormatText, FormatsTextsOfAnyLength) {
  EXPECT_EQ(FormatText("%s-%d", "x", 42), "x-42");
  const std::string Long(5000, 'y');
  // A 5000-character argument checks that the result is not cut short at any fixed buffer size.
  EXPECT_EQ(FormatText("<%s>", Long.c_str()), "<" + Long + ">");
  // With no arguments at all, "%%" must still come out as a single percent sign.
  EXPECT_EQ(FormatText("100%%"), "100%");
}

TEST(PathHelpers, TrailingDelimiterAndCase) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
  // An empty path stays empty instead of turning into "/".
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
  EXPECT_EQ(LowerCase("MiXeD"), "mixed");
}

TEST(ParseInteger, TakesOnlyAWholeDecimalIntegerInRange) {
  // Sentinel values that each case starts from, so a failed parse can be shown to leave its target
  // untouched.
  constexpr int32_t Untouched32 = 12345;
  constexpr int64_t Untouched64 = 67890;
  struct TCase {
    std::string_view Text;
    bool Ok32;
    int32_t Value32;
    bool Ok64;
    // The cases allow one sign and leading zeros, and reject blanks, hex, exponents, decimals and
    // an embedded NUL (the two-byte view "5\0"). The edge cases are the limits of each type:
    // 2147483648 fails for 32 bits but fits 64 bits.
    int64_t Value64;
  } Cases[] = {
      {"0", true, 0, true, 0},
      {"42", true, 42, true, 42},
      {"-7", true, -7, true, -7},
      {"+7", true, 7, true, 7},
      {"007", true, 7, true, 7},
      {"-0", true, 0, true, 0},
      {"", false, 0, false, 0},
      {"+", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"+-5", false, 0, false, 0},
      {"-+5", false, 0, false, 0},
      {"++5", false, 0, false, 0},
      {"--5", false, 0, false, 0},
      {" 5", false, 0, false, 0},
      {"5 ", false, 0, false, 0},
      {"5x", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"1e3", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
      {std::string_view("5\0", 2), false, 0, false, 0},
      {"2147483647", true, INT32_MAX, true, INT32_MAX},
      {"-2147483648", true, INT32_MIN, true, INT32_MIN},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {"9223372036854775807", false, 0, true, INT64_MAX},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      {"9223372036854775808", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
  };
  for (const TCase& C : Cases) {
    int32_t Value32 = Untouched32;
    int64_t Value64 = Untouched64;
    EXPECT_EQ(ParseInteger(C.Text, Value32), C.Ok32) << "'" << C.Text << "'";
    EXPECT_EQ(Value32, C.Ok32 ? C.Value32 : Untouched32) << "'" << C.Text << "'";
    EXPECT_EQ(ParseInteger(C.Text, Value64), C.Ok64) << "'" << C.Text << "'";
    EXPECT_EQ(Value64, C.Ok64 ? C.Value64 : Untouched64) << "'" << C.Text << "'";
  }
}

// LeadingInteger skips leading whitespace and returns a view of one optional sign followed by
// digits, with no range check.
TEST(LeadingInteger, FindsTheNumberAtTheFrontAfterBlanks) {
  struct TCase {
    std::string_view Text, Number;
  } Cases[] = {
      {"12/3", "12"},
      {"  12/3", "12"},
      {"\t\n\v\f\r 9", "9"},
      {"-5,6", "-5"},
      {"+7x", "+7"},
      {"2024-05-01", "2024"},
      {"99999999999999999999", "99999999999999999999"},  // the range is ParseInteger's to judge
      {"x5", ""},
      {"", ""},
      {"   ", ""},
      {"- 5", ""},
      {"+", ""},
      {"+-5", ""},
  };
  for (const TCase& C : Cases) {
    const std::string_view Number = LeadingInteger(C.Text);
    EXPECT_EQ(Number, C.Number) << "'" << C.Text << "'";
    // The caller goes on after the number; with none there, at the start.
    if (Number.empty()) {
      // Comparing data pointers, not just contents, pins an empty result to the start of the text.
      EXPECT_EQ(Number.data(), C.Text.data()) << "'" << C.Text << "'";
    }
  }
}
