/*
 * Measures EBU R 128 loudness with libebur128 and turns the result into gains and text.
 * SampleBlockOf turns a decoded frame into a TSampleBlock view. TLoudnessMeter creates or reshapes
 * one library state in Prepare, interleaves planar blocks into its scratch buffer and feeds them
 * to the library; once any step fails, the meter stays failed. Result and Album read integrated
 * loudness and true peak from one state or from several. TLoudnessMeterThread copies frames into
 * gathered blocks on the adding thread and passes them through a bounded queue, under one mutex,
 * to a measuring thread that owns the meter; Finish queues an end marker and joins that thread.
 */
#include "Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "AVUtilHlpr.h"

// Converts the linear peak to dBTP: 1.0 gives 0 and 0.5 gives about -6.02. A zero or negative peak
// gives minus infinity, so log10 is never called on it.
double TLoudness::TruePeakDbtp() const { return TruePeak > 0 ? 20.0 * std::log10(TruePeak) : -HUGE_VAL; }

double ReplayGainDb(const TLoudness& ALoudness) {
  // Without loudness the gain is 0 dB. A track at -14 LUFS gets -18 - (-14) = -4 dB.
  return ALoudness.HasLoudness ? ReplayGainReference - ALoudness.IntegratedLufs : 0.0;
}

int R128GainQ78(const TLoudness& ALoudness) {
  if (!ALoudness.HasLoudness) return 0;
  // Q7.8 has 256 steps per dB, so -14 LUFS gives round(256 * (-23 + 14)) = -2304. The clamp keeps
  // extreme loudness inside the signed 16-bit range.
  const double Q78 = std::round(256.0 * (R128Reference - ALoudness.IntegratedLufs));
  return static_cast<int>(std::clamp(Q78, -32768.0, 32767.0));
}

double NormalizingGainDb(const TLoudness& ALoudness, double ACeilingDbtp) {
  if (!ALoudness.HasLoudness) return 0.0;
  const double Gain = ReplayGainDb(ALoudness);
  // A zero peak gives no headroom to respect, and its dBTP would be minus infinity.
  if (ALoudness.TruePeak <= 0) return Gain;
  // For example, a gain of +6 dB with a peak of -3 dBTP and a ceiling of -1 leaves -1 - (-3) = 2
  // dB of headroom, so the result is 2 dB.
  return std::min(Gain, ACeilingDbtp - ALoudness.TruePeakDbtp());
}

std::string GainText(double ADecibels) {
  char Text[32];
  // A gain that rounds to nothing is "+0.00", never "-0.00".
  const double Rounded = std::round(ADecibels * 100.0) / 100.0;
  // The + flag prints the sign on positive gains too, as in "+1.50 dB".
  std::snprintf(Text, sizeof Text, "%+.2f dB", Rounded == 0 ? 0.0 : Rounded);
  return Text;
}

std::string PeakText(double APeak) {
  char Text[32];
  // The linear peak with six decimals and no unit.
  std::snprintf(Text, sizeof Text, "%.6f", APeak);
  return Text;
}

// Packed and planar forms of one sample type give the same kind and differ only in Planar.
// Unsigned 8-bit and every other format return false and leave ABlock untouched.
bool SampleBlockOf(const AVFrame& AFrame, TSampleBlock& ABlock) {
  const auto Format = static_cast<AVSampleFormat>(AFrame.format);
  switch (Format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: ABlock.Kind = TSampleKind::Int16; break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: ABlock.Kind = TSampleKind::Int32; break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: ABlock.Kind = TSampleKind::Float; break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: ABlock.Kind = TSampleKind::Double; break;
    default: return false;
  }
  ABlock.Planar = av::av_sample_fmt_is_planar(Format);
  // Planes points into the frame's own buffers, so the block is usable only while the frame still
  // holds that data.
  ABlock.Planes = AFrame.extended_data;
  ABlock.Samples = AFrame.nb_samples;
  ABlock.Channels = AFrame.ch_layout.nb_channels;
  ABlock.Rate = AFrame.sample_rate;
  return true;
}

// Owns one libebur128 state and frees it on destruction. Copying is deleted so that two owners
// never free the same state.
struct TLoudnessMeter::TState {
  ebur128_state* Library = nullptr;
  explicit TState(ebur128_state* ALibrary) : Library(ALibrary) {}
  ~TState() { ebur128_destroy(&Library); }
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;
};

TLoudnessMeter::TLoudnessMeter() = default;
TLoudnessMeter::~TLoudnessMeter() = default;
TLoudnessMeter::TLoudnessMeter(TLoudnessMeter&&) noexcept = default;
TLoudnessMeter& TLoudnessMeter::operator=(TLoudnessMeter&&) noexcept = default;

