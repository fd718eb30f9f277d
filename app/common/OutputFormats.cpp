/*
 * Builds the table of output formats once, on first use, and answers every lookup from it: by name
 * or alias, by list text, and by which encoder and muxer are present. Presence is asked through a
 * TFormatPartsPresent callback, so only LibraryFormatParts touches the codec libraries.
 * ChooseFormat and CheckQuality turn a -f name and a quality value into a format or an error text,
 * and the two text functions render values and ranges on each scale. MP3 must stay at index 0,
 * because Mp3Format and FormatNamed's fallback take the front entry.
 */
#include "OutputFormats.h"

#include <algorithm>

#include "AVCodecHlpr.h"
#include "AVFormatHlpr.h"
#include "MyUtils.h"

namespace {

// Six entries in a fixed order, which is also the order AvailableFormats and the help texts list
// them in. MP3 keeps QualityMin, QualityMax and QualityDefault at 0 because CheckQuality refuses
// any plain value for it.
std::vector<TOutputFormat> MakeFormats() {
  std::vector<TOutputFormat> Formats(6);
  TOutputFormat& Mp3 = Formats[0];
  Mp3.Name = "mp3";
  Mp3.Text = "MP3 MPEG Layer-3 (*.mp3)";
  Mp3.ShortName = "MP3";
  Mp3.Encoder = "libmp3lame";
  Mp3.Muxers = {"mp3"};
  Mp3.Codec = "mp3";
  Mp3.Scale = TQualityScale::Mp3Rate;

  TOutputFormat& Opus = Formats[1];
  Opus.Name = "opus";
  Opus.Text = "Opus (*.opus)";
  Opus.ShortName = "Opus";
  Opus.Encoder = "libopus";
  // The order is a preference: AvailableMuxer tries "opus" first and falls back to "ogg" only when
  // the libraries lack the first.
  Opus.Muxers = {"opus", "ogg"};
  Opus.Codec = "opus";
  Opus.Scale = TQualityScale::Kbits;
  Opus.QualityMin = 32;
  Opus.QualityMax = 510;
  Opus.QualityDefault = 128;
  Opus.QualitySteps = {32, 48, 64, 96, 128, 160, 192, 256, 320, 510};
  Opus.MaySurround = true;
  Opus.MaxChannels = 8;
  // libopus takes 8, 12, 16, 24 and 48 kHz; every decoder plays at 48 kHz.
  Opus.FixedSampleRate = 48000;

  TOutputFormat& Aac = Formats[2];
  Aac.Name = "aac";
  Aac.Aliases = {"m4a"};
  Aac.Text = "AAC Advanced Audio Coding (*.m4a)";
  Aac.ShortName = "AAC";
  Aac.Encoder = "aac";
  // "ipod" is preferred; "mp4" writes the file only when "ipod" is missing.
  Aac.Muxers = {"ipod", "mp4"};
  Aac.Codec = "aac";
  Aac.Scale = TQualityScale::Kbits;
  Aac.QualityMin = 64;
  Aac.QualityMax = 320;
  Aac.QualityDefault = 192;
  Aac.QualitySteps = {64, 96, 128, 160, 192, 256, 320};
  Aac.MaySurround = true;
  Aac.MaxChannels = 8;

  TOutputFormat& Vorbis = Formats[3];
  Vorbis.Name = "vorbis";
  // "ogg" is only Vorbis's alias, so -f ogg always means Vorbis, even though Opus may also be
  // written by the ogg muxer.
  Vorbis.Aliases = {"ogg"};
  Vorbis.Text = "Ogg Vorbis (*.ogg)";
  Vorbis.ShortName = "Vorbis";
  Vorbis.Encoder = "libvorbis";
  Vorbis.Muxers = {"ogg"};
  Vorbis.Codec = "vorbis";
  Vorbis.Scale = TQualityScale::Level;
  Vorbis.QualityMin = 0;
  Vorbis.QualityMax = 10;
  Vorbis.QualityDefault = 6;
  Vorbis.QualitySteps = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  TOutputFormat& Flac = Formats[4];
  Flac.Name = "flac";
  Flac.Text = "FLAC Free Lossless Audio Codec (*.flac)";
  Flac.ShortName = "FLAC";
  Flac.Encoder = "flac";
  Flac.Muxers = {"flac"};
  Flac.Codec = "flac";
  Flac.Scale = TQualityScale::Compression;
  Flac.QualityMin = 0;
  Flac.QualityMax = 8;
  Flac.QualityDefault = 5;
  Flac.QualitySteps = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  Flac.KeepsDepth = true;
  Flac.MaySurround = true;
  Flac.MaxChannels = 8;

  TOutputFormat& Wav = Formats[5];
  Wav.Name = "wav";
  Wav.Text = "WAV Waveform Audio (*.wav)";
  Wav.ShortName = "WAV";
  Wav.Encoder = "pcm_s16le";
  Wav.Muxers = {"wav"};
  Wav.Scale = TQualityScale::BitDepth;
  Wav.QualityMin = 16;
  Wav.QualityMax = 32;
  Wav.QualityDefault = 16;
  Wav.QualitySteps = {16, 24, 32};
  Wav.KeepsDepth = true;
  Wav.MaySurround = true;
  Wav.MaxChannels = 8;
  return Formats;
}

}  // namespace

