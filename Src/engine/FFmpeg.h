// The conversion engine: one object carries one conversion from its options to the
// finished output file. Every setting the command-line transcoder kept process-wide
// is a field here, so several engines can work side by side.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AVHolders.h"
#include "FrameHook.h"
#include "HookBitmap.h"
#include "Id3v2Tag.h"
#include "OptionUse.h"
#include "Platform.h"

// ---------------------------------------------------------------------------
// Process-wide state

// The engine's exception; its message is its only payload.
class FFMpegException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Raises FFMpegException with AMessage: how the engine reports a failure it cannot go on from.
[[noreturn]] void Fail(const std::string& AMessage);

// A check that the command-line transcoder made with an assertion (the codec tag
// setters); deliberately not an FFMpegException.
class TAssertionFailure : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// A value of a named option that is not a number of the kind the option takes.
class TConvertError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// Held around every codec open and close and around reading a new input's stream
// information, which the libraries do not allow concurrently.
extern Platform::TReentrantLock CodecLock;
// The library log level last set, on the engine's scale: -1 quiet, 0 errors,
// 1 information, 2 debugging, 3 everything.
extern std::atomic<int> GlobalLogLevel;
// The engine's log scale and the library's (AV_LOG_*) in both directions.
int LibraryLogLevel(int AEngineLevel);
int EngineLogLevel(int ALibraryLevel);

// What a program needs of the codec libraries: what converting takes (avcodec,
// avformat, avutil, swresample and the helper library), or the three that reading what
// a file holds takes (avcodec, avformat, avutil), which start faster.
enum class TAVLibSet { All, Reading };
// The one place the libraries are loaded and bound; every other loader asks it. A
// failure unloads the set's libraries again, AVLibsError telling why; a set loaded
// already stays as it is. AFolder is the private library folder (empty: system search).
// The picture libraries (avfilter, swscale) are not part of either set: a conversion
// loads them with LoadVideoLibs when it first needs them.
bool LoadAVLibs(const std::string& AFolder, bool AVersioned, TAVLibSet ASet = TAVLibSet::All);
void UnloadAVLibs();
bool AVLibsLoaded();
std::string AVLibsError();
// The second stage: avfilter and swscale, from where LoadAVLibs took the others, once
// for the process whichever thread asks first. False, with the reason in
// VideoLibsError, when they cannot be loaded (or the first stage is not loaded);
// a later call tries again.
bool LoadVideoLibs();
bool VideoLibsLoaded();
std::string VideoLibsError();
// LoadVideoLibs for a step that needs them; FFMpegException, telling why, when they
// cannot be loaded.
void RequireVideoLibs();

// ---------------------------------------------------------------------------
// Types

enum THookAction { haContinue = 0, haIgnore = 1, haStop = 2 };
using TConvertPriority = Platform::TThreadPriority;

constexpr int MAX_FILES = 20;
constexpr int MAX_STREAMS = 20;
constexpr int MAX_STREAM_MAPS = MAX_FILES * MAX_STREAMS;
constexpr int MAX_META_DATA_MAPS = 20;
constexpr int CODEC_TYPE_COUNT = 5;  // video, audio, data, subtitle, attachment
constexpr int64_t NoPtsValue = INT64_MIN;

struct TStreamMap {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  int32_t SyncFileIndex = 0;
  int32_t SyncStreamIndex = 0;
};

struct TMetaDataMap {
  int32_t OutFile = 0;
  int32_t InFile = 0;
};

struct THookRange {
  int64_t Start = 0;
  int64_t End = 0;
};

// A bitstream filter chain, by filter names; the filter contexts are made once the
// stream's parameters are known.
using TBitstreamFilterChain = std::vector<std::string>;

// The engine's half of the library filter graph: the names it gives its two ends.
struct TFilterDef {
  std::string Name;        // "ffmpeg_input" / "ffmpeg_output"
  std::string LibraryName; // the library filter behind it
};

class TCustomFFmpeg;

// Run records of one transcode (FFmpegRun.h); the set-up fills them, the main loop
// uses them, and they are released when the transcode ends.
struct InputStream;
struct OutputStream;
struct TRunTables;
struct TVideoQuality;
struct TAudioBlock;
struct TPictureView;

// The engine's side of one output stream until the run opens it: its encoder
// context (or the stream-copy mark) and what the encoder gets when it is opened.
struct TOutputStreamCodec {
  TCodecContextPtr Codec;
  bool StreamCopy = false;
  float Quality = 0;  // the stream's fixed quality (lambda), 0 when none
  // Video: the user named the size or the rate (not taken from the input), so the
  // filter chain's result is brought to them rather than the other way round.
  bool SizeGiven = false;
  bool RateGiven = false;
  std::map<std::string, std::string> PrivateOptions;
};

// Muxing values of one output that this library generation takes as the muxer's own
// options or handles in the run.
struct TOutputMuxing {
  int64_t PreloadUs = 0;
  int32_t Loop = -1;
  std::map<std::string, std::string> PrivateOptions;
  TId3v2Tag Id3v2Tag;  // written by the engine ahead of an MP3 muxer's header
};

// A stretch of an input's audio in samples at the input's own rate, counted from its
// first decoded sample: the first sample taken and how many (-1: to the end). None
// while First < 0.
struct TSampleRange {
  int64_t First = -1;
  int64_t Count = -1;
  bool Set() const { return First >= 0; }
};

// What the engine could read of one input: the audio its last run decoded (or copied)
// and converted, counted from the samples, the length the container declares (0
// when it declares none; an estimate from the bit rate is no declaration), and the
// packets it could not decode or read.
struct TInputReading {
  int64_t DecodedUs = 0;
  int64_t DeclaredUs = 0;
  int32_t DecodeErrors = 0;
  int32_t ReadErrors = 0;
};

// What a run gave one audio encoder, at the encoder's rate: the samples of sound, the
// encoder's delay ahead of them (its initial padding) and the padding after them that
// fills its last frame (frame codecs: MP3, AAC, Opus, AC-3, MP2; for the others only
// silence the engine itself added), and the packets it made. The decoded output of a
// player that honours no gapless information holds Delay + Samples + Padding samples.
struct TAudioTally {
  std::string Encoder;  // the encoder's name ("libopus")
  int32_t SampleRate = 0;
  int64_t Samples = 0;
  int32_t Delay = 0;
  int64_t Padding = 0;
  int64_t Packets = 0;
};

using TLogHandler = std::function<void(TCustomFFmpeg* Sender, int ALevel, const std::string& AMessage)>;
using TProgressHandler =
    std::function<void(TCustomFFmpeg* Sender, int AFrameNumber, int AFPS, int ACurrentDuration,
                       float AQuality, float ABitRate, int64_t ACurrentSize, int ATotalOutputDuration)>;
using TTerminateHandler = std::function<void(TCustomFFmpeg* Sender)>;
// Sees an audio frame an output gets (SetOnAudioOutput); the frame is the handler's
// for the call only.
using TAudioOutputHandler = std::function<void(const AVFrame& AFrame)>;
using TBeforeHookHandler = std::function<void(TCustomFFmpeg* Sender, int64_t APTS, THookAction& AHookAction)>;
using TCustomHookHandler =
    std::function<void(TCustomFFmpeg* Sender, THookBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                       bool& AUpdate, bool& AStopHook)>;

