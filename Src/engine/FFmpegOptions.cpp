// The engine's typed option setters and the generic option system on the libraries'
// own option tables.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "CodecThreads.h"
#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// A whole text between blanks as a decimal integer, or ADefault.
int32_t IntOrDefault(const std::string& AText, int32_t ADefault) {
  // Value starts at ADefault, so whenever ParseInteger leaves it unchanged the default comes back.
  int32_t Value = ADefault;
  ParseInteger(Trim(AText), Value);
  return Value;
}

// A whole text as a floating-point number, or ADefault.
double FloatOrDefault(const std::string& AText, double ADefault) {
  const std::string Text = Trim(AText);
  // The empty case needs its own test: strtod of "" would stop at the terminator and pass as 0.
  if (Text.empty()) return ADefault;
  char* End = nullptr;
  const double Value = std::strtod(Text.c_str(), &End);
  // Trailing characters reject the text: "1.5x" leaves End at 'x' and gives ADefault.
  return *End == '\0' ? Value : ADefault;
}

// Reads an integer in the C convention of base prefixes at APos and moves past it.
int32_t ReadCInteger(const char*& APos) {
  char* End = nullptr;
  // Base 0 reads "0x1F" as 31, "017" as 15 and "17" as 17; with no digits End stays at APos and
  // the value is 0. The long is cut to 32 bits.
  const long Value = std::strtol(APos, &End, 0);
  APos = End;
  return static_cast<int32_t>(Value);
}

void SkipOne(const char*& APos) {
  // Stops at the terminator, so several skips in a row never run past the text's end.
  if (*APos) ++APos;
}

