/*
 * Reads the Vorbis comments of a FLAC or Ogg file straight from its bytes and splits each comment
 * at its first '=' into a name and a value. ReadVorbisComments opens the file, skips any ID3v2 tag
 * in front, and picks a reader by the four magic bytes. FlacComments walks the metadata blocks to
 * the comment block. OggComments joins the second packet of the first stream out of its pages.
 * Both hand the stored block to ParseVorbisCommentBlock. ReadAt does every read and reports a
 * short read as false, so damaged or truncated files yield an empty list.
 */
#include "VorbisComments.h"

#include <cstdint>
#include <fstream>

namespace {

using TComments = std::vector<std::pair<std::string, std::string>>;

// Comment blocks larger than this are not tags but damage.
constexpr size_t MaxBlock = 64u << 20;

// The byte at AAt is the least significant: bytes 01 02 03 04 give 0x04030201.
uint32_t LittleEndian32(const std::string& ABytes, size_t AAt) {
  uint32_t Value = 0;
  for (int I = 3; I >= 0; --I) Value = (Value << 8) | static_cast<unsigned char>(ABytes[AAt + I]);
  return Value;
}

// Reads ACount bytes, most significant first. FLAC uses this for its 3-byte block lengths.
uint32_t BigEndian(const std::string& ABytes, size_t AAt, int ACount) {
  uint32_t Value = 0;
  for (int I = 0; I < ACount; ++I) Value = (Value << 8) | static_cast<unsigned char>(ABytes[AAt + I]);
  return Value;
}

bool ReadAt(std::ifstream& AIn, std::streamoff AAt, size_t ACount, std::string& ABytes) {
  ABytes.assign(ACount, '\0');
  // A read past the end leaves the stream failed, so the flags are cleared before each seek.
  AIn.clear();
  AIn.seekg(AAt);
  AIn.read(ABytes.data(), static_cast<std::streamsize>(ACount));
  return static_cast<size_t>(AIn.gcount()) == ACount;
}

// An ID3v2 tag some programs put in front of FLAC: its size with the header.
std::streamoff Id3v2Size(std::ifstream& AIn) {
  std::string Header;
  if (!ReadAt(AIn, 0, 10, Header) || Header.compare(0, 3, "ID3") != 0) return 0;
  uint32_t Size = 0;
  // ID3v2 sizes are syncsafe: each of the four bytes holds 7 bits.
  for (int I = 6; I < 10; ++I) Size = (Size << 7) | (static_cast<unsigned char>(Header[I]) & 0x7F);
  // The 10-byte header, the body, and another 10 bytes when flag bit 0x10 announces a footer.
  return 10 + static_cast<std::streamoff>(Size) + ((Header[5] & 0x10) ? 10 : 0);
}

TComments FlacComments(std::ifstream& AIn, std::streamoff AStart) {
  // Skips the four magic bytes to reach the first metadata block header.
  std::streamoff At = AStart + 4;
  std::string Header, Block;
  while (ReadAt(AIn, At, 4, Header)) {
    // Per FLAC, the top bit marks the last metadata block and the low 7 bits give its type; type 4
    // holds the Vorbis comments.
    const bool Last = (Header[0] & 0x80) != 0;
    const uint32_t Length = BigEndian(Header, 1, 3);
    if ((Header[0] & 0x7F) == 4) return ReadAt(AIn, At + 4, Length, Block) ? ParseVorbisCommentBlock(Block) : TComments{};
    if (Last) break;
    At += 4 + Length;
  }
  return {};
}

// The second packet of the first logical stream: the comment header of Vorbis and Opus.
TComments OggComments(std::ifstream& AIn) {
  std::string Packet, Header, Segments, Data;
  int Packets = 0;
  std::streamoff At = 0;
  uint32_t Serial = 0;
  while (Packets < 2 && ReadAt(AIn, At, 27, Header) && Header.compare(0, 4, "OggS") == 0) {
    // The stream serial number sits at offset 14 of the 27-byte page header; the first page fixes
    // which stream is read.
    const uint32_t PageSerial = LittleEndian32(Header, 14);
    if (At == 0) Serial = PageSerial;
    const auto Count = static_cast<unsigned char>(Header[26]);
    if (!ReadAt(AIn, At + 27, Count, Segments)) break;
    size_t Body = 0;
    for (char S : Segments) Body += static_cast<unsigned char>(S);
    if (!ReadAt(AIn, At + 27 + Count, Body, Data)) break;
    At += 27 + Count + static_cast<std::streamoff>(Body);
    // Pages of other interleaved streams are skipped after At has already moved past them.
    if (PageSerial != Serial) continue;
    size_t Offset = 0;
    for (char S : Segments) {
      const auto Lacing = static_cast<unsigned char>(S);
      if (Packets == 1) Packet.append(Data, Offset, Lacing);
      Offset += Lacing;
      if (Packet.size() > MaxBlock) return {};
      // A lacing value below 255 ends a packet. Packet 0 is only counted, and only packet 1's
      // bytes are kept, across pages if needed.
      if (Lacing < 255 && ++Packets == 2) break;
    }
  }
  if (Packets < 2) return {};
  if (Packet.compare(0, 7, "\x03vorbis") == 0) return ParseVorbisCommentBlock(Packet.substr(7));
  if (Packet.compare(0, 8, "OpusTags") == 0) return ParseVorbisCommentBlock(Packet.substr(8));
  return {};
}

}  // namespace

TComments ParseVorbisCommentBlock(const std::string& ABlock) {
  TComments Comments;
  if (ABlock.size() < 8) return Comments;
  // Skips the length-prefixed vendor string to reach the comment count.
  size_t At = 4 + static_cast<size_t>(LittleEndian32(ABlock, 0));
  if (At + 4 > ABlock.size()) return Comments;
  uint32_t Count = LittleEndian32(ABlock, At);
  At += 4;
  for (; Count > 0 && At + 4 <= ABlock.size(); --Count) {
    const size_t Length = LittleEndian32(ABlock, At);
    At += 4;
    // Compared as a remainder, so a huge stored length cannot overflow At.
    if (Length > ABlock.size() - At) break;
    const std::string Comment = ABlock.substr(At, Length);
    At += Length;
    const size_t Equal = Comment.find('=');
    // Comments without '=' or with an empty name are dropped.
    if (Equal != std::string::npos && Equal > 0) Comments.emplace_back(Comment.substr(0, Equal), Comment.substr(Equal + 1));
  }
  return Comments;
}

TComments ReadVorbisComments(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  if (!In) return {};
  const std::streamoff Start = Id3v2Size(In);
  std::string Magic;
  if (!ReadAt(In, Start, 4, Magic)) return {};
  if (Magic == "fLaC") return FlacComments(In, Start);
  // Ogg is only read when the file starts with its page, with no ID3 tag before it.
  if (Start == 0 && Magic == "OggS") return OggComments(In);
  return {};
}
