// Reading a converted file back: what a listener gets from it.
#pragma once

#include <string>

struct TDecodedSummary {
  bool Ok = false;
  std::string Error;
  double Seconds = 0;  // decoded samples / sample rate, after the encoder's delay and padding are trimmed
  int SampleRate = 0;
  int Channels = 0;
  int64_t BitRate = 0;  // bit/s, as the container tells
  int LargestFrame = 0;  // samples of the longest frame decoded: the codec's granularity
};

// Decodes the first audio stream of AFileName to its end. Needs the libraries loaded.
TDecodedSummary DecodeAudioSummary(const std::string& AFileName);
// Whether a player gets any sound from the file: its first audio stream opens and
// decodes to at least one sample. Reads only as far as that.
bool HoldsAudio(const std::string& AFileName);

// What cutting a disc image into tracks needs of its first audio stream: its rate, its
// length in samples as the container declares it (-1 when it declares none), and a cue
// sheet it carries as a tag ("CUESHEET"; empty when none).
struct TImageFacts {
  bool Ok = false;
  std::string Error;
  int SampleRate = 0;
  int64_t Samples = -1;
  std::string CueSheetTag;
};
TImageFacts ReadImageFacts(const std::string& AFileName);
// Whether the first ASamples samples of the first audio stream hold any sound: 1 they
// do, 0 they are digital silence (every sample zero), -1 they cannot be decoded.
int SoundInFirstSamples(const std::string& AFileName, int64_t ASamples);
