// Loudness as EBU R 128 measures it (libebur128): the integrated loudness and the true
// peak of a track, and of an album of tracks, with the ReplayGain 2.0 and Opus R128
// values that follow from them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFrame;

// One measure's result. A silent or too short track has no integrated loudness.
struct TLoudness {
  double IntegratedLufs = 0;
  double TruePeak = 0;  // linear, 1.0 is full scale
  bool HasLoudness = false;
  double TruePeakDbtp() const;
};

// ReplayGain 2.0: the gain that brings the track to -18 LUFS.
constexpr double ReplayGainReference = -18.0;
// Opus (RFC 7845): R128 gains aim at -23 LUFS.
constexpr double R128Reference = -23.0;
double ReplayGainDb(const TLoudness& ALoudness);
// The gain to -23 LUFS as a Q7.8 number (1/256 dB), within a 16-bit integer's range.
int R128GainQ78(const TLoudness& ALoudness);
// The gain that brings ALoudness to ReplayGain's reference, lowered where needed so
// that the true peak stays at or below ACeilingDbtp.
double NormalizingGainDb(const TLoudness& ALoudness, double ACeilingDbtp = -1.0);
// "-6.52 dB", "+0.00 dB"
std::string GainText(double ADecibels);
// "0.988312"
std::string PeakText(double APeak);

enum class TSampleKind { Int16, Int32, Float, Double };

// Samples of one block: interleaved in Planes[0], or one plane per channel.
struct TSampleBlock {
  const uint8_t* const* Planes = nullptr;
  int Samples = 0;
  int Channels = 0;
  int Rate = 0;
  TSampleKind Kind = TSampleKind::Float;
  bool Planar = false;
};

// The block an audio frame holds; false for a sample format the meter does not take.
bool SampleBlockOf(const AVFrame& AFrame, TSampleBlock& ABlock);

// Measures one track as its blocks come; a change of channels or rate midway goes on
// measuring the same track. Not shared between threads: its owner hands it over.
class TLoudnessMeter {
public:
  TLoudnessMeter();
  ~TLoudnessMeter();
  TLoudnessMeter(TLoudnessMeter&&) noexcept;
  TLoudnessMeter& operator=(TLoudnessMeter&&) noexcept;
  TLoudnessMeter(const TLoudnessMeter&) = delete;
  TLoudnessMeter& operator=(const TLoudnessMeter&) = delete;

  // False when the block cannot be measured (no channels, no rate, no memory); the
  // meter then stays failed and Result has no loudness.
  bool Add(const TSampleBlock& ABlock);
  bool AddFrame(const AVFrame& AFrame);
  bool Failed() const { return FFailed; }
  // Whether any sound was added.
  bool Measured() const { return FState != nullptr && !FFailed; }
  TLoudness Result() const;
  // The album of AMeters: their blocks gated together, the highest true peak.
  // Meters that measured nothing are left out.
  static TLoudness Album(const std::vector<const TLoudnessMeter*>& AMeters);

private:
  struct TState;  // the library's state, destroyed with it
  bool Prepare(int AChannels, int ARate);
  template <typename T>
  const T* Interleaved(const TSampleBlock& ABlock);

  std::unique_ptr<TState> FState;
  int FChannels = 0;
  int FRate = 0;
  bool FFailed = false;
  std::vector<uint8_t> FScratch;  // a planar block interleaved
};

// A meter on a thread of its own: frames handed to AddFrame are copied, gathered into
// blocks of a few thousand samples and measured there, so the thread that encodes only
// copies (true-peak measuring costs about as much as encoding an MP3). Handing over
// a block per frame woke the other thread tens of thousands of times a file; a block
// at a time, and a wake only for a side that waits, keep that cost out of the way.
// At most a few blocks wait; AddFrame waits when more would.
// One thread adds, then one (the same or another, after the adding has ended) calls
// Finish; the block being gathered is the adding thread's, the queue under the
// object's own lock, the meter the measuring thread's until Finish has joined it.
class TLoudnessMeterThread {
public:
  TLoudnessMeterThread();
  ~TLoudnessMeterThread();
  TLoudnessMeterThread(const TLoudnessMeterThread&) = delete;
  TLoudnessMeterThread& operator=(const TLoudnessMeterThread&) = delete;

  void AddFrame(const AVFrame& AFrame);
  // Waits until every frame added is measured and ends the thread; the meter is then
  // the caller's. Any number of times.
  TLoudnessMeter& Finish();

private:
  struct TBlock {
    std::vector<uint8_t> Data;  // the planes one after the other, each PlaneBytes long
    size_t PlaneBytes = 0;
    int Capacity = 0;           // samples a plane holds
    int SampleBytes = 0;        // one sample of one plane
    TSampleBlock Shape;         // Planes unset; Samples 0 ends the thread
    bool Measurable = true;
  };
  bool Gathers(const TSampleBlock& AShape, int ASampleBytes) const;
  void StartBlock(const TSampleBlock& AShape, int ASampleBytes);
  void Append(const AVFrame& AFrame);
  void HandOver(TBlock&& ABlock);
  void HandOverGathered();
  void Measure();

  TBlock FGathering;                         // the adding thread's
  bool FIsGathering = false;                 // the adding thread's
  std::mutex FMutex;
  std::condition_variable FHasBlock;         // the measuring thread waits on it
  std::condition_variable FHasRoom;          // the adding thread waits on it
  bool FMeasurerWaits = false;               // under FMutex
  bool FAdderWaits = false;                  // under FMutex
  std::deque<TBlock> FQueue;                 // under FMutex
  std::vector<std::vector<uint8_t>> FSpare;  // buffers to reuse; under FMutex
  TLoudnessMeter FMeter;
  std::thread FThread;
};
