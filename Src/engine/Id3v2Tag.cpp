/*
 * Builds an ID3v2.3 or 2.4 tag as one byte vector. Each text, comment and picture frame gets its
 * body from TextBody, CommentBody or PictureBody. PutFrame then wraps each body with its
 * four-character id, a size and two zero flag bytes. Id3v2TagBytes puts a ten-byte header with a
 * sync-safe size in front of all the frames. EncodingFor picks each frame's encoding once, from
 * every string in the frame, and PutText writes all of that frame's strings in it. Id3JoinedValues
 * is also used outside this file wherever one string must hold several values.
 */
#include "Id3v2Tag.h"

#include <algorithm>
#include <cstring>

namespace {

// These are the values of a frame's leading encoding byte, and only these three are ever written.
enum : uint8_t { Latin1 = 0, Utf16WithBom = 1, Utf8 = 3 };

using TBytes = std::vector<uint8_t>;

// In 2.3 an ASCII-only text may be written as Latin-1 byte for byte, because ASCII bytes read the
// same in UTF-8 and ISO-8859-1; any other text goes to UTF-16.
bool IsAscii(const std::string& AText) {
  return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

// The code points of a UTF-8 text; a byte that starts no character stands for itself.
std::vector<uint32_t> CodePoints(const std::string& AText) {
  std::vector<uint32_t> Points;
  for (size_t I = 0; I < AText.size();) {
    const auto Byte = static_cast<unsigned char>(AText[I]);
    // The lead byte gives the sequence length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // continuation byte or 0xF8 and above gives 0 and is kept as a single point.
    const int Length = Byte < 0x80 ? 1 : (Byte & 0xE0) == 0xC0 ? 2 : (Byte & 0xF0) == 0xE0 ? 3 : (Byte & 0xF8) == 0xF0 ? 4 : 0;
    bool Whole = Length > 0 && I + Length <= AText.size();
    for (int K = 1; Whole && K < Length; ++K) Whole = (static_cast<unsigned char>(AText[I + K]) & 0xC0) == 0x80;
    if (!Whole) {
      Points.push_back(Byte);
      ++I;
      continue;
    }
    // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07). For example "é" = C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    uint32_t Point = Length == 1 ? Byte : Byte & (0x7F >> Length);
    for (int K = 1; K < Length; ++K) Point = (Point << 6) | (static_cast<unsigned char>(AText[I + K]) & 0x3F);
    Points.push_back(Point);
    I += Length;
  }
  return Points;
}

// Writes little-endian units, matching the FF FE byte order mark that PutText writes in front.
void PutUtf16(TBytes& AOut, const std::string& AText) {
  for (uint32_t Point : CodePoints(AText)) {
    auto Unit = [&](uint32_t U) {
      AOut.push_back(static_cast<uint8_t>(U & 0xFF));
      AOut.push_back(static_cast<uint8_t>(U >> 8));
    };
    // A point above the BMP becomes a surrogate pair. U+1F600 gives 0xF600, then 0xD800|0x3D and
    // 0xDC00|0x200, so D83D DE00.
    if (Point >= 0x10000) {
      Point -= 0x10000;
      Unit(0xD800 | (Point >> 10));
      Unit(0xDC00 | (Point & 0x3FF));
    } else {
      Unit(Point);
    }
  }
}

// One encoded string; AEnd adds its terminator.
void PutText(TBytes& AOut, uint8_t AEncoding, const std::string& AText, bool AEnd) {
  // Each UTF-16 string, description and every value alike, carries its own byte order mark and
  // ends in two zero bytes.
  if (AEncoding == Utf16WithBom) {
    AOut.push_back(0xFF);
    AOut.push_back(0xFE);
    PutUtf16(AOut, AText);
    if (AEnd) AOut.insert(AOut.end(), 2, 0);
    return;
  }
  // UTF-8 and ASCII-only Latin-1 text go in unchanged.
  AOut.insert(AOut.end(), AText.begin(), AText.end());
  if (AEnd) AOut.push_back(0);
}

}  // namespace

std::string Id3JoinedValues(const TId3TextFrame& AFrame) {
  // The frames of people; their values are joined with "/" and all other frames' values with "; ".
  static const char* const People[] = {"TCOM", "TEXT", "TOLY", "TOPE", "TPE1", "TPE2", "TPE3", "TPE4"};
  const bool Names = std::any_of(std::begin(People), std::end(People), [&](const char* P) { return AFrame.Id == P; });
  std::string Joined;
  // Empty values before the first non-empty one add no separator: {"", "B"} gives "B", while TPE1
  // {"A", "B"} gives "A/B".
  for (const std::string& Value : AFrame.Values) Joined += (Joined.empty() ? "" : Names ? "/" : "; ") + Value;
  return Joined;
}

namespace {

// 2.3 has no UTF-8 encoding byte, so any non-ASCII string switches the whole frame to UTF-16.
uint8_t EncodingFor(int AVersion, const std::vector<std::string>& ATexts) {
  if (AVersion >= 4) return Utf8;
  return std::all_of(ATexts.begin(), ATexts.end(), IsAscii) ? Latin1 : Utf16WithBom;
}

// A sync-safe size uses 7 bits per byte. 300 is written 00 00 02 2C sync-safe and 00 00 01 2C
// plain.
void PutSize(TBytes& AOut, uint32_t ASize, bool ASyncSafe) {
  for (int Shift = 3; Shift >= 0; --Shift)
    AOut.push_back(static_cast<uint8_t>(ASyncSafe ? (ASize >> (7 * Shift)) & 0x7F : (ASize >> (8 * Shift)) & 0xFF));
}

// Frame sizes are plain in 2.3 and sync-safe in 2.4.
void PutFrame(TBytes& AOut, int AVersion, const std::string& AId, const TBytes& ABody) {
  AOut.insert(AOut.end(), AId.begin(), AId.end());
  PutSize(AOut, static_cast<uint32_t>(ABody.size()), AVersion >= 4);
  AOut.insert(AOut.end(), 2, 0);  // no flags
  AOut.insert(AOut.end(), ABody.begin(), ABody.end());
}

TBytes TextBody(int AVersion, const TId3TextFrame& AFrame) {
  std::vector<std::string> Values = AFrame.Values;
  // 2.3 gets one joined value. 2.4 keeps the list, NUL-separated, with no terminator after the
  // last value.
  if (AVersion < 4 && Values.size() > 1) Values = {Id3JoinedValues(AFrame)};
  const bool User = AFrame.Id == "TXXX";
  std::vector<std::string> All = Values;
  // For TXXX the description takes part in the encoding choice and is written first, with its
  // terminator.
  if (User) All.push_back(AFrame.Description);
  const uint8_t Encoding = EncodingFor(AVersion, All);
  TBytes Body{Encoding};
  if (User) PutText(Body, Encoding, AFrame.Description, true);
  for (size_t I = 0; I < Values.size(); ++I) PutText(Body, Encoding, Values[I], I + 1 < Values.size());
  return Body;
}

TBytes CommentBody(int AVersion, const TId3CommentFrame& AFrame) {
  const uint8_t Encoding = EncodingFor(AVersion, {AFrame.Description, AFrame.Text});
  TBytes Body{Encoding};
  // The language is cut or padded to three bytes: "en" becomes "en ".
  std::string Language = AFrame.Language.substr(0, 3);
  Language.resize(3, ' ');
  Body.insert(Body.end(), Language.begin(), Language.end());
  PutText(Body, Encoding, AFrame.Description, true);
  PutText(Body, Encoding, AFrame.Text, false);
  return Body;
}

TBytes PictureBody(int AVersion, const TId3PictureFrame& AFrame) {
  const uint8_t Encoding = EncodingFor(AVersion, {AFrame.Description});
  TBytes Body{Encoding};
  // The MIME type is always written as plain bytes with one zero terminator, whatever the frame's
  // encoding.
  Body.insert(Body.end(), AFrame.MimeType.begin(), AFrame.MimeType.end());
  Body.push_back(0);
  Body.push_back(AFrame.Type);
  PutText(Body, Encoding, AFrame.Description, true);
  Body.insert(Body.end(), AFrame.Data.begin(), AFrame.Data.end());
  return Body;
}

// A frame whose values are all empty, or that has none, is left out.
bool Says(const std::vector<std::string>& AValues) {
  return std::any_of(AValues.begin(), AValues.end(), [](const std::string& V) { return !V.empty(); });
}

}  // namespace

std::vector<uint8_t> Id3v2TagBytes(const TId3v2Tag& ATag) {
  // Any version below 4 is written as 2.3.
  const int Version = ATag.Version >= 4 ? 4 : 3;
  TBytes Frames;
  for (const TId3TextFrame& F : ATag.Texts)
    if (F.Id.size() == 4 && Says(F.Values)) PutFrame(Frames, Version, F.Id, TextBody(Version, F));
  for (const TId3CommentFrame& F : ATag.Comments)
    if (F.Id.size() == 4 && !F.Text.empty()) PutFrame(Frames, Version, F.Id, CommentBody(Version, F));
  for (const TId3PictureFrame& F : ATag.Pictures)
    if (!F.Data.empty()) PutFrame(Frames, Version, "APIC", PictureBody(Version, F));
  // The header is "ID3", the major version, revision 0 and flags 0, then the size of all frames.
  TBytes Tag{'I', 'D', '3', static_cast<uint8_t>(Version), 0, 0};
  PutSize(Tag, static_cast<uint32_t>(Frames.size()), true);
  Tag.insert(Tag.end(), Frames.begin(), Frames.end());
  return Tag;
}
