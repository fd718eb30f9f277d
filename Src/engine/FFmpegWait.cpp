// The engine's waits on files and the network: the interrupt callbacks that end them
// on a stop, the network time-outs, and the wait for a FIFO's other end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// How often a wait that the system cannot interrupt looks at the stop.
constexpr int StopCheckMs = 50;
// How long a stopped run's outputs may still be written to before a write is cut.
constexpr int64_t StoppedWriteGraceUs = 1000000;

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A descriptor of the system, closed with its holder.
class TFileHandle {
public:
  explicit TFileHandle(int AFd) : FFd(AFd) {}
  ~TFileHandle() {
    if (FFd >= 0) close(FFd);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

bool IsFifo(const std::string& APath) {
  struct stat Info {};
  return stat(APath.c_str(), &Info) == 0 && S_ISFIFO(Info.st_mode);
}

}  // namespace

int TCustomFFmpeg::InputInterrupted(void* AEngine) { return static_cast<TCustomFFmpeg*>(AEngine)->StopWanted() ? 1 : 0; }

int TCustomFFmpeg::OutputInterrupted(void* AEngine) {
  auto* Engine = static_cast<TCustomFFmpeg*>(AEngine);
  if (!Engine->StopWanted()) return 0;
  // Nothing was written while the output is being opened: nothing to keep.
  if (!Engine->Running) return 1;
  int64_t Seen = 0;
  const int64_t Now = SteadyUs();
  if (Engine->OutputStopSeenUs.compare_exchange_strong(Seen, Now)) return 0;
  return Now - Seen > StoppedWriteGraceUs ? 1 : 0;
}

void TCustomFFmpeg::AddNetworkTimeouts(TDictionary& AOptions) const {
  const int32_t Seconds = NetworkTimeoutSeconds;
  if (Seconds <= 0) return;
  const std::string Us = std::to_string(static_cast<int64_t>(Seconds) * 1000000);
  // "rw_timeout" is every protocol's wait for a read or write; "timeout" the socket's
  // own, which also bounds the connect. Protocols without them leave them unused.
  av::av_dict_set(AOptions.Address(), "rw_timeout", Us.c_str(), 0);
  av::av_dict_set(AOptions.Address(), "timeout", Us.c_str(), 0);
}

bool TCustomFFmpeg::IsLocalFifo(const std::string& AFileName) const { return IsFifo(LibraryFileName(AFileName)); }

int TCustomFFmpeg::OpenFifoInput(AVFormatContext* AContext, AVIOContext** APb, const char* AUrl, int AFlags,
                                 AVDictionary** AOptions) {
  // A writer that wrote all and left before this open would block it until the next
  // writer came: a write end of its own, held for the open alone, stands in for it.
  TFileHandle StandIn(open(AUrl, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (AContext->protocol_whitelist) av::av_dict_set(AOptions, "protocol_whitelist", AContext->protocol_whitelist, 0);
  return av::avio_open2(APb, AUrl, AFlags, &AContext->interrupt_callback, AOptions);
}

bool TCustomFFmpeg::WithFifoPeer(const std::string& AFileName, bool AForWriting, const std::function<bool()>& AOpen) {
  const std::string Path = LibraryFileName(AFileName);
  if (!IsFifo(Path)) return AOpen();
  if (AForWriting) {
    // Without a reader a writer's open fails at once instead of blocking.
    for (;;) {
      TFileHandle Held(open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (Held.Get() >= 0) {
        // Held as a reader too, the library's open cannot block should the reader go.
        TFileHandle BothEnds(open(Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        return AOpen();
      }
      if (errno != ENXIO && errno != EINTR) return AOpen();  // the library says what is wrong
      if (StopWanted()) {
        LastErrorText = "Could not open '" + AFileName + "': stopped while waiting for a reader of the FIFO";
        return false;
      }
      Platform::SleepMs(StopCheckMs);
    }
  }
  TFileHandle Held(open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (Held.Get() < 0) return AOpen();
  for (;;) {
    pollfd Wait{Held.Get(), POLLIN, 0};
    const int Ready = poll(&Wait, 1, StopCheckMs);
    if (Ready > 0 && (Wait.revents & POLLIN)) return AOpen();
    if (Ready > 0 && (Wait.revents & POLLHUP)) {
      LastErrorText = AFileName + ": the FIFO's writer left without writing: it holds no audio or video";
      return false;
    }
    if (StopWanted()) {
      LastErrorText = AFileName + ": stopped while waiting for a writer of the FIFO";
      return false;
    }
  }
}
