// The output formats: the registry's names and availability, the quality scales,
// and pemmet-convert writing each format from generated inputs, keeping the packets of
// an input already in the output's codec.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "AVProbe.h"
#include "ContainerTags.h"
#include "ConvertArgs.h"
#include "ConvertWorkflow.h"
#include "ExtraOptions.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "OutputFormats.h"
#include "QualityChoice.h"
#include "TestSupport.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The registry

// Libraries with everything but the parts named.
TFormatPartsPresent Lacking(std::vector<std::string> AMissing) {
  // Returns a presence check for the registry that reports a part missing when either the encoder
  // name or the muxer name matches an entry in the list. The list is captured by value, so the
  // predicate outlives the caller's vector. For example, Lacking({"opus"}) reports the opus muxer
  // missing while the libopus encoder is still present.
  return [AMissing](const std::string& AEncoder, const std::string& AMuxer) {
    for (const std::string& Missing : AMissing)
      if (Missing == AEncoder || Missing == AMuxer) return false;
    return true;
  };
}

// Lookup ignores case ("MP3", "Flac") and maps the aliases m4a to aac and ogg to vorbis. Each case
// is a pair of the name tried and the registry Name it must find.
TEST(OutputFormats, NamesAndAliasesFindTheirFormat) {
  const std::pair<const char*, const char*> Cases[] = {
      {"mp3", "mp3"},    {"MP3", "mp3"},   {"opus", "opus"}, {"aac", "aac"}, {"m4a", "aac"},
      {"vorbis", "vorbis"}, {"ogg", "vorbis"}, {"Flac", "flac"}, {"wav", "wav"}};
  for (auto [Name, Format] : Cases) {
    const TOutputFormat* Found = FindFormat(Name);
    // ASSERT stops this case before the pointer is dereferenced on the next line.
    ASSERT_NE(Found, nullptr) << Name;
    EXPECT_EQ(Found->Name, Format) << Name;
  }
  // A trailing space is not trimmed: "opus " finds nothing. Neither does an empty name or a
  // container name such as mp4.
  for (const char* Unknown : {"", "mp4", "wma", "opus "}) EXPECT_EQ(FindFormat(Unknown), nullptr) << Unknown;
  // Each format's text gives the extension and the label the outputs are named with.
  const std::pair<const char*, const char*> Names[] = {{"opus", ".opus|Opus"},
                                                       {"aac", ".m4a|AAC Advanced Audio Coding"},
                                                       {"vorbis", ".ogg|Ogg Vorbis"},
                                                       {"flac", ".flac|FLAC Free Lossless Audio Codec"},
                                                       {"wav", ".wav|WAV Waveform Audio"},
                                                       {"mp3", ".mp3|MP3 MPEG Layer-3"}};
  // Each format's Text holds both its extension and its label. FormatOfText must lead back to the
  // very registry entry (pointer equality), so Text works as a key for the format.
  for (auto [Name, Expected] : Names) {
    const std::string& Text = FindFormat(Name)->Text;
    EXPECT_EQ(FormatExtension(Text) + "|" + FormatLabel(Text), Expected);
    EXPECT_EQ(FormatOfText(Text), FindFormat(Name));
  }
}

// The registry offers a format only when its encoder and its muxer are both present. The names are
// joined in registry order, with each alias in parentheses.
TEST(OutputFormats, AFormatWhoseEncoderOrMuxerIsMissingIsNotOffered) {
  struct TCase {
    std::vector<std::string> Missing;
    std::string Available;
  } Cases[] = {
      {{}, "mp3, opus, aac (m4a), vorbis (ogg), flac, wav"},
      {{"libopus"}, "mp3, aac (m4a), vorbis (ogg), flac, wav"},
      // Opus goes into the Ogg muxer when the libraries lack the one named after it.
      {{"opus"}, "mp3, opus, aac (m4a), vorbis (ogg), flac, wav"},
      {{"opus", "ogg"}, "mp3, aac (m4a), flac, wav"},
      {{"libmp3lame", "libvorbis", "ipod", "mp4"}, "opus, flac, wav"},
  };
  // Each row of Cases is run against a fresh Lacking predicate, and the missing list is printed on
  // failure.
  for (const TCase& Case : Cases)
    EXPECT_EQ(FormatNamesText(AvailableFormats(Lacking(Case.Missing))), Case.Available)
        << ::testing::PrintToString(Case.Missing);
  // With the "opus" muxer gone, AvailableMuxer falls back to "ogg" for the opus format. That is
  // why the third row above still lists opus.
  EXPECT_EQ(AvailableMuxer(*FindFormat("opus"), Lacking({"opus"})), "ogg");

  // One Error string serves every ChooseFormat call below. Each check searches for a part of the
  // message, so text left from an earlier call cannot break a later check.
  std::string Error;
  EXPECT_EQ(ChooseFormat("ogg", Lacking({}), Error), FindFormat("vorbis"));
  // A known format whose encoder is missing is refused with null. The message names the missing
  // encoder and the formats still available.
  EXPECT_EQ(ChooseFormat("opus", Lacking({"libopus"}), Error), nullptr);
  EXPECT_NE(Error.find("opus needs the encoder libopus"), std::string::npos) << Error;
  EXPECT_NE(Error.find("the formats available: mp3, aac (m4a), vorbis (ogg), flac, wav"), std::string::npos) << Error;
  // The list in the unknown-name message follows the predicate given. With libvorbis lacking,
  // vorbis (ogg) drops out of it.
  EXPECT_EQ(ChooseFormat("wma", Lacking({"libvorbis"}), Error), nullptr);
  EXPECT_NE(Error.find("unknown format 'wma'; the formats available: mp3, opus, aac (m4a), flac, wav"),
            std::string::npos)
      << Error;
}

