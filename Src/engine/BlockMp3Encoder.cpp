/*
 * Encodes an MP3 stream in parallel: the input frames are cut into blocks, and each block is
 * encoded on its own by a fresh single-threaded encoder, together with warm-up frames before it
 * and tail frames after it. Send holds references to the frames and queues a block once its frames
 * and tail are in. Worker threads and, while it waits, the engine's thread encode queued blocks
 * and file the results by block number under FMutex. JoinNext takes results strictly in block
 * order, and Join feeds their frames to the repacker, encoding a block again without the bit
 * reservoir when a frame does not fit. TakeFinishedFrames turns the repacker's bytes into packets
 * that Receive hands out, and after Finish, Receive flushes the repacker once every block is
 * joined.
 */
#include "BlockMp3Encoder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// A new frame on AFrame's buffers, so the samples stay for as long as a block needs them, whatever
// the caller does with its own frame.
TFramePtr ReferenceOf(const AVFrame& AFrame) {
  TFramePtr Copy(av::av_frame_alloc());
  if (!Copy || av::av_frame_ref(Copy.get(), &AFrame) < 0) throw std::runtime_error("out of memory: no frame for a block");
  return Copy;
}

// An encoder of ATemplate's codec with its settings, not opened.
TCodecContextPtr EncoderLike(const AVCodecContext& ATemplate) {
  // A template without a codec leaves Context null and ends in the out-of-memory throw below.
  const AVCodec* Codec = ATemplate.codec;
  TCodecContextPtr Context(Codec ? av::avcodec_alloc_context3(Codec) : nullptr);
  if (!Context) throw std::runtime_error("out of memory: no encoder for a block");
  AVCodecContext* Enc = Context.get();
  // The generic options first, then the codec's private ones where both sides have them; the
  // fields after are set by hand as well.
  if (av::av_opt_copy(Enc, &ATemplate) < 0 ||
      (ATemplate.priv_data && Enc->priv_data && av::av_opt_copy(Enc->priv_data, ATemplate.priv_data) < 0))
    throw std::runtime_error("the encoder's settings could not be given to a block's encoder");
  Enc->time_base = ATemplate.time_base;
  Enc->sample_rate = ATemplate.sample_rate;
  Enc->sample_fmt = ATemplate.sample_fmt;
  if (av::av_channel_layout_copy(&Enc->ch_layout, &ATemplate.ch_layout) < 0)
    throw std::runtime_error("out of memory: no channel layout for a block's encoder");
  Enc->bit_rate = ATemplate.bit_rate;
  Enc->flags = ATemplate.flags;
  Enc->global_quality = ATemplate.global_quality;
  Enc->compression_level = ATemplate.compression_level;
  // The parallelism comes from encoding several blocks at once, not from threads inside one
  // encoder.
  Enc->thread_count = 1;
  return Context;
}

// A block's encoder: the settings' own, one thread, opened.
TCodecContextPtr OpenBlockEncoder(const AVCodecContext& ASettings, bool AReservoir) {
  TCodecContextPtr Context = EncoderLike(ASettings);
  AVCodecContext* Enc = Context.get();
  // Only the second try of a block that did not fit turns the reservoir off; if the option cannot
  // be set, that try would not differ, so it is an error.
  if (!AReservoir && av::av_opt_set_int(Enc->priv_data, "reservoir", 0, 0) < 0)
    throw std::runtime_error("the encoder cannot leave its bit reservoir unused");
  // Both worker threads and the engine's thread open encoders here, under the shared codec lock.
  std::lock_guard<Platform::TReentrantLock> Guard(CodecLock);
  if (av::avcodec_open2(Enc, ASettings.codec, nullptr) < 0)
    throw std::runtime_error("a block's MP3 encoder could not be opened");
  return Context;
}

}  // namespace

// With AThreads 4 there are three workers and at most five blocks dispatched but not yet joined;
// with AThreads 1, one worker and two blocks.
TBlockMp3Encoder::TBlockMp3Encoder(const AVCodecContext& ATemplate, int AThreads)
    : FSettings(EncoderLike(ATemplate)), FInFlightLimit(std::max(AThreads, 1) + 1) {
  // The engine's thread is the last encoder: it takes a queued block whenever it would
  // wait for one.
  for (int I = 1; I < std::max(AThreads, 2); ++I) FWorkers.emplace_back([this] { Work(); });
}

TBlockMp3Encoder::~TBlockMp3Encoder() {
  {
    // Queued blocks are dropped; a worker in the middle of a block files it and then sees FStop.
    std::lock_guard<std::mutex> Guard(FMutex);
    FStop = true;
    FJobs.clear();
  }
  FWorkReady.notify_all();
  for (std::thread& Worker : FWorkers) Worker.join();
}