// The state is made at the first block; a block of other channels or another rate
// changes it in place, which keeps the blocks measured so far.
bool TLoudnessMeter::Prepare(int AChannels, int ARate) {
  // A failed meter refuses every later block, and a zero or negative channel count or rate cannot
  // build a library state.
  if (FFailed || AChannels <= 0 || ARate <= 0) return false;
  if (!FState) {
    // Integrated mode enables gated loudness, and true-peak mode enables the per-channel
    // ebur128_true_peak queries.
    ebur128_state* Library = ebur128_init(static_cast<unsigned>(AChannels), static_cast<unsigned long>(ARate),
                                          EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!Library) return false;
    FState = std::make_unique<TState>(Library);
  } else if (AChannels != FChannels || ARate != FRate) {
    const int Err = ebur128_change_parameters(FState->Library, static_cast<unsigned>(AChannels),
                                              static_cast<unsigned long>(ARate));
    // A "no change" answer still leaves a usable state, so it counts as success.
    if (Err != EBUR128_SUCCESS && Err != EBUR128_ERROR_NO_CHANGE) return false;
  } else {
    // The same shape as before needs no change.
    return true;
  }
  // Kept so the next block's shape can be compared, and so Result knows how many channels to read
  // peaks from.
  FChannels = AChannels;
  FRate = ARate;
  return true;
}

template <typename T>
const T* TLoudnessMeter::Interleaved(const TSampleBlock& ABlock) {
  if (!ABlock.Planar) return reinterpret_cast<const T*>(ABlock.Planes[0]);
  FScratch.resize(sizeof(T) * static_cast<size_t>(ABlock.Samples) * ABlock.Channels);
  T* Out = reinterpret_cast<T*>(FScratch.data());
  for (int C = 0; C < ABlock.Channels; ++C) {
    const T* In = reinterpret_cast<const T*>(ABlock.Planes[C]);
    for (int I = 0; I < ABlock.Samples; ++I) Out[static_cast<size_t>(I) * ABlock.Channels + C] = In[I];
  }
  return Out;
}

bool TLoudnessMeter::Add(const TSampleBlock& ABlock) {
  // An empty block adds nothing and only reports whether the meter has failed.
  if (ABlock.Samples <= 0) return !FFailed;
  // A block without planes, or with a shape the library rejects, fails the meter for good.
  if (!ABlock.Planes || !Prepare(ABlock.Channels, ABlock.Rate)) {
    FFailed = true;
    return false;
  }
  // The library counts frames, that is samples per channel, not single values.
  const auto Count = static_cast<size_t>(ABlock.Samples);
  int Err = EBUR128_SUCCESS;
  switch (ABlock.Kind) {
    case TSampleKind::Int16: Err = ebur128_add_frames_short(FState->Library, Interleaved<short>(ABlock), Count); break;
    case TSampleKind::Int32: Err = ebur128_add_frames_int(FState->Library, Interleaved<int>(ABlock), Count); break;
    case TSampleKind::Float: Err = ebur128_add_frames_float(FState->Library, Interleaved<float>(ABlock), Count); break;
    case TSampleKind::Double: Err = ebur128_add_frames_double(FState->Library, Interleaved<double>(ABlock), Count); break;
  }
  // Any library error leaves the meter failed for all later calls.
  if (Err != EBUR128_SUCCESS) FFailed = true;
  return !FFailed;
}

// An unsupported sample format fails the meter just as a bad block does.
bool TLoudnessMeter::AddFrame(const AVFrame& AFrame) {
  TSampleBlock Block;
  if (!SampleBlockOf(AFrame, Block)) {
    FFailed = true;
    return false;
  }
  return Add(Block);
}

namespace {

// The peak is the highest of the per-channel true peaks. A channel whose query fails is skipped,
// and zero channels give 0.
double TruePeakOf(ebur128_state* AState, int AChannels) {
  double Peak = 0;
  for (int C = 0; C < AChannels; ++C) {
    double Channel = 0;
    if (ebur128_true_peak(AState, static_cast<unsigned>(C), &Channel) == EBUR128_SUCCESS)
      Peak = std::max(Peak, Channel);
  }
  return Peak;
}

// Integrated loudness is -inf (or -HUGE_VAL) when every block falls below the
// absolute gate: silence, or less than one block of sound.
bool Audible(double ALufs) { return std::isfinite(ALufs) && ALufs > -200.0; }

}  // namespace