// Each format accepts only its own quality scale, checked at both ends of the range: opus and aac
// take kbit/s, vorbis 0 to 10, flac 0 to 8, and wav the depths 16, 24 or 32. MP3 takes no
// --quality at all, so even 5 is refused.
TEST(OutputFormats, QualitiesAreTakenOnTheFormatsOwnScaleOnly) {
  struct TCase {
    const char* Format;
    int Value;
    bool Taken;
  } Cases[] = {{"opus", 32, true},   {"opus", 510, true},  {"opus", 31, false},   {"opus", 511, false},
               {"aac", 64, true},    {"aac", 320, true},   {"aac", 63, false},    {"aac", 321, false},
               {"vorbis", 0, true},  {"vorbis", 10, true}, {"vorbis", -1, false}, {"vorbis", 11, false},
               {"flac", 0, true},    {"flac", 8, true},    {"flac", 9, false},    {"wav", 16, true},
               {"wav", 24, true},    {"wav", 32, true},    {"wav", 20, false},    {"mp3", 5, false}};
  // A refusal must come with some message. Only the opus case below checks the wording.
  for (const TCase& Case : Cases) {
    std::string Error;
    EXPECT_EQ(CheckQuality(*FindFormat(Case.Format), Case.Value, Error), Case.Taken)
        << Case.Format << " " << Case.Value;
    if (!Case.Taken) {
      EXPECT_FALSE(Error.empty());
    }
  }
  std::string Error;
  // The result is ignored here. Only the message is checked: it gives the range and the default.
  CheckQuality(*FindFormat("opus"), 600, Error);
  EXPECT_NE(Error.find("32 to 510 kbit/s (default 128)"), std::string::npos) << Error;
}

// "Source": an input of the format's codec keeps its packets; a quality, or Reencode, is a
// change; WAV keeps the source's depth; the Quality column says which.
TEST(OutputFormats, SourceKeepsAnInputOfTheFormatsCodecAndOtherwiseTakesTheDefault) {
  // Depth 0 marks a lossy source, since Lossless is derived from Depth > 0. Quality -1 means no
  // --quality was given, the default the parser leaves. Text is the Quality column the format must
  // show for that source and those settings.
  struct TCase {
    const char* Format;
    const char* Codec;
    int Depth;
    int Quality;
    bool Reencode;
    std::string Text;
    int Channels = 2;
    bool KeepSurround = false;
  } Cases[] = {
      {"flac", "flac", 24, -1, false, "level 5, 24-bit", 6},  // mixed down to stereo
      {"flac", "flac", 24, -1, false, "FLAC kept", 6, true},
      {"vorbis", "vorbis", 0, -1, false, "quality 6", 6, true},  // Vorbis keeps two at most
      {"opus", "opus", 0, -1, false, "Opus kept"},       {"opus", "opus", 0, -1, true, "VBR 128 kbit/s"},
      {"opus", "opus", 0, 96, false, "VBR 96 kbit/s"},   {"opus", "flac", 24, -1, false, "VBR 128 kbit/s"},
      {"aac", "aac", 0, -1, false, "AAC kept"},          {"aac", "mp3", 0, -1, false, "192 kbit/s"},
      {"vorbis", "vorbis", 0, -1, false, "Vorbis kept"}, {"vorbis", "opus", 0, 3, false, "quality 3"},
      {"flac", "flac", 24, -1, false, "FLAC kept"},      {"flac", "pcm_s24le", 24, -1, false, "level 5, 24-bit"},
      {"flac", "mp3", 0, 8, false, "level 8, 16-bit"},   {"wav", "pcm_s24le", 24, -1, false, "24-bit"},
      {"wav", "pcm_s16le", 16, -1, false, "16-bit"},     {"wav", "pcm_f32le", 32, -1, false, "32-bit"},
      {"wav", "pcm_s24le", 24, 16, false, "16-bit"},     {"wav", "aac", 0, -1, false, "16-bit"},
      {"mp3", "mp3", 0, -1, false, "MP3 kept"},
  };
  for (const TCase& Case : Cases) {
    // Settings and Source are built fresh for each case, so no field carries over between rows.
    TBatchSettings Settings;
    Settings.Quality = Case.Quality;
    Settings.Reencode = Case.Reencode;
    Settings.KeepSurround = Case.KeepSurround;
    TSourceAudio Source;
    Source.Channels = Case.Channels;
    Source.Codec = Case.Codec;
    // The Mp3 flag is derived from the codec name rather than set per case.
    Source.Mp3 = Source.Codec == "mp3";
    Source.BitDepth = Case.Depth;
    Source.Lossless = Case.Depth > 0;
    // For example, a 6-channel FLAC without KeepSurround must be mixed down to stereo. So it is
    // encoded again ("level 5, 24-bit") instead of "FLAC kept", while the same source with
    // KeepSurround keeps its packets.
    EXPECT_EQ(QualityText(*FindFormat(Case.Format), Settings, Source), Case.Text)
        << Case.Format << " of " << Case.Codec << " quality " << Case.Quality;
  }
}

// FitToFormat clamps channels and sample rate to what each format takes. Examples from the rows:
// opus resamples 44100 to 48000; aac moves 37800 down to 32000; mp3 brings 96000 to 48000 and
// keeps two channels even when surround is asked for; vorbis keeps two at most.
TEST(OutputFormats, ChannelsAndRatesAreBroughtIntoEachFormatsRange) {
  struct TCase {
    const char* Format;
    bool KeepSurround;
    int Channels, Rate;
    int ExpectedChannels, ExpectedRate;
  } Cases[] = {
      {"opus", false, 6, 44100, 2, 48000},  {"opus", true, 6, 22050, 6, 48000},   {"aac", false, 6, 96000, 2, 96000},
      {"aac", true, 6, 44100, 6, 44100},    {"aac", false, 2, 37800, 2, 32000},   {"vorbis", true, 6, 44100, 2, 44100},
      {"flac", false, 6, 192000, 2, 192000}, {"flac", true, 6, 48000, 6, 48000},   {"wav", true, 8, 44100, 8, 44100},
      {"wav", false, 1, 8000, 1, 8000},     {"mp3", true, 6, 96000, 2, 48000},
  };
  for (const TCase& Case : Cases) {
    TOutputOptions Options;
    // Defaults are set first, then overwritten with the case's channels, rate and a fixed bit
    // rate, so that only the fit changes them.
    ResetOutputOptions(Options);
    Options.AudioChannels = Case.Channels;
    Options.AudioSampleRate = Case.Rate;
    Options.AudioBitrate = 1411200;
    FitToFormat(*FindFormat(Case.Format), Case.KeepSurround, Options);
    EXPECT_EQ(Options.AudioChannels, Case.ExpectedChannels) << Case.Format << " " << Case.Channels;
    EXPECT_EQ(Options.AudioSampleRate, Case.ExpectedRate) << Case.Format << " " << Case.Rate;
  }
}

