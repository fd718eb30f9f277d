/*
 * Decides how each output is encoded from the batch settings and the source's properties, and
 * turns that choice into text. QualityText sends MP3 formats to ChooseMp3Rate and other formats to
 * ChooseFormatQuality, so the text comes from the same choice. Settings the user gave are checked
 * first, then keeping the source's stream, then defaults derived from the source.
 */
#include "QualityChoice.h"

#include "ConvertWorkflow.h"
#include "MyUtils.h"

TMp3Rate BestMp3Rate(bool APreferCbr, int ASampleRate) {
  TMp3Rate Rate;
  if (APreferCbr) {
    Rate.Kind = TMp3Rate::TKind::Constant;
    // A source that states no sample rate is treated as 44100 Hz.
    Rate.BitRate = Mp3BitRate(320000, ASampleRate > 0 ? ASampleRate : 44100);
  } else {
    Rate.Kind = TMp3Rate::TKind::Variable;
    Rate.VbrQuality = 0;
  }
  return Rate;
}

TMp3Rate ChooseMp3Rate(const TBatchSettings& ASettings, const TSourceAudio& ASource) {
  TMp3Rate Rate;
  Rate.FromSource = false;
  // Order of precedence: a VBR quality, then an ABR rate, then a CBR rate. The first one set wins
  // and the rest are ignored.
  if (ASettings.VbrQuality >= 0) {
    Rate.Kind = TMp3Rate::TKind::Variable;
    Rate.VbrQuality = ASettings.VbrQuality;
    return Rate;
  }
  if (ASettings.AbrKbits > 0) {
    Rate.Kind = TMp3Rate::TKind::Average;
    Rate.BitRate = ASettings.AbrKbits * 1000;
    return Rate;
  }
  if (ASettings.BitrateKbits > 0) {
    Rate.Kind = TMp3Rate::TKind::Constant;
    Rate.BitRate = ASource.SampleRate > 0 ? Mp3BitRate(ASettings.BitrateKbits * 1000, ASource.SampleRate)
                                          : ASettings.BitrateKbits * 1000;
    return Rate;
  }
  // An MP3 source that need not be re-encoded gets the default TMp3Rate.
  if (ASource.Mp3 && !ASettings.Reencode) return TMp3Rate();
  // Encoding a lossless stream at its own rate would mean 320 kbit/s for a WAV but
  // the encoder's default for a FLAC, whose stream states none.
  if (ASource.Lossless || ASource.BitRate <= 0) return BestMp3Rate(ASettings.SourceCbr, ASource.SampleRate);
  Rate.FromSource = true;
  Rate.Kind = TMp3Rate::TKind::Constant;
  Rate.BitRate = Mp3BitRate(ASource.BitRate, ASource.SampleRate > 0 ? ASource.SampleRate : 44100);
  return Rate;
}

std::string Mp3RateText(const TMp3Rate& ARate) {
  switch (ARate.Kind) {
    case TMp3Rate::TKind::Constant: return std::to_string(ARate.BitRate / 1000) + " kbit/s CBR";
    case TMp3Rate::TKind::Variable: return "VBR V" + std::to_string(ARate.VbrQuality);
    case TMp3Rate::TKind::Average: return "ABR " + std::to_string(ARate.BitRate / 1000) + " kbit/s";
    // Copy, and any Kind not listed, gives "MP3 kept".
    case TMp3Rate::TKind::Copy: break;
  }
  return "MP3 kept";
}

// Unknown (0) and shallow sources give 16. Depths from 17 to 24 give 24. Deeper sources give 32
// only on a bit-depth scale, so a 32-bit source on any other scale gives 24.
int KeptBitDepth(const TOutputFormat& AFormat, int ASourceDepth) {
  if (ASourceDepth <= 16) return 16;
  return ASourceDepth <= 24 || AFormat.Scale != TQualityScale::BitDepth ? 24 : 32;
}

TFormatQuality ChooseFormatQuality(const TOutputFormat& AFormat, const TBatchSettings& ASettings,
                                   const TSourceAudio& ASource) {
  if (ASettings.Quality >= 0) return {false, ASettings.Quality};
  // For example, a 6-channel source with KeepSurround off gets Most = 2, so its stream is
  // re-encoded rather than kept.
  const int Most = AFormat.MaySurround && ASettings.KeepSurround ? AFormat.MaxChannels : 2;
  if (!AFormat.Codec.empty() && ASource.Codec == AFormat.Codec && !ASettings.Reencode && ASource.Channels <= Most)
    return {true, -1};
  if (AFormat.Scale == TQualityScale::BitDepth) return {false, KeptBitDepth(AFormat, ASource.BitDepth)};
  return {false, AFormat.QualityDefault};
}

std::string QualityText(const TOutputFormat& AFormat, const TBatchSettings& ASettings, const TSourceAudio& ASource) {
  if (AFormat.IsMp3()) return Mp3RateText(ChooseMp3Rate(ASettings, ASource));
  const TFormatQuality Quality = ChooseFormatQuality(AFormat, ASettings, ASource);
  if (Quality.Copy) return AFormat.ShortName + " kept";
  std::string Text = QualityValueText(AFormat, Quality.Value);
  if (AFormat.Scale == TQualityScale::Compression)
    Text += FormatText(", %d-bit", KeptBitDepth(AFormat, ASource.BitDepth));
  return Text;
}
