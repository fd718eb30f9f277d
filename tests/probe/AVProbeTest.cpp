/*
 * Tests TAVProbe against media files generated into a temporary folder, hand-built format contexts
 * and inputs held by the engine. They check the stream summary, the per-stream audio and video
 * info and its -1 defaults, the reason left in LastError, who owns an attached input, library
 * loading and the stop flag. The fixture loads the system libraries, routes library logging into a
 * global list and enables its probe before each test. TearDown restores the default log callback.
 * Tests drain the list with TakeLog before the call whose log lines they compare.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace {

// One captured log line. Defaulted equality lets a test compare whole vectors of lines, and the
// stream operator makes gtest print them readably on failure.
struct TLogLine {
  int Level;
  std::string Text;
  bool operator==(const TLogLine&) const = default;
};

std::ostream& operator<<(std::ostream& AOut, const TLogLine& ALine) {
  return AOut << "{" << ALine.Level << ", \"" << ALine.Text << "\"}";
}

// The log callback may run on any thread that logs, so GLog is only touched under GLogMutex.
std::mutex GLogMutex;
std::vector<TLogLine> GLog;

// The probe logs through the library; its lines are caught where a host would see them.
void CatchLibraryLog(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  // Only lines without a context object: the probe's, not the demuxers' own.
  if (AContext) return;
  // vsnprintf truncates lines longer than 1023 characters and always terminates them. The text is
  // expanded before the lock is taken, so the lock is held only for the push.
  char Text[1024];
  std::vsnprintf(Text, sizeof Text, AFormat, AArgs);
  std::lock_guard<std::mutex> Guard(GLogMutex);
  GLog.push_back({ALevel, Text});
}

// Swapping returns every line gathered since the last call and leaves GLog empty. A test calls it
// once to drop the lines from opening and again to get exactly the lines of the query under test.
std::vector<TLogLine> TakeLog() {
  std::lock_guard<std::mutex> Guard(GLogMutex);
  std::vector<TLogLine> Lines;
  Lines.swap(GLog);
  return Lines;
}

// The eight figures a probe reports, in one value so a case is checked with one EXPECT_EQ. First*
// are stream indexes, -1 when the file has no stream of that kind.
struct TSummary {
  int32_t StreamCount, ProgramCount, AudioCount, VideoCount, SubtitleCount, FirstAudio, FirstVideo,
      FirstSubtitle;
  bool operator==(const TSummary&) const = default;
};

std::ostream& operator<<(std::ostream& AOut, const TSummary& A) {
  return AOut << "streams " << A.StreamCount << ", programs " << A.ProgramCount << ", audio " << A.AudioCount
              << "@" << A.FirstAudio << ", video " << A.VideoCount << "@" << A.FirstVideo << ", subtitle "
              << A.SubtitleCount << "@" << A.FirstSubtitle;
}

// Brace order must follow the member order of TSummary, or figures are compared against the wrong
// fields.
TSummary SummaryOf(const TAVProbe& AProbe) {
  return {AProbe.StreamCount(), AProbe.ProgramCount(), AProbe.AudioCount(), AProbe.VideoCount(),
          AProbe.SubtitleCount(), AProbe.FirstAudio(), AProbe.FirstVideo(), AProbe.FirstSubtitle()};
}

// Every figure is -1, which is what a probe reports with nothing open.
constexpr TSummary NoSummary{-1, -1, -1, -1, -1, -1, -1, -1};

// The state after Close, after a failed Open and for a probe that was never enabled.
void ExpectEmpty(const TAVProbe& AProbe) {
  EXPECT_EQ(AProbe.Context(), nullptr);
  EXPECT_FALSE(AProbe.OwnsContext());
  EXPECT_EQ(AProbe.FormatName(), "");
  EXPECT_EQ(SummaryOf(AProbe), NoSummary);
}

// What AudioInfo gives when no stream fits: empty strings and -1 in every number.
void ExpectDefaults(const TAudioStreamInfo& A) {
  EXPECT_EQ(A.Language, "");
  EXPECT_EQ(A.CodecName, "");
  EXPECT_EQ(A.StartTime, -1);
  EXPECT_EQ(A.StartTimeUs, -1);
  EXPECT_EQ(A.Duration, -1);
  EXPECT_EQ(A.DurationUs, -1);
  EXPECT_EQ(A.BitRate, -1);
  EXPECT_EQ(A.Channels, -1);
  EXPECT_EQ(A.SampleRate, -1);
  EXPECT_EQ(A.SampleFormat, -1);
}

// Same for video; DisplayAspect defaults to -1.0f, so 0.0f is left free for an undefined aspect.
void ExpectDefaults(const TVideoStreamInfo& V) {
  EXPECT_EQ(V.Language, "");
  EXPECT_EQ(V.CodecName, "");
  EXPECT_EQ(V.StartTime, -1);
  EXPECT_EQ(V.StartTimeUs, -1);
  EXPECT_EQ(V.Duration, -1);
  EXPECT_EQ(V.DurationUs, -1);
  EXPECT_EQ(V.BitRate, -1);
  EXPECT_EQ(V.Height, -1);
  EXPECT_EQ(V.Width, -1);
  EXPECT_EQ(V.DisplayAspect, -1.0f);
  EXPECT_EQ(V.PixelFormat, -1);
  EXPECT_EQ(V.FrameRateNum, -1);
  EXPECT_EQ(V.FrameRateDen, -1);
}

// An input opened the way the engine opens one, outside the probe.
TInputContextPtr OpenInput(const std::string& AFileName) {
  // Returns null if either step fails. Once the open succeeds, the raw context is handed to
  // TInputContextPtr before stream info is read, so the early return leaves it to that pointer.
  AVFormatContext* Raw = nullptr;
  if (av::avformat_open_input(&Raw, AFileName.c_str(), nullptr, nullptr) < 0) return nullptr;
  TInputContextPtr Input(Raw);
  if (av::avformat_find_stream_info(Input.get(), nullptr) < 0) return nullptr;
  return Input;
}

class AVProbe : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSystemLibraries();
    av::av_log_set_callback(CatchLibraryLog);
    // Without Enable, Open does nothing at all (see OpenBeforeEnableDoesNothing).
    Probe.Enable();
  }
  void TearDown() override { av::av_log_set_callback(av::av_log_default_callback); }

  // A 0.5 s, 440 Hz, 16-bit PCM WAV. With the defaults of 16 kHz mono the bit rate is 16000 × 16 ×
  // 1 = 256000, the figure AudioInfoReadsTheStreamParameters expects.
  std::string Tone(const char* AName = "tone.wav", int ASampleRate = 16000, int AChannels = 1) {
    const std::string FileName = Dir.File(AName);
    MakeTone({FileName, "wav", "pcm_s16le", ASampleRate, AChannels, 0.5, {440.0}, 0});
    return FileName;
  }
  // A 0.5 s clip at 176×144. In AVI with audio, video is stream 0 and audio stream 1, as the
  // summary {2, 0, 1, 1, 0, 1, 0, -1} below expects.
  std::string Clip(const char* AName = "clip.avi", const char* AFormat = "avi", bool AWithAudio = true) {
    TVideoSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Seconds = 0.5;
    Spec.Video.Width = 176;
    Spec.Video.Height = 144;
    Spec.WithAudio = AWithAudio;
    MakeVideo(Spec);
    return Spec.FileName;
  }

  TTempDir Dir;
  TAVProbe Probe;
};

// Each case reads as streams, programs, audio, video, subtitle counts, then first audio, video,
// subtitle index. The subtitled file, for example, has audio at 0 and subtitles at 1.
TEST_F(AVProbe, SummaryCountsEachKindAndItsFirstStream) {
  const std::string Subtitled = Dir.File("subtitled.mkv");
  MakeSubtitled({Subtitled, "matroska", 1.0, TAudioTrack(), TSubtitleTrack()});
  const std::string TwoAudio = Dir.File("two.mkv");
  MakeTwoAudioStreams(TwoAudio, TAudioTrack(), {"flac", 22050, 1, {660.0}, 0, ""}, 0.5);
  const struct {
    std::string FileName;
    TSummary Expected;
  } Cases[] = {
      {Tone(), {1, 0, 1, 0, 0, 0, -1, -1}},
      {Clip(), {2, 0, 1, 1, 0, 1, 0, -1}},
      {Clip("silent.mkv", "matroska", false), {1, 0, 0, 1, 0, -1, 0, -1}},
      {Subtitled, {2, 0, 1, 0, 1, 0, -1, 1}},
      {TwoAudio, {2, 0, 2, 0, 0, 0, -1, -1}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.FileName);
    // Each Open replaces the file of the previous case, and the probe owns what it opened.
    ASSERT_TRUE(Probe.Open(Case.FileName, "")) << Probe.LastError();
    EXPECT_TRUE(Probe.OwnsContext());
    EXPECT_EQ(SummaryOf(Probe), Case.Expected);
    EXPECT_EQ(Probe.LoadedFileName(), Case.FileName);
  }
  Probe.Close();
  ExpectEmpty(Probe);
}

// The data, video, audio, subtitle, audio order of a hand-made context checks that the
// first index of each kind is not just the kind's count, and that data only counts once.
TEST_F(AVProbe, DataStreamsCountAsStreamsOnly) {
  // Streams are data 0, video 1, audio 2, subtitle 3 and audio 4. That gives five streams, two
  // audio, one video and one subtitle, with first indexes 2, 1 and 3.
  TFormatContextPtr Context(av::avformat_alloc_context());
  for (AVMediaType Type : {AVMEDIA_TYPE_DATA, AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE,
                           AVMEDIA_TYPE_AUDIO})
    av::avformat_new_stream(Context.get(), nullptr)->codecpar->codec_type = Type;
  Probe.Attach(std::move(Context));
  EXPECT_EQ(SummaryOf(Probe), (TSummary{5, 0, 2, 1, 1, 2, 1, 3}));
  Probe.Close();
}

TEST_F(AVProbe, AudioInfoReadsTheStreamParameters) {
  const std::string Mp2 = Dir.File("tone.mp2");
  MakeTone({Mp2, "mp2", "mp2", 48000, 2, 1.0, {440.0}, 128000});
  const std::string Ogg = Dir.File("chord.ogg");
  MakeTone({Ogg, "ogg", VorbisEncoderName(), 22050, 1, 1.0, {261.63, 392.0}, 0});
  const struct {
    std::string FileName;
    const char* Codec;
    int Channels, SampleRate;
    int BitRate;       // -1: not checked (the encoder's estimate)
    int SampleFormat;  // -1: not checked (the decoder's choice)
    int64_t DurationUs;
  } Cases[] = {
      {Tone("tone.wav", 16000, 1), "pcm_s16le", 1, 16000, 256000, AV_SAMPLE_FMT_S16, 500000},
      {Tone("stereo.wav", 44100, 2), "pcm_s16le", 2, 44100, 1411200, AV_SAMPLE_FMT_S16, 500000},
      {Mp2, "mp2", 2, 48000, 128000, -1, 1000000},
      {Ogg, "vorbis", 1, 22050, -1, AV_SAMPLE_FMT_FLTP, 1000000},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.FileName);
    ASSERT_TRUE(Probe.Open(Case.FileName)) << Probe.LastError();
    // Drained here so the check after the loop sees only lines logged by AudioInfo, and a valid
    // query must log none.
    TakeLog();  // what the demuxer said while opening
    const AVStream* Stream = Probe.Context()->streams[0];
    // -1 and 0 name the same (first) audio stream here.
    for (int Index : {-1, 0}) {
      const TAudioStreamInfo Info = Probe.AudioInfo(Index);
      EXPECT_EQ(Info.CodecName, Case.Codec);
      EXPECT_EQ(Info.Channels, Case.Channels);
      EXPECT_EQ(Info.SampleRate, Case.SampleRate);
      if (Case.BitRate >= 0) {
        EXPECT_EQ(Info.BitRate, Case.BitRate);
      }
      if (Case.SampleFormat >= 0) {
        EXPECT_EQ(Info.SampleFormat, Case.SampleFormat);
      }
      // Even where the exact format is not compared, a decoded stream must report some real sample
      // format.
      EXPECT_GE(Info.SampleFormat, 0);
      EXPECT_EQ(Info.StartTime, Stream->start_time);
      EXPECT_EQ(Info.Duration, Stream->duration);
      // Rescaled from the stream's own time base, which is not microseconds here.
      EXPECT_NEAR(double(Info.DurationUs), double(Case.DurationUs), 30000.0);
      EXPECT_EQ(Info.Language, "");
    }
    EXPECT_EQ(TakeLog(), std::vector<TLogLine>());
  }
}

TEST_F(AVProbe, StreamWithoutStartTimeKeepsTheMarkerAndNoMicroseconds) {
  // The WAV demuxer gives its stream no start time.
  ASSERT_TRUE(Probe.Open(Tone()));
  const TAudioStreamInfo Info = Probe.AudioInfo(-1);
  // INT64_MIN is the library's no-value marker. The microsecond field stays -1 instead of
  // rescaling the marker, while the duration is still converted.
  EXPECT_EQ(Info.StartTime, INT64_MIN);
  EXPECT_EQ(Info.StartTimeUs, -1);
  EXPECT_EQ(Info.DurationUs, 500000);

  // Matroska knows only the whole file's duration, not the stream's.
  ASSERT_TRUE(Probe.Open(Clip("clip.mkv", "matroska")));
  const TVideoStreamInfo Video = Probe.VideoInfo(-1);
  EXPECT_NE(Video.StartTime, INT64_MIN);
  EXPECT_EQ(Video.StartTimeUs, Video.StartTime * 1000);  // Matroska counts milliseconds
  // An unknown stream duration likewise leaves DurationUs at -1.
  EXPECT_EQ(Video.Duration, INT64_MIN);
  EXPECT_EQ(Video.DurationUs, -1);
}

TEST_F(AVProbe, LanguagesComeFromEachStream) {
  const std::string FileName = Dir.File("two.mkv");
  MakeTwoAudioStreams(FileName, {"flac", 44100, 2, {440.0}, 0, "eng"}, {"flac", 22050, 1, {660.0}, 0, "ger"}, 0.5);
  ASSERT_TRUE(Probe.Open(FileName));
  // Index -1 picks the first audio stream and 1 the second. Each reports its own language tag and
  // its own sample rate.
  EXPECT_EQ(Probe.AudioInfo(-1).Language, "eng");
  EXPECT_EQ(Probe.AudioInfo(1).Language, "ger");
  EXPECT_EQ(Probe.AudioInfo(1).SampleRate, 22050);
}

TEST_F(AVProbe, VideoInfoReadsSizeAspectAndFrameRate) {
  const struct {
    const char* Name;
    const char* Format;
    int Width, Height;
    AVRational SampleAspect, FrameRate;
    float DisplayAspect;
  } Cases[] = {
      {"vga.avi", "avi", 640, 480, {1, 1}, {25, 1}, 1.3333334f},
      {"cif.mkv", "matroska", 352, 288, {12, 11}, {30, 1}, 352.0f * 12 / 11 / 288},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TVideoSpec Spec;
    Spec.FileName = Dir.File(Case.Name);
    Spec.Format = Case.Format;
    Spec.Seconds = 0.4;
    Spec.Video.Width = Case.Width;
    Spec.Video.Height = Case.Height;
    Spec.Video.SampleAspect = Case.SampleAspect;
    Spec.Video.FrameRate = Case.FrameRate;
    MakeVideo(Spec);
    ASSERT_TRUE(Probe.Open(Spec.FileName)) << Probe.LastError();
    const TVideoStreamInfo Info = Probe.VideoInfo(-1);
    EXPECT_EQ(Info.CodecName, "mpeg4");
    EXPECT_EQ(Info.Width, Case.Width);
    EXPECT_EQ(Info.Height, Case.Height);
    EXPECT_FLOAT_EQ(Info.DisplayAspect, Case.DisplayAspect);
    EXPECT_EQ(Info.PixelFormat, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(Info.FrameRateNum, Case.FrameRate.num);
    EXPECT_EQ(Info.FrameRateDen, Case.FrameRate.den);
    // MP2's encoder delay shifts the video of a Matroska file by about 11 ms.
    EXPECT_NEAR(double(Info.StartTimeUs), 0.0, 20000.0);
    // The audio stream of the same file is no video stream.
    EXPECT_EQ(Probe.VideoInfo(1).Width, -1);
    EXPECT_EQ(Probe.AudioInfo(-1).CodecName, "mp2");
  }
}

// Values no real file gives, on a hand-made stream: the aspect must stay defined and
// the frame rate falls back to the average one only when the real one is unknown.
TEST_F(AVProbe, DegenerateVideoParametersStayDefined) {
  const struct {
    const char* Why;
    int Width, Height;
    AVRational SampleAspect, RealRate, AverageRate;
    float DisplayAspect;
    AVRational Rate;
  } Cases[] = {
      {"zero height", 640, 0, {1, 1}, {25, 1}, {25, 1}, 0.0f, {25, 1}},
      {"zero aspect denominator", 640, 480, {1, 0}, {25, 1}, {0, 1}, 0.0f, {25, 1}},
      {"unknown aspect", 640, 480, {0, 1}, {25, 1}, {0, 1}, 0.0f, {25, 1}},
      {"wide pixels", 720, 576, {16, 11}, {0, 0}, {30000, 1001}, 720.0f * 16 / 11 / 576, {30000, 1001}},
      {"no rate at all", 320, 240, {1, 1}, {0, 0}, {0, 1}, 320.0f / 240, {0, 0}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    TFormatContextPtr Context(av::avformat_alloc_context());
    AVStream* Stream = av::avformat_new_stream(Context.get(), nullptr);
    Stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    Stream->codecpar->width = Case.Width;
    Stream->codecpar->height = Case.Height;
    Stream->codecpar->sample_aspect_ratio = Case.SampleAspect;
    Stream->r_frame_rate = Case.RealRate;
    Stream->avg_frame_rate = Case.AverageRate;
    Probe.Attach(std::move(Context));
    const TVideoStreamInfo Info = Probe.VideoInfo(0);
    EXPECT_FLOAT_EQ(Info.DisplayAspect, Case.DisplayAspect);
    EXPECT_EQ(Info.FrameRateNum, Case.Rate.num);
    EXPECT_EQ(Info.FrameRateDen, Case.Rate.den);
    // A hand-built stream has no start time, so it reports the marker and no microseconds.
    EXPECT_EQ(Info.StartTime, INT64_MIN);
    EXPECT_EQ(Info.StartTimeUs, -1);
    Probe.Close();
  }
}

// Each failing query must return defaults and log exactly one line. With nothing open that line is
// INFO; for an open file with no fitting stream it is ERROR. The clip has only streams 0 (video)
// and 1 (audio), so 5 and 2 are out of range, and each kind asked of the other's index is refused.
TEST_F(AVProbe, QueriesThatFindNoFittingStreamLogAndGiveDefaults) {
  const std::string ClipFile = Clip();
  const std::string ToneFile = Tone();
  const std::string SilentFile = Clip("silent.avi", "avi", false);
  const struct {
    std::string FileName;  // empty: nothing open
    bool Audio;
    int Index;
    TLogLine Expected;
  } Cases[] = {
      {"", true, -1, {AV_LOG_INFO, "file not loaded.\n"}},
      {"", false, 0, {AV_LOG_INFO, "file not loaded.\n"}},
      {SilentFile, true, -1, {AV_LOG_ERROR, "no audio stream.\n"}},
      {ToneFile, false, -1, {AV_LOG_ERROR, "no video stream.\n"}},
      {ClipFile, true, 5, {AV_LOG_ERROR, "stream index #5 is invalid.\n"}},
      {ClipFile, false, 2, {AV_LOG_ERROR, "stream index #2 is invalid.\n"}},
      {ClipFile, true, 0, {AV_LOG_ERROR, "stream #0 is not audio stream.\n"}},
      {ClipFile, false, 1, {AV_LOG_ERROR, "stream #1 is not video stream.\n"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected.Text);
    // An empty name closes the probe, so the query runs with nothing loaded.
    if (Case.FileName.empty())
      Probe.Close();
    else
      ASSERT_TRUE(Probe.Open(Case.FileName));
    // Drops the lines from opening so the comparison below sees only the query's line.
    TakeLog();
    if (Case.Audio)
      ExpectDefaults(Probe.AudioInfo(Case.Index));
    else
      ExpectDefaults(Probe.VideoInfo(Case.Index));
    EXPECT_EQ(TakeLog(), std::vector<TLogLine>{Case.Expected});
  }
  Probe.Close();
  EXPECT_EQ(Probe.LoadedFileName(), "");
  // On the closed probe the name is empty, and exactly one "file not loaded." line is logged after
  // the last drain.
  EXPECT_EQ(TakeLog(), (std::vector<TLogLine>{{AV_LOG_INFO, "file not loaded.\n"}}));
}

// Before each case the probe holds a good WAV opened with an explicit format name. The failing
// Open must then leave it empty, with LastError naming the file, or the format name when that is
// what is unknown.
TEST_F(AVProbe, FailedOpenLeavesTheProbeEmptyWithTheReason) {
  const std::string Good = Tone();
  const std::string Missing = Dir.File("missing.wav");
  // Without a file name extension no demuxer takes plain text; with ".dat" the raw
  // data demuxer takes it but finds no codec in it.
  const std::string Text = Dir.File("notes");
  WriteTextFile(Text, "These are no media, only a few words of plain text.\n");
  const std::string Data = Dir.File("notes.dat");
  WriteTextFile(Data, "These are no media, only a few words of plain text.\n");
  const struct {
    std::string FileName;
    std::string FormatName;
    std::string Expected;
  } Cases[] = {
      {Good, "no-such-format", "Unknown input format: no-such-format"},
      {Missing, "", Missing + ": no such file or directory"},
      {Text, "", Text + ": Unknown format"},
      {Data, "", Data + ": could not find codec parameters"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    // A probe that held a file loses it, whatever the reason of the failure.
    ASSERT_TRUE(Probe.Open(Good, "wav"));
    EXPECT_EQ(Probe.FormatName(), "wav");
    EXPECT_FALSE(Probe.Open(Case.FileName, Case.FormatName));
    EXPECT_EQ(Probe.LastError(), Case.Expected);
    ExpectEmpty(Probe);
  }
}

// A probe that was never enabled refuses Open without any reason and holds nothing.
TEST_F(AVProbe, OpenBeforeEnableDoesNothing) {
  TAVProbe Disabled;
  ASSERT_FALSE(Disabled.Enabled());
  EXPECT_FALSE(Disabled.Open(Tone()));
  EXPECT_EQ(Disabled.LastError(), "");
  ExpectEmpty(Disabled);
}

// Two inputs are stored in the engine, and a probe attaches to them in turn. It re-attaches the
// same one, closes, opens its own file over an attachment, attaches over its own file and is
// finally destroyed while attached. Through all of this the engine's inputs must stay usable and
// counted.
TEST_F(AVProbe, CloseOfAnAttachedProbeLeavesTheEngineInputOpen) {
  const std::string ClipFile = Clip();
  const std::string ToneFile = Tone();
  TCustomFFmpeg Engine;
  ASSERT_TRUE(TEngineInternals::StoreInputFile(Engine, OpenInput(ClipFile)));
  ASSERT_TRUE(TEngineInternals::StoreInputFile(Engine, OpenInput(ToneFile)));
  AVFormatContext* First = Internals(Engine).InputFiles[0].get();
  AVFormatContext* Second = Internals(Engine).InputFiles[1].get();
  ASSERT_TRUE(First && Second);

  {
    TAVProbe Attached;
    Attached.Enable();
    Attached.Attach(Internals(Engine).InputFiles[0]);
    EXPECT_FALSE(Attached.OwnsContext());
    EXPECT_EQ(Attached.Context(), First);
    EXPECT_EQ(SummaryOf(Attached), (TSummary{2, 0, 1, 1, 0, 1, 0, -1}));
    EXPECT_EQ(Attached.VideoInfo(-1).Width, 176);
    Attached.Attach(Internals(Engine).InputFiles[0]);  // again: still the engine's, still open
    Attached.Attach(Internals(Engine).InputFiles[1]);
    EXPECT_EQ(Attached.AudioInfo(-1).SampleRate, 16000);
    Attached.Close();
    ExpectEmpty(Attached);
    Attached.Attach(Internals(Engine).InputFiles[0]);
    ASSERT_TRUE(Attached.Open(ToneFile)) << Attached.LastError();  // leaves the attached input to its owner
    EXPECT_TRUE(Attached.OwnsContext());
    Attached.Attach(Internals(Engine).InputFiles[1]);  // closes only the probe's own input
    EXPECT_FALSE(Attached.OwnsContext());
  }  // destroyed while attached

  // Both inputs are still whole: their packets can be read.
  for (AVFormatContext* Input : {First, Second}) {
    // Reading a packet shows the context still works after the probe let it go.
    TPacketPtr Packet(av::av_packet_alloc());
    EXPECT_GE(av::av_read_frame(Input, Packet.get()), 0);
    EXPECT_GT(Packet->size, 0);
  }
  EXPECT_EQ(Internals(Engine).InputFileCount, 2);
}

// The engine lets its inputs go when a run ends; a host still asks the task's probe
// what the input held (tags, duration, the audio stream) afterwards.
TEST_F(AVProbe, AnAttachedProbeStillReportsAfterTheRunLetsTheInputGo) {
  const std::string ToneFile = Tone("run.wav", 22050, 2);
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(ToneFile)) << Engine.LastError();
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("run-out.wav"))) << Engine.LastError();
  Probe.Attach(Internals(Engine).InputFiles[0]);
  AVFormatContext* Input = Probe.Context();

  Engine.Run(false);
  ASSERT_FALSE(Internals(Engine).ExceptionRaised) << Internals(Engine).ExceptionMessage;
  ASSERT_EQ(Internals(Engine).InputFileCount, 0) << "the run released its inputs";
  EXPECT_EQ(Probe.Context(), Input);
  EXPECT_EQ(SummaryOf(Probe), (TSummary{1, 0, 1, 0, 0, 0, -1, -1}));
  EXPECT_EQ(Probe.AudioInfo().SampleRate, 22050);
  EXPECT_EQ(Probe.AudioInfo().Channels, 2);
  EXPECT_EQ(Probe.LoadedFileName(), ToneFile);
  EXPECT_GT(Input->duration, 0);

  // The last holder closes it; the engine's own next input is a new one.
  Probe.Close();
  ExpectEmpty(Probe);
}

// UnloadLibraries must close the probe's own input before the libraries go, and later queries
// return defaults without logging.
TEST_F(AVProbe, UnloadingTheLibrariesClosesTheProbesOwnInputFirst) {
  ASSERT_TRUE(Probe.Open(Tone()));
  Probe.UnloadLibraries();
  ExpectEmpty(Probe);
  EXPECT_FALSE(AVCodecLibLoaded() || AVFormatLibLoaded() || AVUtilLibLoaded());
  EXPECT_EQ(Probe.AudioInfo(-1).SampleRate, -1);  // no libraries, no log, no fault
  ASSERT_TRUE(Probe.LoadLibraries("", true)) << Probe.LastError();
  EXPECT_TRUE(Probe.Open(Tone("again.wav")));
  // The callback installed in SetUp was set in the unloaded library, so it is set again on the
  // reloaded one before TearDown.
  av::av_log_set_callback(CatchLibraryLog);
}

// Without the fixture: no library is loaded in this process yet.
TEST(AVProbeLibraries, OpenAndAttachNameTheFirstMissingLibrary) {
  UnloadAVLibs();  // in case an earlier test of the same process loaded them
  TAVProbe Probe;
  Probe.Enable();
  std::string Error;
  const struct {
    const char* Expected;
    std::function<bool()> LoadNext;
  } Steps[] = {
      {"LibAVCodec not loaded.", [&] { return LoadAVCodecLib(Error, "", true, true); }},
      {"LibAVFormat not loaded.", [&] { return LoadAVFormatLib(Error, "", true, true); }},
      {"LibAVUtil not loaded.", [&] { return LoadAVUtilLib(Error, "", true); }},
  };
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.Expected);
    for (int Attach = 0; Attach < 2; ++Attach) {
      try {
        if (Attach)
          Probe.Attach(nullptr);
        else
          Probe.Open("/nonexistent/file.wav");
        // Reached only when the call returned instead of throwing.
        ADD_FAILURE() << "no exception";
      } catch (const FFMpegException&) {
        // Handled before the generic handler, because the missing-library error must not be an
        // engine exception.
        ADD_FAILURE() << "an engine exception";
      } catch (const std::exception& E) {
        EXPECT_STREQ(E.what(), Step.Expected);
      }
    }
    ExpectDefaults(Probe.AudioInfo(-1));
    ASSERT_TRUE(Step.LoadNext()) << Error;
  }
  EXPECT_NO_THROW(TAVProbe::CheckLibraries());
  EXPECT_FALSE(Probe.Open("/nonexistent/file.wav"));
  EXPECT_EQ(Probe.LastError(), "/nonexistent/file.wav: no such file or directory");
}

// Loading from a folder whose libavutil is a text file must fail and leave none of the three
// loaded. A folder holding only a broken scaler must succeed, since the scaler is not one of the
// three and stays unloaded. Once the three are loaded, another folder is not consulted.
TEST(AVProbeLibraries, LoadLibrariesLoadsItsThreeAndUndoesAFailure) {
  UnloadAVLibs();
  TAVProbe Probe;
  // The folder's avutil is no library; the other two come from the system.
  TTempDir Dir;
  WriteTextFile(Dir.File("libavutil.so.57"), "this is not a shared object");
  EXPECT_FALSE(Probe.LoadLibraries(Dir.Path(), true));
  // rfind with position 0 checks that LastError starts with this prefix.
  EXPECT_EQ(Probe.LastError().rfind("Load library libavutil.so.57 error: ", 0), 0u) << Probe.LastError();
  EXPECT_FALSE(AVCodecLibLoaded() || AVFormatLibLoaded() || AVUtilLibLoaded());

  // The scaler is none of them: the folder's broken one is not even looked at.
  ASSERT_TRUE(Probe.LoadLibraries(PEMMET_TEST_FIXTURES "/fakeswscale", true)) << Probe.LastError();
  EXPECT_TRUE(AVCodecLibLoaded() && AVFormatLibLoaded() && AVUtilLibLoaded());
  EXPECT_FALSE(AVFilterLibLoaded() || SwResampleLibLoaded() || SwScaleLibLoaded());
  // Loaded already: another folder changes nothing.
  EXPECT_TRUE(Probe.LoadLibraries(Dir.Path(), true));
}

}  // namespace

// A symlink to /dev/zero gives an input that never ends. A second thread sets the stop flag after
// 200 ms, and Open must give up well within 1.2 s, say it was stopped and hold nothing. This local
// Probe is used instead of the fixture's one.
TEST_F(AVProbe, AnOpenThatReadsWithoutEndEndsOnTheStopFlag) {
  const std::string Zero = Dir.File("zero.mp3");
  // The .mp3 name gives the open a demuxer to try on the endless zero bytes.
  ASSERT_EQ(symlink("/dev/zero", Zero.c_str()), 0);
  TAVProbe Probe;
  Probe.Enable();
  std::atomic<bool> Stop{false};
  Probe.SetStopSource(&Stop);
  std::thread Stopper([&Stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stop = true;
  });
  const auto Start = std::chrono::steady_clock::now();
  const bool Opened = Probe.Open(Zero);
  const double Took = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  Stopper.join();
  EXPECT_FALSE(Opened);
  EXPECT_LT(Took, 1.2);
  EXPECT_NE(Probe.LastError().find("stopped"), std::string::npos) << Probe.LastError();
  EXPECT_EQ(Probe.StreamCount(), -1) << "a stopped probe holds nothing";
}
