/*
 * Parses MPEG Layer III frame headers and re-packs the frames' main data. TMp3FrameReader takes
 * frames in stream order and keeps up to 511 bytes of recent data areas as a reservoir. With it,
 * each frame's main data, which main_data_begin can start inside earlier frames, is gathered into
 * one piece. TMp3Repacker takes those frames through Add, again in order, and lays their main data
 * back into one running data space. It picks for each frame the lowest bit rate, from the input's
 * own upward, whose frame holds the data, then rewrites the bit rate index, main_data_begin and
 * CRC. Finished frames are collected through TakeFinished, and Finish flushes the rest after the
 * last Add.
 */
#include "Mp3Frames.h"

#include <algorithm>
#include <cstring>

namespace {

// Layer III bit rates in kbit/s by index, for MPEG-1 and for MPEG-2 and 2.5.
constexpr int BitRatesMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int BitRatesMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
// The rows are indexed by TMpegVersion's integer value and the columns by the header's sample rate
// index.
constexpr int SampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

int VersionRow(TMpegVersion AVersion) { return static_cast<int>(AVersion); }

// Reads bits from the most significant one on.
class TBitReader {
public:
  // FBit counts bits from the first byte's most significant bit.
  TBitReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  bool Read(int ACount, int& AValue) {
    AValue = 0;
    for (int I = 0; I < ACount; ++I, ++FBit) {
      // On running out, Read returns false and leaves AValue holding the bits read so far.
      if (FBit / 8 >= FSize) return false;
      AValue = (AValue << 1) | ((FData[FBit / 8] >> (7 - FBit % 8)) & 1);
    }
    return true;
  }
  bool Skip(int ACount) {
    FBit += ACount;
    // The check is made after moving, so reaching exactly the end is allowed.
    return FBit <= FSize * 8;
  }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FBit = 0;
};

// main_data_begin and the sum of part2_3_length from the side information.
bool ReadSideInfo(const uint8_t* ASide, const TMp3Header& AHeader, int& AMainDataBegin, int& AMainDataBits) {
  // The bit counts add up to SideInfoSize. For MPEG-1 stereo: 9 + 3 + 8 scfsi bits, plus 2
  // granules × 2 channels × 59 bits, gives 256 bits, or 32 bytes. For MPEG-2 mono: 8 + 1 + 63
  // gives 72 bits, or 9 bytes.
  TBitReader Bits(ASide, static_cast<size_t>(AHeader.SideInfoSize));
  const bool Mpeg1 = AHeader.Version == TMpegVersion::Mpeg1;
  const bool Mono = AHeader.Channels == 1;
  if (!Bits.Read(Mpeg1 ? 9 : 8, AMainDataBegin)) return false;
  if (!Bits.Skip(Mpeg1 ? (Mono ? 5 : 3) : (Mono ? 1 : 2))) return false;
  if (Mpeg1 && !Bits.Skip(4 * AHeader.Channels)) return false;  // scfsi
  AMainDataBits = 0;
  for (int Granule = 0; Granule < AHeader.Granules; ++Granule)
    for (int Channel = 0; Channel < AHeader.Channels; ++Channel) {
      int Length = 0;
      // Of each granule's 59 or 63 bits, only the leading 12-bit part2_3_length is kept.
      if (!Bits.Read(12, Length) || !Bits.Skip(Mpeg1 ? 47 : 51)) return false;
      AMainDataBits += Length;
    }
  return true;
}

// The 9-bit MPEG-1 field spans byte 0 and the top bit of byte 1, and byte 1's other seven bits are
// kept. 300 gives byte 0 = 0x96 with the top bit 0. The caller keeps AValue within
// MaxMainDataBegin.
void WriteMainDataBegin(uint8_t* ASide, const TMp3Header& AHeader, int AValue) {
  if (AHeader.Version == TMpegVersion::Mpeg1) {
    ASide[0] = static_cast<uint8_t>(AValue >> 1);
    ASide[1] = static_cast<uint8_t>((ASide[1] & 0x7F) | ((AValue & 1) << 7));
  } else {
    ASide[0] = static_cast<uint8_t>(AValue);
  }
}

bool IsTagFrame(const uint8_t* AFrame, const TMp3Header& AHeader) {
  // Side points past the header and any CRC to the side information.
  const uint8_t* Side = AFrame + AHeader.DataOffset() - AHeader.SideInfoSize;
  // An encoder information frame has all-zero side information and a data area starting with
  // "Xing" or "Info".
  if (AHeader.DataAreaSize() < 4 || std::any_of(Side, Side + AHeader.SideInfoSize, [](uint8_t B) { return B != 0; }))
    return false;
  const uint8_t* Area = AFrame + AHeader.DataOffset();
  return std::memcmp(Area, "Xing", 4) == 0 || std::memcmp(Area, "Info", 4) == 0;
}

}  // namespace

