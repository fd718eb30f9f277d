// Which ID3 tags an MP3 output gets.
#pragma once

struct TId3Choice {
  bool Version24 = false;  // ID3v2.4 instead of 2.3, which more players read
  bool Version1 = false;   // an ID3v1 tag at the end as well
};
