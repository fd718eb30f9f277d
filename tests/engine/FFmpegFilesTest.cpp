/*
 * Exercises how TCustomFFmpeg accepts input and output files. Setters stage options, AddInputFile
 * and AddOutputFile consume some of them, and the tests read the results back through Internals().
 * Each fixture test gets a fresh temporary directory and an engine initialised after
 * LoadSystemLibraries. It also gets a log handler that records each message with its level in Log.
 * Inputs are short tone WAV files written on demand by Tone, so a test chooses rate, channels and
 * length. Several tests build a new engine per case, so that staged or consumed options of one
 * case cannot reach the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class FFmpegFiles : public ::testing::Test {
protected:
  // Libraries are loaded before Init. The handler stores each log line as a level/text pair in Log
  // instead of printing it.
  void SetUp() override {
    LoadSystemLibraries();
    Engine.Init();
    Engine.SetVerbose(-1);  // keep the library's stream dumps out of the test output
    Internals(Engine).Verbose = 0;
    Internals(Engine).OnLogHandler = [this](TCustomFFmpeg*, int ALevel, const std::string& AMessage) {
      Log.push_back({ALevel, AMessage});
    };
  }

  // Writes a tone WAV of the given length, sample rate and channel count into the temporary
  // directory and returns its full path.
  std::string Tone(const std::string& AName, double ASeconds, int ARate = 44100, int AChannels = 2) {
    const std::string File = Dir.File(AName);
    WriteToneWav(File, ASeconds, ARate, AChannels);
    return File;
  }

  // Shortcut to stream AStream of output file AFile, as the engine's muxer context holds it.
  AVStream* OutputStream(int AFile, int AStream) { return Internals(Engine).OutputFiles[AFile]->streams[AStream]; }

  // Members are destroyed in reverse order, so Engine goes before Dir and its files still sit in
  // an existing directory while it is torn down.
  TTempDir Dir;
  TCustomFFmpeg Engine;
  // Every line the engine logs during a test, in order, as level and text.
  std::vector<std::pair<int, std::string>> Log;
};

}  // namespace

// A failed open still consumes the staged per-input options, here the video codec, and leaves the
// input count at 0. A file that exists but holds text fails format probing with a different
// message.
TEST_F(FFmpegFiles, MissingInputFails) {
  Engine.SetVideoCodec("mpeg4");
  const std::string Missing = Dir.File("nothing.wav");
  EXPECT_FALSE(Engine.AddInputFile(Missing));
  EXPECT_EQ(Engine.LastError(), Missing + ": no such file or directory");
  EXPECT_EQ(Internals(Engine).InputFileCount, 0);
  EXPECT_EQ(Internals(Engine).VideoCodecName, "") << "the per-input options are used up";

  WriteTextFile(Dir.File("notes.wav"), "these are not samples");
  EXPECT_FALSE(Engine.AddInputFile(Dir.File("notes.wav")));
  EXPECT_EQ(Engine.LastError(), Dir.File("notes.wav") + ": Unknown format");
}

// Each case stages a decoder through a member-function pointer. Unknown names and names of the
// wrong media type (a video codec given as audio, and the reverse) both refuse the input and leave
// no staged audio codec.
TEST_F(FFmpegFiles, UnknownOrMistypedDecoderFails) {
  const std::string In = Tone("a.wav", 0.2);
  struct TCase {
    void (TCustomFFmpeg::*Set)(const std::string&);
    const char* Name;
    const char* Error;
  } Cases[] = {{&TCustomFFmpeg::SetAudioCodec, "nosuchcodec", "Unknown decoder 'nosuchcodec'"},
               {&TCustomFFmpeg::SetAudioCodec, "mpeg4", "Invalid decoder type 'mpeg4'"},
               {&TCustomFFmpeg::SetVideoCodec, "mp3", "Invalid decoder type 'mp3'"}};
  for (const TCase& C : Cases) {
    (Engine.*C.Set)(C.Name);
    EXPECT_FALSE(Engine.AddInputFile(In)) << C.Name;
    EXPECT_EQ(Engine.LastError(), C.Error);
    EXPECT_EQ(Internals(Engine).AudioCodecName, "");
    EXPECT_EQ(Internals(Engine).InputFileCount, 0);
  }
}

// Video settings staged before an audio-only input survive it, while the audio fields take the
// input's channels, rate and sample format.
TEST_F(FFmpegFiles, AudioInputSetsAudioDefaultsOnly) {
  Internals(Engine).FrameWidth = 320;
  Internals(Engine).FrameHeight = 240;
  Engine.SetFrameRate("15");
  ASSERT_TRUE(Engine.AddInputFile(Tone("mono.wav", 0.5, 22050, 1))) << Engine.LastError();
  EXPECT_EQ(Internals(Engine).FrameWidth, 320);
  EXPECT_EQ(Internals(Engine).FrameHeight, 240);
  EXPECT_EQ(Internals(Engine).FrameRate.num, 15);
  EXPECT_EQ(Internals(Engine).AudioChannels, 1);
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 22050);
  EXPECT_EQ(Internals(Engine).AudioSampleFmt, AV_SAMPLE_FMT_S16);
  // TotalDuration is in milliseconds: the 0.5 s tone gives 500.
  EXPECT_EQ(Internals(Engine).TotalDuration, 500);
  ASSERT_EQ(Internals(Engine).InputCodecs[0].size(), 1u) << "one decoder context per stream";
  EXPECT_EQ(Internals(Engine).InputCodecs[0][0]->codec_id, AV_CODEC_ID_PCM_S16LE);

  // A second input overwrites the audio fields rather than merging with the first.
  ASSERT_TRUE(Engine.AddInputFile(Tone("stereo.wav", 0.25, 48000, 2)));
  EXPECT_EQ(Internals(Engine).AudioChannels, 2) << "the last input wins";
  EXPECT_EQ(Internals(Engine).AudioSampleRate, 48000);
  EXPECT_EQ(Internals(Engine).InputFileCount, 2);
}

// Inputs of 1.0, 1.5 and 1.25 s give 1500 ms, so the total is a running maximum, not a sum or the
// last input's length.
TEST_F(FFmpegFiles, TotalDurationIsTheLongestInput) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("short.wav", 1.0, 8000, 1)));
  ASSERT_TRUE(Engine.AddInputFile(Tone("long.wav", 1.5, 8000, 1)));
  ASSERT_TRUE(Engine.AddInputFile(Tone("mid.wav", 1.25, 8000, 1)));
  EXPECT_EQ(Internals(Engine).TotalDuration, 1500);
}

// Start time and offsets are in microseconds. Without CopyTs the stored offset is the requested
// offset minus the 500000 start: 0 gives -500000 and 1000000 gives 500000. With CopyTs the offset
// is kept as given. Each case uses its own engine because the start time is consumed by the seek.
TEST_F(FFmpegFiles, StartPositionAndInputOffsets) {
  const std::string In = Tone("t.wav", 2.0, 8000, 1);
  struct TCase {
    bool CopyTs;
    int64_t Offset, Expected;
  } Cases[] = {{false, 0, -500000}, {false, 1000000, 500000}, {true, 0, 0}, {true, 1000000, 1000000}};
  for (const TCase& C : Cases) {
    TCustomFFmpeg E;
    E.Init();
    Internals(E).Verbose = -1;
    Internals(E).CopyTs = C.CopyTs;
    Internals(E).InputTsOffset = C.Offset;
    E.SetStartTime(500000);
    ASSERT_TRUE(E.AddInputFile(In)) << E.LastError();
    EXPECT_EQ(Internals(E).StartTime, 0) << "used up by the seek";
    EXPECT_EQ(Internals(E).InputTsOffsets[0], C.Expected) << C.CopyTs << " " << C.Offset;
  }
}

// The refusal message names 20, so the test expects MAX_FILES to equal 20. The refused call leaves
// the count at the limit.
TEST_F(FFmpegFiles, TheTwentyFirstInputIsRefused) {
  const std::string In = Tone("x.wav", 0.05, 8000, 1);
  // The same file is accepted again and again: inputs are counted, not checked for duplicates.
  for (int I = 0; I < MAX_FILES; ++I) ASSERT_TRUE(Engine.AddInputFile(In)) << I;
  EXPECT_FALSE(Engine.AddInputFile(In));
  EXPECT_EQ(Engine.LastError(), "Too many input files (at most 20)");
  EXPECT_EQ(Internals(Engine).InputFileCount, MAX_FILES);
}

// An .mp3 name selects the mp3 muxer and, with no codec named, that muxer's default audio codec.
// The encoder copies the input's 32000 Hz mono layout and uses 1/sample-rate as its time base.
TEST_F(FFmpegFiles, Mp3OutputAfterAnAudioInputGetsOneAudioStream) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("in.wav", 0.2, 32000, 1)));
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("out.mp3"))) << Engine.LastError();
  ASSERT_EQ(Internals(Engine).OutputFileCount, 1);
  AVFormatContext* Out = Internals(Engine).OutputFiles[0].get();
  EXPECT_STREQ(Out->oformat->name, "mp3");
  ASSERT_EQ(Out->nb_streams, 1u);
  AVCodecContext* Enc = Internals(Engine).OutputCodecs[0][0].Codec.get();
  EXPECT_EQ(Enc->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(Enc->codec_id, Out->oformat->audio_codec);
  EXPECT_EQ(Enc->sample_rate, 32000);
  EXPECT_EQ(Enc->ch_layout.nb_channels, 1);
  EXPECT_EQ(Enc->time_base.den, 32000);
  EXPECT_NE(Enc->sample_fmt, AV_SAMPLE_FMT_NONE) << "falls back to a format the encoder takes";
  EXPECT_EQ(Out->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // The file is created as soon as the output is added, and the staged output format is null
  // afterwards.
  EXPECT_TRUE(FileExists(Dir.File("out.mp3")));
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);

  // A named codec overrides the container's default codec for the same extension.
  Engine.SetAudioCodec("mp2");
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("named.mp3"))) << Engine.LastError();
  EXPECT_EQ(Internals(Engine).OutputCodecs[1][0].Codec->codec_id, AV_CODEC_ID_MP2);
  // Cleanup deletes outputs that never received data, which is why out.mp3 disappears after only
  // being opened.
  TEngineInternals::Cleanup(Engine);
  EXPECT_FALSE(FileExists(Dir.File("out.mp3"))) << "an output that received nothing is removed";
}

// A video codec named as the audio codec fails stream creation. The staged codec and language are
// cleared, no output is listed and no file is left on disk.
TEST_F(FFmpegFiles, AudioCodecThatIsAVideoCodecFailsTheOutput) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("in.wav", 0.1)));
  Engine.SetAudioCodec("mpeg4");
  Internals(Engine).AudioLanguage = "english";
  EXPECT_FALSE(Engine.AddOutputFile(Dir.File("out.mp3")));
  EXPECT_EQ(Engine.LastError(), "new_audio_stream fail: Invalid encoder type 'mpeg4'");
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
  EXPECT_EQ(Internals(Engine).AudioCodecName, "");
  EXPECT_EQ(Internals(Engine).AudioLanguage, "");
  EXPECT_FALSE(FileExists(Dir.File("out.mp3"))) << "nothing was created";
}

// AddOutputFile checks crop and pad options against the chain's filter names without building a
// graph. Per the cases, any chain conflicts with crop, while pad conflicts only with resizing
// filters. Those are matched by whole name regardless of case: Scale=320:240 and transpose=1 are
// refused, but scaler_like passes although no such filter exists.
TEST_F(FFmpegFiles, FiltersWithCropsOrResizingWithPads) {
  struct TCase {
    const char* Filters;
    int Crop, Pad;
    const char* Error;  // empty: accepted
  } Cases[] = {
      {"hflip", 2, 0, "Cannot enable crop options and filters at the same time."},
      {"Scale=320:240", 0, 8,
       "Cannot enable pad options and the filters which resize frame at the same time. (crop, rotate, scale, "
       "transpose, etc.)"},
      {"hflip,transpose=1", 0, 8,
       "Cannot enable pad options and the filters which resize frame at the same time. (crop, rotate, scale, "
       "transpose, etc.)"},
      {"hflip,vflip", 0, 8, ""},
      {"scaler_like", 0, 8, ""},
  };
  for (const TCase& C : Cases) {
    // A fresh engine per case, so staged options of one case never reach another.
    TCustomFFmpeg E;
    E.Init();
    Internals(E).VideoFilters = C.Filters;
    Internals(E).CropTop = C.Crop;
    Internals(E).PadTop = C.Pad;
    Internals(E).FrameWidth = 320;
    Internals(E).FrameHeight = 240;
    E.SetAudioCodec("mp2");
    const bool Added = E.AddOutputFile(Dir.File("f.mkv"));
    EXPECT_EQ(Added, std::string(C.Error).empty()) << C.Filters;
    EXPECT_EQ(Added ? std::string() : E.LastError(), C.Error) << C.Filters;
    if (Added) {
      // An accepted chain marks the engine as filtering.
      EXPECT_TRUE(Internals(E).FiltersActive);
    }
  }
}

// The sample aspect ratio follows from the display ratio and frame size: (4/3) × 288/352 =
// 1152/1056 = 12/11, set on both encoder and stream. QScale 4 sets the fixed-quality flag and a
// lambda of 4 × FF_QP2LAMBDA. IntraOnly gives a GOP size of 0.
TEST_F(FFmpegFiles, VideoStreamSettings) {
  Internals(Engine).FrameWidth = 352;
  Internals(Engine).FrameHeight = 288;
  Internals(Engine).FrameAspectRatio = 4.0f / 3;
  Engine.SetVideoCodec("mpeg1video");
  Engine.SetFrameRate("26");
  // Two overrides split by "/". A positive q becomes qscale with quality factor 1. A negative q
  // gives qscale 0 and quality factor -q/100, so -50 gives 0.5.
  Engine.SetRcOverride("0,100,5/101,200,-50");
  Engine.SetVideoQScale(4);
  Internals(Engine).IntraOnly = 1;
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("v.mpg"))) << Engine.LastError();
  const TOutputStreamCodec& Video = Internals(Engine).OutputCodecs[0][0];
  AVCodecContext* Enc = Video.Codec.get();
  ASSERT_EQ(Enc->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(Enc->codec_id, AV_CODEC_ID_MPEG1VIDEO);
  EXPECT_EQ(Enc->time_base.num, 1) << "26 fps picks the nearest rate the encoder takes";
  EXPECT_EQ(Enc->time_base.den, 25);
  EXPECT_EQ(Enc->width, 352);
  EXPECT_EQ(Enc->height, 288);
  EXPECT_EQ(Enc->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(Enc->gop_size, 0);
  EXPECT_TRUE(Enc->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_FLOAT_EQ(Video.Quality, 4 * FF_QP2LAMBDA);
  EXPECT_EQ(Enc->global_quality, 4 * FF_QP2LAMBDA);
  EXPECT_EQ(Enc->sample_aspect_ratio.num, 12);
  EXPECT_EQ(Enc->sample_aspect_ratio.den, 11);
  EXPECT_EQ(OutputStream(0, 0)->sample_aspect_ratio.num, 12);
  ASSERT_EQ(Enc->rc_override_count, 2);
  EXPECT_EQ(Enc->rc_override[0].start_frame, 0);
  EXPECT_EQ(Enc->rc_override[0].end_frame, 100);
  EXPECT_EQ(Enc->rc_override[0].qscale, 5);
  EXPECT_FLOAT_EQ(Enc->rc_override[0].quality_factor, 1.0f);
  EXPECT_EQ(Enc->rc_override[1].start_frame, 101);
  EXPECT_EQ(Enc->rc_override[1].end_frame, 200);
  EXPECT_EQ(Enc->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(Enc->rc_override[1].quality_factor, 0.5f);
  // The staged codec name is consumed by the stream it created.
  EXPECT_EQ(Internals(Engine).VideoCodecName, "") << "used up by the stream";
}

// One engine serves every case, so each case stages the codec again and writes a new file name.
// Accepted outputs raise OutputFileCount, which the index below relies on.
TEST_F(FFmpegFiles, RateControlOverrideTexts) {
  struct TCase {
    const char* Text;
    bool Ok;
    int Count;    // overrides
    int LastEnd;  // end frame of the last one
    int LastQ;    // qscale of the last one
  } Cases[] = {
      {"0,100,5", true, 1, 100, 5},
      {" 0, 100, 5", true, 1, 100, 5},     // blanks before each number
      {"0,100,", true, 1, 100, 0},         // no q reads as 0
      {"0,1,2x/3,4,6", true, 2, 4, 6},     // what follows q up to the next "/" is ignored
      {"0,100,-50/", false, 0, 0, 0},      // an empty override after the "/"
      {"x,1,2", false, 0, 0, 0},
      {"0 ,1,2", false, 0, 0, 0},
      {"0,100", false, 0, 0, 0},           // the comma before q is needed
      {"4294967296,1,2", false, 0, 0, 0},  // out of range, not wrapped to 0
      {"0,1,4294967297", false, 0, 0, 0},
  };
  Internals(Engine).FrameWidth = 352;
  Internals(Engine).FrameHeight = 288;
  int N = 0;
  for (const TCase& C : Cases) {
    // Re-staged each time because both accepted and refused outputs consume the codec name.
    Engine.SetVideoCodec("mpeg1video");
    Engine.SetRcOverride(C.Text);
    const bool Added = Engine.AddOutputFile(Dir.File("rc" + std::to_string(N++) + ".mpg"));
    ASSERT_EQ(Added, C.Ok) << C.Text << ": " << Engine.LastError();
    if (!Added) {
      EXPECT_EQ(Engine.LastError(), "new_video_stream fail: error parsing rc_override") << C.Text;
      continue;
    }
    // The newest output sits at OutputFileCount - 1. Refused cases add no row, so this index
    // always reaches the case just accepted.
    const AVCodecContext* Enc = Internals(Engine).OutputCodecs[Internals(Engine).OutputFileCount - 1][0].Codec.get();
    ASSERT_EQ(Enc->rc_override_count, C.Count) << C.Text;
    EXPECT_EQ(Enc->rc_override[C.Count - 1].end_frame, C.LastEnd) << C.Text;
    EXPECT_EQ(Enc->rc_override[C.Count - 1].qscale, C.LastQ) << C.Text;
  }
}

// mpeg1video accepts only a fixed list of frame rates, so the requested rate is replaced by the
// closest entry: 26 → 25, 23.9 → 24000/1001 (about 23.976), and 100 → 60, the list's highest. The
// time base is the inverse of the rate, hence den is compared with Num and num with Den.
TEST_F(FFmpegFiles, FrameRatePickFromTheEncodersList) {
  struct TCase {
    const char* Asked;
    int Num, Den;
  } Cases[] = {{"25", 25, 1}, {"26", 25, 1}, {"24000/1001", 24000, 1001}, {"23.9", 24000, 1001}, {"100", 60, 1}};
  for (const TCase& C : Cases) {
    TCustomFFmpeg E;
    E.Init();
    Internals(E).FrameWidth = 320;
    Internals(E).FrameHeight = 240;
    E.SetVideoCodec("mpeg1video");
    E.SetFrameRate(C.Asked);
    // Audio is turned off so the output holds only the video stream at index 0.
    Internals(E).AudioDisable = 1;
    ASSERT_TRUE(E.AddOutputFile(Dir.File("r.mpg"))) << E.LastError();
    const AVRational Tb = Internals(E).OutputCodecs[0][0].Codec->time_base;
    EXPECT_EQ(Tb.den, C.Num) << C.Asked;
    EXPECT_EQ(Tb.num, C.Den) << C.Asked;
  }
}

// Each bad text gets a new engine. A failure leaves no output behind and still consumes the staged
// video codec.
TEST_F(FFmpegFiles, RcOverrideErrors) {
  for (const char* Bad : {"0,100,5/", "0", ",100,5", "0,,5"}) {
    TCustomFFmpeg E;
    E.Init();
    Internals(E).FrameWidth = 320;
    Internals(E).FrameHeight = 240;
    E.SetVideoCodec("mpeg4");
    E.SetRcOverride(Bad);
    EXPECT_FALSE(E.AddOutputFile(Dir.File("rc.avi"))) << Bad;
    EXPECT_EQ(E.LastError(), "new_video_stream fail: error parsing rc_override") << Bad;
    EXPECT_EQ(Internals(E).OutputFileCount, 0);
    EXPECT_EQ(Internals(E).VideoCodecName, "");
  }
}

// Shows which staged settings one output consumes and which persist. Language and stream copy
// apply per output, while title, genre, year and generic options such as ab stay for later
// outputs.
TEST_F(FFmpegFiles, LanguagesMetaDataAndWhatTheNextOutputKeeps) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("in.wav", 0.1)));
  // The language name is stored on the stream as the three-letter code eng.
  Internals(Engine).AudioLanguage = "english";
  Engine.SetTitle(std::string(600, 't'));
  Engine.SetGenre(std::string(40, 'g'));
  Engine.SetYear(1999);
  Engine.SetAudioCodec("copy");
  Internals(Engine).AudioDisable = 0;
  Engine.SetOption("ab", "96000");
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("first.mka"))) << Engine.LastError();
  AVFormatContext* First = Internals(Engine).OutputFiles[0].get();
  EXPECT_STREQ(av::av_dict_get(First->streams[0]->metadata, "language", nullptr, 0)->value, "eng");
  EXPECT_EQ(Internals(Engine).AudioLanguage, "");
  // The 600-character title and 40-character genre are cut to 511 and 31 characters.
  EXPECT_EQ(std::string(av::av_dict_get(First->metadata, "title", nullptr, 0)->value).size(), 511u);
  EXPECT_EQ(std::string(av::av_dict_get(First->metadata, "genre", nullptr, 0)->value).size(), 31u);
  EXPECT_STREQ(av::av_dict_get(First->metadata, "date", nullptr, 0)->value, "1999");
  EXPECT_TRUE(Internals(Engine).OutputCodecs[0][0].StreamCopy);

  // AudioDisable applies only to the next output added and is then reset.
  Internals(Engine).AudioDisable = 1;
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("second.mka")));
  EXPECT_EQ(Internals(Engine).OutputFiles[1]->nb_streams, 0u) << "the disable flag applies to this output";
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("third.mka")));
  ASSERT_EQ(Internals(Engine).OutputFiles[2]->nb_streams, 1u) << "and not to the next one";
  const TOutputStreamCodec& Third = Internals(Engine).OutputCodecs[2][0];
  EXPECT_FALSE(Third.StreamCopy) << "the copy flag is used up";
  // The ab option, given as text, reaches the encoder's bit_rate on a later output too.
  EXPECT_EQ(Third.Codec->bit_rate, 96000) << "generic options stay";
  EXPECT_EQ(av::av_dict_get(Internals(Engine).OutputFiles[2]->streams[0]->metadata, "language", nullptr, 0), nullptr);
  EXPECT_EQ(std::string(av::av_dict_get(Internals(Engine).OutputFiles[2]->metadata, "title", nullptr, 0)->value).size(),
            511u)
      << "meta-data stays for later outputs";
}

// Neither failure (no muxer for the extension, or a directory that does not exist) lists an
// output, and both clear the staged format and leave no codec row in slot 0.
TEST_F(FFmpegFiles, OutputFailuresLeaveNoListedOutput) {
  EXPECT_FALSE(Engine.AddOutputFile(Dir.File("out.unknownext")));
  EXPECT_EQ(Engine.LastError(), "Unable to find a suitable output format for '" + Dir.File("out.unknownext") + "'");
  Engine.SetOutputFormat("mp3");
  EXPECT_FALSE(Engine.AddOutputFile(Dir.File("no/such/folder/out.mp3")));
  EXPECT_EQ(Engine.LastError(),
            "Could not open '" + Dir.File("no/such/folder/out.mp3") + "': No such file or directory");
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
  EXPECT_EQ(Internals(Engine).OutputFormat, nullptr);
  EXPECT_TRUE(Internals(Engine).OutputCodecs[0].empty());
}

// The output name differs from the input's only by "/./", yet it is recognised as input #0. The
// message quotes the name as given, and the unchanged size shows nothing was written to the input.
TEST_F(FFmpegFiles, AnInputIsNeverOverwritten) {
  const std::string In = Tone("keep.wav", 0.2);
  const int64_t Size = FileSizeOf(In);
  ASSERT_TRUE(Engine.AddInputFile(In));
  Engine.SetOutputFormat("wav");
  EXPECT_FALSE(Engine.AddOutputFile(Dir.Path() + "/./keep.wav"));
  EXPECT_EQ(Engine.LastError(), "Output file '" + Dir.Path() + "/./keep.wav' is input file #0");
  EXPECT_EQ(FileSizeOf(In), Size);
  EXPECT_EQ(Internals(Engine).OutputFileCount, 0);
}

// AddStreamToLastOutput appends a stream to output 0 using the currently staged codec and
// bitstream filter chain. That chain is stored in the output's own row at the new stream index 1.
// A codec of the wrong type throws FFMpegException here instead of returning false.
TEST_F(FFmpegFiles, StreamsAddedToTheLastOutput) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("in.wav", 0.1)));
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("out.mka")));
  Engine.SetAudioCodec("flac");
  Internals(Engine).AudioBsfChain = {"null"};
  Engine.AddStreamToLastOutput(AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(Internals(Engine).OutputFiles[0]->nb_streams, 2u);
  EXPECT_EQ(Internals(Engine).OutputCodecs[0][1].Codec->codec_id, AV_CODEC_ID_FLAC);
  EXPECT_EQ(Internals(Engine).BitstreamFilters[0][1], TBitstreamFilterChain{"null"}) << "its own output's row";
  Engine.SetAudioCodec("mpeg4");
  EXPECT_THROW(Engine.AddStreamToLastOutput(AVMEDIA_TYPE_AUDIO), FFMpegException);
}

// With LocalFiles a name is a path, whatever it starts with; without, a library
// caller's URL keeps its protocol.
TEST_F(FFmpegFiles, LocalFilesAreOpenedAsFilesWhateverTheirNames) {
  // Two files: a.wav at 44100 Hz stereo, and a file literally named concat:a.wav at 22050 Hz mono.
  // The opened input's sample rate shows which one was read.
  Tone("a.wav", 0.5, 44100, 2);
  Tone("concat:a.wav", 1.0, 22050, 1);
  const std::string Old = fs::current_path().string();
  // The names are relative, so the working directory moves into Dir and is restored at the end.
  fs::current_path(Dir.Path());
  struct TCase {
    bool Local;
    int ExpectedRate;  // of the input opened
  };
  for (const TCase C : {TCase{true, 22050}, TCase{false, 44100}}) {
    TCustomFFmpeg Opener;
    Opener.Init();
    // With LocalFiles on, concat:a.wav opens the file of that name (22050). With it off, the
    // concat protocol reads a.wav (44100).
    Opener.SetLocalFiles(C.Local);
    ASSERT_TRUE(Opener.AddInputFile("concat:a.wav")) << Opener.LastError();
    EXPECT_EQ(Internals(Opener).InputFiles[0]->streams[0]->codecpar->sample_rate, C.ExpectedRate) << C.Local;
    if (C.Local) {
      Opener.SetOutputFormat("wav");
      ASSERT_TRUE(Opener.AddOutputFile("file:out.wav")) << Opener.LastError();
      EXPECT_TRUE(fs::exists("file:out.wav")) << "an output named like a URL is the file of that name";
      EXPECT_FALSE(fs::exists("out.wav"));
    }
  }
  fs::current_path(Old);
}

// SetThreadCount also reaches decoders already opened for inputs. Values outside 1..MaxThreadCount
// throw and leave the stored count unchanged.
TEST_F(FFmpegFiles, TheThreadCountReachesOpenedDecodersAndIsChecked) {
  ASSERT_TRUE(Engine.AddInputFile(Tone("a.wav", 0.2)));
  Engine.SetThreadCount(3);
  EXPECT_EQ(Internals(Engine).ThreadCount, 3);
  EXPECT_EQ(Internals(Engine).InputCodecs[0][0]->thread_count, 3);
  for (int Bad : {0, -1, TCustomFFmpeg::MaxThreadCount + 1})
    EXPECT_THROW(Engine.SetThreadCount(Bad), FFMpegException) << Bad;
  EXPECT_EQ(Internals(Engine).ThreadCount, 3);
}