uint32_t FourCC(const std::string& AText) {
  // The first character goes in the lowest byte: "abcd" gives 'a' | 'b'<<8 | 'c'<<16 | 'd'<<24.
  // The text must have at least four characters. The fourth byte is widened to uint32_t before the
  // shift so it never shifts into an int's sign bit.
  return static_cast<uint8_t>(AText[0]) | static_cast<uint8_t>(AText[1]) << 8 |
         static_cast<uint8_t>(AText[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(AText[3])) << 24;
}

// Option names the presets and the component use that this library generation
// gave another name.
const char* CurrentOptionName(const std::string& AName) {
  static const struct {
    const char* Old;
    const char* Current;
  } Renamed[] = {{"gop", "g"}};
  // Names not in the table give null, and the caller keeps the given name.
  for (const auto& R : Renamed)
    if (AName == R.Old) return R.Current;
  return nullptr;
}

// Sets an option on a holder; the option's record on success, else null.
const AVOption* SetOn(void* AHolder, const std::string& AName, const std::string& AValue) {
  // A null holder, or a negative result from av_opt_set, gives null; after a good set the record
  // is looked up by the same name.
  if (!AHolder || av::av_opt_set(AHolder, AName.c_str(), AValue.c_str(), 0) < 0) return nullptr;
  return av::av_opt_find(AHolder, AName.c_str(), nullptr, 0, 0);
}

bool PrivateClassHas(const AVClass* const* AClass, const std::string& AName) {
  // A codec or muxer with no private class has nothing to search.
  return *AClass && av::av_opt_find(const_cast<const AVClass**>(AClass), AName.c_str(), nullptr, 0,
                                    AV_OPT_SEARCH_FAKE_OBJ);
}

// Every registered encoder is walked on each call; decoders are skipped.
bool SomeEncoderHasPrivateOption(const std::string& AName) {
  void* Opaque = nullptr;
  while (const AVCodec* Codec = av::av_codec_iterate(&Opaque))
    if (av::av_codec_is_encoder(Codec) && PrivateClassHas(&Codec->priv_class, AName)) return true;
  return false;
}

// Every registered muxer is walked on each call.
bool SomeMuxerHasPrivateOption(const std::string& AName) {
  void* Opaque = nullptr;
  while (const AVOutputFormat* Muxer = av::av_muxer_iterate(&Opaque))
    if (PrivateClassHas(&Muxer->priv_class, AName)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats and generic options

std::string TCustomFFmpeg::CompatibleFormatName(const std::string& AName) {
  // Only "pgmyuv" is mapped; it also sets PgmyuvCompat.
  if (AName != "pgmyuv") return AName;
  PgmyuvCompat = 1;
  Log(1, "pgmyuv format is deprecated, use image2");
  return "image2";
}

void TCustomFFmpeg::SetInputFormat(const std::string& AName) {
  if (AName.empty()) return;
  const std::string Name = CompatibleFormatName(AName);
  // An unknown name fails; an empty one leaves InputFormat as it was.
  InputFormat = av::av_find_input_format(Name.c_str());
  if (!InputFormat) Fail("Unknown input format: " + Name);
}

void TCustomFFmpeg::SetOutputFormat(const std::string& AName) {
  if (AName.empty()) return;
  const std::string Name = CompatibleFormatName(AName);
  // The format is guessed by short name alone, with no file name or MIME type.
  OutputFormat = av::av_guess_format(Name.c_str(), nullptr, nullptr);
  if (!OutputFormat) Fail("Unknown output format: " + Name);
  // The name as given is recorded, not the mapped "image2".
  NoteOption("f", AName);
}

void TCustomFFmpeg::SetFormat(const std::string& AName) {
  if (AName.empty()) return;
  const std::string Name = CompatibleFormatName(AName);
  InputFormat = av::av_find_input_format(Name.c_str());
  OutputFormat = av::av_guess_format(Name.c_str(), nullptr, nullptr);
  // Both are overwritten, so a name known only as one kind leaves the other null; it fails only
  // when neither is known.
  if (!InputFormat && !OutputFormat) Fail("Unknown input or output format: " + Name);
}

// A flag that moved out of a generic flag set into encoders' own options ("flags"
// "+scan_offset"): the moved tokens go to the encoder's options, the rest stays.
// True when the value held such a token; AValue keeps what is left.
bool TCustomFFmpeg::SetMovedFlags(const std::string& AName, std::string& AValue) {
  // The flags option is looked up on CodecOpts[0], the video holder in the Masks order; only a
  // flags option with a unit of constants can have moved tokens.
  const AVOption* Option = av::av_opt_find(CodecOpts[0].get(), AName.c_str(), nullptr, 0, 0);
  if (!Option || Option->type != AV_OPT_TYPE_FLAGS || !Option->unit) return false;
  std::string Kept;
  bool Moved = false;
  size_t Pos = 0;
  while (Pos < AValue.size()) {
    // The value splits at each '+' or '-', and each token keeps its sign. For "+a+b", where a is a
    // constant of the option's unit and b is only some encoder's private option, Kept becomes "+a"
    // and CodecPrivateOptions["b"] becomes "1".
    const char Sign = (AValue[Pos] == '+' || AValue[Pos] == '-') ? AValue[Pos++] : '\0';
    const size_t End = AValue.find_first_of("+-", Pos);
    const std::string Token = AValue.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
    Pos = End == std::string::npos ? AValue.size() : End;
    const bool IsConstant =
        av::av_opt_find(CodecOpts[0].get(), Token.c_str(), Option->unit, 0, 0) != nullptr;
    if (!Token.empty() && !IsConstant && SomeEncoderHasPrivateOption(Token)) {
      // A '-' clears the private option to "0"; '+' or no sign sets it to "1".
      CodecPrivateOptions[Token] = Sign == '-' ? "0" : "1";
      Moved = true;
    } else {
      if (Sign) Kept += Sign;
      Kept += Token;
    }
  }
  // AValue is rewritten only when a token moved; otherwise it stays exactly as given.
  if (Moved) AValue = Kept;
  return Moved;
}

// An option that this generation keeps in encoders' or muxers' own options.
bool TCustomFFmpeg::SetPrivateOption(const std::string& AName, const std::string& AValue) {
  // A name known to both some encoder and some muxer goes into both maps; false when neither knows
  // it.
  bool Known = false;
  if (SomeEncoderHasPrivateOption(AName)) {
    CodecPrivateOptions[AName] = AValue;
    Known = true;
  }
  if (SomeMuxerHasPrivateOption(AName)) {
    FormatPrivateOptions[AName] = AValue;
    Known = true;
  }
  return Known;
}

bool TCustomFFmpeg::SetGenericOption(const std::string& AName, const std::string& AValue) {
  // A blank name or a blank value is refused before anything is set.
  if (Trim(AName).empty() || Trim(AValue).empty()) return false;
  if (!CodecOpts[0] || !FormatOpts) return false;  // the libraries are not loaded
  // The current name is used for every look-up, but NoteOption still gets the name as given.
  const char* Renamed = CurrentOptionName(AName);
  const std::string Name = Renamed ? Renamed : AName;
  std::string Value = AValue;

  // When every token moved there is nothing left for the generic tables, yet the name still goes
  // into OptNames; when some are left, the rest goes on with the reduced value.
  if (SetMovedFlags(Name, Value) && Trim(Value).empty()) {
    OptNames.push_back(Name);
    return true;
  }

  // Video, audio, data, subtitle, attachment: the option flags each type asks for.
  static const int Masks[CODEC_TYPE_COUNT] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                                              AV_OPT_FLAG_SUBTITLE_PARAM, 0};
  // Found and Holder keep the last set that succeeded.
  const AVOption* Found = nullptr;
  void* Holder = nullptr;
  auto TrySet = [&](void* AHolder, const std::string& AOwnName) {
    if (const AVOption* Option = SetOn(AHolder, AOwnName, Value)) {
      Found = Option;
      Holder = AHolder;
    }
  };
  // The option is set on each media type's holder whose mask it has. The mask of data and
  // attachment is 0, and a search with mask 0 matches any option, so those holders get every codec
  // option found; with several holders, Found and Holder end on the last one.
  for (int Type = 0; Type < CODEC_TYPE_COUNT; ++Type)
    if (av::av_opt_find(CodecOpts[0].get(), Name.c_str(), nullptr, Masks[Type], 0)) TrySet(CodecOpts[Type].get(), Name);
  // The format table and then the scaler are tried only when no codec holder took the name.
  if (!Found) TrySet(FormatOpts.get(), Name);
  if (!Found) TrySet(ScalerOptions(), Name);
  // The one-letter prefix is tried last: "ab" sets "b" on the audio holder, "vb" on the video one.
  if (!Found && Name.size() > 1) {
    const std::string Rest = Name.substr(1);
    switch (Name[0]) {
      case 'a': TrySet(CodecOpts[AVMEDIA_TYPE_AUDIO].get(), Rest); break;
      case 'v': TrySet(CodecOpts[AVMEDIA_TYPE_VIDEO].get(), Rest); break;
      case 's': TrySet(CodecOpts[AVMEDIA_TYPE_SUBTITLE].get(), Rest); break;
      default: break;
    }
  }
  // Names no table knows go to the private options and are recorded in OptNames too; false only
  // when no encoder or muxer knows them.
  if (!Found) {
    if (!SetPrivateOption(Name, Value)) return false;
    OptNames.push_back(Name);
    NoteOption(AName, AValue);
    return true;
  }
  // Found->name is the table's own name (the "b" for "ab"), which ApplyGenericOptions later looks
  // up by.
  OptNames.push_back(Found->name);
  NoteLibraryOption(AName, *Found, Holder);
  NoteOption(AName, AValue);

  // A set that left a nonzero debug field on either holder raises verbosity to 2.
  if (CodecOpts[0]->debug || FormatOpts->debug) SetVerbose(2);
  return true;
}

void TCustomFFmpeg::SetOption(const std::string& AName, const std::string& AValue) {
  // The result is dropped, so an unknown option goes unnoticed here.
  SetGenericOption(AName, AValue);
}

bool TCustomFFmpeg::SetOptionInt(const std::string& AName, int32_t AValue) {
  return SetGenericOption(AName, std::to_string(AValue));
}

bool TCustomFFmpeg::SetBitrate(const std::string& AName, const std::string& AValue) {
  if (AName.empty() || AValue.empty()) return false;
  const bool Result = SetGenericOption(AName, AValue);
  if (Result && OnLogHandler) {
    // The holder is picked by the first letter, 'a' for audio and anything else for video, and its
    // "b" is read back. A value below 1000, such as "128" meant as kbits/s, logs the warning;
    // nothing is checked without a log handler.
    void* Holder = CodecOpts[AName[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO].get();
    int64_t BitRate = 0;
    if (av::av_opt_get_int(Holder, "b", 0, &BitRate) >= 0 && BitRate < 1000)
      Log(1, "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
  }
  return Result;
}

void TCustomFFmpeg::SetVerbose(int32_t ALevel) {
  // Verbose is always stored; the library's log level follows only when SetsLibraryLogLevel is
  // set.
  Verbose = ALevel;
  if (!SetsLibraryLogLevel) return;
  av::av_log_set_level(LibraryLogLevel(ALevel));
  GlobalLogLevel = ALevel;
}

// ---------------------------------------------------------------------------
// Video geometry

void TCustomFFmpeg::SetFrameSize(const std::string& AText) {
  if (AText.empty()) return;
  // "640x480" is accepted, while "641x480" fails as odd. The frame size must be set before any
  // crop, since it overwrites the extents the crops reduce.
  if (av::av_parse_video_size(&FrameWidth, &FrameHeight, AText.c_str()) < 0) Fail("Incorrect frame size");
  if (FrameWidth % 2 != 0 || FrameHeight % 2 != 0) Fail("Frame size must be a multiple of 2");
  FrameSizeGiven = true;
  NoteOption("s", AText);
}

void TCustomFFmpeg::SetFrameRate(const std::string& AText) {
  if (AText.empty()) return;
  // The rate is kept as a rational, so "30000/1001" stays exact.
  if (av::av_parse_video_rate(&FrameRate, AText.c_str()) < 0) Fail("Incorrect frame rate");
  FrameRateGiven = true;
  NoteOption("r", AText);
}

void TCustomFFmpeg::SetAspectRatio(const std::string& AText) {
  if (AText.empty()) return;
  // "16:9" gives about 1.778 and "1.33" goes through FloatOrDefault; "4:0", "x:9" or any text that
  // is not a number gives 0, which fails.
  double Ratio;
  const size_t Colon = AText.find(':');
  if (Colon != std::string::npos) {
    const int32_t X = IntOrDefault(AText.substr(0, Colon), 0);
    const int32_t Y = IntOrDefault(AText.substr(Colon + 1), 0);
    Ratio = Y > 0 ? static_cast<double>(X) / Y : 0;
  } else {
    Ratio = FloatOrDefault(AText, 0);
  }
  if (Ratio == 0) Fail("Incorrect aspect ratio specification.");
  FrameAspectRatio = static_cast<float>(Ratio);
}

void TCustomFFmpeg::SetCrop(int32_t AValue, int32_t& ACrop, int32_t& AFrameExtent,
                            const char* AOddMessage, const char* ARangeMessage) {
  // A negative value leaves the crop unset; an odd one fails; the crop must be less than the
  // current extent, which then shrinks. Height 480 with top 40 and bottom 40 leaves 400.
  if (AValue < 0) return;
  if (AValue % 2 != 0) Fail(AOddMessage);
  if (AValue >= AFrameExtent) Fail(ARangeMessage);
  ACrop = AValue;
  AFrameExtent -= AValue;
}

namespace {
const char* const VerticalCropRange =
    "Vertical crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";
const char* const HorizontalCropRange =
    "Horizontal crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";
}  // namespace

void TCustomFFmpeg::SetCropTop(int32_t AValue) {
  SetCrop(AValue, CropTop, FrameHeight, "Top crop size must be a multiple of 2", VerticalCropRange);
}
void TCustomFFmpeg::SetCropBottom(int32_t AValue) {
  SetCrop(AValue, CropBottom, FrameHeight, "Bottom crop size must be a multiple of 2", VerticalCropRange);
}
void TCustomFFmpeg::SetCropLeft(int32_t AValue) {
  SetCrop(AValue, CropLeft, FrameWidth, "Left crop size must be a multiple of 2", HorizontalCropRange);
}
void TCustomFFmpeg::SetCropRight(int32_t AValue) {
  SetCrop(AValue, CropRight, FrameWidth, "Right crop size must be a multiple of 2", HorizontalCropRange);
}

void TCustomFFmpeg::SetPad(int32_t AValue, int32_t& APad, const char* AOddMessage) {
  // A negative value leaves the pad unset and an odd one fails; unlike crops there is no range
  // check.
  if (AValue < 0) return;
  if (AValue % 2 != 0) Fail(AOddMessage);
  APad = AValue;
}

void TCustomFFmpeg::SetPadTop(int32_t AValue) { SetPad(AValue, PadTop, "Top pad size must be a multiple of 2"); }
void TCustomFFmpeg::SetPadBottom(int32_t AValue) {
  SetPad(AValue, PadBottom, "Bottom pad size must be a multiple of 2");
}
void TCustomFFmpeg::SetPadLeft(int32_t AValue) { SetPad(AValue, PadLeft, "Left pad size must be a multiple of 2"); }
void TCustomFFmpeg::SetPadRight(int32_t AValue) {
  SetPad(AValue, PadRight, "Right pad size must be a multiple of 2");
}

void TCustomFFmpeg::SetPadColor(uint32_t AColor) {
  // Red is the lowest byte, green the next and blue the third; the top byte is ignored.
  const double R = AColor & 0xFF, G = (AColor >> 8) & 0xFF, B = (AColor >> 16) & 0xFF;
  // Each sample is rounded and clamped into 0..255.
  auto Sample = [](double AValue) { return static_cast<int32_t>(std::clamp(std::lround(AValue), 0L, 255L)); };
  // ITU-R BT.601: video pictures keep their samples in 16..235 (luma) and 16..240
  // (chroma); full-range ones use all of 0..255.
  PadColor = {Sample(16 + (65.481 * R + 128.553 * G + 24.966 * B) / 255),
              Sample(128 + (-37.797 * R - 74.203 * G + 112.0 * B) / 255),
              Sample(128 + (112.0 * R - 93.786 * G - 18.214 * B) / 255)};
  // Full range puts white at 255,128,128 and black at 0,128,128; the studio set above gives white
  // 235,128,128 (16 + 219) and black 16,128,128.
  PadColorFull = {Sample(0.299 * R + 0.587 * G + 0.114 * B), Sample(128 - 0.168736 * R - 0.331264 * G + 0.5 * B),
                  Sample(128 + 0.5 * R - 0.418688 * G - 0.081312 * B)};
}

void TCustomFFmpeg::SetPadColorText(const std::string& AText) {
  const std::string Text = Trim(AText);
  // A "0x", "0X" or "#" prefix marks the text as hexadecimal.
  const bool Prefixed = Text.rfind("0x", 0) == 0 || Text.rfind("0X", 0) == 0 || Text.rfind("#", 0) == 0;
  const std::string Digits = Prefixed ? Text.substr(Text[0] == '#' ? 1 : 2) : Text;
  // Six hexadecimal digits count as hex even without a prefix, so "123456" is read as hex, not
  // decimal.
  const bool Hex = Digits.size() == 6 && Digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (Prefixed || Hex) {
    // A prefix without exactly six hex digits fails.
    if (!Hex) Fail("Invalid pad colour '" + AText + "': give six hexadecimal digits, red first (FF0000 is red)");
    const uint32_t Rgb = static_cast<uint32_t>(std::stoul(Digits, nullptr, 16));
    // The text is red first, RRGGBB, and is swapped to red in the lowest byte: "FF0000" becomes
    // 0x0000FF.
    SetPadColor(((Rgb >> 16) & 0xFF) | (Rgb & 0xFF00) | ((Rgb & 0xFF) << 16));
    return;
  }
  // Any other text must be an integer, passed on as is with red in its lowest byte, so 255 is red.
  int32_t Value = 0;
  if (!ParseInteger(Text, Value))
    Fail("Invalid pad colour '" + AText + "': give six hexadecimal digits, red first (FF0000 is red)");
  SetPadColor(static_cast<uint32_t>(Value));
}

void TCustomFFmpeg::LogFormatList(const std::vector<std::string>& ALines) {
  // Each line is trimmed and logged at level 1.
  for (const std::string& Line : ALines) Log(1, Trim(Line));
}

void TCustomFFmpeg::SetPixelFormat(const std::string& AName) {
  // "list" logs a table of every pixel format instead of setting one; with no log handler nothing
  // happens.
  if (AName == "list") {
    if (!OnLogHandler) return;
    std::vector<std::string> Lines{FormatText("%-16s %13s %14s", "name", "nb_components", "bits_per_pixel")};
    for (const AVPixFmtDescriptor* Desc = av::av_pix_fmt_desc_next(nullptr); Desc;
         Desc = av::av_pix_fmt_desc_next(Desc))
      Lines.push_back(FormatText("%-16s %13d %14d", Desc->name, Desc->nb_components,
                                 av::av_get_bits_per_pixel(Desc)));
    LogFormatList(Lines);
    return;
  }
  // An unknown name gives AV_PIX_FMT_NONE and does not fail.
  FramePixFmt = av::av_get_pix_fmt(AName.c_str());
}

// ---------------------------------------------------------------------------
// Video coding

void TCustomFFmpeg::SetCodecName(const std::string& AName, std::string& ACodecName, int32_t& AStreamCopy) {
  if (AName.empty()) return;
  // "copy" clears the codec name and sets the copy flag; any other name is stored but leaves the
  // copy flag as it was.
  ACodecName.clear();
  if (AName == "copy")
    AStreamCopy = 1;
  else
    ACodecName = AName;
}

void TCustomFFmpeg::SetVideoCodec(const std::string& AName) {
  SetCodecName(AName, VideoCodecName, VideoStreamCopy);
  if (!AName.empty()) NoteOption("vcodec", AName);
}

void TCustomFFmpeg::SetVideoTag(const std::string& AText) {
  if (AText.empty()) return;
  // The tag must be exactly four characters and throws TAssertionFailure, not Fail.
  if (AText.size() != 4) throw TAssertionFailure("video tag parameter must be 4 chars");
  VideoCodecTag = FourCC(AText);
}

void TCustomFFmpeg::SetVideoQScale(float AValue) {
  // The negated test also rejects NaN.
  if (!(AValue > 0) || AValue > 255) Fail("qscale must be > 0.0 and <= 255");
  VideoQScale = AValue;
}

// 64 comma-separated coefficients; each is the number its field starts with, 0 when
// it starts with none, and the rest of the field is ignored.
void TCustomFFmpeg::ParseMatrix(uint16_t* ABlock, const std::string& AText) {
  // The view is built from c_str, so it ends at the first NUL byte.
  std::string_view Rest = AText.c_str();
  for (int I = 0; I < 64; ++I) {
    const std::string_view Number = LeadingInteger(Rest);
    int64_t Value = 0;
    // A field with no number leaves 0; a number above 65535 or below 0 fails.
    if (!Number.empty() && (!ParseInteger(Number, Value) || Value < 0 || Value > UINT16_MAX))
      Fail(FormatText("Coefficient out of range in matrix \"%s\" at coeff %d", AText.c_str(), I));
    ABlock[I] = static_cast<uint16_t>(Value);
    // No comma is needed after the 64th value, and anything after it is ignored; a text with fewer
    // than 64 fields fails at the first missing comma.
    if (I == 63) break;
    const size_t Comma = Rest.find(',');
    if (Comma == std::string_view::npos)
      Fail(FormatText("Syntax error in matrix \"%s\" at coeff %d", AText.c_str(), I));
    Rest.remove_prefix(Comma + 1);
  }
}

void TCustomFFmpeg::SetIntraMatrix(const std::string& AText) {
  // A zeroed block of 64 entries replaces any earlier matrix before parsing.
  IntraMatrix.reset(static_cast<uint16_t*>(av::av_mallocz(64 * sizeof(uint16_t))));
  ParseMatrix(IntraMatrix.get(), AText);
}

void TCustomFFmpeg::SetInterMatrix(const std::string& AText) {
  InterMatrix.reset(static_cast<uint16_t*>(av::av_mallocz(64 * sizeof(uint16_t))));
  ParseMatrix(InterMatrix.get(), AText);
}

void TCustomFFmpeg::SetRcOverride(const std::string& AText) { VideoRcOverride = AText; }
void TCustomFFmpeg::SetMeThreshold(int32_t AValue) { MeThreshold = AValue; }
void TCustomFFmpeg::SetTopFieldFirst(int32_t AValue) { TopFieldFirst = AValue; }
void TCustomFFmpeg::SetVideoChannel(int32_t AValue) { VideoChannel = AValue; }
void TCustomFFmpeg::SetVideoStandard(const std::string& AText) { VideoStandard = AText; }

void TCustomFFmpeg::SetVideoFilters(const std::string& AText) {
  if (!AText.empty()) VideoFilters = AText;
}

void TCustomFFmpeg::SetVideoSyncMethod(int32_t AValue) { VideoSyncMethod = AValue; }

void TCustomFFmpeg::SetPass(int32_t AValue) {
  // Only passes 1 and 2 are accepted.
  if (AValue != 1 && AValue != 2) Fail("pass number can be only 1 or 2");
  DoPass = AValue;
}

void TCustomFFmpeg::SetVStatsFile(const std::string& AFileName) { VStatsFileName = AFileName; }

std::string TCustomFFmpeg::VStatsFileNameFor(const std::tm& ALocalTime) {
  // At 14:05:09 this gives "vstats_140509.log" in the program folder.
  return FormatText("%svstats_%02d%02d%02d.log", Platform::ProgramFolder().c_str(), ALocalTime.tm_hour,
                    ALocalTime.tm_min, ALocalTime.tm_sec);
}

void TCustomFFmpeg::SetVStats(bool AEnable) {
  // Disabling clears the name; enabling replaces any name from SetVStatsFile with one taken from
  // the local time.
  VStatsFileName.clear();
  if (AEnable) VStatsFileName = VStatsFileNameFor(Platform::LocalTime(std::time(nullptr)));
}

void TCustomFFmpeg::AddVideoHook(const std::string& AText) {
  // A nonzero result from AddFrameHookFromText fails.
  if (AddFrameHookFromText(FrameHookList, AText) != 0)
    Fail("Failed to add video hook function: " + AText);
  UsingVHook = true;
}

void TCustomFFmpeg::SetHookRanges(const std::vector<THookRange>& ARanges) {
  // Ranges are sorted by End; the stable sort keeps equal ends in the order given, and the index
  // restarts at the first range.
  HookRanges = ARanges;
  std::stable_sort(HookRanges.begin(), HookRanges.end(),
                   [](const THookRange& A, const THookRange& B) { return A.End < B.End; });
  HookRangeCount = static_cast<int32_t>(HookRanges.size());
  HookRangeIndex = 0;
}

// ---------------------------------------------------------------------------
// Audio and subtitles

void TCustomFFmpeg::SetAudioCodec(const std::string& AName) {
  SetCodecName(AName, AudioCodecName, AudioStreamCopy);
  if (!AName.empty()) NoteOption("acodec", AName);
}

void TCustomFFmpeg::SetSubtitleCodec(const std::string& AName) {
  // Unlike the video and audio codecs, the subtitle codec is not recorded with NoteOption.
  SetCodecName(AName, SubtitleCodecName, SubtitleStreamCopy);
}

void TCustomFFmpeg::SetAudioTag(const std::string& AText) {
  if (AText.empty()) return;
  if (AText.size() != 4) throw TAssertionFailure("audio tag parameter must be 4 chars");
  AudioCodecTag = FourCC(AText);
}

void TCustomFFmpeg::SetAudioSampleRate(int32_t AValue) {
  // Zero or negative rates are ignored.
  if (AValue <= 0) return;
  AudioSampleRate = AValue;
  AudioSampleRateGiven = true;
  NoteOption("ar", std::to_string(AValue));
}

void TCustomFFmpeg::SetAudioChannels(int32_t AValue) {
  if (AValue <= 0) return;
  AudioChannels = AValue;
  AudioChannelsGiven = true;
  NoteOption("ac", std::to_string(AValue));
}

void TCustomFFmpeg::SetAudioBitrate(int32_t ABitsPerSecond) {
  // "ab" goes through SetGenericOption, which finds "b" on the audio holder through the one-letter
  // prefix; non-positive rates are ignored.
  if (ABitsPerSecond > 0) SetGenericOption("ab", std::to_string(ABitsPerSecond));
}

void TCustomFFmpeg::SetAverageBitrate(int32_t ABitsPerSecond) {
  if (ABitsPerSecond <= 0) return;
  SetAudioBitrate(ABitsPerSecond);
  // The SetGenericOption result is dropped, so "abr" takes effect only when some table or private
  // class knows it.
  SetGenericOption("abr", "1");
}

void TCustomFFmpeg::SetAudioQuality(float AQuality) {
  // Negative values and NaN are ignored.
  if (!(AQuality >= 0)) return;
  AudioQScale = AQuality;
  NoteOption("aq", FormatText("%g", AQuality));
}

void TCustomFFmpeg::SetId3v1(bool AWrite) {
  if (AWrite) SetGenericOption("write_id3v1", "1");
}

void TCustomFFmpeg::SetProbePacketLimit(int32_t APackets) {
  if (APackets > 0) SetGenericOption("max_probe_packets", std::to_string(APackets));
}

void TCustomFFmpeg::SetSampleFormat(const std::string& AName) {
  if (AName == "list") {
    if (!OnLogHandler) return;
    std::vector<std::string> Lines;
    char Line[128];
    // Index -1 is AV_SAMPLE_FMT_NONE, for which the library writes the header line.
    for (int I = -1; I < AV_SAMPLE_FMT_NB; ++I)
      Lines.emplace_back(av::av_get_sample_fmt_string(Line, sizeof Line, static_cast<AVSampleFormat>(I)));
    LogFormatList(Lines);
    return;
  }
  AudioSampleFmt = av::av_get_sample_fmt(AName.c_str());
  // AudioSampleFmtGiven is set only when the name is known.
  AudioSampleFmtGiven = AudioSampleFmt != AV_SAMPLE_FMT_NONE;
}

void TCustomFFmpeg::SetVolume(int32_t AValue) {
  // Negative volumes are ignored; 0 is accepted.
  if (AValue < 0) return;
  AudioVolume = AValue;
  NoteOption("vol", std::to_string(AValue));
}

void TCustomFFmpeg::SetAudioGain(double ADecibels) {
  if (!std::isfinite(ADecibels)) Fail("the audio gain must be a number of decibels");
  // Decibels become an amplitude factor: 0 dB gives 1, -20 dB gives 0.1, 6 dB about 1.995.
  AudioGain = std::pow(10.0, ADecibels / 20.0);
}

void TCustomFFmpeg::SetAudioSyncMethod(int32_t AValue) { AudioSyncMethod = AValue; }

// Codecs open only when a run starts, so the count reaches the decoders of the inputs
// opened so far as well as everything opened after.
void TCustomFFmpeg::SetThreadCount(int32_t AValue) {
  if (AValue < 1 || AValue > MaxThreadCount)
    throw FFMpegException(FormatText("the thread count must be from 1 to %d, not %d", MaxThreadCount, AValue));
  ThreadCount = AValue;
  NoteOption("threads", std::to_string(AValue));
  for (int I = 0; I < InputFileCount; ++I)
    for (TCodecContextPtr& Decoder : InputCodecs[I])
      if (Decoder) Decoder->thread_count = AValue;
}

void TCustomFFmpeg::FitCodecThreads(AVCodecContext* AContext, const AVCodec* ACodec) const {
  // A positive thread count is kept; only 0 or less is replaced by the fitted one.
  if (AContext->thread_count > 0) return;
  AContext->thread_count = FittedCodecThreads(ACodec, RunsAtOnce, ProcessorsAvailable(), MaxThreadCount);
}

// ---------------------------------------------------------------------------
// Timing, maps and muxing

int64_t TCustomFFmpeg::ParseTime(const std::string& AOptionName, const std::string& AText, bool AIsDuration) {
  int64_t Value = 0;
  // AIsDuration picks a duration over a date; either way the result is in microseconds.
  if (av::av_parse_time(&Value, AText.c_str(), AIsDuration) < 0)
    Fail(FormatText("Invalid %s specification for %s: %s", AIsDuration ? "duration" : "date",
                    AOptionName.c_str(), AText.c_str()));
  return Value;
}

void TCustomFFmpeg::SetRecordingTime(const std::string& AText) {
  // Microseconds are truncated to milliseconds, so "0.0005" gives 0 ms and fails.
  const int64_t Ms = ParseTime("t", AText, true) / 1000;
  if (Ms <= 0) Fail("t takes a duration of at least 1 ms, not " + AText);
  // Durations are exchanged in 32-bit milliseconds; a longer one is cut to the most
  // that fits rather than wrapping to a negative value.
  SetRecordingTimeMs(static_cast<int32_t>(std::min<int64_t>(Ms, INT32_MAX)));
}

void TCustomFFmpeg::SetRecordingTimeMs(int32_t AMilliseconds) {
  if (AMilliseconds <= 0) return;
  // RecordingTime is kept in microseconds and TotalDuration in milliseconds.
  RecordingTime = static_cast<int64_t>(AMilliseconds) * 1000;
  TotalDuration = AMilliseconds;
  NoteOption("t", FormatText("%.3f", AMilliseconds / 1000.0));
}

void TCustomFFmpeg::SetStartTimeSpec(const std::string& AText) {
  const int64_t Start = ParseTime("ss", AText, true);
  // A negative start fails; unlike SetStartTime, this one is not recorded with NoteOption.
  if (Start < 0) Fail("ss takes a start position of 0 or more, not " + AText);
  StartTime = Start;
}

void TCustomFFmpeg::SetStartTime(int64_t AMicroseconds) {
  // Zero or negative starts are ignored.
  if (AMicroseconds <= 0) return;
  StartTime = AMicroseconds;
  NoteOption("ss", FormatText("%.6f", AMicroseconds / 1e6));
}

void TCustomFFmpeg::SetSampleRange(int64_t AFirst, int64_t ACount) {
  // The first sample must be 0 or more, and the count positive or exactly -1.
  if (AFirst < 0 || ACount == 0 || ACount < -1)
    throw FFMpegException(FormatText("Invalid sample range: from %lld, %lld samples", static_cast<long long>(AFirst),
                                     static_cast<long long>(ACount)));
  SampleRange = {AFirst, ACount};
}

void TCustomFFmpeg::SetInputTsOffset(const std::string& AText) {
  InputTsOffset = ParseTime("itsoffset", AText, true);
}

void TCustomFFmpeg::SetRecTimestamp(const std::string& AText) {
  // The date comes back in microseconds and is rounded to whole seconds.
  RecTimestamp = std::llround(static_cast<double>(ParseTime("timestamp", AText, false)) / 1000000.0);
}

void TCustomFFmpeg::SetInputTsScale(const std::string& AText) {
  const char* Pos = AText.c_str();
  // "1:0.5" gives stream 1 and scale 0.5; any single character may separate them, and a scale that
  // is not a number gives 0.
  const int32_t Index = ReadCInteger(Pos);
  SkipOne(Pos);
  const double Scale = std::strtod(Pos, nullptr);
  if (Index < 0 || Index >= MAX_STREAMS) Fail(FormatText("stream index over MAX_STREAMS(%d)", MAX_STREAMS));
  // The scale belongs to the input opened next; there is none after the last slot.
  if (InputFileCount >= MAX_FILES) Fail(FormatText("Too many input files (at most %d)", MAX_FILES));
  // The scale is stored in the slot of the input that opens next.
  InputTsScale[InputFileCount][Index] = Scale;
}

void TCustomFFmpeg::AddStreamMap(const std::string& AText) {
  const char* Pos = AText.c_str();
  TStreamMap Map;
  // "0:1" maps file 0 stream 1 and syncs it to itself; "0:1:1:0" syncs it to file 1 stream 0. Any
  // single character may separate the numbers.
  Map.FileIndex = ReadCInteger(Pos);
  SkipOne(Pos);
  Map.StreamIndex = ReadCInteger(Pos);
  if (*Pos) {
    SkipOne(Pos);
    Map.SyncFileIndex = ReadCInteger(Pos);
    SkipOne(Pos);
    Map.SyncStreamIndex = ReadCInteger(Pos);
  } else {
    Map.SyncFileIndex = Map.FileIndex;
    Map.SyncStreamIndex = Map.StreamIndex;
  }
  StoreStreamMap(Map);
}

void TCustomFFmpeg::AddMetaDataMap(const std::string& AText) {
  const char* Pos = AText.c_str();
  TMetaDataMap Map;
  // The output file comes first: "1:0" copies input 0's meta-data to output 1.
  Map.OutFile = ReadCInteger(Pos);
  SkipOne(Pos);
  Map.InFile = ReadCInteger(Pos);
  StoreMetaDataMap(Map);
}

void TCustomFFmpeg::SetMuxMaxDelay(float AValue) {
  // Zero or negative delays are ignored.
  if (AValue > 0) MuxMaxDelay = AValue;
}

void TCustomFFmpeg::SetMuxPreload(float AValue) {
  // Zero or negative preloads are ignored.
  if (AValue > 0) MuxPreload = AValue;
}

void TCustomFFmpeg::AddBitstreamFilter(const std::string& AOptionName, const std::string& AValue) {
  // An empty name, an empty value or one starting with '=' is ignored; the filter name is the text
  // before the first '='.
  if (AOptionName.empty() || AValue.empty() || AValue[0] == '=') return;
  const std::string FilterName = AValue.substr(0, AValue.find('='));
  if (!av::av_bsf_get_by_name(FilterName.c_str())) Fail("Unknown bitstream filter " + Trim(AValue));
  // 'v' picks the video chain, 'a' the audio one, and any other first letter the subtitle one; the
  // whole value, arguments included, is stored.
  TBitstreamFilterChain& Chain =
      AOptionName[0] == 'v' ? VideoBsfChain : AOptionName[0] == 'a' ? AudioBsfChain : SubtitleBsfChain;
  Chain.push_back(AValue);
}

void TCustomFFmpeg::SetProgramId(int32_t AValue) {
  // Negative ids are ignored; 0 is accepted.
  if (AValue < 0) return;
  ProgramId = AValue;
  NoteOption("programid", std::to_string(AValue));
}

// ---------------------------------------------------------------------------
// Meta-data of the next output

namespace {
// Empty text leaves the field as it was and returns false, so nothing is recorded.
bool SetIfGiven(std::string& AField, const std::string& AText) {
  if (!AText.empty()) AField = AText;
  return !AText.empty();
}
}  // namespace

void TCustomFFmpeg::SetTitle(const std::string& AText) {
  if (SetIfGiven(Title, AText)) NoteOption("title", AText);
}
void TCustomFFmpeg::SetAuthor(const std::string& AText) {
  if (SetIfGiven(Author, AText)) NoteOption("author", AText);
}
void TCustomFFmpeg::SetCopyright(const std::string& AText) {
  if (SetIfGiven(Copyright, AText)) NoteOption("copyright", AText);
}
void TCustomFFmpeg::SetComment(const std::string& AText) {
  if (SetIfGiven(Comment, AText)) NoteOption("comment", AText);
}
void TCustomFFmpeg::SetGenre(const std::string& AText) {
  if (SetIfGiven(Genre, AText)) NoteOption("genre", AText);
}
void TCustomFFmpeg::SetAlbum(const std::string& AText) {
  if (SetIfGiven(Album, AText)) NoteOption("album", AText);
}

void TCustomFFmpeg::SetYear(int32_t AValue) {
  // Zero or negative years are ignored.
  if (AValue <= 0) return;
  Year = AValue;
  NoteOption("year", std::to_string(AValue));
}

void TCustomFFmpeg::SetTrack(int32_t AValue) {
  // Zero or negative track numbers are ignored.
  if (AValue <= 0) return;
  Track = AValue;
  NoteOption("track", std::to_string(AValue));
}

void TCustomFFmpeg::AddMetaData(const std::string& AKey, const std::string& AValue) {
  // An empty name fails; an empty value is dropped without a word.
  if (AKey.empty()) Fail("A tag needs a name");
  if (AValue.empty()) return;
  MetaData.emplace_back(AKey, AValue);
  NoteOption("metadata", AKey + "=" + AValue);
}

// The tag's version and pictures are recorded: what the muxer's own options would
// otherwise have said.
void TCustomFFmpeg::SetId3v2Tag(const TId3v2Tag& ATag) {
  Id3v2Tag = ATag;
  // A tag with version 0 is stored, but nothing is recorded for it.
  if (ATag.Version == 0) return;
  NoteOption("id3v2_version", std::to_string(ATag.Version));
  NoteOption("id3v2_pictures", std::to_string(ATag.Pictures.size()));
}

void TCustomFFmpeg::AddMetaDataText(const std::string& AText) {
  // The first '=' splits, so "a=b=c" gives name "a" and value "b=c", while "=x" fails in
  // AddMetaData for lack of a name.
  const size_t Equal = AText.find('=');
  if (Equal == std::string::npos) Fail("Invalid tag '" + AText + "': it takes name=value");
  AddMetaData(AText.substr(0, Equal), AText.substr(Equal + 1));
}

// ---------------------------------------------------------------------------
// Look-ups

bool TCustomFFmpeg::FindCodec(const std::string& AName, int32_t AType, int32_t& AId, bool AEncoder) {
  // An empty name means no codec, and that counts as success.
  if (AName.empty()) {
    AId = AV_CODEC_ID_NONE;
    return true;
  }
  const char* Kind = AEncoder ? "encoder" : "decoder";
  const AVCodec* Codec = AEncoder ? av::avcodec_find_encoder_by_name(AName.c_str())
                                  : av::avcodec_find_decoder_by_name(AName.c_str());
  if (!Codec) {
    LastErrorText = FormatText("Unknown %s '%s'", Kind, AName.c_str());
    return false;
  }
  // A codec of another media type, such as an audio encoder asked for video, fails with its own
  // message.
  if (Codec->type != AType) {
    LastErrorText = FormatText("Invalid %s type '%s'", Kind, AName.c_str());
    return false;
  }
  AId = Codec->id;
  return true;
}

void TCustomFFmpeg::ApplyGenericOptions(void* ATarget, void* ASource, int32_t AFlags) {
  // A null target or source applies nothing.
  if (!ATarget || !ASource) return;
  for (const std::string& Name : OptNames) {
    // Each recorded name is read from the source; names it lacks, or reads that fail, are skipped.
    const AVOption* Option = av::av_opt_find(ASource, Name.c_str(), nullptr, 0, 0);
    uint8_t* Value = nullptr;
    if (!Option || av::av_opt_get(ASource, Name.c_str(), 0, &Value) < 0 || !Value) continue;
    // A value is copied only when the option's flags hold every bit of AFlags; a copy that
    // succeeds marks the name used for ReportUnusedOptions.
    if ((Option->flags & AFlags) == AFlags && av::av_opt_set(ATarget, Name.c_str(), reinterpret_cast<char*>(Value), 0) >= 0)
      FUsedLibraryOptions.insert(Name);
    av::av_free(Value);
  }
}