TLoudness TLoudnessMeter::Result() const {
  TLoudness Result;
  // A failed meter, or one that was never given sound, returns the default: no loudness and a zero
  // peak.
  if (!Measured()) return Result;
  double Lufs = -HUGE_VAL;
  // Loudness is kept only when the library answers and the value is audible; the peak is reported
  // either way.
  if (ebur128_loudness_global(FState->Library, &Lufs) == EBUR128_SUCCESS && Audible(Lufs)) {
    Result.IntegratedLufs = Lufs;
    Result.HasLoudness = true;
  }
  Result.TruePeak = TruePeakOf(FState->Library, FChannels);
  return Result;
}

// The measured states are passed to the library together, so it gates the album as one measurement
// rather than averaging track values. Null and unmeasured meters are skipped, and if none is left
// the album has no loudness.
TLoudness TLoudnessMeter::Album(const std::vector<const TLoudnessMeter*>& AMeters) {
  TLoudness Result;
  std::vector<ebur128_state*> States;
  for (const TLoudnessMeter* Meter : AMeters)
    if (Meter && Meter->Measured()) {
      States.push_back(Meter->FState->Library);
      // The album peak is the highest track peak.
      Result.TruePeak = std::max(Result.TruePeak, TruePeakOf(Meter->FState->Library, Meter->FChannels));
    }
  double Lufs = -HUGE_VAL;
  if (!States.empty() &&
      ebur128_loudness_global_multiple(States.data(), States.size(), &Lufs) == EBUR128_SUCCESS && Audible(Lufs)) {
    Result.IntegratedLufs = Lufs;
    Result.HasLoudness = true;
  }
  return Result;
}

namespace {

// The most blocks that wait in the queue, and also the most spare buffers kept for reuse.
constexpr size_t MeterQueueLimit = 8;
// About a third of a second at 44.1 kHz: a few dozen MP3 frames a hand-over.
constexpr int GatheredSamples = 16384;

}  // namespace

// The thread starts at once and waits on FHasBlock. FThread is the last member, so the mutex,
// queue and meter are built before the thread runs.
TLoudnessMeterThread::TLoudnessMeterThread() : FThread([this] { Measure(); }) {}

// Finish ends and joins the thread, so it never outlives the members it uses.
TLoudnessMeterThread::~TLoudnessMeterThread() { Finish(); }

// A frame joins the block being gathered only when its kind, layout, channels, rate and bytes per
// sample all match, and its samples still fit within Capacity.
bool TLoudnessMeterThread::Gathers(const TSampleBlock& AShape, int ASampleBytes) const {
  const TSampleBlock& Block = FGathering.Shape;
  return FIsGathering && Block.Kind == AShape.Kind && Block.Planar == AShape.Planar &&
         Block.Channels == AShape.Channels && Block.Rate == AShape.Rate && FGathering.SampleBytes == ASampleBytes &&
         Block.Samples + AShape.Samples <= FGathering.Capacity;
}

// Takes a buffer the measuring thread gave back, when there is one, so a steady stream of frames
// allocates nothing. Capacity is at least GatheredSamples, or the frame's own size when that is
// larger: a frame of 20000 samples gets 20000.
void TLoudnessMeterThread::StartBlock(const TSampleBlock& AShape, int ASampleBytes) {
  TBlock Block;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (!FSpare.empty()) {
      Block.Data = std::move(FSpare.back());
      FSpare.pop_back();
    }
  }
  Block.Shape = AShape;
  Block.Shape.Planes = nullptr;
  Block.Shape.Samples = 0;
  Block.Capacity = std::max(GatheredSamples, AShape.Samples);
  Block.SampleBytes = ASampleBytes;
  // Each plane has room for Capacity samples. A packed block has a single plane whose samples hold
  // every channel.
  Block.PlaneBytes = static_cast<size_t>(ASampleBytes) * Block.Capacity;
  Block.Data.resize(Block.PlaneBytes * (AShape.Planar ? AShape.Channels : 1));
  FGathering = std::move(Block);
  FIsGathering = true;
}

// Copies the frame after the samples already gathered, in every plane; Gathers has already checked
// that they fit.
void TLoudnessMeterThread::Append(const AVFrame& AFrame) {
  TBlock& Block = FGathering;
  const int Planes = Block.Shape.Planar ? Block.Shape.Channels : 1;
  const size_t Offset = static_cast<size_t>(Block.SampleBytes) * Block.Shape.Samples;
  const size_t Bytes = static_cast<size_t>(Block.SampleBytes) * AFrame.nb_samples;
  for (int P = 0; P < Planes; ++P)
    std::memcpy(Block.Data.data() + Block.PlaneBytes * P + Offset, AFrame.extended_data[P], Bytes);
  Block.Shape.Samples += AFrame.nb_samples;
}