const std::vector<TOutputFormat>& KnownFormats() {
  // A function-local static is built once, and its initialisation is thread-safe. The pointers
  // that FindFormat, FormatOfText and AvailableFormats return therefore stay valid for the whole
  // run.
  static const std::vector<TOutputFormat> Formats = MakeFormats();
  return Formats;
}

const TOutputFormat& Mp3Format() { return KnownFormats().front(); }

const TOutputFormat* FindFormat(const std::string& AName) {
  // Lowercasing the name makes "M4A" find AAC, since every name and alias in the table is
  // lowercase. The scan returns the first match.
  const std::string Name = LowerCase(AName);
  for (const TOutputFormat& Format : KnownFormats())
    if (Format.Name == Name || std::find(Format.Aliases.begin(), Format.Aliases.end(), Name) != Format.Aliases.end())
      return &Format;
  return nullptr;
}

const TOutputFormat& FormatNamed(const std::string& AName) {
  const TOutputFormat* Format = FindFormat(AName);
  // A name that no format has silently becomes MP3 here, so callers must reject bad names
  // beforehand.
  return Format ? *Format : Mp3Format();
}

const TOutputFormat* FormatOfText(const std::string& AText) {
  for (const TOutputFormat& Format : KnownFormats())
    if (Format.Text == AText) return &Format;
  return nullptr;
}

std::string AvailableMuxer(const TOutputFormat& AFormat, const TFormatPartsPresent& APresent) {
  // Returns an empty string, not an error, when no muxer of the list is present together with the
  // encoder.
  for (const std::string& Muxer : AFormat.Muxers)
    if (APresent(AFormat.Encoder, Muxer)) return Muxer;
  return std::string();
}

std::vector<const TOutputFormat*> AvailableFormats(const TFormatPartsPresent& APresent) {
  std::vector<const TOutputFormat*> Formats;
  for (const TOutputFormat& Format : KnownFormats())
    if (!AvailableMuxer(Format, APresent).empty()) Formats.push_back(&Format);
  return Formats;
}

// For example, {mp3, aac} gives "mp3, aac (m4a)", and an empty list gives "none".
std::string FormatNamesText(const std::vector<const TOutputFormat*>& AFormats) {
  std::string Text;
  for (const TOutputFormat* Format : AFormats) {
    if (!Text.empty()) Text += ", ";
    Text += Format->Name;
    for (const std::string& Alias : Format->Aliases) Text += " (" + Alias + ")";
  }
  return Text.empty() ? std::string("none") : Text;
}

