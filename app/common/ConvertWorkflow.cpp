/*
 * Turns a probed input and the text of an output format into output options. BuildOutputOptions
 * resets the options and fills in the format's encoder and muxer and the probe's audio figures.
 * FitToMp3 and FitToFormat then bring channels, sample rate and bit rate into what the target
 * encoder takes, using the nearest-value tables of Mp3SampleRate, Mp3BitRate and AacSampleRate.
 * SourceAudioOf sums up the first audio stream. CarryMetaData and CarryTags move the input's tags,
 * with user tags winning, into the options and return problem lines led by the input's file name.
 */
#include "ConvertWorkflow.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "AVCodecHlpr.h"
#include "AVFormatHlpr.h"
#include "AVUtilHlpr.h"
#include "ExtraOptions.h"
#include "MyUtils.h"
#include "Mp3Tags.h"

// For "MP3 MPEG Layer-3 (*.mp3)", Open is 17 and Close is 23, so it takes 4 characters from 19:
// ".mp3". The Close < Open + 2 test also catches a ")" that comes before the "(".
std::string FormatExtension(const std::string& AFormatText) {
  const size_t Open = AFormatText.find('(');
  const size_t Close = AFormatText.find(')');
  if (Open == std::string::npos || Close == std::string::npos || Close < Open + 2) return std::string();
  return AFormatText.substr(Open + 2, Close - Open - 2);
}

// When there is no "(", substr(0, npos) keeps the whole text, and a "(" at 0 gives an empty label.
// Otherwise the one character before "(" is dropped, so Open 17 keeps "MP3 MPEG Layer-3".
std::string FormatLabel(const std::string& AFormatText) {
  const size_t Open = AFormatText.find('(');
  std::string Label = AFormatText.substr(0, Open == std::string::npos || Open == 0 ? Open : Open - 1);
  for (char& C : Label)
    if (C == '*') C = 'x';
  return Label;
}

namespace {

// This is a substring search in the blank-separated list. The empty test is needed because strstr
// finds an empty needle in any text.
bool IsAudioExtension(const std::string& AExtension) {
  return !AExtension.empty() && std::strstr(AudioExtensions, AExtension.c_str()) != nullptr;
}

}  // namespace

// Either the chosen format's extension or the input's own extension turns video off.
void BuildOutputOptions(const TAVProbe& ATaskProbe, const std::string& AFormatText, TOutputOptions& AOptions) {
  ResetOutputOptions(AOptions);
  const std::string Extension = FormatExtension(AFormatText);
  if (IsAudioExtension(Extension) || IsAudioExtension(ExtractFileExt(ATaskProbe.LoadedFileName())))
    AOptions.DisableVideo = true;
  // A text that names no listed format leaves the encoder and muxer at their reset values.
  if (const TOutputFormat* Format = FormatOfText(AFormatText)) {
    AOptions.AudioCodec = Format->Encoder;
    AOptions.FormatName = AvailableMuxer(*Format, LibraryFormatParts());
  }
  if (ATaskProbe.AudioCount() > 0) {
    const TAudioStreamInfo Audio = ATaskProbe.AudioInfo();
    AOptions.AudioChannels = Audio.Channels;
    AOptions.AudioSampleRate = Audio.SampleRate;
    AOptions.AudioBitrate = Audio.BitRate;
  }
  if (!AOptions.DisableVideo && ATaskProbe.VideoCount() > 0) {
    const TVideoStreamInfo Video = ATaskProbe.VideoInfo();
    AOptions.FrameSize = std::to_string(Video.Width) + "x" + std::to_string(Video.Height);
    AOptions.VideoBitrate = 1500000;
  }
}

// Ties go to the higher rate because of the "<=" on an ascending table: 46050 is 1950 from both
// 44100 and 48000 and becomes 48000. Above 48000, 88200 divides by 11025 and becomes 44100, while
// 96000 becomes 48000. Any rate of 0 or below gives 8000.
int Mp3SampleRate(int ARate) {
  static constexpr std::array<int, 9> Rates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  // High rates of the 44.1 kHz family stay in it.
  if (ARate > 48000) return ARate % 11025 == 0 ? 44100 : 48000;
  int Best = Rates.front();
  for (int Rate : Rates)
    if (std::abs(Rate - ARate) <= std::abs(Best - ARate)) Best = Rate;
  return Best;
}