// Runs the engine's Execute: an asynchronous run.
class TFFmpegThread : public Platform::TThread {
public:
  explicit TFFmpegThread(TCustomFFmpeg* AEngine) : FEngine(AEngine) {}

protected:
  void Execute() override;

private:
  TCustomFFmpeg* FEngine;
};

// Delivers the termination of an engine that never ran, on a thread of its own
// like that of a real run.
class TDoTerminateThread : public Platform::TThread {
public:
  explicit TDoTerminateThread(TCustomFFmpeg* AEngine) : FEngine(AEngine) {}

protected:
  void Execute() override;

private:
  TCustomFFmpeg* FEngine;
};

// ---------------------------------------------------------------------------
// The engine

// Every option and per-run value that ResetOptions puts back to its default.
struct TEngineOptions {
  // ---- Maps and per-input values
  double InputTsScale[MAX_FILES][MAX_STREAMS]{};
  std::array<TStreamMap, MAX_STREAM_MAPS> StreamMaps{};
  std::array<TMetaDataMap, MAX_META_DATA_MAPS> MetaDataMaps{};
  const AVInputFormat* InputFormat = nullptr;
  const AVOutputFormat* OutputFormat = nullptr;

  // ---- Video options
  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  bool FrameSizeGiven = false;  // by SetFrameSize, not by the last input's defaults
  bool FrameRateGiven = false;  // by SetFrameRate, likewise
  float FrameAspectRatio = 0;
  int32_t FramePixFmt = -1;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  std::array<int32_t, 3> PadColor{16, 128, 128};     // Y, U, V of limited-range pictures
  std::array<int32_t, 3> PadColorFull{0, 128, 128};  // the same colour in full-range ("J") pictures
  int32_t CropTop = 0, CropBottom = 0, CropLeft = 0, CropRight = 0;
  std::array<int32_t, 4> MaxFrames{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};  // video, audio, data, subtitle
  AVRational FrameRate{0, 0};
  float VideoQScale = 0;
  TAVMemPtr<uint16_t> IntraMatrix;
  TAVMemPtr<uint16_t> InterMatrix;
  std::string VideoRcOverride;
  int32_t VideoDisable = 0;
  int32_t VideoDiscard = 0;
  std::string VideoCodecName;
  uint32_t VideoCodecTag = 0;
  int32_t SameQuality = 0;
  int32_t DoDeinterlace = 0;
  int32_t TopFieldFirst = -1;
  int32_t MeThreshold = 0;
  int32_t IntraDcPrecision = 8;
  int32_t LoopInput = 0;
  int32_t LoopOutput = -1;
  int32_t QpHist = 0;
  std::string VideoFilters;
  int32_t IntraOnly = 0;
  int32_t VideoChannel = 0;
  std::string VideoStandard;
  int32_t VideoGlobalHeader = 0;
  int32_t VideoSyncMethod = -1;

  // ---- Audio and subtitle options
  int32_t AudioSampleRate = 44100;
  float AudioQScale = -99999.0f;
  int32_t AudioDisable = 0;
  int32_t AudioChannels = 2;
  std::string AudioCodecName;
  uint32_t AudioCodecTag = 0;
  std::string AudioLanguage;
  int32_t AudioSampleFmt = -1;
  // Rate, channels and sample format named by a setter, not taken from the last
  // input: an encoder that does not take them fails instead of getting its nearest.
  bool AudioSampleRateGiven = false;
  bool AudioChannelsGiven = false;
  bool AudioSampleFmtGiven = false;
  uint64_t AudioChannelMask = 0;  // the last input's layout (AV_CH_*), 0: none known
  int32_t AudioVolume = 256;
  double AudioGain = 1.0;  // SetAudioGain, as a factor
  int32_t AudioSyncMethod = 0;
  float AudioDriftThreshold = 0.1f;
  int32_t SubtitleDisable = 0;
  std::string SubtitleCodecName;
  std::string SubtitleLanguage;
  int32_t AudioStreamCopy = 0, VideoStreamCopy = 0, SubtitleStreamCopy = 0;

  // ---- Timing and muxing
  int64_t RecordingTime = INT64_MAX;
  int32_t TotalDuration = -1;  // milliseconds
  int64_t StartTime = 0;
  TSampleRange SampleRange;  // of the next input; wins over StartTime
  int64_t RecTimestamp = 0;  // seconds
  int64_t InputTsOffset = 0;
  float MuxPreload = 0.5f;
  float MuxMaxDelay = 0.7f;
  bool CopyTs = false;
  int32_t Shortest = 0;
  float DtsDeltaThreshold = 10.0f;
  int64_t LimitFileSize = 0;
  int32_t InputSync = 0;
  int32_t RateEmu = 0;
  int32_t ProgramId = 0;
  int32_t ThreadCount = 0;  // 0: fitted to each codec and the processors when it opens

  // ---- Meta-data of the next output
  std::string Title, Author, Copyright, Comment, Genre, Album;
  int32_t Year = 0;
  int32_t Track = 0;
  // Any further tags, by the libraries' generic names; the typed fields above win
  // where both name one tag.
  std::vector<std::pair<std::string, std::string>> MetaData;
  // An MP3 output's whole ID3v2 tag, written by the engine in place of the muxer's
  // (Version 0: the muxer writes its own from the tags above).
  TId3v2Tag Id3v2Tag;

  // ---- Diagnostics and two-pass
  int32_t Verbose = 1;
  int32_t DoBenchmark = 0;
  int32_t DoHexDump = 0, DoPktDump = 0, DoPsnr = 0;
  int32_t DoPass = 0;
  std::string PassLogFilePrefix;
  std::string VStatsFileName;
  TMyFilePtr VStatsFile;
  bool ExitOnError = false;
  int32_t PgmyuvCompat = 0;
  bool UsingVHook = false;

  int32_t SwsFlags = 4;  // bicubic
  std::vector<std::string> OptNames;  // generic options set, in order
  // Generic options that this library generation keeps in an encoder's or a muxer's
  // own options: handed to the encoder when it is opened and to the muxer with the
  // header. Names and values as the libraries take them.
  std::map<std::string, std::string> CodecPrivateOptions;
  std::map<std::string, std::string> FormatPrivateOptions;

  // ---- Transcode state
  int64_t VideoSize = 0, AudioSize = 0, ExtraSize = 0;
  int32_t FramesDup = 0, FramesDrop = 0;
  int64_t TimerStart = 0;
  TBitstreamFilterChain VideoBsfChain, AudioBsfChain, SubtitleBsfChain;
  TBitstreamFilterChain BitstreamFilters[MAX_FILES][MAX_STREAMS];
  bool FiltersActive = false;
  TFilterDef InputFilterDef{"ffmpeg_input", "buffer"};
  TFilterDef OutputFilterDef{"ffmpeg_output", "buffersink"};