// MPEG-2.5 (8, 11.025 and 12 kHz) has bit rates up to 64 kbit/s only; MPEG-2 up to 160.
TEST(OutputFormats, Mp3sLowestRatesTakeAtMost64KbitPerSecond) {
  // Mp3BitRate lowers a requested rate to the highest one the sample rate allows. At 8000 Hz,
  // 192000 becomes 64000; at 24000 Hz, 100000 becomes 96000; at 32000 Hz, 192000 is kept. A
  // request under the cap, such as 56000 at 8000 Hz, is kept.
  struct TCase {
    int BitRate, SampleRate, Expected;
  } Cases[] = {{192000, 8000, 64000},   {128000, 11025, 64000}, {320000, 12000, 64000}, {56000, 8000, 56000},
               {192000, 16000, 160000}, {100000, 24000, 96000}, {192000, 32000, 192000}};
  for (const TCase& Case : Cases)
    EXPECT_EQ(Mp3BitRate(Case.BitRate, Case.SampleRate), Case.Expected) << Case.BitRate << " at " << Case.SampleRate;
}

TEST(ConvertArgs, FormatsAndTheirQualitiesAreReadAndMismatchesRefused) {
  // One TConvertArgs is reused for every parse below.
  TConvertArgs Args;
  std::string Error;
  ASSERT_TRUE(ParseConvertArgs({"-f", "m4a", "--quality", "256", "--keep-surround", "a.flac"}, Args, Error)) << Error;
  // The alias m4a is stored as the canonical name "aac".
  EXPECT_EQ(Args.Batch.Format, "aac");
  EXPECT_EQ(Args.Batch.Quality, 256);
  EXPECT_TRUE(Args.Batch.KeepSurround);
  ASSERT_TRUE(ParseConvertArgs({"--format=ogg", "a.flac"}, Args, Error)) << Error;
  EXPECT_EQ(Args.Batch.Format, "vorbis");
  // Quality is -1 although the first parse set 256, so each parse starts from defaults rather than
  // adding to the previous result.
  EXPECT_EQ(Args.Batch.Quality, -1);
  // "-fflac" shows that a short option can carry its value attached.
  ASSERT_TRUE(ParseConvertArgs({"-fflac", "--reencode", "a.flac"}, Args, Error)) << Error;
  EXPECT_EQ(Args.Batch.Format, "flac");
  EXPECT_TRUE(Args.Batch.Reencode);
  ASSERT_TRUE(ParseConvertArgs({"a.flac"}, Args, Error)) << Error;
  // With no -f, the format is mp3.
  EXPECT_EQ(Args.Batch.Format, "mp3");

  // Each bad command line must be refused, with a message containing Says. This covers a quality
  // out of range or not a number, a quality for MP3, MP3-only flags used with other formats,
  // --keep-surround for vorbis or the default mp3, and an empty format name.
  const struct {
    std::vector<std::string> Args;
    std::string Says;
  } Bad[] = {
      {{"-f", "opus", "--quality", "600", "a"}, "--quality 600: opus takes a quality of 32 to 510 kbit/s"},
      {{"-f", "flac", "--quality", "best", "a"}, "--quality best: flac takes a quality of 0 (fastest) to 8"},
      {{"-f", "wav", "--quality", "20", "a"}, "16, 24 or 32 bits"},
      {{"--quality", "5", "a"}, "MP3's quality is chosen with -b, -V or --abr"},
      {{"-f", "opus", "-b", "128", "a"}, "-b, -V and --abr choose an MP3's rate; opus takes --quality"},
      {{"-f", "vorbis", "--keep-surround", "a"}, "--keep-surround is for flac, wav, opus and aac"},
      {{"--keep-surround", "a"}, "--keep-surround is for flac, wav, opus and aac"},
      {{"-f", "aac", "--id3v1", "a"}, "--id3v2.4 and --id3v1 choose an MP3's tags"},
      {{"-f", "", "a"}, "-f takes a format's name: mp3, opus, aac (m4a), vorbis (ogg), flac, wav"},
  };
  for (const auto& Case : Bad) {
    // Error is cleared so the search sees only this case's message.
    Error.clear();
    EXPECT_FALSE(ParseConvertArgs(Case.Args, Args, Error)) << ::testing::PrintToString(Case.Args);
    EXPECT_NE(Error.find(Case.Says), std::string::npos) << Error;
  }
}

