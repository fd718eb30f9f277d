/*
 * Turns the host's option records into calls on an engine and parses the texts they carry. Input
 * and output records are applied in a fixed order: free "name=value" lines first, then the typed
 * fields (output fields in muxing, audio, video, subtitle and timing, and meta-data groups), then
 * the target preset for output, with the checked Options settings always last. Hook range text
 * becomes microsecond ranges, and a record's day-based time stamp becomes Unix seconds using the
 * local UTC offset in force on that date.
 */
#include "AVOptionRecords.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "MyUtils.h"
#include "Platform.h"

// Assigning a default-constructed record puts every field back to its in-class default.
void ResetInputOptions(TInputOptions& AOptions) { AOptions = TInputOptions{}; }
void ResetOutputOptions(TOutputOptions& AOptions) { AOptions = TOutputOptions{}; }

// ---------------------------------------------------------------------------
// Extra options

namespace {

// CR LF and a lone CR become LF, so each line ends the same way.
std::string WithLineFeeds(const std::string& AText) {
  std::string Result;
  Result.reserve(AText.size());
  // Example: "a\r\nb\rc" becomes "a\nb\nc".
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] != '\r') {
      Result += AText[I];
      continue;
    }
    Result += '\n';
    // Skipping the LF that follows a CR keeps a CR LF pair from turning into two line feeds, which
    // would add an empty line.
    if (I + 1 < AText.size() && AText[I + 1] == '\n') ++I;
  }
  return Result;
}

}  // namespace

void ApplyExtraOptions(TCustomFFmpeg& AEngine, const std::string& AText) {
  // SplitText returns the part before the separator and leaves the rest in its argument, so the
  // loop consumes Text line by line until it is empty.
  std::string Text = WithLineFeeds(Trim(AText));
  while (!Text.empty()) {
    std::string Line = SplitText(Text, "\n");
    // After this split Line holds what followed the first "=", the value; a line without "="
    // leaves an empty value.
    const std::string Name = SplitText(Line, "=");
    AEngine.SetOptionByName(Name, Line);
  }
}

// ---------------------------------------------------------------------------
// Input options

void ApplyInputOptions(TCustomFFmpeg& AEngine, const TInputOptions& AOptions) {
  // Extra options go first, so the typed fields and then Options can override them.
  ApplyExtraOptions(AEngine, AOptions.ExtraOptions);
  AEngine.SetInputFormat(AOptions.FormatName);
  // Multiplied in int64: 3,000,000 ms (50 minutes) times 1000 is 3e9, beyond int32.
  AEngine.SetStartTime(static_cast<int64_t>(AOptions.StartTimeMs) * 1000);
  // SampleCount is passed as it stands, -1 included, once FirstSample is non-negative.
  if (AOptions.FirstSample >= 0) AEngine.SetSampleRange(AOptions.FirstSample, AOptions.SampleCount);
  AEngine.SetProgramId(AOptions.ProgramId);
  AEngine.SetLocalFiles(AOptions.LocalFiles);
  AEngine.SetProbePacketLimit(AOptions.ProbePacketLimit);
  AEngine.ApplyOptionSettings(AOptions.Options);
}

// ---------------------------------------------------------------------------
// Output options