  // ---- Frame hooks
  THookBitmapPixelFormat HookBitmapPixelFormat = THookBitmapPixelFormat::pf24bit;
  int32_t HookBufferSize = 0;
  std::vector<uint8_t> HookPicBuffer;
  int32_t HookPicBufferSize = 0;
  int32_t HookPixFmt = AV_PIX_FMT_BGR24;
  int32_t HookFrameNumber = 0;
  THookAction HookAction = haContinue;
  std::vector<THookRange> HookRanges;
  int32_t HookRangeIndex = 0;
  int32_t HookRangeCount = 0;
};

// How an engine's last run ended, as its termination reports it: valid in the
// termination handler and after it.
struct TRunOutcome {
  bool Finished = false;  // the output was written whole
  bool Failed = false;    // an error ended it, told in Message
  std::string Message;
  // A side file that existed and was not replaced (SetReplaceSideFiles(false)).
  std::string RefusedSideFile;
};

// The engine's private state beyond its options: its files and their codecs, the
// generic option holders, the frame hooks' work objects, the run state and the
// handlers. Only the engine reads and writes it (tests through TEngineInternals).
struct TEngineState : TEngineOptions {
  // Also the libraries' process-wide level in SetVerbose (LeaveLibraryLogLevel).
  bool SetsLibraryLogLevel = true;

  // ---- Files and maps
  // Shared: a task's probe keeps reading an input after the run has let it go.
  std::array<TSharedInputContext, MAX_FILES> InputFiles;
  std::array<int64_t, MAX_FILES> InputTsOffsets{};
  // Per input: where a start-position seek was to land, on the timeline after the
  // offset (µs), or NoPtsValue. A seek lands on an earlier key point; the audio path
  // drops what comes before this.
  std::array<int64_t, MAX_FILES> InputSeekTargets = [] {
    std::array<int64_t, MAX_FILES> Targets;
    Targets.fill(NoPtsValue);
    return Targets;
  }();
  // Per input: the stretch of its audio a run takes, cut to the sample.
  std::array<TSampleRange, MAX_FILES> InputSampleRanges{};
  int32_t InputFileCount = 0;
  std::array<TOutputContextPtr, MAX_FILES> OutputFiles;
  int32_t OutputFileCount = 0;
  int32_t StreamMapCount = 0;
  int32_t MetaDataMapCount = 0;

  // Per input: one decoder context per stream, the loop count and rate emulation.
  std::array<std::vector<TCodecContextPtr>, MAX_FILES> InputCodecs;
  std::array<int32_t, MAX_FILES> InputLoops{};
  std::array<int32_t, MAX_FILES> InputRateEmu{};
  // Per output: one entry per stream, and its muxing values.
  std::array<std::vector<TOutputStreamCodec>, MAX_FILES> OutputCodecs;
  std::array<TOutputMuxing, MAX_FILES> OutputMuxing;

  // ---- Generic option holders, made by Init
  std::array<TCodecContextPtr, CODEC_TYPE_COUNT> CodecOpts;
  TFormatContextPtr FormatOpts;
  TSwsContextPtr ScaleOpts;

  // ---- Frame hooks: the modules, and work objects kept from first use until Cleanup
  TFrameHookList FrameHookList;
  std::unique_ptr<THookBitmap> HookBitmap;
  std::vector<uint8_t> HookBuffer;
  TSwsContextPtr ToRgbContext, FromRgbContext;

  // ---- Run state and handlers
  std::atomic<TFFmpegThread*> Thread{nullptr};
  std::atomic<bool> Running{false};
  std::atomic<bool> StopRequested{false};
  std::atomic<const std::atomic<bool>*> StopSource{nullptr};
  std::atomic<int32_t> NetworkTimeoutSeconds{0};
  // How many runs share the processors: a codec's fitted threads are its share.
  int32_t RunsAtOnce = 1;
  int32_t EncodeThreads = 1;
  // When the run's output callback first saw a stop (µs of the steady clock), 0 before.
  std::atomic<int64_t> OutputStopSeenUs{0};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Terminated{false};
  bool ExceptionRaised = false;
  std::string ExceptionMessage;
  std::string LastErrorText;  // LastError()
  bool LocalFiles = false;        // SetLocalFiles
  bool ReplaceSideFiles = true;   // SetReplaceSideFiles
  std::string RefusedSideFile;
  TBeforeHookHandler OnBeforeHookHandler;
  TCustomHookHandler OnCustomHookHandler;
  // Set by a run whose custom hook asked to stop; the next run calls it again.
  bool CustomHookStopped = false;
  TLogHandler OnLogHandler;
  TProgressHandler OnProgressHandler;
  TTerminateHandler OnTerminateHandler;
  TAudioOutputHandler OnAudioOutputHandler;
  int64_t ProgressIntervalUs = 500000;
  // Per input: what the run could read of it (InputReading).
  std::array<TInputReading, MAX_FILES> InputReadings{};
  // Per encoded audio output stream of the last run, in the outputs' order (AudioTally).
  std::vector<TAudioTally> AudioTallies;

  // The statistics of the run's reports.
  std::array<int32_t, 52> QpHistogram{};

  // The run records of the transcode in progress (FFmpegRun.h).
  std::unique_ptr<TRunTables> RunTables;
};

class TCustomFFmpeg : private TEngineState {
public:
  TCustomFFmpeg();  // defaults; does not touch the libraries
  // Destroys after the run has ended. A subclass whose run uses members of its own
  // calls Destroy in its own destructor, before those members go.
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // Stops a run and waits for its worker to end, in short steps, for at most
  // ATimeoutMs (negative: as long as it takes), then releases everything. Returns
  // false, releasing nothing, when the worker is still busy after the wait: its
  // state must stay valid, so the caller keeps the object alive.
  bool Destroy(int64_t ATimeoutMs = -1);
  void Init();
  void ResetOptions();

