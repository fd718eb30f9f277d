// Engine life cycle: creation, reset, clean-up, the run entry and termination.
#include "FFmpeg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "FFmpegRun.h"
#include "LocalFiles.h"
#include "MyUtils.h"

void Fail(const std::string& AMessage) { throw FFMpegException(AMessage); }

void TFFmpegThread::Execute() {
  if (FEngine) FEngine->Execute();
}

void TDoTerminateThread::Execute() {
  if (FEngine) FEngine->DoTerminate();
}

TCustomFFmpeg::TCustomFFmpeg() { ResetOptions(); }

TCustomFFmpeg::~TCustomFFmpeg() { Destroy(-1); }

bool TCustomFFmpeg::Destroy(int64_t ATimeoutMs) {
  Stop();
  // Short steps: a worker usually ends within milliseconds of the stop, and a batch
  // frees its tasks right after their last termination.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(ATimeoutMs, 0));
  while (Thread.load() || FTerminateThread.load() || FRunControl->BusyElsewhere()) {
    if (ATimeoutMs >= 0 && std::chrono::steady_clock::now() >= Deadline) return false;
    Platform::SleepMs(2);
  }
  Cleanup();
  return true;
}

void TCustomFFmpeg::Init() {
  if (!AVLibsLoaded()) return;
  Cleanup();
  ResetOptions();
  Running = false;
  StopRequested = false;
  Finished = false;
  Terminated = false;
  TotalDuration = -1;
  InputReadings.fill(TInputReading());
  AudioTallies.clear();

  for (int Type = 0; Type < CODEC_TYPE_COUNT; ++Type) {
    CodecOpts[Type].reset(av::avcodec_alloc_context3(nullptr));
    if (CodecOpts[Type]) CodecOpts[Type]->codec_type = static_cast<AVMediaType>(Type);
  }
  FormatOpts.reset(av::avformat_alloc_context());
  ScaleOpts.reset(av::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                     SwsFlags, nullptr, nullptr, nullptr));
}

void TCustomFFmpeg::ResetOptions() {
  static_cast<TEngineOptions&>(*this) = TEngineOptions();
  InputFileCount = 0;
  OutputFileCount = 0;
  StreamMapCount = 0;
  MetaDataMapCount = 0;
  ExceptionRaised = false;
  ResetOptionUse();
}

void TCustomFFmpeg::ReleaseOutputFiles() {
  for (int I = 0; I < OutputFileCount; ++I) {
    TOutputContextPtr& Output = OutputFiles[I];
    if (!Output) continue;
    const std::string FileName = Output->url ? Output->url : "";
    Output.reset();  // closes the file, frees the streams with the context
    // A file that never received a byte is no output: do not leave it behind.
    if (!FileName.empty() && FileSizeOf(FileName) == 0) std::remove(FileName.c_str());
    OutputCodecs[I].clear();
    OutputMuxing[I] = TOutputMuxing();
  }
  OutputFileCount = 0;
}

void TCustomFFmpeg::ReleaseInputFiles() {
  for (int I = 0; I < InputFileCount; ++I) {
    InputCodecs[I].clear();
    InputFiles[I].reset();
  }
  InputFileCount = 0;
}

void TCustomFFmpeg::Cleanup() {
  if (!AVLibsLoaded()) return;
  for (TCodecContextPtr& Holder : CodecOpts) Holder.reset();
  FormatOpts.reset();
  ScaleOpts.reset();

  ReleaseOutputFiles();
  ReleaseInputFiles();

  IntraMatrix.reset();
  InterMatrix.reset();
  VStatsFile.reset();
  VStatsFileName.clear();
  OptNames.clear();
  VideoCodecName.clear();
  AudioCodecName.clear();
  SubtitleCodecName.clear();
  VideoStandard.clear();
  VideoRcOverride.clear();
  AudioLanguage.clear();
  SubtitleLanguage.clear();

  ReleaseFrameHooks(FrameHookList);
  HookBitmap.reset();
  HookBuffer.clear();
  HookBuffer.shrink_to_fit();
  HookPicBuffer.clear();
  HookPicBuffer.shrink_to_fit();
  ToRgbContext.reset();
  FromRgbContext.reset();
}