// The user's --opt lines are checked against the chosen format's encoder, muxer and rules.
TEST(ExtraOptions, LinesAreCheckedAgainstTheChosenFormat) {
  // The libraries are loaded before the lines are checked against the chosen encoder's and muxer's
  // own options.
  LoadSystemLibraries();
  struct TCase {
    const char* Format;
    std::string Line;
    // An empty Says means the line must be accepted.
    std::string Says;  // empty: taken
  } Cases[] = {
      {"opus", "ar=24000", ""},
      {"opus", "ar=44100", "ar takes a sample rate libopus encodes: 48000, 24000, 16000, 12000, 8000"},
      {"opus", "vbr=off", ""},  // libopus' own
      {"opus", "reservoir=0", "reservoir is not an option of the Opus encoder (libopus) or the Opus muxer"},
      {"opus", "ac=6", ""},
      {"opus", "ac=9", "ac takes the channels of Opus output, from 1 to 8"},
      {"vorbis", "ac=6", "ac takes the channels of Vorbis output, from 1 to 2"},
      {"vorbis", "aq=8", ""},
      {"vorbis", "aq=11", "aq takes Vorbis's quality, from 0 to 10"},
      {"aac", "aq=3", "aq has no effect on an AAC file; --quality chooses its quality"},
      {"aac", "movflags=+faststart", ""},  // the MP4 muxer's own
      {"aac", "acodec=libmp3lame", "acodec takes aac or copy: the output is an AAC file"},
      {"flac", "compression_level=8", ""},
      {"flac", "f=wav", "f takes flac: the output is always a FLAC file"},
      {"wav", "vcodec=mpeg4", "vcodec has no effect on a WAV file (no video is written)"},
      {"mp3", "reservoir=0", ""},
      {"mp3", "ar=24001", "ar takes a sample rate MP3 has"},
  };
  for (const TCase& Case : Cases) {
    TCheckedOptions Checked;
    std::string Error;
    // Each line is checked alone, against the format's encoder, its muxer and its rules. For
    // example, ar=44100 is refused for opus because libopus encodes only the rates listed in the
    // message, while vbr=off is accepted as an option of libopus itself.
    const bool Taken = CheckExtraOptions({Case.Line}, *FindFormat(Case.Format), Checked, Error);
    EXPECT_EQ(Taken, Case.Says.empty()) << Case.Format << " " << Case.Line << ": " << Error;
    if (!Case.Says.empty()) {
      EXPECT_NE(Error.find(Case.Says), std::string::npos) << Case.Format << " " << Case.Line << ": " << Error;
    }
  }
}

// ---------------------------------------------------------------------------
// Converting

TProgramRun RunConvert(const std::vector<std::string>& AArgs) { return RunProgram(PEMMET_CONVERT_BINARY, AArgs); }

double DecodedSeconds(const TDecodedAudio& AAudio) {
  // Length in seconds is frames over rate, so 48000 frames at 48000 Hz gives 1.0. A rate of 0 or
  // below yields 0 instead of dividing by it.
  return AAudio.SampleRate > 0 ? static_cast<double>(AAudio.Frames()) / AAudio.SampleRate : 0;
}

// Builds the name the converter writes: the input's stem, the format's label in parentheses, then
// its extension. For example, "/d/a.wav" to mp3 gives "/d/a (MP3 MPEG Layer-3).mp3".
std::string OutputOf(const std::string& AFolder, const std::string& AInput, const std::string& AFormat) {
  const std::string& Text = FindFormat(AFormat)->Text;
  return AFolder + "/" + fs::path(AInput).stem().string() + " (" + FormatLabel(Text) + ")" + FormatExtension(Text);
}

// The first audio stream's codec and the bits per sample its codec keeps.
struct TStoredAudio {
  std::string Codec;
  // 0 when the file does not open, has no audio, or neither bit field is set.
  int Bits = 0;
  int Channels = 0;
  int SampleRate = 0;
};
// Returns a zeroed record with an empty Codec when the file does not open or holds no audio
// stream. Callers therefore see a mismatch instead of a crash.
TStoredAudio StoredAudioOf(const std::string& AFileName) {
  TAVProbe Probe;
  Probe.Enable();
  if (!Probe.Open(AFileName) || Probe.AudioCount() <= 0) return {};
  const AVCodecParameters& Parameters = *Probe.Context()->streams[Probe.FirstAudio()]->codecpar;
  const TAudioStreamInfo Info = Probe.AudioInfo();
  // bits_per_raw_sample is preferred; bits_per_coded_sample is used only when the first is not
  // positive.
  const int Bits =
      Parameters.bits_per_raw_sample > 0 ? Parameters.bits_per_raw_sample : Parameters.bits_per_coded_sample;
  return {Info.CodecName, Bits, Info.Channels, Info.SampleRate};
}

// The hash of each audio packet, in file order. Comparing two such vectors compares whole streams
// packet by packet.
std::vector<uint64_t> PacketHashes(const std::string& AFileName) {
  std::vector<uint64_t> Hashes;
  for (const TPacketInfo& Packet : ReadPackets(AFileName, AVMEDIA_TYPE_AUDIO).Packets) Hashes.push_back(Packet.Hash);
  return Hashes;
}

// Every test using this fixture loads the libraries first, then generates its inputs with Audio
// inside its own TTempDir.
class OutputFormatsCli : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // Writes a generated file holding the 440 and 660 Hz chord, tagged title "Chord" and artist
  // "Pemmet". The tag test below looks for that title. It returns the full path, by default 1.3 s
  // of 44100 Hz stereo.
  std::string Audio(const std::string& AName, const std::string& AFormat, const std::string& ACodec, int ARate = 44100,
                    int AChannels = 2, double ASeconds = 1.3, int64_t ABitRate = 0) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Seconds = ASeconds;
    TAudioTrack Track;
    Track.Codec = ACodec;
    Track.SampleRate = ARate;
    Track.Channels = AChannels;
    Track.Frequencies = {440.0, 660.0};
    Track.BitRate = ABitRate;
    Spec.Audio.push_back(Track);
    Spec.Tags = {{"title", "Chord"}, {"artist", "Pemmet"}};
    MakeMedia(Spec);
    return Spec.FileName;
  }

  // Holds every generated input and every output folder of one test.
  TTempDir Dir;
};