  // Starts the transcode. Synchronous: runs it on the calling thread and returns
  // null. Asynchronous: returns the suspended worker, which frees itself when it
  // ends; the caller resumes it. Null also when nothing was started: a run in
  // progress, a termination on its way, or an engine that has terminated and was
  // not given Init since. A stop asked before the run ends it at its first check.
  // Stop or Abort on another thread resumes a suspended worker, which may then end
  // and free itself: a caller that stops from other threads resumes it under the
  // same lock as its stops (the component does).
  TFFmpegThread* Run(bool AAsync = false, TConvertPriority APriority = TConvertPriority::tpNormal);
  void Stop();
  // Stops a run in progress; an engine with no run and no termination delivered
  // reports its termination from a thread of its own. Either way exactly once.
  void Abort();
  std::string FormatOpenError(const std::string& AFileName, int32_t AErrorCode) const;
  // The libraries' text for an error code ("No space left on device").
  static std::string ErrorText(int32_t AErrorCode);
  // The names of inputs and outputs are paths of the file system: opened through the
  // file protocol only, whatever they start with ("http:x.flac" is a file of that
  // name), and nothing they hold may reach another protocol. Off for library callers
  // that hand over URLs.
  void SetLocalFiles(bool AValue) { LocalFiles = AValue; }
  // A stop from outside: while *AFlag is set, every open, read and write of the engine
  // ends as its own Stop ends them, and a run stops at its next check. The flag
  // outlives the engine (or is unset first); null: none.
  void SetStopSource(const std::atomic<bool>* AFlag) { StopSource = AFlag; }
  // Connect and read/write time-out of network inputs and outputs, in seconds; 0: none.
  void SetNetworkTimeout(int32_t ASeconds) { NetworkTimeoutSeconds = std::max(ASeconds, 0); }
  // What the last run could read of input AFile; valid from the input's opening until
  // the next Init or the engine's end.
  TInputReading InputReading(int AFile) const;
  // What the last run gave the encoder of its AAudioStream-th encoded audio output
  // stream (the outputs' streams in order, audio ones counted only); all zero when there
  // is none. Set at a run's successful end, like InputReading read after it.
  TAudioTally AudioTally(int AAudioStream = 0) const;
  // Threads of each codec, from 1 to MaxThreadCount; FFMpegException otherwise.
  // Without a count, a video codec that can use threads gets the processors' share of
  // this run (SetRunsAtOnce) and every other codec one.
  static constexpr int32_t MaxThreadCount = 64;
  void SetThreadCount(int32_t AValue);
  // How many conversions the host runs at once (at least 1; default 1), among which a
  // run shares the processors when no thread count was given.
  void SetRunsAtOnce(int32_t ACount) { RunsAtOnce = std::max(ACount, 1); }
  // Encoders one MP3 output stream may use at once: 1 encodes it as one stream; more
  // encode blocks of it on as many threads and join them into one stream.
  void SetEncodeThreads(int32_t ACount) { EncodeThreads = std::clamp(ACount, 1, 64); }
  int32_t GetEncodeThreads() const { return EncodeThreads; }

  // ---- What the host sets and asks besides the options
  void SetOnLog(TLogHandler AHandler) { OnLogHandler = std::move(AHandler); }
  void SetOnProgress(TProgressHandler AHandler) { OnProgressHandler = std::move(AHandler); }
  void SetOnTerminate(TTerminateHandler AHandler) { OnTerminateHandler = std::move(AHandler); }
  void SetOnBeforeHook(TBeforeHookHandler AHandler) { OnBeforeHookHandler = std::move(AHandler); }
  void SetOnCustomHook(TCustomHookHandler AHandler) { OnCustomHookHandler = std::move(AHandler); }
  // Called on the run's thread with every audio frame an output gets, just before it
  // is encoded (after SetAudioGain); a copied audio stream's packets are then decoded
  // for the handler alone, and copied as before.
  void SetOnAudioOutput(TAudioOutputHandler AHandler) { OnAudioOutputHandler = std::move(AHandler); }
  // Progress reports of a run at most this often.
  void SetProgressIntervalUs(int64_t AValue) { ProgressIntervalUs = AValue; }
  // SetVerbose leaves the libraries' process-wide level alone: the host keeps it (a
  // component does, for all its tasks).
  void LeaveLibraryLogLevel() { SetsLibraryLogLevel = false; }
  // Off: the vstats file and the first pass's logs are created only where no file
  // of their name exists; one that exists fails the run before anything is written
  // to it and is named in the outcome's RefusedSideFile. On (the default) they
  // replace such files.
  void SetReplaceSideFiles(bool AValue) { ReplaceSideFiles = AValue; }
  // Why the last AddInputFile, AddOutputFile or run failed.
  const std::string& LastError() const { return LastErrorText; }
  TRunOutcome Outcome() const;
  // An engine that terminated runs again, its outcome forgotten: the next run (or
  // Abort) reports its own end.
  void ForgetLastRun();
  // A failure the host decided on (a start it refused), reported as the run's.
  void RecordFailure(const std::string& AMessage);
  // The opened inputs, in order; a probe shares one to read it without opening it again.
  int32_t InputCount() const { return InputFileCount; }
  TSharedInputContext InputContext(int AFile) const;
  // The format given for the next output (SetOutputFormat, "f", a target); null:
  // none, the output's name decides.
  const AVOutputFormat* GivenOutputFormat() const { return OutputFormat; }
  void SetOutputFormat(const AVOutputFormat* AFormat) { OutputFormat = AFormat; }
  // What the timing and rate options set so far chose: the start position and the
  // recording time (µs; 0 and INT64_MAX when none) and the output's sample rate.
  int64_t ChosenStartUs() const { return StartTime; }
  int64_t ChosenRecordingUs() const { return RecordingTime; }
  int32_t ChosenSampleRate() const { return AudioSampleRate; }

  // ---- Inputs and outputs. False with the reason in LastError on failure.
  bool AddInputFile(const std::string& AFileName);
  bool AddOutputFile(const std::string& AFileName);

