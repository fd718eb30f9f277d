// The choice of an audio encoder's sample rate, sample format and channel layout.
#include "EncoderRanges.h"

#include <cstdlib>
#include <vector>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// Error messages fall back to a generic wording when the encoder has no name.
std::string EncoderName(const AVCodec* AEncoder) { return AEncoder->name ? AEncoder->name : "the encoder"; }

std::string JoinedTexts(const std::vector<std::string>& ATexts) {
  std::string Text;
  // The separator goes only between items, so {"a", "b"} gives "a, b" and an empty list gives "".
  for (const std::string& T : ATexts) Text += (Text.empty() ? "" : ", ") + T;
  return Text;
}

std::string SampleFormatName(AVSampleFormat AFormat) {
  const char* Name = av::av_get_sample_fmt_name(AFormat);
  // A format the library cannot name is shown by its number.
  return Name ? Name : FormatText("#%d", static_cast<int>(AFormat));
}

std::string LayoutName(const AVChannelLayout& ALayout) {
  char Text[128] = {};
  // When the layout cannot be described, the message falls back to its channel count.
  if (av::av_channel_layout_describe(&ALayout, Text, sizeof Text) < 0) return FormatText("%d channels", ALayout.nb_channels);
  return Text;
}

// Significant bits a sample of the format holds: a float's mantissa, an integer's width.
int Precision(AVSampleFormat AFormat) {
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return 8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return 16;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return 24;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: return 32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: return 53;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: return 64;
    // Formats not listed need 0 bits, so every candidate keeps them and the cheapest known format
    // wins.
    default: return 0;
  }
}

// Whether ACandidate suits AFormat better than ABest: it keeps the precision where
// ABest does not, or costs fewer bits while both keep it, or holds more while neither
// does; as good, the input's packing wins.
bool BetterFormat(AVSampleFormat ACandidate, AVSampleFormat ABest, AVSampleFormat AFormat) {
  const int Need = Precision(AFormat);
  const int C = Precision(ACandidate), B = Precision(ABest);
  const bool CKeeps = C >= Need, BKeeps = B >= Need;
  // Example: input S16P, encoder offers S32 and FLTP. Both keep 16 bits, and FLTP costs 24 against
  // 32, so FLTP wins. For an S32 input neither keeps 32 bits, so the larger, FLT's 24, wins.
  if (CKeeps != BKeeps) return CKeeps;
  if (C != B) return CKeeps ? C < B : C > B;
  const bool Planar = av::av_sample_fmt_is_planar(AFormat);
  // On equal precision the candidate replaces the best only if its packing matches the input's and
  // the best's does not; otherwise the earlier listed format stays.
  return (av::av_sample_fmt_is_planar(ACandidate) == Planar) && (av::av_sample_fmt_is_planar(ABest) != Planar);
}

// The channel orders of the Vorbis I specification (section 4.3.9), which Ogg Opus takes
// as well: the Vorbis and Opus encoders name no layouts but refuse any other.
constexpr AVChannelLayout NativeLayout(uint64_t AMask) {
  // The channel count is the number of bits set in the mask, so the table is built at compile
  // time.
  return AVChannelLayout{AV_CHANNEL_ORDER_NATIVE, __builtin_popcountll(AMask), {AMask}, nullptr};
}
constexpr AVChannelLayout VorbisLayouts[] = {
    NativeLayout(AV_CH_LAYOUT_MONO),         NativeLayout(AV_CH_LAYOUT_STEREO),
    NativeLayout(AV_CH_LAYOUT_SURROUND),     NativeLayout(AV_CH_LAYOUT_QUAD),
    NativeLayout(AV_CH_LAYOUT_5POINT0_BACK), NativeLayout(AV_CH_LAYOUT_5POINT1_BACK),
    NativeLayout(AV_CH_LAYOUT_6POINT1),      NativeLayout(AV_CH_LAYOUT_7POINT1),
    AVChannelLayout{AV_CHANNEL_ORDER_UNSPEC, 0, {0}, nullptr}};

// The layouts AEncoder takes, ended by one of no channels; null when any will do.
const AVChannelLayout* TakenLayouts(const AVCodec* AEncoder) {
  if (!AEncoder) return nullptr;
  // A list whose first entry has no channels counts as no list.
  if (AEncoder->ch_layouts && AEncoder->ch_layouts[0].nb_channels > 0) return AEncoder->ch_layouts;
  if (AEncoder->id == AV_CODEC_ID_VORBIS || AEncoder->id == AV_CODEC_ID_OPUS) return VorbisLayouts;
  return nullptr;
}

bool SameLayout(const AVChannelLayout& A, const AVChannelLayout& B) {
  return av::av_channel_layout_compare(&A, &B) == 0;
}

}  // namespace