// How closely channel AChannel of AAudio follows channel AFrom of AReference, in dB:
// the reference scaled to fit best (a downmix changes the level), against what is left.
double SimilarityDb(const TDecodedAudio& AAudio, int AChannel, const TDecodedAudio& AReference, int AFrom) {
  // Fits Y to Gain times X by least squares (Gain = Cross / Reference). It then returns the fitted
  // energy (Gain times Cross) over the leftover energy, in dB. If Y is exactly 0.5 X, the leftover
  // is 0 and the 1e-15 floor gives a very large value. A downmix that only changes the level
  // therefore still scores high.
  double Cross = 0, Reference = 0, Signal = 0;
  // Only frames present in both signals are compared, so a length difference does not count
  // against the score.
  for (int64_t I = 0; I < std::min(AAudio.Frames(), AReference.Frames()); ++I) {
    const double X = AReference.Samples[static_cast<size_t>(I) * AReference.Channels + AFrom];
    const double Y = AAudio.Samples[static_cast<size_t>(I) * AAudio.Channels + AChannel];
    Cross += X * Y;
    Reference += X * X;
    Signal += Y * Y;
  }
  // A silent signal on either side scores -100, below every threshold used.
  if (Reference <= 0 || Signal <= 0) return -100;
  const double Gain = Cross / Reference;
  const double Residue = Signal - Gain * Cross;  // |Y - Gain X|^2
  // The residue is floored at 1e-15 because rounding can leave it at zero or just under, which
  // log10 cannot take.
  return 10 * std::log10(Gain * Cross / std::max(Residue, 1e-15));
}

// The tone the generator writes, mono, at ARate.
TDecodedAudio ToneAudio(const std::vector<double>& AFrequencies, int ARate, int64_t AFrames) {
  TDecodedAudio Tone;
  Tone.SampleRate = ARate;
  Tone.Channels = 1;
  // Uses the same ToneSample formula as the generator, so the reference holds the ideal chord at
  // any rate.
  for (int64_t I = 0; I < AFrames; ++I) Tone.Samples.push_back(ToneSample(AFrequencies, I, ARate));
  return Tone;
}

// Every format from every kind of input (16- and 24-bit WAV, FLAC, Ogg Vorbis, Opus,
// M4A, MP3 and 5.1 AC-3): named by its label, decoded to exactly the source's samples
// at the output's rate (gapless, whatever the two containers' ways of saying so), as
// close to the source's sound as the format's encoder goes, never past full scale; FLAC
// and WAV keep a 24-bit source's every sample.
TEST_F(OutputFormatsCli, EachFormatConvertsEveryKindOfInputToItsLength) {
  const std::vector<double> Chord = {440.0, 660.0};
  struct TInput {
    std::string File;
    bool Lossless;
  };
  const std::vector<TInput> Inputs = {
      {Audio("pcm16.wav", "wav", "pcm_s16le"), true},
      {Audio("pcm24.wav", "wav", "pcm_s24le", 48000), true},
      {Audio("lossless.flac", "flac", "flac", 44100, 1), true},
      {Audio("vorbis.ogg", "ogg", VorbisEncoderName(), 44100, 2, 1.3, 160000), false},
      {Audio("opus.opus", "ogg", "libopus", 48000, 2, 1.3, 128000), false},
      {Audio("aac.m4a", "mp4", "aac", 44100, 2, 1.3, 192000), false},
      {Audio("lossy.mp3", "mp3", "libmp3lame", 44100, 2, 1.3, 192000), false},
      {Audio("surround.ac3", "ac3", "ac3", 48000, 6, 1.3, 448000), false}};
  // The 24-bit WAV is the only 24-bit input. Lossless outputs must keep 24 bits for it and 16 for
  // all the others.
  const std::string Deep = Inputs[1].File;
  struct TCase {
    const char* Format;
    const char* Codec;      // of the output
    int Rate;               // of the output; 0: the source's
    double SimilarityDb;    // at least, to the source (a downmix to its front left channel)
  } Cases[] = {{"mp3", "mp3", 0, 30},      {"opus", "opus", 48000, 30}, {"aac", "aac", 0, 30},
               {"vorbis", "vorbis", 0, 30}, {"flac", "flac", 0, 80},      {"wav", "", 0, 80}};
  // One run per format converts all eight inputs with two jobs. --reencode makes an input already
  // in the format's codec go through the encoder too, so it is measured like the rest.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Format);
    const std::string Out = Dir.File(std::string("out-") + Case.Format);
    // --reencode: an input of the format's own codec is encoded too, and measured.
    std::vector<std::string> Args = {"-f", Case.Format, "-o", Out, "-j", "2", "--reencode"};
    for (const TInput& Input : Inputs) Args.push_back(Input.File);
    const TProgramRun Run = RunConvert(Args);
    ASSERT_EQ(Run.Status, 0) << Run.Output;
    for (const TInput& Input : Inputs) {
      const std::string Output = OutputOf(Out, Input.File, Case.Format);
      SCOPED_TRACE(Output);
      ASSERT_TRUE(fs::exists(Output)) << Run.Output;
      const TDecodedAudio Source = DecodeAudio(Input.File);
      const TDecodedAudio Result = DecodeAudio(Output);
      // Without --keep-surround the 5.1 AC-3 input is mixed down to two channels, and the mono
      // FLAC stays mono.
      EXPECT_EQ(Result.Channels, std::min(Source.Channels, 2));
      // A Rate of 0 in the case means the source's rate. Opus always writes 48000.
      const int Rate = Case.Rate ? Case.Rate : Source.SampleRate;
      EXPECT_EQ(Result.SampleRate, Rate);
      // At the same rate the frame count must match exactly, so no priming or padding is left. At
      // another rate it must be within one frame of the scaled count: 57330 frames at 44100 Hz
      // scale to 62400 at 48000.
      if (Rate == Source.SampleRate) {
        EXPECT_EQ(Result.Frames(), Source.Frames());
      } else {
        EXPECT_NEAR(static_cast<double>(Result.Frames()),
                    static_cast<double>(Source.Frames()) * Rate / Source.SampleRate, 1.0);
      }
      double Peak = 0;
      // Any decoded sample beyond 1.0 in magnitude would mean clipping.
      for (double V : Result.Samples) Peak = std::max(Peak, std::fabs(V));
      EXPECT_LE(Peak, 1.0);
      // Against the source as it decodes; at another rate, against the tone it holds.
      const bool SameRate = Rate == Source.SampleRate;
      // At the source's rate, output channel C is compared with source channel min(C, channels -
      // 1). A mono source's single channel therefore serves both output channels, and a 5.1
      // source's front left serves the left. At another rate, each channel is compared with the
      // mono ideal tone.
      const TDecodedAudio Reference = SameRate ? Source : ToneAudio(Chord, Rate, Result.Frames());
      for (int C = 0; C < Result.Channels; ++C)
        EXPECT_GE(SimilarityDb(Result, C, Reference, SameRate ? std::min(C, Source.Channels - 1) : 0), Case.SimilarityDb)
            << "channel " << C;

      const TStoredAudio Stored = StoredAudioOf(Output);
      // The WAV case leaves Codec empty, because its PCM codec depends on the input and is checked
      // below.
      if (*Case.Codec) {
        EXPECT_EQ(Stored.Codec, Case.Codec);
      }
      const bool Lossless = std::string(Case.Format) == "flac" || std::string(Case.Format) == "wav";
      if (std::string(Case.Format) == "wav") {
        // WAV keeps the source's depth: pcm_s24le only for the 24-bit input, pcm_s16le for
        // everything else, lossy sources included.
        EXPECT_EQ(Stored.Codec, Input.File == Deep ? "pcm_s24le" : "pcm_s16le");
      }
      if (Lossless) {
        EXPECT_EQ(Stored.Bits, Input.File == Deep ? 24 : 16);
        // Lossless from a lossless source: every sample as it was.
        if (Input.Lossless) {
          EXPECT_EQ(Result.Samples, Source.Samples);
        }
      }
    }
  }
}