void TCustomFFmpeg::Log(int ALevel, const std::string& AMessage) {
  if (OnLogHandler) OnLogHandler(this, ALevel, AMessage);
}

// A run that cannot start is reported like one that failed.
void TCustomFFmpeg::FailRun(const std::string& AMessage) {
  Log(-1, AMessage);
  ExceptionRaised = true;
  ExceptionMessage = AMessage;
  DoTerminate();
}

TFFmpegThread* TCustomFFmpeg::Run(bool AAsync, TConvertPriority APriority) {
  std::string Missing;
  std::optional<TBusy> Busy;
  TFFmpegThread* Worker = nullptr;
  {
    std::lock_guard<std::mutex> Guard(FThreadLock);
    // A pending termination (Abort of an idle engine) counts as a run in progress.
    if (Running || Terminated || Thread.load() || FTerminateThread.load()) return nullptr;
    if (OutputFileCount <= 0)
      Missing = "Must supply at least one output file";
    else if (InputFileCount == 0)
      Missing = "Must supply at least one input file";
    // Running from here on, in the same step as the check: an Abort meanwhile only
    // asks for a stop and leaves the termination to this run.
    Running = true;
    Finished = false;
    OutputStopSeenUs = 0;
    CustomHookStopped = false;
    if (Missing.empty()) {
      if (AAsync) {
        Worker = new TFFmpegThread(this);
        Worker->SetPriority(APriority);
        Worker->FreeOnTerminate = true;
        Thread = Worker;
      } else {
        // Recorded before anyone can see Running: Destroy on another thread waits
        // for this run instead of releasing its files under it.
        Busy.emplace(FRunControl);
      }
    }
  }
  if (!Missing.empty()) {
    Cleanup();
    FailRun(Missing);
    return nullptr;
  }
  if (Worker) return Worker;
  // The run's termination may free this engine: nothing of it is touched after.
  Execute();
  return nullptr;
}

