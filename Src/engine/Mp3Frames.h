// MPEG audio Layer III frames as bytes: their headers, side information and main data,
// and a re-packer that joins frames of several encodes (each with its own use of the bit
// reservoir) into one valid stream. No codec library is called here.
//
// A Layer III frame is a 4-byte header, an optional 2-byte CRC, the side information
// (17 or 32 bytes for MPEG-1, 9 or 17 for MPEG-2 and 2.5) and a data area. A frame's
// main data (scale factors and Huffman codes, part2_3_length bits per granule and
// channel) starts main_data_begin bytes before its own data area, in the data areas of
// earlier frames (the bit reservoir), and ends in its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum class TMpegVersion { Mpeg1, Mpeg2, Mpeg25 };

struct TMp3Header {
  TMpegVersion Version = TMpegVersion::Mpeg1;
  int BitRateIndex = 0;  // 1 to 14
  int BitRate = 0;       // bit/s
  int SampleRate = 0;    // Hz
  bool Padding = false;
  bool Crc = false;  // a CRC-16 follows the header
  int ChannelMode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int Channels = 0;
  int Size = 0;          // bytes of the whole frame
  int SideInfoSize = 0;  // bytes
  int SamplesPerFrame = 0;
  int Granules = 0;         // 2 for MPEG-1, 1 otherwise
  int MaxMainDataBegin = 0;  // 511 for MPEG-1, 255 otherwise
  int DataOffset() const { return 4 + (Crc ? 2 : 0) + SideInfoSize; }  // where the data area starts
  int DataAreaSize() const { return Size - DataOffset(); }
};

// Reads a 4-byte header. False with the reason for anything but a Layer III header of a
// known bit rate and sample rate (free format, Layer I or II, bad sync and reserved
// values are refused).
bool ParseMp3Header(const uint8_t* AData, size_t ASize, TMp3Header& AHeader, std::string& AError);

// The frame size in bytes of a header with these values.
int Mp3FrameSize(TMpegVersion AVersion, int ABitRateIndex, int ASampleRate, bool APadding);
// Bit rate in bit/s of an index (0 or 15: none).
int Mp3BitRate(TMpegVersion AVersion, int ABitRateIndex);

// One frame with its main data pulled out of the reservoir.
struct TMp3Frame {
  TMp3Header Header;
  std::vector<uint8_t> HeaderAndSideInfo;  // the frame's first DataOffset() bytes, as read
  int MainDataBegin = 0;                   // as read
  int MainDataBits = 0;                    // the sum of part2_3_length
  std::vector<uint8_t> MainData;           // ceil(MainDataBits / 8) bytes
  // A LAME/Xing information frame ("Info", "Xing"): it holds no sound and its data area
  // no main data of others.
  bool TagFrame = false;
  std::vector<uint8_t> TagBytes;  // a tag frame's data area
};

// Splits the frames of one stream, in order, and takes each frame's main data out of
// the reservoir the stream's earlier frames hold.
class TMp3FrameReader {
public:
  // One whole frame (exactly its header's size). False with the reason when it is no
  // Layer III frame this reader understands, is cut short, or its main data would begin
  // before the stream's first byte or reach past its own end.
  bool Read(const uint8_t* AData, size_t ASize, TMp3Frame& AFrame, std::string& AError);
  // Splits a whole stream of frames (no ID3 tags) and reads each.
  bool ReadAll(const std::vector<uint8_t>& AStream, std::vector<TMp3Frame>& AFrames, std::string& AError);

private:
  std::vector<uint8_t> FReservoir;  // the data areas read so far (the last 511 bytes kept)
};

// Re-packs frames into one stream: frames in order, each frame's main data as early as
// the reservoir allows, main_data_begin written afresh (and the CRC with it). A frame
// keeps its own bit rate when its main data fits; otherwise, when allowed, it takes the
// smallest higher bit rate of its version that makes it fit.
class TMp3Repacker {
public:
  enum class TAdd { Added, DoesNotFit, Refused };
  explicit TMp3Repacker(bool AGrowFrames = true) : FGrowFrames(AGrowFrames) {}

  // Adds the next frame. DoesNotFit: its main data fits in no frame size allowed (the
  // caller encodes its audio again with the reservoir off and adds that frame instead);
  // Refused: it is of another version, sample rate or channel count than the frames
  // before. Neither changes the stream.
  TAdd Add(const TMp3Frame& AFrame, std::string& AError);
  // The frames no later frame can add to any more, as bytes; all of them after Finish.
  std::vector<uint8_t> TakeFinished();
  void Finish();
  int64_t FrameCount() const { return FFrameCount; }

private:
  struct TOutFrame {
    std::vector<uint8_t> Bytes;
    int DataOffset = 0;     // where its data area starts in its bytes
    int64_t DataStart = 0;  // where its data area starts in the stream's data space
    int64_t AreaEnd() const { return DataStart + static_cast<int64_t>(Bytes.size()) - DataOffset; }
  };
  void WriteMainData(int64_t APosition, const std::vector<uint8_t>& AData);

  bool FGrowFrames;
  std::deque<TOutFrame> FPending;
  std::vector<uint8_t> FFinished;
  int64_t FDataEnd = 0;      // the end of the data space written so far
  int64_t FMainDataEnd = 0;  // the end of the last main data placed
  int64_t FFrameCount = 0;
  bool FHaveFirst = false;
  TMp3Header FFirst;
};

// CRC-16 of a protected frame (polynomial 0x8005, start 0xFFFF) over the header's last
// two bytes and the side information.
uint16_t Mp3FrameCrc(const uint8_t* AFrame, const TMp3Header& AHeader);