// Both runs write into the same folder. The second does not overwrite the first: it gets the "
// [1]" name checked below.
TEST_F(OutputFormatsCli, WavTakesTheDepthAskedFor) {
  const std::string Input = Audio("deep.wav", "wav", "pcm_s24le");
  const std::string Out = Dir.File("out");
  for (const char* Bits : {"16", "32"}) {
    const TProgramRun Run = RunConvert({"-f", "wav", "--quality", Bits, "-o", Out, Input});
    ASSERT_EQ(Run.Status, 0) << Run.Output;
  }
  // The first run asked for 16 bits, so the plain name holds pcm_s16le from the 24-bit input.
  EXPECT_EQ(StoredAudioOf(OutputOf(Out, Input, "wav")).Codec, "pcm_s16le");
  EXPECT_EQ(StoredAudioOf(Out + "/deep (WAV Waveform Audio [1]).wav").Codec, "pcm_s32le");
}

// An input already in the output's codec keeps its packets byte for byte (an ADTS
// stream's less the header of each, which MP4 keeps apart); --reencode and a quality
// encode it again.
TEST_F(OutputFormatsCli, AnInputOfTheOutputsCodecKeepsItsPacketsUnlessAChangeIsAsked) {
  // HeaderBytes is 7 for the ADTS input: each packet loses its header in MP4, so only sizes can be
  // compared, not hashes. Quality is the value used later to force a new encode; MP3 has none,
  // since it takes no --quality.
  struct TCase {
    const char* Format;
    std::string Input;
    std::string Quality;
    int HeaderBytes;  // of each input packet, which the output does not keep
  } Cases[] = {
      {"flac", Audio("a.flac", "flac", "flac"), "0", 0},
      {"opus", Audio("b.opus", "ogg", "libopus", 48000, 2, 1.3, 96000), "64", 0},
      {"vorbis", Audio("c.ogg", "ogg", VorbisEncoderName(), 44100, 2, 1.3), "2", 0},
      {"aac", Audio("d.m4a", "mp4", "aac", 44100, 2, 1.3, 128000), "96", 0},
      {"aac", Audio("e.aac", "adts", "aac", 44100, 2, 1.3, 128000), "96", 7},
      {"mp3", Audio("f.mp3", "mp3", "libmp3lame", 44100, 2, 1.3, 128000), "", 0},
  };
  for (const TCase& Case : Cases) {
    // Each input gets its own output folder, so two aac cases do not collide.
    const std::string Out = Dir.File(std::string("out-") + fs::path(Case.Input).filename().string());
    const TProgramRun Run = RunConvert({"-f", Case.Format, "-o", Out, Case.Input});
    ASSERT_EQ(Run.Status, 0) << Case.Input << "\n" << Run.Output;
    const std::string Kept = OutputOf(Out, Case.Input, Case.Format);
    ASSERT_TRUE(fs::exists(Kept)) << Kept;
    const std::vector<TPacketInfo> Source = ReadPackets(Case.Input, AVMEDIA_TYPE_AUDIO).Packets;
    const std::vector<TPacketInfo> Output = ReadPackets(Kept, AVMEDIA_TYPE_AUDIO).Packets;
    ASSERT_FALSE(Source.empty());
    // Kept packets must match one for one: same count, each smaller only by HeaderBytes, and
    // identical bytes where nothing is stripped.
    ASSERT_EQ(Output.size(), Source.size()) << Kept;
    for (size_t I = 0; I < Source.size(); ++I) {
      EXPECT_EQ(Output[I].Size, Source[I].Size - Case.HeaderBytes) << Kept << " packet " << I;
      if (Case.HeaderBytes == 0) {
        EXPECT_EQ(Output[I].Hash, Source[I].Hash) << Kept << " packet " << I;
      }
    }
    // Keeping packets must also keep the decoded length, so the gapless trimming survives the
    // copy.
    EXPECT_EQ(DecodeAudio(Kept).Frames(), DecodeAudio(Case.Input).Frames()) << Kept;

    // FLAC at the same level writes the same bytes again: only another level shows.
    std::vector<std::vector<std::string>> Changes;
    // A lone --reencode is skipped for FLAC, because the same level writes the same bytes again.
    // Only another level shows a new encode.
    if (std::string(Case.Format) != "flac") Changes.push_back({"--reencode"});
    if (!Case.Quality.empty()) Changes.push_back({"--reencode", "--quality", Case.Quality});
    if (!Case.Quality.empty()) Changes.push_back({"--quality", Case.Quality});
    // Every change (reencode, reencode with a quality, or a quality alone) must produce different
    // packet hashes but the same decoded length.
    for (const auto& Change : Changes) {
      std::vector<std::string> Args = {"-f", Case.Format, "-o", Out + "/again"};
      Args.insert(Args.end(), Change.begin(), Change.end());
      Args.push_back(Case.Input);
      const TProgramRun Again = RunConvert(Args);
      ASSERT_EQ(Again.Status, 0) << Again.Output;
      const std::string Encoded = OutputOf(Out + "/again", Case.Input, Case.Format);
      EXPECT_NE(PacketHashes(Encoded), PacketHashes(Case.Input)) << Case.Input << " " << Change.back();
      EXPECT_EQ(DecodeAudio(Encoded).Frames(), DecodeAudio(Case.Input).Frames()) << Encoded;
      // The folder is removed after each change. Otherwise the next run would write a " [1]" name
      // and OutputOf would point at the old file.
      fs::remove_all(Out + "/again");
    }
  }
}