  // ---- Option setters. Invalid values raise FFMpegException unless noted.
  // Formats and generic options
  void SetInputFormat(const std::string& AName);
  void SetOutputFormat(const std::string& AName);
  void SetFormat(const std::string& AName);
  // Sets an option of the codec, format or scaler libraries; false (and nothing
  // recorded) when no holder knows the name.
  bool SetGenericOption(const std::string& AName, const std::string& AValue);
  void SetOption(const std::string& AName, const std::string& AValue);
  bool SetOptionInt(const std::string& AName, int32_t AValue);
  bool SetBitrate(const std::string& AName, const std::string& AValue);
  // The engine's own level; also the libraries' process-wide level unless
  // LeaveLibraryLogLevel (an engine used alone; a component keeps that level itself).
  void SetVerbose(int32_t ALevel);
  // Video geometry
  void SetFrameSize(const std::string& AText);
  void SetFrameRate(const std::string& AText);
  void SetAspectRatio(const std::string& AText);
  void SetCropTop(int32_t AValue);
  void SetCropBottom(int32_t AValue);
  void SetCropLeft(int32_t AValue);
  void SetCropRight(int32_t AValue);
  void SetPadTop(int32_t AValue);
  void SetPadBottom(int32_t AValue);
  void SetPadLeft(int32_t AValue);
  void SetPadRight(int32_t AValue);
  void SetPadColor(uint32_t AColor);  // red in the low byte
  // "padcolor": six hexadecimal digits (also after "0x" or "#") as the transcoder
  // took them, red first: "FF0000" is red; any other number is decimal, as
  // SetPadColor takes it (red in the low byte).
  void SetPadColorText(const std::string& AText);
  void SetPixelFormat(const std::string& AName);
  // Video coding
  void SetVideoCodec(const std::string& AName);
  void SetVideoTag(const std::string& AText);  // TAssertionFailure unless 4 characters
  void SetVideoQScale(float AValue);
  void SetIntraMatrix(const std::string& AText);
  void SetInterMatrix(const std::string& AText);
  void SetRcOverride(const std::string& AText);
  void SetMeThreshold(int32_t AValue);
  void SetTopFieldFirst(int32_t AValue);
  void SetVideoChannel(int32_t AValue);
  void SetVideoStandard(const std::string& AText);
  void SetVideoFilters(const std::string& AText);
  void SetVideoSyncMethod(int32_t AValue);
  void SetVideoDisable(bool AValue) { VideoDisable = AValue; }
  void SetPass(int32_t AValue);
  void SetVStatsFile(const std::string& AFileName);
  void SetVStats(bool AEnable);
  void AddVideoHook(const std::string& AText);
  // Pictures whose time lies in one of the ranges go to the frame hook modules. Takes
  // a copy, sorted by end, and starts the next scan at the first range.
  void SetHookRanges(const std::vector<THookRange>& ARanges);
  // Audio and subtitles
  void SetAudioCodec(const std::string& AName);
  void SetSubtitleCodec(const std::string& AName);
  void SetAudioTag(const std::string& AText);  // TAssertionFailure unless 4 characters
  void SetAudioSampleRate(int32_t AValue);
  void SetAudioChannels(int32_t AValue);
  void SetSampleFormat(const std::string& AName);
  void SetVolume(int32_t AValue);
  // A gain in dB on the audio just before it is encoded, samples saturating at full
  // scale; 0 (the default) leaves it alone. A copied stream takes none.
  void SetAudioGain(double ADecibels);
  void SetAudioSyncMethod(int32_t AValue);
  void SetAudioDisable(bool AValue) { AudioDisable = AValue; }
  void SetSubtitleDisable(bool AValue) { SubtitleDisable = AValue; }
  // Language tags of the next output's audio and subtitle streams.
  void SetAudioLanguage(const std::string& AText) { AudioLanguage = AText; }
  void SetSubtitleLanguage(const std::string& AText) { SubtitleLanguage = AText; }
  // Timing, maps and muxing
  void SetRecordingTime(const std::string& AText);  // at least 1 ms
  void SetRecordingTimeMs(int32_t AMilliseconds);
  void SetStartTimeSpec(const std::string& AText);  // 0 or more
  void SetStartTime(int64_t AMicroseconds);
  // The next input's audio from sample AFirst (at the input's own rate) for ACount
  // samples (-1: to its end), cut to the sample: consecutive ranges of one input join
  // without a gap or an overlap. Replaces a start position.
  void SetSampleRange(int64_t AFirst, int64_t ACount);
  void SetInputTsOffset(const std::string& AText);
  void SetRecTimestamp(const std::string& AText);
  void SetRecTimestampSeconds(int64_t ASeconds) { RecTimestamp = ASeconds; }
  // The inputs' timestamps go to the output as they are.
  void SetCopyTs(bool AValue) { CopyTs = AValue; }
  void SetInputTsScale(const std::string& AText);
  void AddStreamMap(const std::string& AText);
  void AddMetaDataMap(const std::string& AText);
  void SetMuxMaxDelay(float AValue);
  void SetMuxPreload(float AValue);
  void AddBitstreamFilter(const std::string& AOptionName, const std::string& AValue);
  void SetProgramId(int32_t AValue);
  // Meta-data of the next output
  void SetTitle(const std::string& AText);
  void SetAuthor(const std::string& AText);
  void SetCopyright(const std::string& AText);
  void SetComment(const std::string& AText);
  void SetGenre(const std::string& AText);
  void SetAlbum(const std::string& AText);
  void SetYear(int32_t AValue);
  void SetTrack(int32_t AValue);
  void SetId3v2Tag(const TId3v2Tag& ATag);
  // A tag of any name; an empty value leaves the tag out.
  void AddMetaData(const std::string& AKey, const std::string& AValue);
  // "key=value", as the named option "metadata" takes it.
  void AddMetaDataText(const std::string& AText);
  // "newvideo", "newaudio", "newsubtitle": a stream of that type for the last output.
  void AddStreamToLastOutput(AVMediaType AType);

  // ---- Typed choices of an audio output and an input, each recorded as applied
  void SetAudioBitrate(int32_t ABitsPerSecond);    // constant; 0 or less leaves it
  void SetAverageBitrate(int32_t ABitsPerSecond);  // libmp3lame's average bit rate; 0 or less leaves it
  void SetAudioQuality(float AQuality);            // variable bit rate quality; negative leaves it
  void SetId3v1(bool AWrite);                      // the MP3 muxer's ID3v1 tag at the end
  // Packets the next input's format probe may read; 0 or less leaves the libraries' limit.
  void SetProbePacketLimit(int32_t APackets);

  // ---- What reached the options and what a run did not use (FFmpegOptionUse.cpp)
  // Every option applied since the last ResetOptions, in order.
  const std::vector<TAppliedOption>& AppliedOptions() const { return FAppliedOptions; }
  // The names of the options the last run did not use, each told once as a warning
  // when the run set up its codecs. The running thread's until the run's termination.
  std::vector<std::string> UnusedOptions() const { return FUnusedOptions; }
  // Each setting through SetOptionByName, in order.
  void ApplyOptionSettings(const std::vector<TOptionSetting>& ASettings);
  // What the vocabulary or the libraries (once loaded) know of AName.
  static TOptionInfo DescribeOption(const std::string& AName);

  // ---- Target presets ("vcd", "svcd", "dvd", "dv", "dv50")
  void SetTarget(const std::string& AKind, const std::string& ANorm, const std::string& AFallbackNorm);
  void SetTargetSpec(const std::string& AText);

  // ---- The transcoder's option vocabulary by name (without the leading "-")
  void SetOptionByName(const std::string& AName, const std::string& AValue);
  // Whether AName is one of the vocabulary's own names (not a library option's).
  static bool IsNamedOption(const std::string& AName);
  // The vocabulary in its order: each name and the kind of value it takes ("" for a
  // switch that takes none, "text", "integer", "64-bit integer", "number").
  static std::vector<std::pair<std::string, std::string>> NamedOptions();

  // ---- Look-ups
  int64_t ParseTime(const std::string& AOptionName, const std::string& AText, bool AIsDuration);

  // Reports through OnLogHandler when it is assigned.
  void Log(int ALevel, const std::string& AMessage);

protected:
  // The conversion proper: set-up, main loop and finish.
  virtual void Transcode();

private:
  friend class TFFmpegThread;
  friend class TDoTerminateThread;
  // The tests' view of the private state (tests/support/EngineInternals.h).
  friend struct TEngineInternals;

  void Execute();
  void DoTerminate();
  void Cleanup();
  // The name handed to the libraries for AFileName: with LocalFiles, a path no
  // protocol prefix can be read into.
  std::string LibraryFileName(const std::string& AFileName) const;
  int32_t NetworkTimeout() const { return NetworkTimeoutSeconds; }
  // Its own stop or the outside one.
  bool StopWanted() const {
    const std::atomic<bool>* Source = StopSource.load();
    return StopRequested || (Source && Source->load());
  }
  bool CustomHookActive() const { return OnCustomHookHandler && !CustomHookStopped; }

  // Table guards: a new entry past the table's limit is refused. Files give false
  // with LastError set; maps come from option setters and raise FFMpegException.
  bool StoreInputFile(TInputContextPtr AContext);
  bool StoreOutputFile(TOutputContextPtr AContext);
  void StoreStreamMap(const TStreamMap& AMap);
  void StoreMetaDataMap(const TMetaDataMap& AMap);

