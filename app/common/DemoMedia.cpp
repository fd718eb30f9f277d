/*
 * Builds a 16-bit stereo PCM WAV file wholly in memory: a 44-byte RIFF header, the samples, then
 * an optional LIST/INFO chunk with the tags. It writes the whole file in one call.
 */
#include "DemoMedia.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

namespace {

// Little-endian, low byte first: PutLE(Out, 0x1234, 2) appends 34 12.
void PutLE(std::vector<uint8_t>& AOut, uint32_t AValue, int ABytes) {
  for (int I = 0; I < ABytes; ++I) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * I)));
}

// A RIFF INFO list of the tags given; empty when none is.
std::vector<uint8_t> InfoList(const std::string& ATitle, const std::string& AArtist) {
  // Each item holds a four-letter id, a size that counts the terminating NUL, the text, the NUL,
  // and a pad byte when needed to keep the item at an even length.
  std::vector<uint8_t> Items;
  for (const auto& [Id, Text] : {std::pair{"INAM", ATitle}, {"IART", AArtist}}) {
    if (Text.empty()) continue;
    Items.insert(Items.end(), Id, Id + 4);
    PutLE(Items, static_cast<uint32_t>(Text.size() + 1), 4);
    Items.insert(Items.end(), Text.begin(), Text.end());
    Items.push_back(0);
    if (Items.size() % 2) Items.push_back(0);
  }
  if (Items.empty()) return Items;
  std::vector<uint8_t> List = {'L', 'I', 'S', 'T'};
  // The list size counts "INFO" (4 bytes) plus the items.
  PutLE(List, static_cast<uint32_t>(Items.size() + 4), 4);
  List.insert(List.end(), {'I', 'N', 'F', 'O'});
  List.insert(List.end(), Items.begin(), Items.end());
  return List;
}

}  // namespace

bool WriteDemoWav(const std::string& AFileName, double ASeconds, const std::string& ATitle, const std::string& AArtist) {
  constexpr int Rate = 44100, Channels = 2;
  // Truncated: 2.5 s gives 110250 frames and 110250 × 4 = 441000 data bytes.
  const uint32_t Frames = static_cast<uint32_t>(ASeconds * Rate);
  const uint32_t DataBytes = Frames * Channels * 2;
  const std::vector<uint8_t> Info = InfoList(ATitle, AArtist);
  std::vector<uint8_t> File;
  File.reserve(44 + DataBytes + Info.size());
  File.insert(File.end(), {'R', 'I', 'F', 'F'});
  // The whole file less the 8 bytes of "RIFF" and this size field: 36 header bytes after them,
  // plus the data, plus the INFO list.
  PutLE(File, static_cast<uint32_t>(36 + DataBytes + Info.size()), 4);
  File.insert(File.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLE(File, 16, 4);
  PutLE(File, 1, 2);  // PCM
  PutLE(File, Channels, 2);
  PutLE(File, Rate, 4);
  PutLE(File, Rate * Channels * 2, 4);
  PutLE(File, Channels * 2, 2);
  PutLE(File, 16, 2);
  File.insert(File.end(), {'d', 'a', 't', 'a'});
  PutLE(File, DataBytes, 4);
  const double Notes[] = {261.63, 329.63, 392.00, 523.25};
  for (uint32_t I = 0; I < Frames; ++I) {
    const double T = static_cast<double>(I) / Rate;
    // A half sine: silent at the start and end, loudest midway.
    const double Envelope = std::sin(M_PI * T / ASeconds);
    for (int C = 0; C < Channels; ++C) {
      double Sum = 0;
      for (int N = 0; N < 4; ++N) Sum += std::sin(2 * M_PI * Notes[N] * T + C * N * 0.5);
      // Sum / 4 lies within ±1 and the envelope within 0 to 1, so the sample stays within ±24000
      // and inside int16. The phase shift C * N * 0.5 is zero for the first channel.
      PutLE(File, static_cast<uint16_t>(static_cast<int16_t>(Sum / 4 * Envelope * 24000)), 2);
    }
  }
  File.insert(File.end(), Info.begin(), Info.end());
  std::ofstream Out(AFileName, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(File.data()), static_cast<std::streamsize>(File.size()));
  // The stream state reports a failed open as well as a failed write.
  return static_cast<bool>(Out);
}