// Surround survives only with --keep-surround and in the formats that take it. Vorbis gives stereo
// without the flag, and the unkept cases show the default downmix.
TEST_F(OutputFormatsCli, SurroundIsKeptOnlyWhenAskedAndWhereTheFormatTakesIt) {
  const std::string Input = Audio("surround.flac", "flac", "flac", 48000, 6, 1.0);
  struct TCase {
    const char* Format;
    bool Keep;
    int Channels;
  } Cases[] = {{"flac", false, 2}, {"flac", true, 6}, {"opus", true, 6}, {"aac", true, 6},
               {"wav", true, 6},   {"vorbis", false, 2}, {"opus", false, 2}};
  for (const TCase& Case : Cases) {
    // Every format and keep choice gets its own folder, so two opus runs do not collide.
    const std::string Out = Dir.File(std::string("out-") + Case.Format + (Case.Keep ? "-6" : "-2"));
    std::vector<std::string> Args = {"-f", Case.Format, "-o", Out, Input};
    if (Case.Keep) Args.insert(Args.begin(), "--keep-surround");
    const TProgramRun Run = RunConvert(Args);
    ASSERT_EQ(Run.Status, 0) << Case.Format << "\n" << Run.Output;
    const TDecodedAudio Result = DecodeAudio(OutputOf(Out, Input, Case.Format));
    EXPECT_EQ(Result.Channels, Case.Channels) << Case.Format << (Case.Keep ? " kept" : "");
    // Whatever the channel handling, the output must last 1.0 s within 25 ms.
    EXPECT_NEAR(DecodedSeconds(Result), 1.0, 0.025) << Case.Format;
  }
}

// A low and a high --quality on 3 s of the chord must differ in file size by more than a factor of
// two, showing that the value reaches the encoder.
TEST_F(OutputFormatsCli, TheQualityChosenReachesTheEncoder) {
  const std::string Input = Audio("music.wav", "wav", "pcm_s16le", 44100, 2, 3.0);
  struct TCase {
    const char* Format;
    const char* Low;
    const char* High;
  } Cases[] = {{"opus", "32", "256"}, {"aac", "64", "320"}, {"vorbis", "0", "10"}};
  for (const TCase& Case : Cases) {
    // Sizes[0] is the low quality's file, Sizes[1] the high one's.
    std::uintmax_t Sizes[2] = {};
    for (int I = 0; I < 2; ++I) {
      const std::string Out = Dir.File(std::string("out-") + Case.Format + std::to_string(I));
      const TProgramRun Run = RunConvert({"-f", Case.Format, "--quality", I ? Case.High : Case.Low, "-o", Out, Input});
      ASSERT_EQ(Run.Status, 0) << Run.Output;
      Sizes[I] = fs::file_size(OutputOf(Out, Input, Case.Format));
    }
    EXPECT_GT(Sizes[1], Sizes[0] * 2) << Case.Format;
  }
}

TEST_F(OutputFormatsCli, AnUnknownFormatIsRefusedWithTheFormatsAvailable) {
  const std::string Input = Audio("a.wav", "wav", "pcm_s16le");
  const TProgramRun Run = RunConvert({"-f", "wma", "-o", Dir.File("out"), Input});
  // Status 2 marks a refused command line, unlike the 1 returned when conversions fail. No output
  // folder is created, so the refusal comes before any work.
  EXPECT_EQ(Run.Status, 2) << Run.Output;
  const std::string Says = "unknown format 'wma'; the formats available: mp3, opus, aac (m4a), vorbis (ogg), flac, wav";
  EXPECT_NE(Run.Output.find(Says), std::string::npos) << Run.Output;
  EXPECT_FALSE(fs::exists(Dir.File("out")));
}

// The rate LAME really writes at 8 kHz is told, and is the file's.
TEST_F(OutputFormatsCli, AnMp3At8KHzTellsTheBitRateItReallyHas) {
  // One second of 8000 Hz mono, a rate at which MP3 caps bit rates at 64 kbit/s.
  const std::string Input = Audio("phone.wav", "wav", "pcm_s16le", 8000, 1, 1.0);
  const std::string Out = Dir.File("out");
  // With no -f the format is mp3, and -b 192 asks for more than 8 kHz allows.
  const TProgramRun Run = RunConvert({"-b", "192", "-o", Out, Input});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NE(Run.Output.find("MP3 at 8000 Hz has no bit rate of 192 kbit/s: 64 kbit/s is used"), std::string::npos)
      << Run.Output;
  TAVProbe Probe;
  Probe.Enable();
  ASSERT_TRUE(Probe.Open(OutputOf(Out, Input, "mp3")));
  // The probe's bit rate must be the lowered 64000 that the warning names, not the 192000 asked
  // for.
  EXPECT_EQ(Probe.AudioInfo().BitRate, 64000);
}

}  // namespace