  int32_t OptNameCount() const { return static_cast<int32_t>(OptNames.size()); }
  // Which stream types the opened inputs have.
  void CheckInputStreamTypes(bool& AHasVideo, bool& AHasAudio, bool& AHasSubtitle);
  // Add one stream to output AFileIndex (its context AOutput); raise FFMpegException.
  void NewVideoStream(int AFileIndex, AVFormatContext* AOutput);
  void NewAudioStream(int AFileIndex, AVFormatContext* AOutput);
  void SetAudioEncoderRanges(const AVCodec* ACodec, AVCodecContext* AEnc);
  void NewSubtitleStream(int AFileIndex, AVFormatContext* AOutput);

  // ---- Look-ups used when files are opened
  bool FindCodec(const std::string& AName, int32_t AType, int32_t& AId, bool AEncoder);
  // Copies every recorded generic option from ASource to ATarget when the option's
  // flags hold all bits of AFlags.
  void ApplyGenericOptions(void* ATarget, void* ASource, int32_t AFlags);
  // Program folder + "vstats_" + the local time as hhnnss + ".log".
  static std::string VStatsFileNameFor(const std::tm& ALocalTime);
  void ParseMatrix(uint16_t* ABlock, const std::string& AText);
  // "pgmyuv" is read and written by the image-sequence format now.
  std::string CompatibleFormatName(const std::string& AName);

  // The stages of a transcode (FFmpegTranscode.cpp, FFmpegPacket.cpp, FFmpegAudio.cpp,
  // FFmpegReport.cpp).
  void SetUpRun();
  // Counts of what the run could read (FFmpegPacket.cpp): ACount units of AUnit
  // seconds of audio taken from AIst; a packet of AIst that could not be decoded.
  void NoteAudioTaken(InputStream& AIst, int64_t ACount, AVRational AUnit);
  void NoteDecodeError(const InputStream& AIst);
  void NoteCopiedAudio(InputStream& AIst, const AVPacket* APacket);
  // After a failed read of input AFile: true when the demuxer moved past the failure
  // and reading goes on, false at the input's end.
  bool ReadOnAfterError(int AFile, int AError);
  void SetUpOutputStream(OutputStream& AOst, int AOrdinal);
  // A side file of the run (vstats, a two-pass log) for writing, as ReplaceSideFiles says.
  TMyFilePtr CreateSideFile(const std::string& AFileName);
  void OpenVStatsFile();
  void OpenCodecsAndHeaders();
  // The holder of the scaler's options given by name, made (and swscale loaded) when
  // first asked; null when swscale cannot be loaded.
  SwsContext* ScalerOptions();
  // A codec context without a thread count from the user gets the fitted one.
  void FitCodecThreads(AVCodecContext* AContext, const AVCodec* ACodec) const;
  void KeepEditListExact(int AFileIndex, TDictionary& AOptions);
  void WriteOutputHeader(int AFileIndex, TDictionary& AOptions);
  void RunMainLoop();
  void FinishRun();
  void ReleaseRunTables();
  void CorrectTimestamps(InputStream& AIst, AVPacket* APacket);
  int OutputPacket(InputStream& AIst, int AIstIndex, const AVPacket* APacket);
  void DispatchAudio(InputStream& AIst, int AIstIndex, AVFrame* AFrame);
  // False when the packet was left out (copies start at a key frame).
  bool CopyPacket(InputStream& AIst, OutputStream& AOst, const AVPacket* APacket);
  void FlushEncoders(int AIstIndex);
  void EncodeAudioFrame(OutputStream& AOst, AVFrame* AFrame);
  void DrainEncoder(OutputStream& AOst, bool AEndOfInput);
  bool NextEncodedPacket(OutputStream& AOst, AVPacket* APacket, bool AEndOfInput);
  // A packet for the muxer, through the stream's bitstream filters when it has any.
  void WriteFrame(AVFormatContext* AOutput, AVPacket* APacket, AVCodecContext* ACodec, OutputStream& AOst);
  void MuxPacket(AVFormatContext* AOutput, AVPacket* APacket, OutputStream& AOst);
  void KeepDtsRising(AVPacket* APacket, OutputStream& AOst);
  // APacket (null: the end of the stream) to filter AStage of the stream's chain; what a
  // filter gives goes to the next one, after the last one to the muxer. A filter that
  // fails on a packet passes it on unchanged.
  void FilterPacket(AVFormatContext* AOutput, OutputStream& AOst, size_t AStage, AVPacket* APacket,
                    AVCodecContext* ACodec);
  // Everything filter AStage has ready goes on down the chain, counted in AGiven; 0, or
  // the filter's error.
  int DrainBitstreamFilter(AVFormatContext* AOutput, OutputStream& AOst, size_t AStage, AVCodecContext* ACodec,
                           int& AGiven);
  // At the end of input: what the filters still hold reaches the muxer.
  void FlushBitstreamFilters(OutputStream& AOst);
  void ReportBitstreamFilterFailure(const AVBSFContext* AFilter, const OutputStream& AOst,
                                    const AVCodecContext* ACodec, int AError);
  // The samples of AFrame that the output takes, after the start position and
  // before the recording time.
  int DoAudioOut(AVFormatContext* AOutput, OutputStream& AOst, InputStream& AIst, AVFrame* AFrame);
  // Samples at the front of a block that lie before the input's start position.
  int LeadInSamples(const InputStream& AIst, int ARate, int ASamples) const;
  void PrintReport(bool AIsLast);

  // The video and subtitle stages (FFmpegTranscode.cpp, FFmpegPacket.cpp, FFmpegVideo.cpp,
  // FFmpegReport.cpp).
  void SetUpVideoEncoding(OutputStream& AOst, InputStream& AIst);
  void SetUpSubtitleEncoding(OutputStream& AOst, InputStream& AIst);
  // Frame hooks (FFmpegHooks.cpp): counts the picture, makes the engine's private copy
  // (deinterlaced when asked) and hands it to the host's custom hook or to the frame
  // hook modules; APicture then points at the copy.
  void PreProcessVideoFrame(InputStream& AIst, AVFrame*& APicture);
  void DecideModuleHooking(int64_t AHookPts);
  AVFrame* MakePrivateCopy(InputStream& AIst, const AVFrame* APicture);
  void RunCustomHook(AVFrame* AWork, int64_t AHookPts);
  bool CallCustomHook(int64_t AHookPts, bool& AUpdate, bool& AStop);
  // The video filter graph (FFmpegFilters.cpp): source, crop and scale where the
  // geometry needs them, the user's chain, and a sink in the encoder's pixel format.
  // 0 on success; -1 with an explanation in LastError, or none.
  int ConfigureFilters(InputStream& AIst, OutputStream& AOst);
  void TakeChainRate(OutputStream& AOst, AVRational AChainRate);
  // Hands APicture to the stream's graph, at the input stream's time. False when the
  // graph refuses it.
  bool FeedFilters(OutputStream& AOst, const InputStream& AIst, AVFrame* APicture);
  // APicture, or a copy scaled to the geometry the graph's source was set up for; null
  // when the copy cannot be made.
  AVFrame* FitFilterInput(OutputStream& AOst, AVFrame* APicture);
  // Tells the stream's graph that no more pictures come, so it gives what it holds.
  void CloseFilters(OutputStream& AOst);
  // 1 with the next filtered picture in APicture and its time (µs) in APts; -1 when the
  // graph has none ready.
  int GetFilteredVideoPic(AVFilterContext* ASink, AVFrame* APicture, int64_t& APts);
  int DecodeVideo(InputStream& AIst, int AIstIndex, const AVPacket* APacket);
  int DecodeSubtitle(InputStream& AIst, int AIstIndex, const AVPacket* APacket);
  void DoVideoOut(AVFormatContext* AOutput, OutputStream& AOst, InputStream& AIst, AVFrame* APicture);
  void DoSubtitleOut(AVFormatContext* AOutput, OutputStream& AOst, InputStream& AIst, AVSubtitle* ASubtitle,
                     int64_t APts);
  // Every packet a video encoder has ready (at the end of input: all it holds), each
  // with its sizes, statistics, two-pass log line and the writer.
  void DrainVideoEncoder(OutputStream& AOst, bool AEndOfInput);
  void WriteVideoPacket(OutputStream& AOst, AVPacket* APacket);
  void DoVideoStats(OutputStream& AOst, int32_t AFrameSize);
  std::string QpHistogramText(int ALambda);
  static std::string PsnrText(const AVCodecContext& AEncoder, const TVideoQuality& AQuality, int32_t AFrames,
                              bool AIsLast);