int Mp3BitRate(TMpegVersion AVersion, int ABitRateIndex) {
  // Index 0 (free format) and 15 (reserved) give 0.
  if (ABitRateIndex < 1 || ABitRateIndex > 14) return 0;
  return 1000 * (AVersion == TMpegVersion::Mpeg1 ? BitRatesMpeg1 : BitRatesMpeg2)[ABitRateIndex];
}

int Mp3FrameSize(TMpegVersion AVersion, int ABitRateIndex, int ASampleRate, bool APadding) {
  if (ASampleRate <= 0) return 0;
  const int Factor = AVersion == TMpegVersion::Mpeg1 ? 144 : 72;
  // For MPEG-1 at 128 kbit/s and 44100 Hz: 144 × 128000 / 44100 = 417, or 418 with padding. The 72
  // for MPEG-2 and 2.5 follows from their 576 samples per frame.
  return Factor * Mp3BitRate(AVersion, ABitRateIndex) / ASampleRate + (APadding ? 1 : 0);
}

bool ParseMp3Header(const uint8_t* AData, size_t ASize, TMp3Header& AHeader, std::string& AError) {
  if (ASize < 4) {
    AError = "a frame shorter than its header";
    return false;
  }
  // These are the eleven sync bits.
  if (AData[0] != 0xFF || (AData[1] & 0xE0) != 0xE0) {
    AError = "no frame sync";
    return false;
  }
  TMp3Header H;
  switch ((AData[1] >> 3) & 3) {
    case 0: H.Version = TMpegVersion::Mpeg25; break;
    case 2: H.Version = TMpegVersion::Mpeg2; break;
    case 3: H.Version = TMpegVersion::Mpeg1; break;
    default: AError = "a reserved MPEG version"; return false;
  }
  // The layer bits 01 mean Layer III.
  if (((AData[1] >> 1) & 3) != 1) {
    AError = "not Layer III";
    return false;
  }
  // A protection bit of 0 means a 16-bit CRC follows the four header bytes.
  H.Crc = (AData[1] & 1) == 0;
  H.BitRateIndex = AData[2] >> 4;
  // Free format is refused because the frame size cannot be computed from the header.
  if (H.BitRateIndex == 0) {
    AError = "free format (no bit rate index)";
    return false;
  }
  if (H.BitRateIndex == 15) {
    AError = "a reserved bit rate index";
    return false;
  }
  const int RateIndex = (AData[2] >> 2) & 3;
  if (RateIndex == 3) {
    AError = "a reserved sample rate index";
    return false;
  }
  if ((AData[3] & 3) == 2) {
    AError = "a reserved emphasis";
    return false;
  }
  H.BitRate = Mp3BitRate(H.Version, H.BitRateIndex);
  H.SampleRate = SampleRates[VersionRow(H.Version)][RateIndex];
  H.Padding = (AData[2] >> 1) & 1;
  H.ChannelMode = AData[3] >> 6;
  // Channel mode 3 is mono; every other mode carries two channels.
  H.Channels = H.ChannelMode == 3 ? 1 : 2;
  const bool Mpeg1 = H.Version == TMpegVersion::Mpeg1;
  H.Granules = Mpeg1 ? 2 : 1;
  H.SamplesPerFrame = Mpeg1 ? 1152 : 576;
  H.SideInfoSize = Mpeg1 ? (H.Channels == 1 ? 17 : 32) : (H.Channels == 1 ? 9 : 17);
  // These are the largest values the 9-bit or 8-bit main_data_begin field can hold.
  H.MaxMainDataBegin = Mpeg1 ? 511 : 255;
  H.Size = Mp3FrameSize(H.Version, H.BitRateIndex, H.SampleRate, H.Padding);
  if (H.Size < H.DataOffset()) {
    AError = "a frame too small for its side information";
    return false;
  }
  AHeader = H;
  return true;
}