// The table depends on the sample rate, and Last caps it. For example, 320 kbit/s at 11025 Hz
// gives 64000. Kbits is rounded down, and ties go up: 88000 at 44100 Hz is 8 from both 80 and 96,
// so it gives 96000. The starting Best, 32 or 8, is never above Last.
int Mp3BitRate(int ABitRate, int ASampleRate) {
  static constexpr std::array<int, 14> Mpeg1{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<int, 14> Mpeg2{8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const auto& Table = ASampleRate >= 32000 ? Mpeg1 : Mpeg2;
  // MPEG-2.5's rates take the MPEG-2 table's lower half alone: LAME writes no more.
  const int Last = ASampleRate >= 32000 ? 320 : ASampleRate >= 16000 ? 160 : 64;
  const int Kbits = ABitRate / 1000;
  int Best = Table.front();
  for (int Rate : Table)
    if (Rate <= Last && std::abs(Rate - Kbits) <= std::abs(Best - Kbits)) Best = Rate;
  return Best * 1000;
}

// The sample rate is fitted first because the bit-rate table is chosen by that fitted rate. An
// unknown rate chooses by 44100, which is the MPEG-1 table.
void FitToMp3(TOutputOptions& AOptions) {
  if (AOptions.AudioChannels > 2) AOptions.AudioChannels = 2;
  if (AOptions.AudioSampleRate > 0) AOptions.AudioSampleRate = Mp3SampleRate(AOptions.AudioSampleRate);
  if (AOptions.AudioBitrate <= 0) {
    AOptions.AudioBitrate = -1;
  } else {
    const int Rate = AOptions.AudioSampleRate > 0 ? AOptions.AudioSampleRate : 44100;
    AOptions.AudioBitrate = Mp3BitRate(AOptions.AudioBitrate, Rate);
  }
}

// Ties go to the higher rate. Anything above 96000 gives 96000, and 0 gives 7350.
int AacSampleRate(int ARate) {
  static constexpr std::array<int, 13> Rates{7350, 8000, 11025, 12000, 16000, 22050, 24000,
                                             32000, 44100, 48000, 64000, 88200, 96000};
  int Best = Rates.front();
  for (int Rate : Rates)
    if (std::abs(Rate - ARate) <= std::abs(Best - ARate)) Best = Rate;
  return Best;
}

// A fixed sample rate overrides the input's rate. For any format other than MP3, the bit rate
// always ends as -1.
void FitToFormat(const TOutputFormat& AFormat, bool AKeepSurround, TOutputOptions& AOptions) {
  if (AFormat.IsMp3()) {
    FitToMp3(AOptions);
    return;
  }
  const int Most = AFormat.MaySurround && AKeepSurround ? AFormat.MaxChannels : 2;
  if (AOptions.AudioChannels > Most) AOptions.AudioChannels = Most;
  if (AFormat.FixedSampleRate > 0) {
    AOptions.AudioSampleRate = AFormat.FixedSampleRate;
  } else if (AOptions.AudioSampleRate > 0) {
    if (AFormat.Name == "aac") AOptions.AudioSampleRate = AacSampleRate(AOptions.AudioSampleRate);
    // FLAC's stream header holds rates up to 655,350 Hz.
    if (AFormat.Name == "flac") AOptions.AudioSampleRate = std::min(AOptions.AudioSampleRate, 655350);
  }
  AOptions.AudioBitrate = -1;
}

namespace {

// The bits per sample a lossless stream carries: what its codec states, else its
// samples' size; 0 for a lossy stream.
int LosslessDepthOf(const AVCodecParameters& AParameters, bool ALossless) {
  // The codec's stated raw depth comes first, then the codec's fixed depth, and last the decoded
  // sample format's size. For that last case, a 32-bit sample format gives 32.
  if (!ALossless) return 0;
  if (AParameters.bits_per_raw_sample > 0) return AParameters.bits_per_raw_sample;
  if (const int Bits = av::av_get_bits_per_sample(AParameters.codec_id); Bits > 0) return Bits;
  return av::av_get_bytes_per_sample(static_cast<AVSampleFormat>(AParameters.format)) * 8;
}

}  // namespace

// The sample rate is given as the rate an MP3 would use, and a negative bit rate or channel count
// becomes 0. The stream index is range-checked before streams[] is read.
TSourceAudio SourceAudioOf(const TAVProbe& AProbe) {
  TSourceAudio Source;
  if (AProbe.AudioCount() <= 0) return Source;
  const TAudioStreamInfo Audio = AProbe.AudioInfo();
  Source.BitRate = std::max(Audio.BitRate, 0);
  Source.SampleRate = Audio.SampleRate > 0 ? Mp3SampleRate(Audio.SampleRate) : 0;
  Source.Mp3 = Audio.CodecName == "mp3";
  Source.Codec = Audio.CodecName;
  Source.Channels = std::max(Audio.Channels, 0);
  const AVFormatContext* Context = AProbe.Context();
  const int Stream = AProbe.FirstAudio();
  if (Context && Stream >= 0 && static_cast<unsigned>(Stream) < Context->nb_streams) {
    const AVCodecParameters& Parameters = *Context->streams[Stream]->codecpar;
    const AVCodecDescriptor* Descriptor = av::avcodec_descriptor_get(Parameters.codec_id);
    Source.Lossless = Descriptor && (Descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
    Source.BitDepth = LosslessDepthOf(Parameters, Source.Lossless);
  }
  return Source;
}

std::vector<std::string> CarryMetaData(const TAVProbe& ATaskProbe, const TTagPairs& AUserTags,
                                       TOutputOptions& AOptions) {
  TMp3Tags Tags = Mp3TagSetOf(ATaskProbe.Context(), ATaskProbe.FirstAudio());
  ApplyUserTags(AUserTags, Tags.Tags);
  AOptions.MetaData = WithValuesJoined(Tags.Tags);
  std::vector<std::string> Problems = Tags.Repairs;
  const std::string Name = ExtractFileName(ATaskProbe.LoadedFileName());
  for (std::string& Problem : Problems) Problem = "[" + Name + "] " + Problem;
  return Problems;
}

// Problems starts from the tag repairs, and Mp3PicturesOf appends the pictures it left out.
// Because of this, every line, picture ones included, gets the "[name] " lead.
std::vector<std::string> CarryTags(const TAVProbe& ATaskProbe, const TId3Choice& AChoice, const TTagPairs& AUserTags,
                                   TOutputOptions& AOptions) {
  TMp3Tags Tags = Mp3TagSetOf(ATaskProbe.Context(), ATaskProbe.FirstAudio());
  ApplyUserTags(AUserTags, Tags.Tags);
  std::vector<std::string> Problems = Tags.Repairs;
  AOptions.MetaData = WithValuesJoined(Tags.Tags);
  AOptions.Id3v2Tag = Id3TagFrom(Tags, AChoice);
  AOptions.Id3v2Tag.Pictures = Mp3PicturesOf(ATaskProbe.Context(), Problems);
  const std::string Name = ExtractFileName(ATaskProbe.LoadedFileName());
  for (std::string& Problem : Problems) Problem = "[" + Name + "] " + Problem;
  return Problems;
}