  // The interrupt callbacks of the inputs and outputs (FFmpegWait.cpp): an input ends
  // its wait at once on a stop; an output being written by a stopped run gets a
  // moment to be closed whole first.
  static int InputInterrupted(void* AEngine);
  static int OutputInterrupted(void* AEngine);
  AVIOInterruptCB InputInterruptCallback() { return {&TCustomFFmpeg::InputInterrupted, this}; }
  AVIOInterruptCB OutputInterruptCallback() { return {&TCustomFFmpeg::OutputInterrupted, this}; }
  // The time-outs of SetNetworkTimeout as the protocols take them.
  void AddNetworkTimeouts(TDictionary& AOptions) const;
  // Opening a FIFO blocks in the system until its other end is opened: this waits
  // for that end in short steps that a stop ends, keeps the FIFO open while AOpen
  // runs, and gives AOpen's result. Anything else goes to AOpen at once. False with
  // LastError set when the wait was stopped or the writer left without writing.
  bool WithFifoPeer(const std::string& AFileName, bool AForWriting, const std::function<bool()>& AOpen);
  bool IsLocalFifo(const std::string& AFileName) const;
  // The input context's file opener for a FIFO (AVFormatContext::io_open).
  static int OpenFifoInput(AVFormatContext* AContext, AVIOContext** APb, const char* AUrl, int AFlags,
                           AVDictionary** AOptions);
  void FailRun(const std::string& AMessage);
  // Under FThreadLock.
  void ResumeSuspendedWorker();
  void SetCodecName(const std::string& AName, std::string& ACodecName, int32_t& AStreamCopy);
  void SetCrop(int32_t AValue, int32_t& ACrop, int32_t& AFrameExtent, const char* AOddMessage,
               const char* ARangeMessage);
  void SetPad(int32_t AValue, int32_t& APad, const char* AOddMessage);
  void LogFormatList(const std::vector<std::string>& ALines);
  bool SetMovedFlags(const std::string& AName, std::string& AValue);
  bool SetPrivateOption(const std::string& AName, const std::string& AValue);
  void ReleaseOutputFiles();
  void ReleaseInputFiles();
  void ResetPerInputOptions();

  // The steps of AddInputFile (FFmpegInput.cpp); false with LastError set on failure.
  bool OpenInput(const std::string& AFileName, TDictionary& AOpenOptions, TInputContextPtr& AInput);
  void DiscardOtherPrograms(AVFormatContext* AInput);
  bool FindStreamInfo(const std::string& AFileName, AVFormatContext* AInput);
  bool CheckHoldsMedia(const std::string& AFileName, AVFormatContext* AInput);
  // Why AStep of an input failed: a stop or a time-out said as such, else the library's
  // reason.
  std::string InputFailure(const std::string& AFileName, int32_t AErrorCode, const char* AStep) const;
  int64_t StartTimestamp(const AVFormatContext* AInput) const;
  bool SeekToStart(AVFormatContext* AInput, int64_t ATimestamp);
  bool MakeDecoders(const std::string& AFileName, AVFormatContext* AInput, std::vector<TCodecContextPtr>& ADecoders);
  // The next outputs' defaults from the input's streams, and which streams are read.
  void TakeStreamDefaults(const std::string& AFileName, AVStream* AStream, AVCodecContext* ADecoder);
  void TakeVideoStreamDefaults(const std::string& AFileName, AVStream* AStream, AVCodecContext* ADecoder);
  void TakeAudioStreamDefaults(AVStream* AStream, AVCodecContext* ADecoder);
  void ListInputFile(const std::string& AFileName, TInputContextPtr AInput, std::vector<TCodecContextPtr> ADecoders,
                     int64_t ATimestamp, bool ASeeked);
  AVStream* NewOutputStream(int AFileIndex, AVFormatContext* AOutput, AVMediaType AType, TBitstreamFilterChain& AChain);
  const AVCodec* NewStreamEncoder(AVFormatContext* AOutput, AVMediaType AType, const std::string& ACodecName,
                                  bool AStreamCopy, bool AGuessCodec, TOutputStreamCodec& AEntry);
  void ReleaseUnlistedOutput(int AFileIndex);
  bool FailOutput(const std::string& AMessage);

  // The steps of AddOutputFile (FFmpegOutput.cpp); false with LastError set on failure.
  bool CheckNewOutput(const std::string& AFileName);
  bool CreateOutputContext(const std::string& AFileName, TOutputContextPtr& AOutput);
  bool WantedStreamTypes(bool& AVideo, bool& AAudio, bool& ASubtitle);
  bool AddWantedStreams(int AFileIndex, AVFormatContext* AOutput);
  void SetOutputMetaData(AVFormatContext* AOutput);
  bool OpenOutputFile(const std::string& AFileName, AVFormatContext* AListed);
  bool UnlistLastOutput(const std::string& AMessage);
  void SetOutputMuxing(int AFileIndex, AVFormatContext* AOutput);

  // The steps of the set-up (FFmpegTranscode.cpp). A source is an index into the input
  // stream table.
  void AllocateRunPackets();
  void BuildInputStreamTable();
  int CountOutputStreams();
  void CheckStreamMaps(int AOutputStreamCount);
  void MapOutputStreams();
  int MappedSource(OutputStream& AOst, const TStreamMap& AMap);
  int ChosenSource(OutputStream& AOst);
  int ProgramSource(AVMediaType AType) const;
  int FreeSourceOfProgram(int AFileIndex, const AVProgram& AProgram, AVMediaType AType) const;
  int FreeSource(AVMediaType AType) const;
  [[noreturn]] void FailMapping(const OutputStream& AOst, const std::string& AMessage);
  void LogStreamMapping();

