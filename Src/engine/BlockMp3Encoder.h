// One MP3 stream encoded on several threads. The audio is cut into blocks of frames and
// each block is encoded by a LAME encoder of its own, started a few frames early (the
// warm-up: encoded and dropped, so that the block's first frames get the encoder state
// and the decoder's overlap a one-thread encode would give them) and fed a few frames
// past the block's end (so that its last frames see the audio after them). A joiner
// takes the blocks' frames in order, pulls each frame's main data out of its own
// encoder's bit reservoir and packs it into one stream's (TMp3Repacker); when a frame
// finds too little room there, the rest of its block is taken from the block encoded
// again without the reservoir. Packets come out in order, one frame each, with the
// times and durations a one-thread encode gives them.
//
// Threads: Send, Finish and Receive are the engine's (one thread), which encodes a
// queued block itself whenever it would wait for one; the other threads take blocks and
// hand back results under the object's lock. Everything an encoding thread touches
// besides that is its own block's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVHolders.h"
#include "Mp3Frames.h"

class TBlockMp3Encoder {
public:
  static constexpr int BlockFrames = 256;
  static constexpr int WarmUpFrames = 3;
  static constexpr int TailFrames = 2;

  // ATemplate: a libmp3lame encoder set up for the stream; every block's encoder
  // takes its settings (copied here: the template may go before this object).
  // AThreads: encoders at work at once (at least 2 to be of use).
  TBlockMp3Encoder(const AVCodecContext& ATemplate, int AThreads);
  ~TBlockMp3Encoder();
  TBlockMp3Encoder(const TBlockMp3Encoder&) = delete;
  TBlockMp3Encoder& operator=(const TBlockMp3Encoder&) = delete;

  // One frame of the template's frame size (the last may be shorter), its pts set.
  // Waits while one block more than threads is not yet joined.
  void Send(const AVFrame& AFrame);
  // No more frames.
  void Finish();
  // The next packet of the stream into APacket (unreferenced before): false when it is
  // not ready, or after the last. AWait: waits for the blocks being encoded.
  // Throws std::runtime_error when an encoder fails or makes a frame not understood.
  bool Receive(AVPacket& APacket, bool AWait);
  // Blocks that took the frames encoded without the reservoir after a frame did not fit.
  int64_t BlocksWithoutReservoir() const { return FWithoutReservoir; }

private:
  struct TJob {
    int64_t Block = 0;
    std::vector<TFramePtr> Frames;  // from the warm-up's first to the tail's last
    int KeptFirst = 0;              // index into Frames of the block's first frame
    int KeptCount = 0;
  };
  struct TResult {
    std::shared_ptr<TJob> Job;
    std::vector<TMp3Frame> Frames;   // the kept frames, main data pulled out
    std::vector<TPacketPtr> Packets;  // their packets: times, durations, side data
    std::string Error;
  };

  static TResult EncodeBlock(const AVCodecContext& ASettings, const std::shared_ptr<TJob>& AJob, bool AReservoir);
  void Work();
  void EncodeQueued(std::unique_lock<std::mutex>& AGuard);
  void DispatchReady(bool AAll);
  void Dispatch(int64_t ABlock);
  void ForgetFramesBefore(int64_t AFrame);
  bool JoinNext(bool AWait);
  void Join(TResult& AResult);
  void TakeFinishedFrames();

  // The template's settings in an encoder never opened: the workers' to read.
  const TCodecContextPtr FSettings;
  // The engine's thread's: frames not yet given to every block that needs them.
  std::deque<TFramePtr> FFrames;
  int64_t FFirstHeld = 0;      // the global index of FFrames.front()
  int64_t FFramesSent = 0;
  int64_t FNextDispatch = 0;   // the next block to hand to the workers
  int64_t FNextJoin = 0;       // the next block to join
  bool FFinished = false;
  bool FRepackFinished = false;
  TMp3Repacker FRepacker{false};
  std::deque<TPacketPtr> FPlaced;  // the packets of frames added to the repacker, in order
  std::deque<TPacketPtr> FReady;   // packets with their frame's final bytes
  int64_t FWithoutReservoir = 0;
  int FInFlightLimit;

  std::mutex FMutex;
  std::condition_variable FWorkReady;   // workers wait
  std::condition_variable FResultDone;  // the engine's thread waits
  std::deque<std::shared_ptr<TJob>> FJobs;  // under FMutex
  std::map<int64_t, TResult> FResults;      // under FMutex
  bool FStop = false;                       // under FMutex
  std::vector<std::thread> FWorkers;
};