uint16_t Mp3FrameCrc(const uint8_t* AFrame, const TMp3Header& AHeader) {
  uint16_t Crc = 0xFFFF;
  auto Feed = [&Crc](uint8_t AByte) {
    for (int Bit = 7; Bit >= 0; --Bit) {
      const bool Top = ((Crc >> 15) & 1) != ((AByte >> Bit) & 1);
      Crc = static_cast<uint16_t>(Crc << 1);
      if (Top) Crc ^= 0x8005;
    }
  };
  Feed(AFrame[2]);
  Feed(AFrame[3]);
  // This is only meaningful for frames with a CRC. The checksum covers header bytes 2 and 3 and
  // the side information, which starts at byte 6, after the CRC itself.
  for (int I = 0; I < AHeader.SideInfoSize; ++I) Feed(AFrame[6 + I]);
  return Crc;
}

// ---------------------------------------------------------------------------
// Reading

bool TMp3FrameReader::Read(const uint8_t* AData, size_t ASize, TMp3Frame& AFrame, std::string& AError) {
  TMp3Frame Frame;
  if (!ParseMp3Header(AData, ASize, Frame.Header, AError)) return false;
  const TMp3Header& H = Frame.Header;
  // The caller must pass exactly one frame; ReadAll slices the stream by header size.
  if (ASize != static_cast<size_t>(H.Size)) {
    AError = "a frame of " + std::to_string(ASize) + " bytes where its header says " + std::to_string(H.Size);
    return false;
  }
  Frame.HeaderAndSideInfo.assign(AData, AData + H.DataOffset());
  const uint8_t* Area = AData + H.DataOffset();
  const int AreaSize = H.DataAreaSize();
  // After an information frame the reservoir is empty, so the next frame's main_data_begin must be
  // 0.
  if (IsTagFrame(AData, H)) {
    // The reservoir starts again after the encoder's information frame.
    Frame.TagFrame = true;
    Frame.TagBytes.assign(Area, Area + AreaSize);
    FReservoir.clear();
    AFrame = std::move(Frame);
    return true;
  }
  if (!ReadSideInfo(AData + H.DataOffset() - H.SideInfoSize, H, Frame.MainDataBegin, Frame.MainDataBits)) {
    AError = "side information cut short";
    return false;
  }
  // main_data_begin counts bytes back from this frame's data area, so it cannot exceed what
  // earlier areas left.
  if (Frame.MainDataBegin > static_cast<int>(FReservoir.size())) {
    AError = "main_data_begin " + std::to_string(Frame.MainDataBegin) + " points before the stream (" +
             std::to_string(FReservoir.size()) + " bytes of reservoir)";
    return false;
  }
  // Bits are rounded up to whole bytes: 1001 bits give 126 bytes.
  const int Length = (Frame.MainDataBits + 7) / 8;
  if (Length > Frame.MainDataBegin + AreaSize) {
    AError = "main data of " + std::to_string(Length) + " bytes reaches past its frame";
    return false;
  }
  Frame.MainData.reserve(static_cast<size_t>(Length));
  // With a 300-byte reservoir, main_data_begin 100 and Length 250, the code takes
  // reservoir[200..300) and then 150 bytes from this area. With Length 60, all 60 bytes come from
  // the reservoir.
  const size_t Begin = FReservoir.size() - static_cast<size_t>(Frame.MainDataBegin);
  const size_t FromReservoir = std::min<size_t>(static_cast<size_t>(Frame.MainDataBegin), static_cast<size_t>(Length));
  Frame.MainData.insert(Frame.MainData.end(), FReservoir.begin() + static_cast<std::ptrdiff_t>(Begin),
                        FReservoir.begin() + static_cast<std::ptrdiff_t>(Begin + FromReservoir));
  Frame.MainData.insert(Frame.MainData.end(), Area, Area + (Length - static_cast<int>(FromReservoir)));
  // The whole area is kept, since later frames may take their main data from its tail.
  FReservoir.insert(FReservoir.end(), Area, Area + AreaSize);
  // 511 is the furthest back any version's main_data_begin can reach.
  if (FReservoir.size() > 511) FReservoir.erase(FReservoir.begin(), FReservoir.end() - 511);
  AFrame = std::move(Frame);
  return true;
}

