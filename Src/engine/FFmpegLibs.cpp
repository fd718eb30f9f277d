// The engine unit's process-wide part: the codec lock, the library log level, the
// floating-point environment and loading every library at once.
#include <mutex>

#include "FFmpeg.h"

// Held around the library calls that allocate or free codec state, such as the stream-information
// search and the decoder deleter. It is reentrant, so a thread that already holds it can take it
// again without deadlocking.
Platform::TReentrantLock CodecLock;
// The library log level on the engine's scale, -1 to 3. After a full load, LoadAVLibs sets it from
// the library's own level through EngineLogLevel.
std::atomic<int> GlobalLogLevel{1};

// stats_in is freed before the lock is taken. Only the context free itself runs under CodecLock,
// so it cannot overlap another thread's codec call.
void TCodecContextDeleter::operator()(AVCodecContext* A) const {
  av::av_freep(&A->stats_in);
  std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
  av::avcodec_free_context(&A);
}

// Any level below 0 silences the library, and any level above 2 gives full tracing. For example,
// -5 maps to AV_LOG_QUIET and 7 maps to AV_LOG_TRACE.
int LibraryLogLevel(int AEngineLevel) {
  if (AEngineLevel < 0) return AV_LOG_QUIET;
  switch (AEngineLevel) {
    case 0: return AV_LOG_ERROR;
    case 1: return AV_LOG_INFO;
    case 2: return AV_LOG_DEBUG;
    default: return AV_LOG_TRACE;
  }
}

// The inverse of LibraryLogLevel, by ranges so that levels in between still map. AV_LOG_WARNING
// lies between ERROR and INFO and gives 1. AV_LOG_QUIET lies below PANIC and gives -1.
int EngineLogLevel(int ALibraryLevel) {
  if (ALibraryLevel < AV_LOG_PANIC) return -1;
  if (ALibraryLevel <= AV_LOG_ERROR) return 0;
  if (ALibraryLevel <= AV_LOG_INFO) return 1;
  if (ALibraryLevel <= AV_LOG_DEBUG) return 2;
  return 3;
}

namespace {

// True only after LoadAVLibs has loaded the full set. Loading only the reading set leaves it
// false.
bool GAllLoaded = false;
std::string GLoadError;

// The libraries are always called with every floating-point exception masked.
struct TEngineUnit {
  TEngineUnit() { Platform::MaskFloatingPointExceptions(); }
  ~TEngineUnit() {
    // A conversion still inside a codec call finishes it before the process goes on.
    CodecLock.lock();
    CodecLock.unlock();
    // This runs after the lock wait, so no codec call is still running on the masked environment
    // when it is restored.
    Platform::RestoreFloatingPointEnvironment();
    GLoadError.clear();
  }
} GEngineUnit;

}  // namespace

namespace {

// The reading set is the codec, format and util libraries. All three must be bound.
bool ReadingLibsLoaded() { return AVCodecLibLoaded() && AVFormatLibLoaded() && AVUtilLibLoaded(); }

// If the set is already bound, this returns at once. Otherwise it loads the three in order,
// stopping at the first failure, and on failure unloads all three so that a later call starts from
// nothing.
bool LoadReadingLibs(const std::string& AFolder, bool AVersioned) {
  if (ReadingLibsLoaded()) return true;
  GLoadError.clear();
  if (LoadAVCodecLib(GLoadError, AFolder, AVersioned, true) && LoadAVFormatLib(GLoadError, AFolder, AVersioned, true) &&
      LoadAVUtilLib(GLoadError, AFolder, AVersioned))
    return true;
  UnloadAVCodecLib();
  UnloadAVFormatLib();
  UnloadAVUtilLib();
  return false;
}

// Where the first stage came from, for the second; under GVideoLock.
struct TVideoStage {
  std::mutex Lock;
  std::string Folder;
  bool Versioned = true;
  std::string Error;
  // Atomic so that LoadVideoLibs and VideoLibsLoaded can check it without taking Lock.
  std::atomic<bool> Loaded{false};
} GVideo;

}  // namespace