// Encodes the job's frames from the first of the warm-up, keeping the block's own
// frames (with those the encoder's end adds, for the stream's last block).
TBlockMp3Encoder::TResult TBlockMp3Encoder::EncodeBlock(const AVCodecContext& ASettings,
                                                        const std::shared_ptr<TJob>& AJob, bool AReservoir) {
  TResult Result;
  Result.Job = AJob;
  TCodecContextPtr Encoder = OpenBlockEncoder(ASettings, AReservoir);
  TMp3FrameReader Reader;
  TPacketPtr Packet(av::av_packet_alloc());
  if (!Packet) throw std::runtime_error("out of memory: no packet for a block");
  int Index = 0;
  // Index counts every packet the encoder gives, warm-up ones included; a KeptCount below zero
  // (the last block) keeps everything from KeptFirst on.
  const auto Kept = [&AJob](int AIndex) {
    return AIndex >= AJob->KeptFirst && (AJob->KeptCount < 0 || AIndex < AJob->KeptFirst + AJob->KeptCount);
  };
  const auto TakePackets = [&] {
    for (;;) {
      const int Ret = av::avcodec_receive_packet(Encoder.get(), Packet.get());
      if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF) return;
      if (Ret < 0) throw std::runtime_error("a block's MP3 encoder failed");
      TMp3Frame Frame;
      std::string Error;
      // Each packet must read as one whole MP3 frame, because the repacker joins frames, not
      // bytes.
      if (!Reader.Read(Packet->data, static_cast<size_t>(Packet->size), Frame, Error))
        throw std::runtime_error("a block's MP3 encoder made a frame that cannot be joined: " + Error);
      if (Kept(Index)) {
        Result.Frames.push_back(std::move(Frame));
        Result.Packets.emplace_back(av::av_packet_clone(Packet.get()));
        if (!Result.Packets.back()) throw std::runtime_error("out of memory: a block's packet could not be kept");
      }
      ++Index;
      av::av_packet_unref(Packet.get());
    }
  };
  for (const TFramePtr& Frame : AJob->Frames) {
    if (av::avcodec_send_frame(Encoder.get(), Frame.get()) < 0) throw std::runtime_error("a block's MP3 encoder failed");
    TakePackets();
  }
  if (av::avcodec_send_frame(Encoder.get(), nullptr) < 0) throw std::runtime_error("a block's MP3 encoder failed");
  TakePackets();
  // For any block but the last, the kept packets must match BlockFrames exactly, or the block is
  // refused rather than joined.
  if (AJob->KeptCount >= 0 && static_cast<int>(Result.Frames.size()) != AJob->KeptCount)
    throw std::runtime_error(FormatText("a block's MP3 encoder made %d frames of the %d asked",
                                        static_cast<int>(Result.Frames.size()), AJob->KeptCount));
  return Result;
}

// Takes the first queued block and encodes it with the lock released; its result (or
// what went wrong) is filed under the lock again.
void TBlockMp3Encoder::EncodeQueued(std::unique_lock<std::mutex>& AGuard) {
  std::shared_ptr<TJob> Job = std::move(FJobs.front());
  FJobs.pop_front();
  AGuard.unlock();
  TResult Result;
  try {
    // Workers always try with the reservoir; an error becomes the result's text, so the thread
    // that joins this block rethrows it in order.
    Result = EncodeBlock(*FSettings, Job, true);
  } catch (const std::exception& AError) {
    Result = TResult();
    Result.Job = Job;
    Result.Error = AError.what();
  }
  AGuard.lock();
  // Keyed by block, because blocks can finish out of order.
  FResults.emplace(Job->Block, std::move(Result));
}

void TBlockMp3Encoder::Work() {
  std::unique_lock<std::mutex> Guard(FMutex);
  for (;;) {
    FWorkReady.wait(Guard, [this] { return FStop || !FJobs.empty(); });
    if (FStop) return;
    EncodeQueued(Guard);
    FResultDone.notify_all();
  }
}

void TBlockMp3Encoder::Send(const AVFrame& AFrame) {
  while (FNextDispatch - FNextJoin >= FInFlightLimit) JoinNext(true);
  FFrames.push_back(ReferenceOf(AFrame));
  ++FFramesSent;
  DispatchReady(false);
}

void TBlockMp3Encoder::Finish() {
  if (FFinished) return;
  FFinished = true;
  DispatchReady(true);
}

// A block goes once its frames and its tail are in, or at the end of the input.
void TBlockMp3Encoder::DispatchReady(bool AAll) {
  for (;;) {
    const int64_t Start = FNextDispatch * BlockFrames;
    if (Start >= FFramesSent) return;
    // With BlockFrames 10 and TailFrames 2, say, block 1 starts at frame 10 and goes once 22
    // frames are in; AAll sends every block that has at least one frame.
    if (!AAll && FFramesSent < Start + BlockFrames + TailFrames) return;
    Dispatch(FNextDispatch++);
  }
}