// An unsupported frame first hands over what was gathered, so earlier sound is measured in order.
// It then queues an unmeasurable marker, whose Samples of 1 keeps it apart from the end marker.
void TLoudnessMeterThread::AddFrame(const AVFrame& AFrame) {
  TSampleBlock Shape;
  if (!SampleBlockOf(AFrame, Shape)) {
    HandOverGathered();
    TBlock Unmeasurable;
    Unmeasurable.Measurable = false;
    Unmeasurable.Shape.Samples = 1;
    HandOver(std::move(Unmeasurable));
    return;
  }
  // A frame with no samples changes nothing and does not close the block being gathered.
  if (Shape.Samples <= 0) return;
  // One sample of one plane: an interleaved block's planes hold every channel.
  const int SampleBytes = av::av_get_bytes_per_sample(static_cast<AVSampleFormat>(AFrame.format)) *
                          (Shape.Planar ? 1 : Shape.Channels);
  // A change of shape, or a block too full for this frame, closes the current block and starts a
  // new one.
  if (!Gathers(Shape, SampleBytes)) {
    HandOverGathered();
    StartBlock(Shape, SampleBytes);
  }
  Append(AFrame);
  // A block is handed over as soon as it reaches GatheredSamples.
  if (FGathering.Shape.Samples >= GatheredSamples) HandOverGathered();
}

void TLoudnessMeterThread::HandOverGathered() {
  // An empty block is dropped rather than queued, because zero samples would read as the end
  // marker.
  if (!FIsGathering) return;
  FIsGathering = false;
  if (FGathering.Shape.Samples > 0) HandOver(std::move(FGathering));
  FGathering = TBlock{};
}

// Waits while MeterQueueLimit blocks are queued. FAdderWaits tells the measurer to notify, and
// notifying only a side that waits keeps wake-ups rare.
void TLoudnessMeterThread::HandOver(TBlock&& ABlock) {
  std::unique_lock<std::mutex> Guard(FMutex);
  while (FQueue.size() >= MeterQueueLimit) {
    FAdderWaits = true;
    FHasRoom.wait(Guard);
  }
  FAdderWaits = false;
  FQueue.push_back(std::move(ABlock));
  if (FMeasurerWaits) FHasBlock.notify_one();
}

// Runs on FThread. It takes blocks in queue order, measures each one without holding the lock, and
// returns on the end marker. Only this thread touches the meter until Finish has joined it.
void TLoudnessMeterThread::Measure() {
  std::vector<const uint8_t*> Planes;
  for (;;) {
    TBlock Block;
    {
      std::unique_lock<std::mutex> Guard(FMutex);
      while (FQueue.empty()) {
        FMeasurerWaits = true;
        FHasBlock.wait(Guard);
      }
      FMeasurerWaits = false;
      Block = std::move(FQueue.front());
      FQueue.pop_front();
      if (FAdderWaits) FHasRoom.notify_one();
    }
    // A measurable block of zero samples is the end marker queued by Finish.
    if (Block.Measurable && Block.Shape.Samples == 0) return;
    // An unmeasurable block stands for a frame in a format the meter does not take.
    if (!Block.Measurable) {
      FMeter.Add(TSampleBlock{nullptr, 1, 1, 1, TSampleKind::Float, false});  // marks the meter failed
      continue;
    }
    // The planes start PlaneBytes apart in Block.Data, and the pointer array is reused from block
    // to block.
    const int Count = Block.Shape.Planar ? Block.Shape.Channels : 1;
    Planes.resize(Count);
    for (int P = 0; P < Count; ++P) Planes[P] = Block.Data.data() + Block.PlaneBytes * P;
    Block.Shape.Planes = Planes.data();
    FMeter.Add(Block.Shape);
    std::lock_guard<std::mutex> Guard(FMutex);
    // The buffer goes back for StartBlock to reuse. At most MeterQueueLimit buffers are kept; any
    // further buffer is freed with the block.
    if (FSpare.size() < MeterQueueLimit) FSpare.push_back(std::move(Block.Data));
  }
}

// Only the first call hands over the rest and joins the thread. Later calls find the thread not
// joinable and only return the meter.
TLoudnessMeter& TLoudnessMeterThread::Finish() {
  if (FThread.joinable()) {
    HandOverGathered();
    HandOver(TBlock{});  // Samples 0, measurable: the end
    FThread.join();
  }
  return FMeter;
}