namespace {

// A generic integer option that the record leaves at the engine's default unless
// it is positive.
void SetPositiveOption(TCustomFFmpeg& AEngine, const char* AName, int32_t AValue) {
  // Zero and negative values are skipped, not just -1.
  if (AValue > 0) AEngine.SetOptionInt(AName, AValue);
}

// A meta-data text as the fixed array of ASize characters held it: up to its first
// zero and at most ASize - 1 bytes, never ending inside a UTF-8 sequence.
std::string FixedText(const std::string& AText, size_t ASize) {
  // With no zero byte, find returns npos and substr keeps the whole text.
  std::string Text = AText.substr(0, AText.find('\0'));
  if (Text.size() < ASize) return Text;
  // Cut backs over UTF-8 continuation bytes (10xxxxxx). Example: ASize 32 with byte 31 continuing
  // a two-byte character that starts at 30 gives Cut 30, a 30-byte text.
  size_t Cut = ASize - 1;
  while (Cut > 0 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) --Cut;
  Text.resize(Cut);
  return Text;
}

void ApplyMuxingFields(TCustomFFmpeg& AEngine, const TOutputOptions& R) {
  AEngine.SetOutputFormat(R.FormatName);
  SetPositiveOption(AEngine, "packetsize", R.PacketSize);
  SetPositiveOption(AEngine, "muxrate", R.MuxRate);
  AEngine.SetMuxMaxDelay(R.MuxDelay);
  AEngine.SetMuxPreload(R.MuxPreload);
}

void ApplyAudioFields(TCustomFFmpeg& AEngine, const TOutputOptions& R) {
  AEngine.SetAudioCodec(R.AudioCodec);
  // Only true is passed; false leaves the engine's setting as it is.
  if (R.DisableAudio) AEngine.SetAudioDisable(true);
  AEngine.SetVolume(R.AudioVolume);
  AEngine.SetAudioChannels(R.AudioChannels);
  AEngine.SetAudioSampleRate(R.AudioSampleRate);
  AEngine.SetAudioBitrate(R.AudioBitrate);
  AEngine.SetAverageBitrate(R.AudioAverageBitrate);
  AEngine.SetAudioQuality(R.AudioQuality);
  SetPositiveOption(AEngine, "abt", R.AudioBitrateTolerance);
  AEngine.SetAudioLanguage(R.AudioLanguage);
  AEngine.SetAudioSyncMethod(R.AudioSync);
  AEngine.SetAudioTag(R.AudioTag);
  // A gain of exactly 0 dB is not passed at all.
  if (R.AudioGainDb != 0.0) AEngine.SetAudioGain(R.AudioGainDb);
  if (R.OnAudioOutput) AEngine.SetOnAudioOutput(R.OnAudioOutput);
}

void ApplyVideoFields(TCustomFFmpeg& AEngine, const TOutputOptions& R) {
  AEngine.SetVideoCodec(R.VideoCodec);
  if (R.DisableVideo) AEngine.SetVideoDisable(true);
  AEngine.SetFrameRate(R.FrameRate);
  AEngine.SetFrameSize(R.FrameSize);
  AEngine.SetAspectRatio(R.AspectRatio);
  AEngine.SetCropTop(R.CropTop);
  AEngine.SetCropBottom(R.CropBottom);
  AEngine.SetCropLeft(R.CropLeft);
  AEngine.SetCropRight(R.CropRight);
  AEngine.SetPadTop(R.PadTop);
  AEngine.SetPadBottom(R.PadBottom);
  AEngine.SetPadLeft(R.PadLeft);
  AEngine.SetPadRight(R.PadRight);
  // Only the low 24 bits are kept: 0x01FF0000 becomes 0xFF0000.
  AEngine.SetPadColor(static_cast<uint32_t>(R.PadColor) & 0xFFFFFFu);
  SetPositiveOption(AEngine, "gop", R.GopSize);
  SetPositiveOption(AEngine, "vb", R.VideoBitrate);
  SetPositiveOption(AEngine, "maxrate", R.VideoMaxRate);
  SetPositiveOption(AEngine, "minrate", R.VideoMinRate);
  SetPositiveOption(AEngine, "bt", R.VideoBitrateTolerance);
  SetPositiveOption(AEngine, "bufsize", R.VideoBufferSize);
  AEngine.SetVideoSyncMethod(R.VideoSync);
  AEngine.SetVideoTag(R.VideoTag);
  AEngine.SetVideoFilters(R.VideoFilters);
}

void ApplySubtitleAndTimingFields(TCustomFFmpeg& AEngine, const TOutputOptions& R) {
  if (R.DisableSubtitle) AEngine.SetSubtitleDisable(true);
  AEngine.SetSubtitleLanguage(R.SubtitleLanguage);
  AEngine.SetCopyTs(R.CopyTimestamps);
  AEngine.SetRecordingTimeMs(R.DurationMs);
  int64_t Seconds = 0;
  // A false result leaves the engine's recording time stamp untouched, and Seconds is not used.
  if (RecTimestampFor(R.Timestamp, Seconds)) AEngine.SetRecTimestampSeconds(Seconds);
}

void ApplyMetaDataFields(TCustomFFmpeg& AEngine, const TOutputOptions& R) {
  AEngine.SetYear(R.Year);
  AEngine.SetTrack(R.Track);
  AEngine.SetTitle(FixedText(R.Title, MetaTextSize));
  AEngine.SetAuthor(FixedText(R.Author, MetaTextSize));
  AEngine.SetCopyright(FixedText(R.Copyright, MetaTextSize));
  AEngine.SetComment(FixedText(R.Comment, MetaTextSize));
  AEngine.SetAlbum(FixedText(R.Album, MetaTextSize));
  AEngine.SetGenre(FixedText(R.Genre, GenreTextSize));
  // Each pair goes to AddMetaData in record order, after the fixed fields.
  for (const auto& [Key, Value] : R.MetaData) AEngine.AddMetaData(Key, Value);
  if (R.Id3v2Tag.Version != 0) AEngine.SetId3v2Tag(R.Id3v2Tag);
  AEngine.SetId3v1(R.Id3v1);
}

}  // namespace

