/*
 * These tests check how the engine reports what it managed to read of an input file. Each case
 * builds a damaged or unusual audio file from generated tones, runs one conversion through
 * TCustomFFmpeg, and checks the TInputReading it returns. The checked values are the duration
 * decoded, the duration the container declares, and the decode and read error counts. Further
 * tests check when the counts become known, how long they last, what out-of-range indexes give,
 * and how an empty input fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "EngineInternals.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes unchanged, so slices of the result can be written back as pieces
// of a valid file.
std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Truncating replaces any earlier content, so writing an empty string leaves a zero-byte file,
// which the empty-input test depends on.
void WriteWholeFile(const std::string& AFileName, const std::string& ABytes) {
  std::ofstream Out(AFileName, std::ios::binary | std::ios::trunc);
  Out << ABytes;
}

// Bytes that are no audio of any kind, the same on every run.
std::string Junk(size_t ASize) {
  std::string Bytes(ASize, '\0');
  uint32_t State = 12345;
  for (char& B : Bytes) {
    // Unsigned arithmetic wraps modulo 2^32, so this step is fully defined and the sequence
    // repeats exactly on every run.
    State = State * 1103515245u + 12345u;
    // Only bits 23 to 30 of the state reach the byte, because the low bits of a generator like
    // this one repeat with short periods.
    B = static_cast<char>(State >> 23);
  }
  return Bytes;
}

class FFmpegReading : public ::testing::Test {
protected:
  // Every test here opens an engine, so the system libraries are loaded before each one.
  void SetUp() override { LoadSystemLibraries(); }

  // Writes a generated tone into this test's temporary directory and returns its full path, so
  // callers need only a name that is unique within the test.
  std::string Tone(const std::string& AName, const std::string& AFormat, const std::string& ACodec, double ASeconds) {
    TToneSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Codec = ACodec;
    Spec.Seconds = ASeconds;
    MakeTone(Spec);
    return Spec.FileName;
  }

  // Converts AIn to AOut (copying the audio when ACodec is "copy") and gives what the
  // engine read of AIn.
  TInputReading Convert(const std::string& AIn, const std::string& AOut, const std::string& ACodec,
                        int64_t AStartUs = 0, int64_t ARecordingUs = INT64_MAX) {
    // The start time is set before the input is added and the codec before the output. The
    // recording time is written straight into the engine's fields because the case table passes it
    // in microseconds.
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    Engine.SetStartTime(AStartUs);
    // A failed open returns a zeroed reading, so the case's own range checks also fail and point
    // at the case's name.
    if (!Engine.AddInputFile(AIn)) {
      ADD_FAILURE() << Engine.LastError();
      return {};
    }
    Engine.SetAudioCodec(ACodec);
    Internals(Engine).RecordingTime = ARecordingUs;
    if (!Engine.AddOutputFile(AOut)) {
      ADD_FAILURE() << Engine.LastError();
      return {};
    }
    Engine.Run(false);
    // Even damaged inputs must not make the run throw: damage has to show up in the counts, never
    // as a failed run.
    EXPECT_FALSE(Internals(Engine).ExceptionRaised) << AIn << ": " << Internals(Engine).ExceptionMessage;
    // The reading is taken after Run returns; the next test shows it survives the run's release of
    // its inputs.
    return Engine.InputReading(0);
  }

  TTempDir Dir;
};

}  // namespace

TEST_F(FFmpegReading, TheEngineCountsWhatItCouldReadOfEachInput) {
  const std::string Whole = Tone("whole.flac", "flac", "flac", 4.0);
  const std::string WholeBytes = ReadWholeFile(Whole);

  // Only the first quarter of the bytes is kept, so the file ends partway through a frame and the
  // last packet cannot decode.
  const std::string Cut = Dir.File("cut.flac");
  WriteWholeFile(Cut, WholeBytes.substr(0, WholeBytes.size() / 4));

  const std::string Spliced = Dir.File("spliced.flac");
  // 60000 bytes of junk go in at the midpoint, so the decoder has to find its way back to valid
  // frames after the damage.
  WriteWholeFile(Spliced, WholeBytes.substr(0, WholeBytes.size() / 2) + Junk(60000) +
                              WholeBytes.substr(WholeBytes.size() / 2));

  // The header still claims four seconds of samples; the file holds the first one. The
  // demuxer then sets the claim aside for an estimate, and marks the packet the end
  // cut short.
  const std::string Wav = Tone("short.wav", "wav", "pcm_s16le", 4.0);
  // This skips the "data" tag and its four-byte size field, then keeps 44100 * 4 = 176400 bytes of
  // samples, which the comment above counts as one second.
  fs::resize_file(Wav, ReadWholeFile(Wav).find("data") + 8 + 44100 * 4);

  const std::string Mp3 = Tone("tone.mp3", "mp3", "libmp3lame", 3.0);

  // An ADTS stream declares no length; the libraries only estimate one from its bit rate.
  const std::string Adts = Tone("tone.aac", "adts", "aac", 2.0);

  // One FLAC frame of 4608 samples at 44100 Hz is 4608000000 / 44100 = 104489 µs. One MP3 frame of
  // 1152 samples is 26122 µs. These widths allow for frame rounding at the ends.
  constexpr int64_t FlacFrameUs = 4608 * 1000000LL / 44100;
  constexpr int64_t Mp3FrameUs = 1152 * 1000000LL / 44100;
  // Each reading must fall within [min, max] for both durations. A declared range of 0..0 means
  // the container gives no usable length.
  struct TCase {
    const char* Name;
    std::string Input;
    std::string Codec;
    int64_t StartUs, RecordingUs;
    int64_t DecodedMinUs, DecodedMaxUs;
    int64_t DeclaredMinUs, DeclaredMaxUs;
    bool DecodeErrors;  // at least one, or none
  } Cases[] = {
      {"whole FLAC", Whole, "libmp3lame", 0, INT64_MAX, 4000000 - FlacFrameUs, 4000000, 4000000, 4000000, false},
      {"FLAC cut short (in a frame)", Cut, "libmp3lame", 0, INT64_MAX, 1, 1500000, 4000000, 4000000, true},
      {"FLAC with junk in the middle", Spliced, "libmp3lame", 0, INT64_MAX, 1000000, 4000000, 4000000, 4000000, true},
      {"WAV whose header claims more than it holds", Wav, "libmp3lame", 0, INT64_MAX, 1000000, 1000000, 0, 0, true},
      {"MP3 copied", Mp3, "copy", 0, INT64_MAX, 3000000 - Mp3FrameUs, 3000000 + 2 * Mp3FrameUs,
       3000000 - Mp3FrameUs, 3000000 + 2 * Mp3FrameUs, false},
      {"FLAC from 1 s for 2 s", Whole, "libmp3lame", 1000000, 2000000, 2000000 - 1000, 2000000 + 1000, 4000000, 4000000,
       false},
      {"ADTS whose length is an estimate", Adts, "libmp3lame", 0, INT64_MAX, 1900000, 2100000, 0, 0, false},
  };
  // N gives each case its own output file, so no run overwrites another's output.
  int N = 0;
  for (const TCase& C : Cases) {
    const TInputReading Read = Convert(C.Input, Dir.File("out" + std::to_string(N++) + ".mp3"), C.Codec, C.StartUs,
                                       C.RecordingUs);
    EXPECT_GE(Read.DecodedUs, C.DecodedMinUs) << C.Name;
    EXPECT_LE(Read.DecodedUs, C.DecodedMaxUs) << C.Name;
    EXPECT_GE(Read.DeclaredUs, C.DeclaredMinUs) << C.Name;
    EXPECT_LE(Read.DeclaredUs, C.DeclaredMaxUs) << C.Name;
    if (C.DecodeErrors)
      EXPECT_GT(Read.DecodeErrors, 0) << C.Name;
    else
      EXPECT_EQ(Read.DecodeErrors, 0) << C.Name;
    // No case expects read failures: every kind of damage here must be counted as decode errors
    // instead.
    EXPECT_EQ(Read.ReadErrors, 0) << C.Name;
  }
}

TEST_F(FFmpegReading, TheCountsAreKeptAfterTheRunAndClearedByInit) {
  const std::string In = Tone("tone.flac", "flac", "flac", 1.0);
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(-1);
  ASSERT_TRUE(Engine.AddInputFile(In)) << Engine.LastError();
  // The declared length is known as soon as the input is opened, while nothing has been decoded
  // before Run.
  EXPECT_EQ(Engine.InputReading(0).DeclaredUs, 1000000) << "known from the opening on";
  EXPECT_EQ(Engine.InputReading(0).DecodedUs, 0);
  ASSERT_TRUE(Engine.AddOutputFile(Dir.File("out.mp3"))) << Engine.LastError();
  Engine.Run(false);
  // Run closes its inputs, yet the counts for index 0 are still answered afterwards.
  EXPECT_EQ(Internals(Engine).InputFileCount, 0) << "the run has let its input go";
  EXPECT_GT(Engine.InputReading(0).DecodedUs, 900000);
  EXPECT_EQ(Engine.InputReading(1).DecodedUs, 0) << "no second input";
  // Indexes past the inputs, negative ones and MAX_FILES itself all give a zeroed reading instead
  // of failing.
  EXPECT_EQ(Engine.InputReading(-1).DecodedUs, 0);
  EXPECT_EQ(Engine.InputReading(MAX_FILES).DecodedUs, 0);
  // Init clears both the decoded and the declared values.
  Engine.Init();
  EXPECT_EQ(Engine.InputReading(0).DecodedUs, 0);
  EXPECT_EQ(Engine.InputReading(0).DeclaredUs, 0);
}

TEST_F(FFmpegReading, AnEmptyInputFailsSayingItIsEmpty) {
  // The extensionless name checks the case where the format can only be found by probing the
  // content.
  for (const char* Name : {"empty.flac", "empty.mp3", "empty.wav", "empty.ogg", "empty"}) {
    const std::string In = Dir.File(Name);
    WriteWholeFile(In, "");
    TCustomFFmpeg Engine;
    Engine.Init();
    Engine.SetVerbose(-1);
    // The open must fail and must leave no input counted.
    EXPECT_FALSE(Engine.AddInputFile(In)) << Name;
    EXPECT_EQ(Internals(Engine).InputFileCount, 0) << Name;
    // The error must not come from the internal fifo code; it must say why the input was refused.
    EXPECT_EQ(Engine.LastError().find("av_fifo"), std::string::npos) << Name << ": " << Engine.LastError();
    // Either wording is accepted, because an empty file can be refused before probing or by
    // probing that finds no format.
    const bool SaysWhy = Engine.LastError().find("empty") != std::string::npos ||
                         Engine.LastError().find("Unknown format") != std::string::npos;
    EXPECT_TRUE(SaysWhy) << Name << ": " << Engine.LastError();
  }
}