const TOutputFormat* ChooseFormat(const std::string& AName, const TFormatPartsPresent& APresent,
                                  std::string& AError) {
  // Computed first because both error texts end with the list of available formats.
  const std::vector<const TOutputFormat*> Available = AvailableFormats(APresent);
  const TOutputFormat* Format = FindFormat(AName);
  if (!Format) {
    AError = "unknown format '" + AName + "'; the formats available: " + FormatNamesText(Available);
    return nullptr;
  }
  // A known format that is missing here reports its first muxer only, even when it has several.
  if (std::find(Available.begin(), Available.end(), Format) == Available.end()) {
    AError = Format->Name + " needs the encoder " + Format->Encoder + " and a muxer (" + Format->Muxers.front() +
             "), which the codec libraries lack; the formats available: " + FormatNamesText(Available);
    return nullptr;
  }
  return Format;
}

bool CheckQuality(const TOutputFormat& AFormat, int AValue, std::string& AError) {
  if (AFormat.IsMp3()) {
    AError = "MP3's quality is chosen with -b, -V or --abr";
    return false;
  }
  // Only the BitDepth scale must hit a step exactly. Opus 100 passes, being within 32 to 510,
  // though it is not a step; WAV 20 lies within 16 to 32 but fails, since it is not 16, 24 or 32.
  const bool InSteps = AFormat.Scale != TQualityScale::BitDepth ||
                       std::find(AFormat.QualitySteps.begin(), AFormat.QualitySteps.end(), AValue) !=
                           AFormat.QualitySteps.end();
  if (AValue >= AFormat.QualityMin && AValue <= AFormat.QualityMax && InSteps) return true;
  AError = AFormat.Name + " takes a quality of " + QualityRangeText(AFormat);
  return false;
}

std::string QualityValueText(const TOutputFormat& AFormat, int AValue) {
  switch (AFormat.Scale) {
    case TQualityScale::Kbits:
      // Only Opus is labelled VBR: Opus 128 gives "VBR 128 kbit/s", while AAC 192 gives "192
      // kbit/s".
      return (AFormat.Name == "opus" ? "VBR " : "") + std::to_string(AValue) + " kbit/s";
    case TQualityScale::Level: return "quality " + std::to_string(AValue);
    case TQualityScale::Compression: return "level " + std::to_string(AValue);
    case TQualityScale::BitDepth: return std::to_string(AValue) + "-bit";
    // MP3 has no single value, so it falls through to the empty text; QualityRangeText does the
    // same.
    case TQualityScale::Mp3Rate: break;
  }
  return std::string();
}

std::string QualityRangeText(const TOutputFormat& AFormat) {
  switch (AFormat.Scale) {
    case TQualityScale::Kbits:
      return FormatText("%d to %d kbit/s (default %d)", AFormat.QualityMin, AFormat.QualityMax, AFormat.QualityDefault);
    case TQualityScale::Level:
      return FormatText("%d to %d, higher is better (default %d)", AFormat.QualityMin, AFormat.QualityMax,
                        AFormat.QualityDefault);
    case TQualityScale::Compression:
      return FormatText("%d (fastest) to %d (smallest) (default %d)", AFormat.QualityMin, AFormat.QualityMax,
                        AFormat.QualityDefault);
    case TQualityScale::BitDepth: return "16, 24 or 32 bits (default: the source's depth)";
    case TQualityScale::Mp3Rate: break;
  }
  return std::string();
}

TFormatPartsPresent LibraryFormatParts() {
  // The lambda captures nothing and queries the libraries on every call, so its answers reflect
  // whatever libraries are loaded at that time.
  return [](const std::string& AEncoder, const std::string& AMuxer) {
    return av::avcodec_find_encoder_by_name(AEncoder.c_str()) != nullptr &&
           av::av_guess_format(AMuxer.c_str(), nullptr, nullptr) != nullptr;
  };
}