  // The steps of the audio path (FFmpegAudio.cpp). Those giving a bool give false when
  // the block ends there.
  bool NeedsAudioConversion(OutputStream& AOst, const TAudioBlock& ABlock);
  void PrepareResampler(OutputStream& AOst, const TAudioBlock& ABlock);
  bool SkipLeadIn(const OutputStream& AOst, const InputStream& AIst, TAudioBlock& ABlock) const;
  bool CutAtRecordingTime(TAudioBlock& ABlock) const;
  bool PlaceInSampleRange(InputStream& AIst, const AVFrame* AFrame);
  bool CutToSampleRange(const InputStream& AIst, TAudioBlock& ABlock) const;
  void SeekToSampleRange(AVFormatContext* AInput);
  bool SyncAudio(OutputStream& AOst, InputStream& AIst, TAudioBlock& ABlock);
  bool DropAudioSamples(InputStream& AIst, TAudioBlock& ABlock, int64_t ASamples, double ADelta);
  void PadAudioWithSilence(OutputStream& AOst, InputStream& AIst, const TAudioBlock& ABlock, int64_t ASamples,
                           double ADelta);
  void QueueSilence(OutputStream& AOst, int ASamples);
  void CompensateAudioDrift(OutputStream& AOst, double ADelta);
  bool QueueAudioBlock(OutputStream& AOst, const TAudioBlock& ABlock, bool AConvert);
  void EncodeQueuedAudio(OutputStream& AOst);
  // ASamples samples from the FIFO as one encoder frame at the stream's sample count;
  // AAllocFailure is the message when the frame gets no buffer.
  void EncodeFifoSamples(OutputStream& AOst, int ASamples, const char* AAllocFailure);
  // At the end of input, what is left in the FIFO, for an encoder that takes a short
  // last frame.
  void FlushAudioFifo(OutputStream& AOst);
  // Whatever the resampler still holds, into the FIFO: at the end of input, and before
  // a new resampler replaces it.
  void FlushResampler(OutputStream& AOst);
  // Samples between the input clock and the encoder's count: queued in the FIFO or held
  // in the resampler, at the encoder's rate.
  int64_t AudioHeldBack(const OutputStream& AOst) const;
  void RecordAudioTallies();
  // The padding after the last sample of a stream's whole-frame encoder so far.
  int64_t ClosingPadding(const OutputStream& AOst) const;
  // The last packet of a whole-frame encoder carries the stream's whole closing padding
  // as its end trim, where the muxer reads it (an MP3's LAME tag).
  void SetClosingTrim(const OutputStream& AOst, AVPacket* APacket) const;

  // The steps of the video path (FFmpegVideo.cpp). Those giving a bool give false when
  // the picture is left out.
  void PassThroughFilters(AVFormatContext* AOutput, OutputStream& AOst, InputStream& AIst, AVFrame* APicture);
  int SyncedFrameCount(OutputStream& AOst, const InputStream& AIst);
  static double PictureDuration(const OutputStream& AOst, const InputStream& AIst);
  bool CropPicture(const OutputStream& AOst, const AVFrame* APicture, TPictureView& AFormatted);
  bool FitPicture(OutputStream& AOst, const AVFrame* APicture, const TPictureView& AFormatted, AVFrame* AWork);
  // The encoder's picture within its padding.
  static int InnerWidth(const OutputStream& AOst);
  static int InnerHeight(const OutputStream& AOst);
  void MakeTempPictureWritable(OutputStream& AOst);
  bool DrawTempPicture(OutputStream& AOst, const TPictureView& AFormatted, bool AScale);
  void SetEncoderPictureProps(const OutputStream& AOst, const InputStream& AIst, const AVFrame* APicture,
                              AVFrame* AWork);
  void EncodePicture(OutputStream& AOst, AVFrame* AWork, int ANbFrames);
  // A picture or subtitle that cannot be made: fails the run on ExitOnError, else it
  // is logged and left out.
  void SkipOutput(const char* AMessage);

  // What reached the options and what a run used of them (FFmpegOptionUse.cpp).
  struct TOptionTrace {
    TOptionScope Scope = TOptionScope::Any;
    int32_t InputsBefore = 0;  // inputs opened when it was applied
  };
  struct TLibraryOptionUse {
    std::string Given;    // as the caller named it ("ab")
    std::string Library;  // as the holder knows it ("b")
    TOptionScope Scope = TOptionScope::Any;
    bool Scaler = false;
  };
  // Records an applied option, unless SetOptionByName records it as a whole.
  void NoteOption(const std::string& AName, const std::string& AValue);
  // SetOptionByName's work: false when no setter or holder took the option.
  bool SetNamedOrLibraryOption(const std::string& AName, const std::string& AValue);
  void NoteLibraryOption(const std::string& AGiven, const AVOption& AOption, void* AHolder);
  // Fills UnusedOptions from the run's streams and the options no open took, telling each.
  void ReportUnusedOptions(const std::set<std::string>& AUnusedPrivate);
  void ResetOptionUse();
  std::vector<TAppliedOption> FAppliedOptions;
  std::vector<TOptionTrace> FAppliedTraces;  // one per applied option
  std::vector<std::pair<std::string, std::string>> FUnknownOptions;  // name, why no holder took it
  std::vector<TLibraryOptionUse> FLibraryOptions;
  std::set<std::string> FUsedLibraryOptions;
  std::vector<std::string> FUnusedOptions;
  int32_t FNamedDepth = 0;  // inside SetOptionByName

  // Guards Thread against a worker that clears it and frees itself meanwhile, and
  // makes each change of Running, Terminated and the termination thread one step
  // with the decision that led to it (Run, Abort, DoTerminate).
  std::mutex FThreadLock;
  // A termination thread of Abort is on its way (Thread holds no TFFmpegThread then).
  std::atomic<Platform::TThread*> FTerminateThread{nullptr};

  // The threads inside a synchronous run or a termination handler right now, one
  // entry per entry (a termination inside a synchronous run is two). Destroy on
  // another thread waits while any is listed; the engine's own thread does not wait
  // for itself (a handler may free the engine).
  class TRunControl {
  public:
    void Enter() {
      std::lock_guard<std::mutex> Guard(FMutex);
      FThreads.push_back(Platform::CurrentThreadID());
    }
    void Leave() {
      std::lock_guard<std::mutex> Guard(FMutex);
      const auto It = std::find(FThreads.begin(), FThreads.end(), Platform::CurrentThreadID());
      if (It != FThreads.end()) FThreads.erase(It);
    }
    bool BusyElsewhere() const {
      std::lock_guard<std::mutex> Guard(FMutex);
      const pid_t Self = Platform::CurrentThreadID();
      return std::any_of(FThreads.begin(), FThreads.end(), [Self](pid_t AId) { return AId != Self; });
    }

  private:
    mutable std::mutex FMutex;
    std::vector<pid_t> FThreads;
  };
  // Lists the calling thread for its lifetime; holds the control, which outlives
  // an engine freed meanwhile.
  class TBusy {
  public:
    explicit TBusy(std::shared_ptr<TRunControl> AControl) : FControl(std::move(AControl)) { FControl->Enter(); }
    ~TBusy() { FControl->Leave(); }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

  private:
    std::shared_ptr<TRunControl> FControl;
  };
  std::shared_ptr<TRunControl> FRunControl = std::make_shared<TRunControl>();
};