void TCustomFFmpeg::Execute() {
  // Whatever the starting thread traps, the libraries run with every exception masked.
  const Platform::TMaskedFloatingPoint Masked;
  Finished = false;
  RefusedSideFile.clear();
  auto Finish = [this] {
    Cleanup();
    DoTerminate();
  };
  try {
    Transcode();
  } catch (const std::exception& E) {
    Log(-1, E.what());
    ExceptionRaised = true;
    ExceptionMessage = E.what();
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TCustomFFmpeg::DoTerminate() {
  // The handler may destroy the engine (the component frees tasks when a batch
  // ends), so nothing of the engine is touched after it returns; the busy mark
  // holds the control block, which outlives the engine and tells Destroy on another
  // thread to wait for the handler. It is taken before Thread is cleared, so Destroy
  // always sees one or the other.
  TBusy Busy(FRunControl);
  {
    std::lock_guard<std::mutex> Guard(FThreadLock);
    // Terminated with Running cleared in one step: an Abort sees either a run to
    // stop or a termination already delivered, never an idle engine to report.
    Terminated = true;
    Running = false;
    Thread = nullptr;
    FTerminateThread = nullptr;
  }
  if (TTerminateHandler Handler = OnTerminateHandler) Handler(this);
}

void TCustomFFmpeg::ResumeSuspendedWorker() {
  if (TFFmpegThread* Worker = Thread.load(); Worker && Worker->Suspended()) Worker->Resume();
}

void TCustomFFmpeg::Stop() {
  StopRequested = true;
  std::lock_guard<std::mutex> Guard(FThreadLock);
  ResumeSuspendedWorker();
}

void TCustomFFmpeg::Abort() {
  std::lock_guard<std::mutex> Guard(FThreadLock);
  if (Running) {
    StopRequested = true;
    ResumeSuspendedWorker();
    return;
  }
  if (Terminated || FTerminateThread.load()) return;
  auto* Terminator = new TDoTerminateThread(this);
  // Low, yet never starved: an idle-class thread on a busy machine can wait for
  // seconds, and the end of a stopped batch waits for it.
  Terminator->SetPriority(TConvertPriority::tpLowest);
  Terminator->FreeOnTerminate = true;
  FTerminateThread = Terminator;
  Terminator->Resume();
}

TRunOutcome TCustomFFmpeg::Outcome() const {
  return TRunOutcome{Finished, ExceptionRaised, ExceptionMessage, RefusedSideFile};
}

void TCustomFFmpeg::ForgetLastRun() {
  {
    std::lock_guard<std::mutex> Guard(FThreadLock);
    Terminated = false;
  }
  StopRequested = false;
  Finished = false;
  ExceptionRaised = false;
  ExceptionMessage.clear();
}

void TCustomFFmpeg::RecordFailure(const std::string& AMessage) {
  ExceptionRaised = true;
  ExceptionMessage = AMessage;
}

std::string TCustomFFmpeg::FormatOpenError(const std::string& AFileName, int32_t AErrorCode) const {
  // This library generation reports an unrecognised format and a file that ends too
  // early with codes of its own; they mean what the table's codes meant.
  if (AErrorCode == AVERROR_INVALIDDATA || AErrorCode == AVERROR(EILSEQ)) AErrorCode = -42;
  if (AErrorCode == AVERROR_EOF) AErrorCode = -5;
  const char* Format;
  switch (AErrorCode) {
    case -2: Format = "%s: no such file or directory"; break;
    case -5:
      Format = "%s: I/O error occurred\r\nUsually that means that input file is truncated and/or corrupted.";
      break;
    case -12: Format = "%s: memory allocation error occurred"; break;
    case -22: Format = "%s: Error while parsing header"; break;
    case -33:
      Format =
          "%s: Incorrect image filename syntax.\r\nUse '%%d' to specify the image number:\r\n"
          "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\r\n"
          "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.";
      break;
    case -42: Format = "%s: Unknown format"; break;
    default:
      // The system's reason, where there is one, says what to do about it.
      if (AErrorCode < 0) return FormatText("%s: Error while opening file: %s", AFileName.c_str(), ErrorText(AErrorCode).c_str());
      Format = "%s: Error while opening file";
      break;
  }
  return FormatText(Format, AFileName.c_str());
}

std::string TCustomFFmpeg::ErrorText(int32_t AErrorCode) {
  char Text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av::av_strerror(AErrorCode, Text, sizeof(Text)) < 0) return FormatText("error %d", AErrorCode);
  return Text;
}

std::string TCustomFFmpeg::LibraryFileName(const std::string& AFileName) const {
  return LocalFiles ? LocalFileUrl(AFileName) : AFileName;
}

TSharedInputContext TCustomFFmpeg::InputContext(int AFile) const {
  if (AFile < 0 || AFile >= InputFileCount) return nullptr;
  return InputFiles[AFile];
}

bool TCustomFFmpeg::StoreInputFile(TInputContextPtr AContext) {
  if (InputFileCount >= MAX_FILES) {
    LastErrorText = FormatText("Too many input files (at most %d)", MAX_FILES);
    return false;
  }
  InputFiles[InputFileCount++] = std::move(AContext);
  return true;
}

bool TCustomFFmpeg::StoreOutputFile(TOutputContextPtr AContext) {
  if (OutputFileCount >= MAX_FILES) {
    LastErrorText = FormatText("Too many output files (at most %d)", MAX_FILES);
    return false;
  }
  OutputFiles[OutputFileCount++] = std::move(AContext);
  return true;
}

void TCustomFFmpeg::StoreStreamMap(const TStreamMap& AMap) {
  if (StreamMapCount >= MAX_STREAM_MAPS)
    throw FFMpegException(FormatText("Too many stream maps (at most %d)", MAX_STREAM_MAPS));
  StreamMaps[StreamMapCount++] = AMap;
}

void TCustomFFmpeg::StoreMetaDataMap(const TMetaDataMap& AMap) {
  if (MetaDataMapCount >= MAX_META_DATA_MAPS)
    throw FFMpegException(FormatText("Too many meta-data maps (at most %d)", MAX_META_DATA_MAPS));
  MetaDataMaps[MetaDataMapCount++] = AMap;
}