int EncoderSampleRate(const AVCodec* AEncoder, int ARate, bool AGiven) {
  // With no list, or no usable rate, the rate is passed through unchanged.
  if (!AEncoder || !AEncoder->supported_samplerates || ARate <= 0) return ARate;
  int Best = 0;
  std::vector<std::string> Rates;
  for (const int* R = AEncoder->supported_samplerates; *R; ++R) {
    if (*R == ARate) return ARate;
    Rates.push_back(std::to_string(*R));
    const long Distance = std::labs(static_cast<long>(*R) - ARate), BestDistance = std::labs(static_cast<long>(Best) - ARate);
    // Ties go to the higher rate: 46050 Hz between 44100 and 48000 is 1950 from each, so 48000 is
    // chosen.
    if (Best == 0 || Distance < BestDistance || (Distance == BestDistance && *R > Best)) Best = *R;
  }
  // Best stays 0 only for an empty list, which fails even when the rate was not given.
  if (AGiven || Best == 0)
    Fail(FormatText("%s takes no sample rate of %d Hz; it takes %s Hz", EncoderName(AEncoder).c_str(), ARate,
                    JoinedTexts(Rates).c_str()));
  return Best;
}

AVSampleFormat EncoderSampleFormat(const AVCodec* AEncoder, AVSampleFormat AFormat, bool AGiven) {
  if (!AEncoder || !AEncoder->sample_fmts || AEncoder->sample_fmts[0] == AV_SAMPLE_FMT_NONE) return AFormat;
  AVSampleFormat Best = AV_SAMPLE_FMT_NONE;
  std::vector<std::string> Names;
  for (const AVSampleFormat* F = AEncoder->sample_fmts; *F != AV_SAMPLE_FMT_NONE; ++F) {
    // An exact match returns at once, before the list for the message is complete; the list is
    // only needed on failure.
    if (*F == AFormat) return AFormat;
    Names.push_back(SampleFormatName(*F));
    if (Best == AV_SAMPLE_FMT_NONE || BetterFormat(*F, Best, AFormat)) Best = *F;
  }
  // A given format of NONE does not fail; it falls through to the encoder's first format.
  if (AGiven && AFormat != AV_SAMPLE_FMT_NONE)
    Fail(FormatText("%s takes no sample format %s; it takes %s", EncoderName(AEncoder).c_str(),
                    SampleFormatName(AFormat).c_str(), JoinedTexts(Names).c_str()));
  // With no input format there is no precision to keep, so the encoder's first listed format is
  // used.
  return AFormat == AV_SAMPLE_FMT_NONE ? AEncoder->sample_fmts[0] : Best;
}

void EncoderChannelLayout(const AVCodec* AEncoder, const AVChannelLayout& AWanted, bool AGiven,
                          AVChannelLayout& AResult) {
  const AVChannelLayout* Chosen = &AWanted;
  if (const AVChannelLayout* Layouts = TakenLayouts(AEncoder)) {
    const AVChannelLayout* SameCount = nullptr;
    const AVChannelLayout* Nearest = nullptr;
    std::vector<std::string> Names;
    bool Taken = false;
    // Runs until the zero-channel terminator, both for the encoder's own lists and for
    // VorbisLayouts.
    for (const AVChannelLayout* L = Layouts; L->nb_channels > 0; ++L) {
      Names.push_back(LayoutName(*L));
      if (SameLayout(*L, AWanted)) Taken = true;
      // The first listed layout of the same count is taken, even if a later one is closer in its
      // channel positions.
      if (!SameCount && L->nb_channels == AWanted.nb_channels) SameCount = L;
      const int Distance = std::abs(L->nb_channels - AWanted.nb_channels);
      // Ties go to more channels. Example: 3 channels wanted from mono and quad, both 2 away,
      // gives quad.
      if (!Nearest || Distance < std::abs(Nearest->nb_channels - AWanted.nb_channels) ||
          (Distance == std::abs(Nearest->nb_channels - AWanted.nb_channels) && L->nb_channels > Nearest->nb_channels))
        Nearest = L;
    }
    // AGiven fails only when no layout of the same count exists; a given layout of a taken count
    // is silently replaced by that count's listed layout.
    if (!Taken) {
      if (SameCount)
        Chosen = SameCount;
      else if (AGiven)
        Fail(FormatText("%s takes no %d channels (%s); it takes %s", EncoderName(AEncoder).c_str(),
                        AWanted.nb_channels, LayoutName(AWanted).c_str(), JoinedTexts(Names).c_str()));
      else
        Chosen = Nearest;
    }
  }
  // AResult's earlier layout is released first, so it must hold a valid or zeroed layout on entry.
  av::av_channel_layout_uninit(&AResult);
  // Chosen points into AWanted or the encoder's table, so the copy gives AResult a layout of its
  // own.
  if (av::av_channel_layout_copy(&AResult, Chosen) < 0) Fail("out of memory: no room for a channel layout");
}