bool TMp3FrameReader::ReadAll(const std::vector<uint8_t>& AStream, std::vector<TMp3Frame>& AFrames,
                              std::string& AError) {
  AFrames.clear();
  size_t Pos = 0;
  while (Pos < AStream.size()) {
    TMp3Header Header;
    // The header is parsed first only to learn the frame's length; Read then gets exactly that
    // slice.
    if (!ParseMp3Header(AStream.data() + Pos, AStream.size() - Pos, Header, AError) ||
        Pos + static_cast<size_t>(Header.Size) > AStream.size()) {
      // An empty error here means the header parsed but the frame runs past the stream's end.
      if (AError.empty()) AError = "the last frame is cut short";
      AError = "frame " + std::to_string(AFrames.size()) + ": " + AError;
      return false;
    }
    TMp3Frame Frame;
    // The reader's reservoir carries over from frame to frame, so the frames must come in stream
    // order.
    if (!Read(AStream.data() + Pos, static_cast<size_t>(Header.Size), Frame, AError)) {
      AError = "frame " + std::to_string(AFrames.size()) + ": " + AError;
      return false;
    }
    AFrames.push_back(std::move(Frame));
    Pos += static_cast<size_t>(Header.Size);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Re-packing

TMp3Repacker::TAdd TMp3Repacker::Add(const TMp3Frame& AFrame, std::string& AError) {
  const TMp3Header& In = AFrame.Header;
  // Release uses the first frame's MaxMainDataBegin, so every frame must share its version, rate
  // and channel count.
  if (FHaveFirst && (In.Version != FFirst.Version || In.SampleRate != FFirst.SampleRate ||
                     In.Channels != FFirst.Channels)) {
    AError = "a frame of another MPEG version, sample rate or channel count than the stream's";
    return TAdd::Refused;
  }
  if (AFrame.HeaderAndSideInfo.size() != static_cast<size_t>(In.DataOffset())) {
    AError = "a frame whose header and side information were not read whole";
    return TAdd::Refused;
  }
  TOutFrame Out;
  // The data space is all output data areas laid end to end; FDataEnd is where this frame's area
  // starts.
  Out.DataStart = FDataEnd;
  if (AFrame.TagFrame) {
    Out.Bytes = AFrame.HeaderAndSideInfo;
    Out.Bytes.insert(Out.Bytes.end(), AFrame.TagBytes.begin(), AFrame.TagBytes.end());
    Out.Bytes.resize(static_cast<size_t>(In.Size), 0);
    Out.DataOffset = In.DataOffset();
    FDataEnd += In.DataAreaSize();
    // An information frame's area holds no main data, so later main data starts after it.
    FMainDataEnd = FDataEnd;  // no main data goes into its area
    FPending.push_back(std::move(Out));
  } else {
    const int64_t Length = static_cast<int64_t>(AFrame.MainData.size());
    // Main data follows the previous frame's data but cannot start further back than
    // main_data_begin reaches. With FDataEnd 5000, FMainDataEnd 4600 and MPEG-1, Start is
    // max(4600, 4489) = 4600.
    const int64_t Start = std::max<int64_t>(FMainDataEnd, FDataEnd - In.MaxMainDataBegin);
    int Index = In.BitRateIndex;
    const int Last = FGrowFrames ? 14 : In.BitRateIndex;
    auto AreaOf = [&](int AIndex) {
      return Mp3FrameSize(In.Version, AIndex, In.SampleRate, In.Padding) - In.DataOffset();
    };
    while (Index <= Last && Start + Length > FDataEnd + AreaOf(Index)) ++Index;
    if (Index > Last) {
      AError = "its main data of " + std::to_string(Length) + " bytes fits in no frame of " +
               std::to_string(Mp3BitRate(In.Version, Last) / 1000) + " kbit/s or less here";
      return TAdd::DoesNotFit;
    }
    const int Size = Mp3FrameSize(In.Version, Index, In.SampleRate, In.Padding);
    Out.Bytes = AFrame.HeaderAndSideInfo;
    // The frame is zero-filled, so area bytes that no main data covers stay zero.
    Out.Bytes.resize(static_cast<size_t>(Size), 0);
    Out.DataOffset = In.DataOffset();
    // The bit rate index is the top nibble of byte 2; sample rate, padding and private bits are
    // kept.
    Out.Bytes[2] = static_cast<uint8_t>((Out.Bytes[2] & 0x0F) | (Index << 4));
    // The written main_data_begin is the distance from this area's start back to Start: 5000 −
    // 4600 = 400.
    WriteMainDataBegin(Out.Bytes.data() + In.DataOffset() - In.SideInfoSize, In, static_cast<int>(FDataEnd - Start));
    // The CRC covers byte 2 and main_data_begin, so it is recomputed after both are rewritten.
    if (In.Crc) {
      TMp3Header Written = In;
      Written.BitRateIndex = Index;
      const uint16_t Crc = Mp3FrameCrc(Out.Bytes.data(), Written);
      Out.Bytes[4] = static_cast<uint8_t>(Crc >> 8);
      Out.Bytes[5] = static_cast<uint8_t>(Crc & 0xFF);
    }
    FDataEnd += Size - In.DataOffset();
    FPending.push_back(std::move(Out));
    // This frame is already pending, so main data that runs past earlier areas can land in its
    // own.
    WriteMainData(Start, AFrame.MainData);
    FMainDataEnd = Start + Length;
  }
  if (!FHaveFirst) {
    FHaveFirst = true;
    FFirst = In;
  }
  ++FFrameCount;
  // A frame whose area ends before any later frame's main data can start is finished.
  const int64_t Earliest = std::max<int64_t>(FMainDataEnd, FDataEnd - FFirst.MaxMainDataBegin);
  while (!FPending.empty() && FPending.front().AreaEnd() <= Earliest) {
    FFinished.insert(FFinished.end(), FPending.front().Bytes.begin(), FPending.front().Bytes.end());
    FPending.pop_front();
  }
  return TAdd::Added;
}

// Each pending frame's data area covers [DataStart, AreaEnd) of the data space; the
// bytes go where they fall.
void TMp3Repacker::WriteMainData(int64_t APosition, const std::vector<uint8_t>& AData) {
  // FPending is ordered by DataStart. Frames ending before Position are skipped, and the copy
  // spills into the following frames.
  size_t Done = 0;
  int64_t Position = APosition;
  for (TOutFrame& Frame : FPending) {
    if (Done == AData.size()) break;
    if (Position >= Frame.AreaEnd()) continue;
    const size_t Count = std::min<size_t>(AData.size() - Done, static_cast<size_t>(Frame.AreaEnd() - Position));
    std::copy_n(AData.begin() + static_cast<std::ptrdiff_t>(Done), Count,
                Frame.Bytes.begin() + static_cast<std::ptrdiff_t>(Frame.DataOffset + (Position - Frame.DataStart)));
    Done += Count;
    Position += static_cast<int64_t>(Count);
  }
}

// Each finished byte is handed over exactly once.
std::vector<uint8_t> TMp3Repacker::TakeFinished() {
  std::vector<uint8_t> Bytes;
  Bytes.swap(FFinished);
  return Bytes;
}

void TMp3Repacker::Finish() {
  // Called after the last Add; every pending frame is released as it stands.
  for (const TOutFrame& Frame : FPending) FFinished.insert(FFinished.end(), Frame.Bytes.begin(), Frame.Bytes.end());
  FPending.clear();
}