namespace {

// Finds a tag by lowercasing each stored name, so AName must be given in lower case. It returns
// the first match's value, or an empty string when there is none.
std::string TagOf(const TTagList& ATags, const std::string& AName) {
  for (const auto& [Name, Value] : ATags)
    if (LowerCase(Name) == AName) return Value;
  return std::string();
}

// The input's tags, and a user's metadata= line over them, reach every format's muxer;
// a kept stream keeps them too.
TEST_F(OutputFormatsCli, TheInputsTagsReachEachFormat) {
  const std::string Lossless = Audio("tagged.flac", "flac", "flac");
  // The Opus input is kept packet for packet when converted to opus, so that pass checks that a
  // kept stream also gets the tags.
  const std::string Lossy = Audio("tagged.opus", "ogg", "libopus", 48000, 2, 1.0, 64000);
  for (const char* Format : {"opus", "aac", "vorbis", "flac", "wav"}) {
    const std::string Out = Dir.File(std::string("out-") + Format);
    // The --opt metadata line replaces the generator's artist "Pemmet" with "Someone", while the
    // title comes from the input.
    const TProgramRun Run = RunConvert({"-f", Format, "-o", Out, "--opt", "metadata=artist=Someone", Lossless, Lossy});
    ASSERT_EQ(Run.Status, 0) << Run.Output;
    for (const std::string& Input : {Lossless, Lossy}) {
      const TTagList Tags = ReadTags(OutputOf(Out, Input, Format));
      EXPECT_EQ(TagOf(Tags, "title"), "Chord") << Format << " of " << Input;
      EXPECT_EQ(TagOf(Tags, "artist"), "Someone") << Format << " of " << Input;
    }
  }
}

}  // namespace

namespace {

// Finds a tag set by lowercased name. The pointer refers into ASet and is valid only while ASet
// lives; null when no such tag.
const TTagValues* TagIn(const TContainerTagSet& ASet, const std::string& AName) {
  for (const TTagValues& Tag : ASet.Tags)
    if (LowerCase(Tag.Name) == AName) return &Tag;
  return nullptr;
}

// Beyond what the muxers write: a FLAC's pictures keep their types, descriptions and
// bytes in every format, its tags their every value, and an AAC tells players its
// encoder's priming and padding around exactly the source's samples.
TEST_F(OutputFormatsCli, EveryFormatGetsTheInputsPicturesAndTagsInItsContainersWay) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("album.flac");
  Spec.Format = "flac";
  Spec.Seconds = 2.0;
  TAudioTrack Track;
  Track.Codec = "flac";
  Track.SampleRate = 44100;
  Track.Channels = 2;
  Spec.Audio.push_back(Track);
  // An upper-case custom MOOD tag, a non-ASCII title and a "3/12" track number test that names,
  // values and text survive each container's tag mapping.
  Spec.Tags = {{"title", "Ünïcode title"}, {"artist", "Someone"}, {"album", "An album"}, {"track", "3/12"},
               {"MOOD", "Calm"}};
  Spec.Cover = MakeCover("png", 40, 30);
  Spec.Cover.Description = "the front";
  // A second picture with another type, codec and description, so the order, types and
  // descriptions of both can be checked.
  TCoverPicture Back = MakeCover("mjpeg", 24, 24);
  Back.Kind = "Cover (back)";
  Back.Description = "the back";
  Spec.MorePictures.push_back(Back);
  MakeMedia(Spec);
  // The decoded frame count of the source is what the AAC gapless data must report below.
  const int64_t SourceSamples = DecodeAudio(Spec.FileName).Frames();
  ASSERT_GT(SourceSamples, 0);

  for (const char* Format : {"opus", "aac", "vorbis", "flac", "wav"}) {
    SCOPED_TRACE(Format);
    const std::string Out = Dir.File(std::string("pictures-") + Format);
    const TProgramRun Run = RunConvert({"-f", Format, "-o", Out, Spec.FileName});
    ASSERT_EQ(Run.Status, 0) << Run.Output;
    TContainerTagSet Read;
    std::string Error;
    ASSERT_TRUE(ReadContainerTags(OutputOf(Out, Spec.FileName, Format), Read, Error)) << Error;
    const TTagValues* Title = TagIn(Read, "title");
    ASSERT_NE(Title, nullptr);
    EXPECT_EQ(Title->Values, std::vector<std::string>{"Ünïcode title"});
    const TTagValues* Mood = TagIn(Read, "mood");
    ASSERT_NE(Mood, nullptr);
    EXPECT_EQ(Mood->Values, std::vector<std::string>{"Calm"});
    const TTagValues* Number = TagIn(Read, "track");
    ASSERT_NE(Number, nullptr);
    EXPECT_EQ(Number->Values, std::vector<std::string>{"3/12"});
    // Both pictures must come back in order with their bytes unchanged, in every format.
    ASSERT_EQ(Read.Pictures.size(), 2u);
    EXPECT_EQ(Read.Pictures[0].Data, Spec.Cover.Bytes);
    EXPECT_EQ(Read.Pictures[1].Data, Back.Bytes);
    // MP4 keeps neither a picture's type nor its description, only the front cover first.
    if (std::string(Format) != "aac") {
      // Types 3 and 4 are the FLAC and ID3 picture types for front and back cover.
      EXPECT_EQ(Read.Pictures[0].Type, 3);
      EXPECT_EQ(Read.Pictures[0].Description, "the front");
      EXPECT_EQ(Read.Pictures[1].Type, 4);
      EXPECT_EQ(Read.Pictures[1].Description, "the back");
    } else {
      // The AAC file must carry gapless data: a sample count equal to the source's, a delay of
      // 1024, and a total of delay, samples and padding that fills whole 1024-sample frames.
      ASSERT_TRUE(Read.Gapless.has_value());
      EXPECT_EQ(Read.Gapless->SampleCount, SourceSamples);
      EXPECT_EQ(Read.Gapless->EncoderDelay, 1024);
      EXPECT_EQ((Read.Gapless->EncoderDelay + Read.Gapless->SampleCount + Read.Gapless->Padding) % 1024, 0);
    }
  }
}

}  // namespace
