// The Convert workflow's choices for one task, shared by the window and the
// command-line converter: the output format's extension and label, and the output
// options a task gets from its probe.
#pragma once

#include <string>
#include <vector>

#include "AVOptionRecords.h"
#include "AVProbe.h"
#include "Mp3Tags.h"
#include "OutputFormats.h"
#include "QualityChoice.h"

// The default output format's text (OutputFormats.h lists them all).
inline const char* const Mp3FormatText = "MP3 MPEG Layer-3 (*.mp3)";
// Outputs and inputs with these extensions carry no video.
inline const char* const AudioExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra .opus .m4a";

// ".mp3" of "MP3 MPEG Layer-3 (*.mp3)": from two after the first "(" to before the
// first ")"; empty when the text has no such pair.
std::string FormatExtension(const std::string& AFormatText);
// "MP3 MPEG Layer-3": the text before the blank in front of the first "(", with every
// "*" as "x".
std::string FormatLabel(const std::string& AFormatText);

// The window's rules: video off for audio formats and audio inputs, the encoder and
// the muxer of the format of AFormatText (OutputFormats.h) when it is one, and the
// probe's channels, sample rate and bit rate (and frame size for video outputs).
// AOptions is reset first.
void BuildOutputOptions(const TAVProbe& ATaskProbe, const std::string& AFormatText, TOutputOptions& AOptions);

// What the window's rules would make MP3 fail on, brought into MP3's range: more than
// two channels become two, a sample rate MP3 has not becomes the nearest it has, and
// the bit rate becomes the nearest that MP3 allows at that rate (an unknown one is
// left to the encoder).
void FitToMp3(TOutputOptions& AOptions);

// The sample rate MP3 uses for an input rate ARate, and the bit rate (bit/s) nearest
// to ABitRate that MP3 allows at that sample rate (MPEG-1 from 32 kHz: 32 to 320 kbit/s;
// MPEG-2 at 16 to 24 kHz: 8 to 160; MPEG-2.5 at 8 to 12 kHz: 8 to 64).
int Mp3SampleRate(int ARate);
int Mp3BitRate(int ABitRate, int ASampleRate);

// What a format other than MP3 fails on, or plays badly, brought into its range:
// channels beyond two become stereo (beyond AFormat's most with AKeepSurround, for the
// formats that may keep them), the sample rate one the encoder takes, and the bit rate
// is left to the format's quality.
void FitToFormat(const TOutputFormat& AFormat, bool AKeepSurround, TOutputOptions& AOptions);
// The sample rate of an AAC output for an input rate ARate: the nearest AAC has.
int AacSampleRate(int ARate);

// What the rate rule (ChooseMp3Rate) needs of the probe's first audio stream; the
// codec's own description says whether it is lossless.
TSourceAudio SourceAudioOf(const TAVProbe& AProbe);

// Every tag and picture of the input for its MP3: the record's meta-data (generic
// names, several values joined, from which the muxer writes an ID3v1 tag) and its whole
// ID3v2 tag in AChoice's version, which the engine writes. A picture no image decoder
// reads is left out. The result says what was repaired or left out, a line each, the
// input's name first ("[a.flac] tag \"artist\" is not UTF-8: read as Latin-1").
// AUserTags (name, value; an empty value removes the tag) win over the input's.
// The input's tags and AUserTags over them as the record's meta-data, which the muxer
// of a format other than MP3 writes as it can. The result says what was repaired.
std::vector<std::string> CarryMetaData(const TAVProbe& ATaskProbe, const TTagPairs& AUserTags,
                                       TOutputOptions& AOptions);
std::vector<std::string> CarryTags(const TAVProbe& ATaskProbe, const TId3Choice& AChoice, const TTagPairs& AUserTags,
                                   TOutputOptions& AOptions);