bool TargetArguments(const TOutputOptions& AOptions, std::string& AKind, std::string& ANorm,
                     std::string& AFallbackNorm) {
  static const char* const Kinds[] = {"vcd", "svcd", "dvd"};
  // Any Target outside 1..3, 0 included, gives false and no preset.
  if (AOptions.Target < 1 || AOptions.Target > 3) return false;
  AKind = Kinds[AOptions.Target - 1];
  // TargetNorm 1 is "pal", 2 is "ntsc", any other value "auto"; the fallback is "pal" only for 1,
  // otherwise "ntsc".
  ANorm = AOptions.TargetNorm == 1 ? "pal" : AOptions.TargetNorm == 2 ? "ntsc" : "auto";
  AFallbackNorm = AOptions.TargetFallbackNorm == 1 ? "pal" : "ntsc";
  return true;
}

void ApplyOutputOptionFields(TCustomFFmpeg& AEngine, const TOutputOptions& AOptions) {
  ApplyExtraOptions(AEngine, AOptions.ExtraOptions);
  ApplyMuxingFields(AEngine, AOptions);
  ApplyAudioFields(AEngine, AOptions);
  ApplyVideoFields(AEngine, AOptions);
  ApplySubtitleAndTimingFields(AEngine, AOptions);
  ApplyMetaDataFields(AEngine, AOptions);
  std::string Kind, Norm, FallbackNorm;
  // The preset comes after every typed field and before Options.
  if (TargetArguments(AOptions, Kind, Norm, FallbackNorm)) AEngine.SetTarget(Kind, Norm, FallbackNorm);
  AEngine.ApplyOptionSettings(AOptions.Options);
}

// ---------------------------------------------------------------------------
// Hook ranges

namespace {

// A whole text as a decimal int64 (leading blanks and a sign allowed), else -1.
int64_t DecimalOrMinusOne(const std::string& AText) {
  size_t First = 0;
  while (First < AText.size() && static_cast<unsigned char>(AText[First]) <= ' ') ++First;
  // Value starts at -1, which a part that is no number keeps.
  int64_t Value = -1;
  ParseInteger(std::string_view(AText).substr(First), Value);
  return Value;
}

// Milliseconds to microseconds, held at the limits instead of wrapping.
int64_t MillisecondsToMicroseconds(int64_t AMilliseconds) {
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t Min = std::numeric_limits<int64_t>::min();
  // Max / 1000 is 9223372036854775 ms; anything above saturates instead of overflowing.
  if (AMilliseconds > Max / 1000) return Max;
  if (AMilliseconds < Min / 1000) return Min;
  return AMilliseconds * 1000;
}

}  // namespace

std::vector<THookRange> ParseHookRanges(const std::string& AText) {
  std::vector<THookRange> Ranges;
  std::string Text = Trim(AText);
  while (!Text.empty()) {
    std::string Piece = Trim(SplitText(Text, ","));
    // Example: "1000-2000" gives StartPart "1000" and leaves "2000" in Piece, so the range is
    // {1000000, 2000000}.
    const std::string StartPart = Trim(SplitText(Piece, "-"));
    // What is left of the piece is the end part; without a "-" it is empty.
    const int64_t Start = MillisecondsToMicroseconds(DecimalOrMinusOne(StartPart));
    const int64_t End = MillisecondsToMicroseconds(DecimalOrMinusOne(Piece));
    // "500" alone has End -1000 and is dropped; "3000-1000" fails Start <= End; "-2000" has an
    // empty start, -1000 µs, and is kept.
    if (Start <= End && End >= 0) Ranges.push_back({Start, End});
  }
  return Ranges;
}

