// The output formats the converter offers: each one's names, its format text (the
// window's list item, from which the extension and the label come), the encoder and
// muxer the libraries must have for it, and its quality scale. Plain values, free of
// the codec libraries, so the window's headers may name them.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What a format's quality value means.
enum class TQualityScale {
  Mp3Rate,      // MP3's own: -b, -V or --abr, or "Source" (QualityChoice.h); no single value
  Kbits,        // a bit rate in kbit/s
  Level,        // a variable bit rate quality level, higher is better (Vorbis)
  Compression,  // a compression level: the sound is the same at each, the size is not (FLAC)
  BitDepth,     // bits per sample of PCM (WAV)
};

struct TOutputFormat {
  std::string Name;                  // "opus": what -f takes
  std::vector<std::string> Aliases;  // other names -f takes for it: "ogg", "m4a"
  std::string Text;                  // "Opus (*.opus)"
  std::string ShortName;             // "Opus": in short texts ("Opus kept")
  std::string Encoder;               // "libopus"
  std::vector<std::string> Muxers;   // the first the libraries have writes the file
  std::string Codec;                 // an input of this codec keeps its packets unless a change is asked
  TQualityScale Scale = TQualityScale::Mp3Rate;
  int QualityMin = 0;
  int QualityMax = 0;
  int QualityDefault = 0;  // what "Source" gives an input it cannot keep unchanged
  std::vector<int> QualitySteps;  // the values the window offers, from QualityMin to QualityMax
  bool KeepsDepth = false;        // a 24-bit source stays 24-bit (FLAC, WAV)
  bool MaySurround = false;       // keeps more than two channels when asked (KeepSurround)
  int MaxChannels = 2;            // with MaySurround and KeepSurround
  int FixedSampleRate = 0;        // every output at this rate (Opus: 48 kHz); 0: the source's, fitted

  bool IsMp3() const { return Scale == TQualityScale::Mp3Rate; }
};

// Every format the converter knows, MP3 first; whether the loaded libraries have its
// encoder and muxer is another question (AvailableFormats).
const std::vector<TOutputFormat>& KnownFormats();
const TOutputFormat& Mp3Format();
// The format of a name or alias ("m4a"), in any case; null when there is none.
const TOutputFormat* FindFormat(const std::string& AName);
// The format of ASettings-like names: FindFormat's, MP3 for a name no format has (the
// front ends refuse such names before a batch).
const TOutputFormat& FormatNamed(const std::string& AName);
// The format whose Text is AText; null when none.
const TOutputFormat* FormatOfText(const std::string& AText);

// Whether the libraries have an encoder and a muxer of these names.
using TFormatPartsPresent = std::function<bool(const std::string& AEncoder, const std::string& AMuxer)>;
// The muxer of AFormat the libraries have, empty when none.
std::string AvailableMuxer(const TOutputFormat& AFormat, const TFormatPartsPresent& APresent);
// The known formats whose encoder and one muxer are present, in KnownFormats' order.
std::vector<const TOutputFormat*> AvailableFormats(const TFormatPartsPresent& APresent);
// "mp3, opus, aac (m4a), ...": the names -f takes, of AFormats.
std::string FormatNamesText(const std::vector<const TOutputFormat*>& AFormats);

// The format -f names, when the libraries have it; null with the reason otherwise: an
// unknown name, or an encoder the libraries lack, with the formats available either way.
const TOutputFormat* ChooseFormat(const std::string& AName, const TFormatPartsPresent& APresent, std::string& AError);

// False with the format's range in AError when AValue is not on its scale (MP3 takes
// -b, -V or --abr instead).
bool CheckQuality(const TOutputFormat& AFormat, int AValue, std::string& AError);
// "VBR 128 kbit/s", "quality 6", "level 5", "24-bit": AValue on AFormat's scale.
std::string QualityValueText(const TOutputFormat& AFormat, int AValue);
// The scale's range and default for help texts: "32 to 510 kbit/s (default 128)".
std::string QualityRangeText(const TOutputFormat& AFormat);

// What the loaded codec libraries have (avcodec_find_encoder_by_name, av_guess_format);
// the libraries must be loaded.
TFormatPartsPresent LibraryFormatParts();