void TBlockMp3Encoder::Dispatch(int64_t ABlock) {
  const int64_t Start = ABlock * BlockFrames;
  const int64_t First = std::max<int64_t>(0, Start - WarmUpFrames);
  const int64_t End = std::min<int64_t>(FFramesSent, Start + BlockFrames + TailFrames);
  // Last when no frames lie past this block's end; only that block keeps the encoder's flush
  // frames.
  const bool Last = FFinished && Start + BlockFrames >= FFramesSent;
  auto Job = std::make_shared<TJob>();
  Job->Block = ABlock;
  Job->KeptFirst = static_cast<int>(Start - First);
  Job->KeptCount = Last ? -1 : BlockFrames;
  // FFrames.front() is frame FFirstHeld, so I - FFirstHeld finds frame I.
  for (int64_t I = First; I < End; ++I) Job->Frames.push_back(ReferenceOf(*FFrames[static_cast<size_t>(I - FFirstHeld)]));
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FJobs.push_back(std::move(Job));
  }
  FWorkReady.notify_one();
  // Frames before the next block's warm-up are needed by no later block.
  ForgetFramesBefore(Start + BlockFrames - WarmUpFrames);
}

void TBlockMp3Encoder::ForgetFramesBefore(int64_t AFrame) {
  while (FFirstHeld < AFrame && !FFrames.empty()) {
    FFrames.pop_front();
    ++FFirstHeld;
  }
}

// Joins the next block when its encoding is done; AWait waits for it. False when it is
// not done, or no block is out to wait for.
bool TBlockMp3Encoder::JoinNext(bool AWait) {
  TResult Result;
  {
    std::unique_lock<std::mutex> Guard(FMutex);
    for (;;) {
      const auto Found = FResults.find(FNextJoin);
      if (Found != FResults.end()) {
        Result = std::move(Found->second);
        FResults.erase(Found);
        break;
      }
      // Also false when every dispatched block is joined already, so nothing is left to wait for.
      if (!AWait || FNextJoin >= FNextDispatch) return false;
      if (!FJobs.empty()) {
        // Instead of idling, this thread encodes the front queued block, which need not be
        // FNextJoin, and then looks again.
        EncodeQueued(Guard);
      } else {
        FResultDone.wait(Guard);
      }
    }
  }
  ++FNextJoin;
  Join(Result);
  return true;
}

void TBlockMp3Encoder::Join(TResult& AResult) {
  if (!AResult.Error.empty()) throw std::runtime_error(AResult.Error);
  std::optional<TResult> Plain;  // the block again, without the reservoir
  for (size_t I = 0; I < AResult.Frames.size(); ++I) {
    // Once Plain exists, the rest of the block comes from it.
    TResult& From = Plain ? *Plain : AResult;
    std::string Error;
    switch (FRepacker.Add(From.Frames[I], Error)) {
      case TMp3Repacker::TAdd::Added: FPlaced.push_back(std::move(From.Packets[I])); continue;
      case TMp3Repacker::TAdd::Refused: throw std::runtime_error("MP3 frames of two blocks cannot be joined: " + Error);
      case TMp3Repacker::TAdd::DoesNotFit: break;
    }
    if (Plain) throw std::runtime_error("an MP3 frame encoded without the reservoir does not fit: " + Error);
    // Frames already added stay, and joining resumes at this frame from the new encoding.
    Plain = EncodeBlock(*FSettings, AResult.Job, false);
    if (Plain->Frames.size() != AResult.Frames.size())
      throw std::runtime_error("a block encoded without the reservoir made another number of frames");
    ++FWithoutReservoir;
    --I;  // this frame again, from the block without the reservoir
  }
  TakeFinishedFrames();
}

// The repacker's finished bytes, cut into their frames, each with the times and side
// data of the packet its frame came in.
void TBlockMp3Encoder::TakeFinishedFrames() {
  // Each frame in the bytes takes, in order, the times and side data of the oldest placed packet;
  // bytes that do not parse, or a frame with no packet left, throw.
  const std::vector<uint8_t> Bytes = FRepacker.TakeFinished();
  size_t At = 0;
  while (At < Bytes.size()) {
    TMp3Header Header;
    std::string Error;
    if (!ParseMp3Header(Bytes.data() + At, Bytes.size() - At, Header, Error) || Header.Size <= 0 ||
        At + static_cast<size_t>(Header.Size) > Bytes.size() || FPlaced.empty())
      throw std::runtime_error("the joined MP3 stream does not split into its frames again");
    TPacketPtr Out(av::av_packet_alloc());
    if (!Out || av::av_new_packet(Out.get(), Header.Size) < 0 || av::av_packet_copy_props(Out.get(), FPlaced.front().get()) < 0)
      throw std::runtime_error("out of memory: no packet for a joined frame");
    std::memcpy(Out->data, Bytes.data() + At, static_cast<size_t>(Header.Size));
    FPlaced.pop_front();
    FReady.push_back(std::move(Out));
    At += static_cast<size_t>(Header.Size);
  }
}

bool TBlockMp3Encoder::Receive(AVPacket& APacket, bool AWait) {
  for (;;) {
    if (!FReady.empty()) {
      if (av::av_packet_ref(&APacket, FReady.front().get()) < 0) throw std::runtime_error("out of memory: no packet");
      FReady.pop_front();
      return true;
    }
    if (JoinNext(AWait)) continue;
    // The repacker is flushed only after Finish, with every dispatched block joined, and only
    // once; the loop then hands out what the flush released.
    if (!FFinished || FNextJoin < FNextDispatch || FRepackFinished) return false;
    FRepacker.Finish();
    TakeFinishedFrames();
    FRepackFinished = true;
  }
}