// Only the full set records the folder and the versioned flag that LoadVideoLibs later reuses. A
// failure unloads everything, the picture libraries included.
bool LoadAVLibs(const std::string& AFolder, bool AVersioned, TAVLibSet ASet) {
  if (ASet == TAVLibSet::Reading) return LoadReadingLibs(AFolder, AVersioned);
  if (GAllLoaded) return true;
  GLoadError.clear();
  GAllLoaded = LoadAVCodecLib(GLoadError, AFolder, AVersioned, true) &&
               LoadAVFormatLib(GLoadError, AFolder, AVersioned, true) &&
               LoadAVUtilLib(GLoadError, AFolder, AVersioned) &&
               LoadSwResampleLib(GLoadError, AFolder, AVersioned) &&
               LoadMyUtilLib(GLoadError, AFolder);
  if (GAllLoaded) {
    GlobalLogLevel = EngineLogLevel(av::av_log_get_level());
    std::lock_guard<std::mutex> Guard(GVideo.Lock);
    GVideo.Folder = AFolder;
    GVideo.Versioned = AVersioned;
  } else {
    UnloadAVLibs();
  }
  return GAllLoaded;
}

bool LoadVideoLibs() {
  // This is double-checked. The acquire load pairs with the release store below, so a caller that
  // sees true also sees the bound libraries. Inside the lock a relaxed load is enough, because the
  // mutex orders it.
  if (GVideo.Loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> Guard(GVideo.Lock);
  if (GVideo.Loaded.load(std::memory_order_relaxed)) return true;
  GVideo.Error.clear();
  // The picture libraries are loaded only after a full LoadAVLibs, which is what sets
  // GVideo.Folder.
  if (!GAllLoaded) {
    GVideo.Error = "the codec libraries are not loaded";
    return false;
  }
  // avfilter needs swscale: the private folder's is bound first when it has one.
  if (LoadSwScaleLib(GVideo.Error, GVideo.Folder, GVideo.Versioned) &&
      LoadAVFilterLib(GVideo.Error, GVideo.Folder, GVideo.Versioned, true)) {
    GVideo.Loaded.store(true, std::memory_order_release);
    return true;
  }
  // Both are unloaded on failure so that the next call retries from a clean state.
  UnloadAVFilterLib();
  UnloadSwScaleLib();
  return false;
}

bool VideoLibsLoaded() { return GVideo.Loaded.load(std::memory_order_acquire); }

std::string VideoLibsError() {
  std::lock_guard<std::mutex> Guard(GVideo.Lock);
  return GVideo.Error;
}

void UnloadAVLibs() {
  GAllLoaded = false;
  {
    // Loaded is cleared and the picture libraries are unloaded under the same lock. This keeps a
    // concurrent LoadVideoLibs from seeing a half-unloaded stage.
    std::lock_guard<std::mutex> Guard(GVideo.Lock);
    GVideo.Loaded = false;
    UnloadAVFilterLib();
    UnloadSwScaleLib();
  }
  UnloadAVCodecLib();
  UnloadAVFormatLib();
  UnloadAVUtilLib();
  UnloadSwResampleLib();
  UnloadMyUtilLib();
}

bool AVLibsLoaded() { return GAllLoaded; }

std::string AVLibsError() { return GLoadError; }

void RequireVideoLibs() {
  if (!LoadVideoLibs())
    throw FFMpegException("The picture libraries (avfilter, swscale) cannot be loaded: " + VideoLibsError());
}

// Creates a throwaway 16x16 scaler that only carries SwsFlags, once per engine. It returns nullptr
// while the picture libraries cannot be loaded, and the next call tries again.
SwsContext* TCustomFFmpeg::ScalerOptions() {
  if (!ScaleOpts && LoadVideoLibs())
    ScaleOpts.reset(av::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P, SwsFlags, nullptr,
                                       nullptr, nullptr));
  return ScaleOpts.get();
}