// ---------------------------------------------------------------------------
// Recording time stamps

namespace {

// Days between 1899-12-30 and 1970-01-01.
constexpr double DaysFrom1899To1970 = 25569.0;
constexpr double SecondsPerDay = 86400.0;

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
double RoundHalfToEven(double AValue) {
  const double Floor = std::floor(AValue);
  const double Fraction = AValue - Floor;
  if (Fraction > 0.5) return Floor + 1;
  if (Fraction < 0.5) return Floor;
  return std::fmod(Floor, 2.0) == 0 ? Floor : Floor + 1;
}

int64_t SaturatedInt64(double AValue) {
  // 2^63 is exact in a double; everything below it (and from -2^63 on) fits.
  constexpr double Limit = 9223372036854775808.0;
  // NaN maps to 0; infinities saturate through the comparisons below.
  if (std::isnan(AValue)) return 0;
  if (AValue >= Limit) return std::numeric_limits<int64_t>::max();
  if (AValue < -Limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(AValue);
}

}  // namespace

int64_t TimestampToUnixSeconds(double ADays, int32_t ABiasMinutes) {
  // UTC is local time plus the bias. Example: bias -60 and ADays 25569.5 give (0.5 + (-60)/1440) *
  // 86400 = 39600 seconds.
  const double ZoneDays = -static_cast<double>(ABiasMinutes) / 1440.0;
  return SaturatedInt64(RoundHalfToEven((ADays - DaysFrom1899To1970 - ZoneDays) * SecondsPerDay));
}

int32_t LocalBiasMinutesAt(double ADays) {
  // Read the local date-time as if it were UTC, let the system find the UTC instant
  // of that wall-clock time, and take the difference.
  const int64_t WallClock = SaturatedInt64(std::floor((ADays - DaysFrom1899To1970) * SecondsPerDay));
  const std::time_t AsUtc = static_cast<std::time_t>(WallClock);
  std::tm Fields{};
  // A time_t that cannot hold the value, or a failing gmtime_r, falls back to the standard-time
  // bias.
  if (static_cast<int64_t>(AsUtc) != WallClock || !gmtime_r(&AsUtc, &Fields))
    return Platform::StandardTimeZoneBiasMinutes();
  // -1 lets mktime decide whether daylight saving applies at that wall-clock time.
  Fields.tm_isdst = -1;
  // errno is cleared because -1 is also a valid instant, one second before 1970; only with errno
  // set is it a failure.
  errno = 0;
  const std::time_t Instant = std::mktime(&Fields);
  if (Instant == static_cast<std::time_t>(-1) && errno != 0) return Platform::StandardTimeZoneBiasMinutes();
  // Example: in a UTC+2 summer, 12:00 read as UTC is 10:00 UTC in fact, so Instant - WallClock is
  // -7200 s, giving -120 minutes.
  return static_cast<int32_t>((static_cast<int64_t>(Instant) - WallClock) / 60);
}

double LocalNowInDays() {
  const double Seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::time_t Whole = static_cast<std::time_t>(std::floor(Seconds));
  std::tm Local{};
  localtime_r(&Whole, &Local);
  // tm_gmtoff, seconds east of UTC, shifts the UTC seconds to local before converting to days.
  return (Seconds + static_cast<double>(Local.tm_gmtoff)) / SecondsPerDay + DaysFrom1899To1970;
}

bool RecTimestampFor(double ATimestamp, int64_t& ASeconds) {
  // Written as !(>= 0) so NaN is rejected along with negatives.
  if (!(ATimestamp >= 0)) return false;
  const double Days = ATimestamp == 0 ? LocalNowInDays() : ATimestamp;
  // The offset in force at that date, so a summer date is not an hour off.
  ASeconds = TimestampToUnixSeconds(Days, LocalBiasMinutesAt(Days));
  return true;
}
