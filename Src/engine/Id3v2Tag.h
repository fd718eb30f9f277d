// An ID3v2 tag the engine writes itself, ahead of an MP3 muxer's own header: the
// muxer writes text frames and pictures only, so comments and lyrics would become
// user-defined text frames and pictures would lose their types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A text frame ("TIT2", "TPE1", ...) or, with Id "TXXX", a user-defined one named by
// Description. Several values become a list: NUL-separated in 2.4, joined in 2.3
// ("/" for the frames of people, "; " for the rest).
struct TId3TextFrame {
  std::string Id;
  std::string Description;  // TXXX only
  std::vector<std::string> Values;
};

// A comment ("COMM") or unsynchronised lyrics ("USLT").
struct TId3CommentFrame {
  std::string Id = "COMM";
  std::string Language = "und";  // three letters of ISO 639-2
  std::string Description;
  std::string Text;
};

// An attached picture ("APIC"), its bytes as they are.
struct TId3PictureFrame {
  std::string MimeType;   // "image/png", "image/jpeg", ...
  uint8_t Type = 3;       // 3 front cover, 4 back cover, ... as ID3 numbers them
  std::string Description;
  std::vector<uint8_t> Data;
};

struct TId3v2Tag {
  // 3 or 4; 0: the engine writes no tag of its own and the muxer writes its own.
  int Version = 0;
  std::vector<TId3TextFrame> Texts;
  std::vector<TId3CommentFrame> Comments;
  std::vector<TId3PictureFrame> Pictures;
};

// The whole tag, header and frames, as it goes at the start of the file; texts are
// UTF-8 in, ISO-8859-1 where they are plain ASCII and UTF-16 otherwise in 2.3, UTF-8
// in 2.4. Frames with nothing to say are left out.
std::vector<uint8_t> Id3v2TagBytes(const TId3v2Tag& ATag);

// A text frame's values as one text, as 2.3 (and ID3v1) hold them: names of people
// separated by "/", other values by "; ".
std::string Id3JoinedValues(const TId3TextFrame& AFrame);
