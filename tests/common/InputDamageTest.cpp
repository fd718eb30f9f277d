/*
 * Checks the text DamageOf gives for a reading. It says nothing when the reading is whole, of
 * unknown length, longer than declared, or short by no more than one second or 1 %, whichever is
 * larger. Otherwise it gives the decoded and declared lengths and any decode or read errors,
 * joined by commas.
 */
#include "InputDamage.h"

#include <gtest/gtest.h>

TEST(InputDamage, WhatWasLostIsSaidAndAWholeReadingSaysNothing) {
  const struct {
    const char* Name;
    TReadingFigures Figures;
    const char* Says;
  } Cases[] = {
      {"whole", {10000, 10000, 0, 0}, ""},
      {"length unknown", {130, 0, 0, 0}, ""},
      {"a second short is within the margin", {9000, 10000, 0, 0}, ""},
      {"just over a second short", {8999, 10000, 0, 0}, "decoded 0:08.9 of 0:10.0"},
      {"junk spliced in", {7600, 10000, 3, 0}, "decoded 0:07.6 of 0:10.0, 3 decode errors"},
      {"cut to a fraction", {130, 20000, 0, 0}, "decoded 0:00.1 of 0:20.0"},
      {"errors without loss", {10000, 10000, 1, 0}, "1 decode error"},
      {"read errors", {10000, 10000, 0, 2}, "2 read errors"},
      // An hour's 1 % is 36 s: the encoder's frames and a container's rounding never
      // come near it, a lost chunk does.
      {"an hour 30 s short", {3570000, 3600000, 0, 0}, ""},
      {"an hour 40 s short", {3560000, 3600000, 0, 0}, "decoded 59:20.0 of 1:00:00.0"},
      {"longer than declared", {12000, 10000, 0, 0}, ""},
  };
  // Figures are decoded and declared milliseconds, then the error counts; 8999 shows as 0:08.9,
  // cut rather than rounded.
  for (const auto& C : Cases) EXPECT_EQ(DamageOf(C.Figures), C.Says) << C.Name;
}
