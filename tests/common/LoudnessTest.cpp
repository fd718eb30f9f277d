/*
 * Tests the loudness meter against reference sines in every sample kind and layout, album loudness
 * across tracks, and the gain figures and texts drawn from a loudness. Frames that the engine
 * hands to its audio-output callback feed a meter. WriteGainTags or RewriteGainTags then writes
 * its result as ReplayGain tags, or as R128 tags for Opus, and TagLib reads them back. TAlbumBook
 * holds tracks until every file of their folder has ended. The threaded meter must agree with a
 * plain one whatever frames it is given.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "AVUtilHlpr.h"
#include "AlbumGain.h"
#include "EngineInternals.h"
#include "FFmpeg.h"
#include "GainTags.h"
#include "Loudness.h"
#include "LoudnessScan.h"
#include "MediaGenerator.h"
#include "PartFile.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr double Pi = 3.14159265358979323846;

// Amplitude of a sine that reads ALufs on both channels of a stereo pair (EBU Tech
// 3341: a 1 kHz stereo sine at -23 dBFS reads -23 LUFS).
double SineAmplitudeFor(double ALufs) { return std::pow(10.0, ALufs / 20.0); }

// Interleaved stereo samples of a 1 kHz sine.
std::vector<double> Sine(double AAmplitude, int ARate, double ASeconds, int AChannels = 2) {
  // Frame count is ARate*ASeconds cut to a whole number, times the channels: 48000 Hz for 5 s in
  // stereo gives 480000 samples.
  std::vector<double> Samples(static_cast<size_t>(ARate * ASeconds) * AChannels);
  for (size_t I = 0; I < Samples.size(); ++I)
    Samples[I] = AAmplitude * std::sin(2 * Pi * 1000.0 * static_cast<double>(I / AChannels) / ARate);
  return Samples;
}

// The same samples handed over in AKind, interleaved or planar.
double MeasuredLufs(const std::vector<double>& ASamples, int AChannels, int ARate, TSampleKind AKind, bool APlanar) {
  const size_t Frames = ASamples.size() / AChannels;
  // Bytes per sample: 2 for Int16, 8 for Double, 4 for Int32 and Float.
  const size_t Size = AKind == TSampleKind::Int16 ? 2 : AKind == TSampleKind::Double ? 8 : 4;
  // One buffer when interleaved, one per channel when planar; each is sized for all samples, which
  // covers the interleaved case.
  std::vector<std::vector<uint8_t>> Buffers(APlanar ? AChannels : 1, std::vector<uint8_t>(Size * ASamples.size()));
  for (size_t F = 0; F < Frames; ++F)
    for (int C = 0; C < AChannels; ++C) {
      const double V = ASamples[F * AChannels + C];
      // Byte offset: planar puts frame F of channel C at F*Size in that channel's buffer,
      // interleaved puts it at (F*AChannels+C)*Size. For stereo Int16, frame 2 of channel 1 is
      // byte 4 of buffer 1, or byte 10 of buffer 0.
      uint8_t* At = APlanar ? Buffers[C].data() + F * Size : Buffers[0].data() + (F * AChannels + C) * Size;
      switch (AKind) {
        // Scaled to full scale and rounded; the reference amplitude of about 0.071 stays far from
        // the type's limits.
        case TSampleKind::Int16: { const auto S = static_cast<int16_t>(std::lround(V * 32767)); std::memcpy(At, &S, 2); break; }
        case TSampleKind::Int32: { const auto S = static_cast<int32_t>(std::llround(V * 2147483647.0)); std::memcpy(At, &S, 4); break; }
        case TSampleKind::Float: { const auto S = static_cast<float>(V); std::memcpy(At, &S, 4); break; }
        case TSampleKind::Double: std::memcpy(At, &V, 8); break;
      }
    }
  std::vector<const uint8_t*> Planes;
  for (const auto& Buffer : Buffers) Planes.push_back(Buffer.data());
  TLoudnessMeter Meter;
  // Blocks of 1000 samples, as an encoder's frames come.
  for (size_t F = 0; F < Frames; F += 1000) {
    std::vector<const uint8_t*> At;
    // Each plane pointer moves F samples, times the channel count when interleaved.
    for (size_t P = 0; P < Planes.size(); ++P) At.push_back(Planes[P] + F * Size * (APlanar ? 1 : AChannels));
    TSampleBlock Block;
    Block.Planes = At.data();
    // The last block takes whatever frames remain.
    Block.Samples = static_cast<int>(std::min<size_t>(1000, Frames - F));
    Block.Channels = AChannels;
    Block.Rate = ARate;
    Block.Kind = AKind;
    Block.Planar = APlanar;
    EXPECT_TRUE(Meter.Add(Block));
  }
  const TLoudness Result = Meter.Result();
  EXPECT_TRUE(Result.HasLoudness);
  return Result.IntegratedLufs;
}

// Hands the whole interleaved double buffer over in one block.
TLoudness MeasureSamples(const std::vector<double>& ASamples, int AChannels, int ARate) {
  TLoudnessMeter Meter;
  std::vector<const uint8_t*> Planes{reinterpret_cast<const uint8_t*>(ASamples.data())};
  TSampleBlock Block{Planes.data(), static_cast<int>(ASamples.size() / AChannels), AChannels, ARate,
                     TSampleKind::Double, false};
  EXPECT_TRUE(Meter.Add(Block));
  return Meter.Result();
}

TEST(Loudness, EveryLayoutAndSampleKindReadsTheReferenceSine) {
  // The reference level: amplitude 10^(-23/20), about 0.0708, on both channels for 5 s.
  const std::vector<double> Samples = Sine(SineAmplitudeFor(-23.0), 48000, 5.0);
  const struct TCase {
    TSampleKind Kind;
    bool Planar;
  } Cases[] = {{TSampleKind::Int16, false}, {TSampleKind::Int16, true},  {TSampleKind::Int32, false},
               {TSampleKind::Int32, true},  {TSampleKind::Float, false}, {TSampleKind::Float, true},
               {TSampleKind::Double, false}, {TSampleKind::Double, true}};
  for (const TCase& Case : Cases)
    EXPECT_NEAR(MeasuredLufs(Samples, 2, 48000, Case.Kind, Case.Planar), -23.0, 0.1)
        << "kind " << static_cast<int>(Case.Kind) << (Case.Planar ? " planar" : " interleaved");
}

TEST(Loudness, SilenceHasNoLoudnessAndAFailedMeterSaysSo) {
  // Two seconds of stereo zeros give no loudness.
  EXPECT_FALSE(MeasureSamples(std::vector<double>(2 * 48000 * 2, 0.0), 2, 48000).HasLoudness);
  TLoudnessMeter Meter;
  // A new meter has measured nothing yet.
  EXPECT_FALSE(Meter.Measured());
  std::vector<double> One(2, 0.5);
  std::vector<const uint8_t*> Planes{reinterpret_cast<const uint8_t*>(One.data())};
  // A block with rate 0 is refused; the meter then reports Failed and gives no loudness.
  EXPECT_FALSE(Meter.Add(TSampleBlock{Planes.data(), 1, 2, 0, TSampleKind::Double, false}));
  EXPECT_TRUE(Meter.Failed());
  EXPECT_FALSE(Meter.Result().HasLoudness);
}

TEST(Loudness, AlbumGatesItsTracksTogetherAndTakesTheHighestPeak) {
  const std::vector<double> Quiet = Sine(SineAmplitudeFor(-30.0), 44100, 4.0);
  const std::vector<double> Loud = Sine(SineAmplitudeFor(-10.0), 44100, 4.0);
  auto MeterOf = [](const std::vector<double>& ASamples) {
    TLoudnessMeter Meter;
    std::vector<const uint8_t*> Planes{reinterpret_cast<const uint8_t*>(ASamples.data())};
    EXPECT_TRUE(Meter.Add(TSampleBlock{Planes.data(), static_cast<int>(ASamples.size() / 2), 2, 44100,
                                       TSampleKind::Double, false}));
    return Meter;
  };
  // Each meter returns by value from the lambda, carrying its measurement.
  TLoudnessMeter A = MeterOf(Quiet), B = MeterOf(Loud), C = MeterOf(Loud);
  // Equal lengths: the album's loudness is that of the mean energy, gated relative to it
  // (-30 LUFS lies more than 10 LU under it and drops out).
  const TLoudness Album = TLoudnessMeter::Album({&A, &B});
  // Worked: the mean energy of -30 and -10 LUFS is about -13 LUFS, and -30 lies 17 LU under it.
  // Only the loud track counts, so the album reads -10.
  EXPECT_NEAR(Album.IntegratedLufs, -10.0, 0.1);
  // The higher peak of the two, that of the -10 LUFS sine, is about 0.316.
  EXPECT_NEAR(Album.TruePeak, SineAmplitudeFor(-10.0), 0.01);
  // Two tracks of -10 and one of -30 give one of -10 too; two of the same give itself.
  EXPECT_NEAR(TLoudnessMeter::Album({&B, &C}).IntegratedLufs, B.Result().IntegratedLufs, 0.01);
  // Near tracks both count: -20 and -14 make neither.
  TLoudnessMeter D = MeterOf(Sine(SineAmplitudeFor(-20.0), 44100, 4.0)),
                 E = MeterOf(Sine(SineAmplitudeFor(-14.0), 44100, 4.0));
  // -20 lies 6 LU under -14, inside 10 LU, so both tracks count.
  const double Mixed = TLoudnessMeter::Album({&D, &E}).IntegratedLufs;
  // The mean energy of 10^-2 and 10^-1.4 is about 0.0249, which is -16.04 LUFS.
  EXPECT_NEAR(Mixed, 10 * std::log10((std::pow(10, -2.0) + std::pow(10, -1.4)) / 2), 0.1);
}

// One meter gets 3 s at 48000 Hz and then 3 s at 44100 Hz, and still reads the sine's -23 LUFS
// within 0.15.
TEST(Loudness, ARateOrLayoutChangeMidwayKeepsMeasuringTheSameTrack) {
  TLoudnessMeter Meter;
  const std::vector<double> First = Sine(SineAmplitudeFor(-23.0), 48000, 3.0);
  const std::vector<double> Second = Sine(SineAmplitudeFor(-23.0), 44100, 3.0);
  for (const auto* Samples : {&First, &Second}) {
    std::vector<const uint8_t*> Planes{reinterpret_cast<const uint8_t*>(Samples->data())};
    const int Rate = Samples == &First ? 48000 : 44100;
    ASSERT_TRUE(Meter.Add(TSampleBlock{Planes.data(), static_cast<int>(Samples->size() / 2), 2, Rate,
                                       TSampleKind::Double, false}));
  }
  EXPECT_NEAR(Meter.Result().IntegratedLufs, -23.0, 0.15);
}

// ReplayGain is -18 minus the loudness: -24.52 gives +6.52 dB. R128 is 256 times (-23 minus the
// loudness), rounded: -18 gives -1280 and -24.52 gives 389, while -199 would give 45056 and stops
// at 32767. The normalizing gain aims at -18 but keeps the peak 1 dB under full scale. A peak of
// 0.5, -6.02 dBTP, allows at most +5.02 dB, so -30 LUFS gets 5.02 instead of 12.
TEST(Loudness, GainsAndTheirTexts) {
  const struct TCase {
    double Lufs;
    double Peak;
    const char* ReplayGain;
    int R128;
    double Normalizing;  // with the -1 dBTP ceiling
  } Cases[] = {
      {-18.0, 0.5, "+0.00 dB", -1280, 0.0},
      {-24.52, 0.1, "+6.52 dB", 389, 6.52},
      {-11.48, 0.9, "-6.52 dB", -2949, -6.52},
      {-23.0, 1.0, "+5.00 dB", 0, -1.0},  // the peak holds the gain back
      {-30.0, 0.5, "+12.00 dB", 1792, -1.0 + 20 * std::log10(2.0)},
      {-199.0, 0.001, "+181.00 dB", 32767, 59.0},  // Q7.8 saturates
  };
  for (const TCase& Case : Cases) {
    TLoudness L;
    L.IntegratedLufs = Case.Lufs;
    L.TruePeak = Case.Peak;
    L.HasLoudness = true;
    EXPECT_EQ(GainText(ReplayGainDb(L)), Case.ReplayGain) << Case.Lufs;
    EXPECT_EQ(R128GainQ78(L), Case.R128) << Case.Lufs;
    EXPECT_NEAR(NormalizingGainDb(L), Case.Normalizing, 0.01) << Case.Lufs;
  }
  // A gain that rounds to zero prints with a plus sign.
  EXPECT_EQ(GainText(-0.004), "+0.00 dB");
  // Peaks print with six decimals.
  EXPECT_EQ(PeakText(0.98831234), "0.988312");
}

// ---------------------------------------------------------------------------
// The engine's audio-output handler and the tags of each output kind

class GainTagsFiles : public ::testing::Test {
protected:
  void SetUp() override { LoadSystemLibraries(); }

  // A 3-second chord as 16-bit WAV at AAmplitude per tone.
  std::string Source(const std::string& AName, double AFrequency = 440.0) {
    // 3 s of one tone at 48000 Hz; the other tone settings keep their defaults.
    TToneSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Seconds = 3.0;
    Spec.SampleRate = 48000;
    Spec.Frequencies = {AFrequency};
    MakeTone(Spec);
    return Spec.FileName;
  }

  // Converts AInput to AOutput with ACodec ("copy" too), measuring what the output gets.
  TLoudness Convert(const std::string& AInput, const std::string& AOutput, const std::string& ACodec,
                    int64_t* ASamples = nullptr) {
    // The meter gets every frame the engine passes to its audio-output callback, and Samples
    // counts their samples.
    TLoudnessMeter Meter;
    int64_t Samples = 0;
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    EXPECT_TRUE(Engine.AddInputFile(AInput)) << Engine.LastError();
    Engine.SetAudioCodec(ACodec);
    Engine.SetOnAudioOutput([&](const AVFrame& AFrame) {
      Samples += AFrame.nb_samples;
      Meter.AddFrame(AFrame);
    });
    EXPECT_TRUE(Engine.AddOutputFile(AOutput)) << Engine.LastError();
    Engine.Run(false);
    // A failed run shows in the engine's internal exception flag, reported here with its message.
    EXPECT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
    // The sample count is handed back only when a place for it is given.
    if (ASamples) *ASamples = Samples;
    EXPECT_FALSE(Meter.Failed());
    return Meter.Result();
  }

  TTempDir Dir;
};

// Maps each TXXX frame's description to its second field, the value, or to "" when there is none;
// a missing tag gives an empty map.
std::map<std::string, std::string> Id3UserTexts(TagLib::ID3v2::Tag* ATag) {
  std::map<std::string, std::string> Texts;
  if (!ATag) return Texts;
  for (TagLib::ID3v2::Frame* Frame : ATag->frameList("TXXX"))
    if (auto* Text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(Frame))
      Texts[Text->description().to8Bit(true)] = Text->fieldList().size() > 1 ? Text->fieldList()[1].to8Bit(true) : "";
  return Texts;
}

std::map<std::string, std::string> XiphTexts(TagLib::Ogg::XiphComment* AComment) {
  std::map<std::string, std::string> Texts;
  if (!AComment) return Texts;
  // Only the first value of each comment field is kept.
  for (const auto& [Key, Values] : AComment->fieldListMap()) Texts[Key.to8Bit(true)] = Values.front().to8Bit(true);
  return Texts;
}

// The gain tags of any output kind, by their names.
std::map<std::string, std::string> GainTagsOf(const std::string& AFile) {
  // The extension picks the TagLib reader; each file is opened without reading audio properties.
  const std::string Ext = fs::path(AFile).extension().string();
  if (Ext == ".mp3") {
    TagLib::MPEG::File File(AFile.c_str(), false);
    return Id3UserTexts(File.ID3v2Tag());
  }
  if (Ext == ".wav") {
    TagLib::RIFF::WAV::File File(AFile.c_str(), false);
    return Id3UserTexts(File.ID3v2Tag());
  }
  if (Ext == ".flac") {
    TagLib::FLAC::File File(AFile.c_str(), false);
    return XiphTexts(File.xiphComment());
  }
  if (Ext == ".ogg") {
    TagLib::Ogg::Vorbis::File File(AFile.c_str(), false);
    return XiphTexts(File.tag());
  }
  if (Ext == ".opus") {
    TagLib::Ogg::Opus::File File(AFile.c_str(), false);
    return XiphTexts(File.tag());
  }
  // Any other extension is read as MP4, whose free-form iTunes items carry the gains.
  std::map<std::string, std::string> Texts;
  TagLib::MP4::File File(AFile.c_str(), false);
  if (File.tag())
    for (const auto& [Key, Item] : File.tag()->itemMap())
      if (Key.startsWith("----:com.apple.iTunes:"))
        Texts[Key.substr(22).to8Bit(true)] = Item.toStringList().front().to8Bit(true);
  return Texts;
}

TEST_F(GainTagsFiles, EachOutputKindCarriesTheValuesItsPlayersRead) {
  const std::string Input = Source("tone.wav");
  const struct TCase {
    const char* Name;
    const char* Codec;
  } Cases[] = {{"out.mp3", "libmp3lame"}, {"out.flac", "flac"}, {"out.ogg", nullptr}, {"out.opus", "libopus"},
               {"out.m4a", "aac"},        {"out.wav", "pcm_s16le"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Output = Dir.File(Case.Name);
    TGainTags Tags;
    // Ogg has no codec in the table and takes the Vorbis encoder that VorbisEncoderName names.
    Tags.Track = Convert(Input, Output, Case.Codec ? Case.Codec : VorbisEncoderName());
    ASSERT_TRUE(Tags.Track->HasLoudness);
    // The album is made 2.5 LU quieter than the track, with a 0.75 peak, so track and album values
    // can't be mistaken for each other.
    TLoudness Album = *Tags.Track;
    Album.IntegratedLufs -= 2.5;
    Album.TruePeak = 0.75;
    Tags.Album = Album;
    std::string Error;
    ASSERT_TRUE(WriteGainTags(Output, fs::path(Output).extension().string(), Tags, Error)) << Error;
    const auto Read = GainTagsOf(Output);
    if (std::string(Case.Name) == "out.opus") {
      // RFC 7845: Q7.8 gains to -23 LUFS, and no ReplayGain comments.
      EXPECT_EQ(Read.at("R128_TRACK_GAIN"), std::to_string(R128GainQ78(*Tags.Track)));
      // The album gain is worked out from its formula here, not through R128GainQ78.
      EXPECT_EQ(Read.at("R128_ALBUM_GAIN"), std::to_string(static_cast<int>(
                                                std::round(256 * (-23.0 - Album.IntegratedLufs)))));
      EXPECT_EQ(Read.count("REPLAYGAIN_TRACK_GAIN"), 0u);
      EXPECT_EQ(Read.count("REPLAYGAIN_ALBUM_PEAK"), 0u);
    } else {
      // Every kind but Opus gets ReplayGain texts against the -18 LUFS reference.
      EXPECT_EQ(Read.at("REPLAYGAIN_TRACK_GAIN"), GainText(-18.0 - Tags.Track->IntegratedLufs));
      EXPECT_EQ(Read.at("REPLAYGAIN_TRACK_PEAK"), PeakText(Tags.Track->TruePeak));
      EXPECT_EQ(Read.at("REPLAYGAIN_ALBUM_GAIN"), GainText(-18.0 - Album.IntegratedLufs));
      EXPECT_EQ(Read.at("REPLAYGAIN_ALBUM_PEAK"), "0.750000");
    }
    // The file still plays whole.
    const TDecodedAudio Decoded = DecodeAudio(Output);
    // 3 s within 0.1 s, so writing the tags kept the audio.
    EXPECT_NEAR(static_cast<double>(Decoded.Frames()) / Decoded.SampleRate, 3.0, 0.1);
  }
}

TEST_F(GainTagsFiles, WritingAgainReplacesTheValuesAndKeepsTheId3Version) {
  const std::string Output = Dir.File("v4.mp3");
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(Source("tone.wav")));
  Engine.SetAudioCodec("libmp3lame");
  // The output starts with an ID3v2.4 tag that already carries an album gain.
  Engine.SetOption("id3v2_version", "4");
  Engine.SetOptionByName("metadata", "REPLAYGAIN_ALBUM_GAIN=-3.00 dB");
  ASSERT_TRUE(Engine.AddOutputFile(Output));
  Engine.Run(false);
  TGainTags Tags;
  Tags.Track = TLoudness{-20.0, 0.5, true};
  // DropAlbum removes the album gain that the engine wrote.
  Tags.DropAlbum = true;
  std::string Error;
  ASSERT_TRUE(WriteGainTags(Output, ".mp3", Tags, Error)) << Error;
  // The second write replaces the track values: -18 minus -10 gives "-8.00 dB".
  Tags.Track = TLoudness{-10.0, 0.9, true};
  ASSERT_TRUE(WriteGainTags(Output, ".mp3", Tags, Error)) << Error;
  TagLib::MPEG::File File(Output.c_str(), false);
  ASSERT_TRUE(File.hasID3v2Tag());
  EXPECT_EQ(File.ID3v2Tag()->header()->majorVersion(), 4u);
  const auto Texts = Id3UserTexts(File.ID3v2Tag());
  EXPECT_EQ(Texts.at("REPLAYGAIN_TRACK_GAIN"), "-8.00 dB");
  EXPECT_EQ(Texts.count("REPLAYGAIN_ALBUM_GAIN"), 0u);
  // Only two TXXX frames are left, so neither write leaves extra frames behind.
  EXPECT_EQ(File.ID3v2Tag()->frameList("TXXX").size(), 2u);
}

TEST_F(GainTagsFiles, ACopiedStreamIsMeasuredAsItsOwnSound) {
  const std::string Mp3 = Dir.File("first.mp3");
  int64_t Encoded = 0, Copied = 0;
  Convert(Source("tone.wav"), Mp3, "libmp3lame", &Encoded);
  // The copy's callback still receives frames, measured as the sound of first.mp3.
  const TLoudness After = Convert(Mp3, Dir.File("copy.mp3"), "copy", &Copied);
  ASSERT_TRUE(After.HasLoudness);
  TLoudnessMeter Scan;
  std::string Error;
  // A separate scan of first.mp3 gives the figures to compare with.
  ASSERT_TRUE(MeasureFileLoudness(Mp3, Scan, nullptr, Error)) << Error;
  EXPECT_NEAR(After.IntegratedLufs, Scan.Result().IntegratedLufs, 0.01);
  EXPECT_NEAR(After.TruePeak, Scan.Result().TruePeak, 0.001);
  // About 144000 samples are copied, within 2400.
  EXPECT_NEAR(static_cast<double>(Copied), 3.0 * 48000, 48000 * 0.05);
  // The copy is still a copy: the same packets.
  auto Hashes = [](const std::string& AFile) {
    std::vector<uint64_t> Result;
    // A hash of each audio packet, in file order.
    for (const TPacketInfo& Packet : ReadPackets(AFile, AVMEDIA_TYPE_AUDIO).Packets) Result.push_back(Packet.Hash);
    return Result;
  };
  EXPECT_EQ(Hashes(Mp3), Hashes(Dir.File("copy.mp3")));
}

TEST_F(GainTagsFiles, AGainScalesWhatTheEncoderGets) {
  const std::string Input = Source("tone.wav");
  const TLoudness Plain = Convert(Input, Dir.File("plain.flac"), "flac");
  TLoudnessMeter Meter;
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(Input));
  Engine.SetAudioCodec("flac");
  // -6 dB lowers the loudness by 6 LU and divides the peak by 10^0.3, about 1.995.
  Engine.SetAudioGain(-6.0);
  Engine.SetOnAudioOutput([&](const AVFrame& AFrame) { Meter.AddFrame(AFrame); });
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("quieter.flac")));
  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  EXPECT_NEAR(Meter.Result().IntegratedLufs, Plain.IntegratedLufs - 6.0, 0.05);
  EXPECT_NEAR(Meter.Result().TruePeak, Plain.TruePeak / std::pow(10, 0.3), 0.005);
  // The file holds what was measured.
  const TDecodedAudio Decoded = DecodeAudio(Dir.File("quieter.flac"));
  double Peak = 0;
  // The largest decoded sample is compared with the measured peak over 10^0.3, within 0.01.
  for (double S : Decoded.Samples) Peak = std::max(Peak, std::fabs(S));
  EXPECT_NEAR(Peak, Plain.TruePeak / std::pow(10, 0.3), 0.01);
  // A copy cannot take a gain: the run says so instead of ignoring it.
  TCustomFFmpeg Copy;
  Copy.Init();
  Copy.SetVerbose(-1);
  ASSERT_TRUE(Copy.AddInputFile(Dir.File("plain.flac")));
  Copy.SetAudioCodec("copy");
  Copy.SetAudioGain(3.0);
  // Passes only if AddOutputFile refuses, or if it accepts and Run raises an exception; the comma
  // runs Run first and then reads the flag.
  EXPECT_FALSE(Copy.AddOutputFile(Dir.File("copy.flac")) && (Copy.Run(false), !Internals(Copy).ExceptionRaised));
}

TEST_F(GainTagsFiles, ARewriteIsWholeOrLeavesTheOutputAsItWas) {
  const std::string Output = Dir.File("song.mp3");
  Convert(Source("tone.wav"), Output, "libmp3lame");
  TGainTags Tags;
  Tags.Track = TLoudness{-20.0, 0.5, true};
  Tags.Album = TLoudness{-16.0, 0.7, true};
  std::string Error;
  ASSERT_TRUE(RewriteGainTags(Output, Tags, Error)) << Error;
  // -18 minus the album's -16 LUFS gives "-2.00 dB".
  EXPECT_EQ(GainTagsOf(Output).at("REPLAYGAIN_ALBUM_GAIN"), "-2.00 dB");
  // No file under PartNameFor's name is left behind.
  EXPECT_FALSE(fs::exists(PartNameFor(Output)));

  // Not an MP3 under its name: TagLib refuses it, and the bytes stay.
  const std::string Broken = Dir.File("broken.mp3");
  WriteTextFile(Broken, "not an mp3 at all");
  EXPECT_FALSE(RewriteGainTags(Broken, Tags, Error));
  EXPECT_FALSE(Error.empty());
  // The refused file keeps its bytes.
  EXPECT_EQ(ReadTextFile(Broken), "not an mp3 at all");
  EXPECT_FALSE(fs::exists(PartNameFor(Broken)));
  // A missing output is no success either.
  EXPECT_FALSE(RewriteGainTags(Dir.File("gone.mp3"), Tags, Error));
  // The rewrite creates no file for a missing output.
  EXPECT_FALSE(fs::exists(Dir.File("gone.mp3")));

  // A tag write that fails half way (here a file-size limit, as a full disk would) is
  // told, and the output keeps its bytes: the damaged copy is not put in its place.
  const std::string Opus = Dir.File("song.opus");
  Convert(Source("tone-opus.wav"), Opus, "libopus");
  const std::string Before = ReadTextFile(Opus);
  rlimit Old{};
  // Saves the current file-size limit so it can be restored.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
  rlimit Limit = Old;
  Limit.rlim_cur = Before.size();  // the copy fits; a longer comment does not
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  const sighandler_t OldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limit), 0);
  const bool Written = RewriteGainTags(Opus, Tags, Error);
  // The limit and the handler are restored before any check, so later writes in the test are not
  // limited.
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);
  EXPECT_FALSE(Written);
  // Compared with ==, so a failure prints the message, not the two files' contents.
  EXPECT_TRUE(ReadTextFile(Opus) == Before) << "the output changed";
  EXPECT_FALSE(fs::exists(PartNameFor(Opus)));
  // The error carries the system's text for a write past the size limit.
  EXPECT_NE(Error.find("File too large"), std::string::npos) << Error;
}

TEST(AlbumBook, AnAlbumIsCompleteOnceEveryFileOfItsFolderHasEnded) {
  TAlbumBook Book;
  // Files 0 and 1 are listed in folder /m/a, and file 2 in /m/b.
  Book.Listed(0, "/m/a");
  Book.Listed(1, "/m/a");
  Book.Listed(2, "/m/b");
  // AlbumKeyOf takes the album name, and album_artist over artist when both are present.
  const TAlbumKey One = AlbumKeyOf("/m/a", {{"album", "One"}, {"artist", "X"}});
  const TAlbumKey Two = AlbumKeyOf("/m/a", {{"album", "Two"}, {"album_artist", "Y"}, {"artist", "Z"}});
  EXPECT_EQ(Two.AlbumArtist, "Y");
  // Without an album tag, Album stays empty.
  EXPECT_TRUE(AlbumKeyOf("/m/a", {{"artist", "X"}}).Album.empty());
  Book.AddTrack(One, {0, "/o/0.mp3", TLoudnessMeter()});
  Book.Ended(0);
  EXPECT_TRUE(Book.TakeComplete().empty());  // file 1 of the folder still runs
  Book.AddTrack(Two, {1, "/o/1.mp3", TLoudnessMeter()});
  Book.Ended(1);
  // A second end of file 1 changes nothing.
  Book.Ended(1);
  // Both files of /m/a have ended; the file listed in /m/b never ends, and that holds nothing of
  // /m/a back.
  const std::vector<TAlbum> Done = Book.TakeComplete();
  ASSERT_EQ(Done.size(), 2u);  // both albums of the folder, one track each
  EXPECT_EQ(Done[0].Tracks.size() + Done[1].Tracks.size(), 2u);
  // Complete albums are handed out only once.
  EXPECT_TRUE(Book.TakeComplete().empty());
}

}  // namespace

namespace {

// The meter thread measures what a plain meter measures, whatever the frames' layout,
// and a frame it cannot read fails it instead of being left out.
TEST_F(GainTagsFiles, AMeterOnItsOwnThreadMeasuresWhatThePlainOneDoes) {
  const std::string Input = Source("tone.wav");
  // Both meters get the same frames from the callback.
  TLoudnessMeter Plain;
  TLoudnessMeterThread Threaded;
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(Input));
  Engine.SetAudioCodec("libmp3lame");
  Engine.SetOnAudioOutput([&](const AVFrame& AFrame) {
    Plain.AddFrame(AFrame);
    Threaded.AddFrame(AFrame);
  });
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("out.mp3")));
  Engine.Run(false);
  // Finish gives the meter that the thread fed, for its result.
  const TLoudness Ours = Threaded.Finish().Result(), Theirs = Plain.Result();
  ASSERT_TRUE(Ours.HasLoudness);
  EXPECT_DOUBLE_EQ(Ours.IntegratedLufs, Theirs.IntegratedLufs);
  EXPECT_DOUBLE_EQ(Ours.TruePeak, Theirs.TruePeak);
  EXPECT_DOUBLE_EQ(Threaded.Finish().Result().IntegratedLufs, Theirs.IntegratedLufs);  // again: the same

  TLoudnessMeterThread Bad;
  TFramePtr Frame(av::av_frame_alloc());
  // Unsigned 8-bit samples, a format the meter refuses, with a buffer for 64 stereo samples.
  Frame->format = AV_SAMPLE_FMT_U8;
  Frame->nb_samples = 64;
  Frame->sample_rate = 44100;
  av::av_channel_layout_default(&Frame->ch_layout, 2);
  ASSERT_GE(av::av_frame_get_buffer(Frame.get(), 0), 0);
  Bad.AddFrame(*Frame);
  // The refused frame makes Finish report Failed instead of a result without it.
  EXPECT_TRUE(Bad.Finish().Failed());
}

}  // namespace

namespace {

// A frame of a tone in AFormat, its phase going on from ASampleIndex.
TFramePtr ToneFrame(AVSampleFormat AFormat, int AChannels, int ARate, int ASamples, int64_t& ASampleIndex) {
  TFramePtr Frame(av::av_frame_alloc());
  Frame->format = AFormat;
  Frame->nb_samples = ASamples;
  Frame->sample_rate = ARate;
  av::av_channel_layout_default(&Frame->ch_layout, AChannels);
  // Returns nullptr when no buffer can be had; the caller asserts on it.
  if (av::av_frame_get_buffer(Frame.get(), 0) < 0) return nullptr;
  const bool Planar = av::av_sample_fmt_is_planar(AFormat);
  // ASampleIndex advances by ASamples, so the next frame continues the phase.
  for (int I = 0; I < ASamples; ++I, ++ASampleIndex)
    for (int C = 0; C < AChannels; ++C) {
      // Channel C plays 440 + 110*C Hz at 0.7: 440 Hz on the first channel, 550 Hz on the second.
      const double V = 0.7 * std::sin(2 * M_PI * (440.0 + 110 * C) * ASampleIndex / ARate);
      const int Plane = Planar ? C : 0;
      const size_t At = Planar ? I : static_cast<size_t>(I) * AChannels + C;
      uint8_t* Data = Frame->extended_data[Plane];
      switch (AFormat) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: reinterpret_cast<int16_t*>(Data)[At] = static_cast<int16_t>(V * 32767); break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P: reinterpret_cast<int32_t*>(Data)[At] = static_cast<int32_t>(V * 2147483647.0); break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(Data)[At] = static_cast<float>(V); break;
        // Any other format is written as doubles, which is what DBLP here takes.
        default: reinterpret_cast<double*>(Data)[At] = V; break;
      }
    }
  return Frame;
}

// Frames are gathered into blocks before they cross to the measuring thread: whatever
// their sizes, layouts and changes of rate or channels midway, the threaded meter
// measures exactly what a plain one fed frame by frame does.
TEST(LoudnessMeterThread, GatheringFramesChangesNoValue) {
  LoadSystemLibraries();
  struct TPart {
    AVSampleFormat Format;
    int Channels, Rate, FrameSamples, Frames;
  };
  // Frame sizes run from 7 to 40000 samples, and the last two cases change layout, rate and
  // channel count between parts.
  const struct {
    const char* Name;
    std::vector<TPart> Parts;
  } Cases[] = {
      {"planar float MP3 frames", {{AV_SAMPLE_FMT_FLTP, 2, 44100, 1152, 200}}},
      {"interleaved 16-bit, odd sizes", {{AV_SAMPLE_FMT_S16, 2, 48000, 1021, 150}, {AV_SAMPLE_FMT_S16, 2, 48000, 7, 300}}},
      {"frames longer than a block", {{AV_SAMPLE_FMT_S32P, 1, 96000, 40000, 6}}},
      {"the layout changes midway", {{AV_SAMPLE_FMT_FLTP, 2, 44100, 1152, 60},
                                     {AV_SAMPLE_FMT_FLT, 2, 44100, 1024, 60},
                                     {AV_SAMPLE_FMT_DBLP, 2, 44100, 4096, 20}}},
      {"the rate and channels change midway", {{AV_SAMPLE_FMT_FLTP, 2, 44100, 1152, 80},
                                               {AV_SAMPLE_FMT_FLTP, 6, 48000, 960, 80}}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TLoudnessMeter Plain;
    TLoudnessMeterThread Threaded;
    // Index runs across all parts, so the tone continues through each change.
    int64_t Index = 0;
    for (const TPart& Part : Case.Parts)
      for (int F = 0; F < Part.Frames; ++F) {
        TFramePtr Frame = ToneFrame(Part.Format, Part.Channels, Part.Rate, Part.FrameSamples, Index);
        ASSERT_TRUE(Frame);
        Plain.AddFrame(*Frame);
        Threaded.AddFrame(*Frame);
      }
    const TLoudness Theirs = Plain.Result(), Ours = Threaded.Finish().Result();
    ASSERT_TRUE(Theirs.HasLoudness);
    ASSERT_TRUE(Ours.HasLoudness);
    // EXPECT_DOUBLE_EQ allows only a few units in the last place, so gathering frames must change
    // no value.
    EXPECT_DOUBLE_EQ(Ours.IntegratedLufs, Theirs.IntegratedLufs);
    EXPECT_DOUBLE_EQ(Ours.TruePeak, Theirs.TruePeak);
  }
}

}  // namespace
