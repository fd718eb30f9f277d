// What a front end gives the batch driver and hears from it: the settings of a batch,
// each file's state, the totals and the reporter. Plain values, free of the engine and
// the codec libraries, so a front end's own headers can name them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Id3Choice.h"
#include "LogLevel.h"

// Skipped: its output exists already and the batch was asked to skip such files.
// Damaged: converted, but its input could not be read whole (Message says what was
// lost); the output holds what could be read.
enum class TFileOutcome { Waiting, Running, Done, Failed, Stopped, Skipped, Damaged };

// One track of a disc image that a cue sheet cuts (CueImage.h), or nothing: a file
// converted whole has Number -1.
struct TImageTrack {
  int32_t Number = -1;  // as the sheet numbers it; 0 for sound before the first track
  int32_t Total = 0;    // the sheet's tracks
  int32_t SampleRate = 0;
  int64_t FirstSample = 0;  // at the image's own rate
  int64_t Samples = -1;     // -1: to the image's end
  std::string Sheet;        // the sheet's name, "album.cue", for messages
  std::string Label;        // "01 Title — Performer"
  // The sheet's tags for the track, by their generic names ("title", "track"); they win
  // over the image's own, an empty value removes one.
  std::vector<std::pair<std::string, std::string>> Tags;
  // Not empty: the image is not converted, and this says why, naming the sheet and the
  // track ("[album.cue] track 7 starts at 52:10:00, after the end of album.flac").
  std::string Refusal;
  bool IsTrack() const { return Number >= 0; }
  int64_t LengthMs() const { return SampleRate > 0 && Samples >= 0 ? Samples * 1000 / SampleRate : 0; }
};

// How disc images with a cue sheet are listed: as their tracks (unless Off), a sheet
// that is not UTF-8 read in Charset (empty: the locale's, see DefaultCueCharset).
struct TCueChoice {
  bool Off = false;
  std::string Charset;
};

struct TFileState {
  std::string Input;
  std::string Root;     // the folder it was found under; empty when named itself
  bool Url = false;     // Input is a URL the user named as one; otherwise a path
  std::string Output;   // the name its output gets; empty until its conversion starts and when it
                        // leaves no output
  std::string Message;  // why it failed, was damaged, or left no output
  TFileOutcome Outcome = TFileOutcome::Waiting;
  int32_t Id = -1;         // place in the batch, from 0
  TImageTrack Track;       // the stretch of Input it converts, when Input is a disc image
  // Files that several outputs come from share one Source: the Id of the first of them
  // (the tracks of one image listed together); a file converted whole has its own Id.
  // Input may go only once every file of its Source has ended.
  int32_t Source = -1;
  int64_t InputBytes = 0;  // size on disk, what the batch's estimate rests on
  bool Opened = false;     // its input was opened and its streams read
  int64_t TotalMs = 0;     // the input's duration, 0 when unknown
  int64_t DoneMs = 0;      // converted so far
  double Speed = 0;        // times real time, 0 while unknown
  // The first progress of the file, from which its speed is measured.
  std::chrono::steady_clock::time_point FirstReportAt{};
  int64_t FirstReportMs = -1;
};

// The batch as a whole. The audio total is known for the files opened so far and
// estimated for the others from their size.
struct TBatchTotals {
  int32_t Files = 0;
  int32_t Done = 0;
  int32_t Failed = 0;
  int32_t Stopped = 0;
  int32_t Skipped = 0;
  int32_t Damaged = 0;
  int32_t Running = 0;
  int64_t DoneMs = 0;   // audio converted: ended files whole, running ones so far
  int64_t TotalMs = 0;  // audio of the whole batch
  bool TotalIsEstimate = false;
  double SecondsLeft = -1;  // -1 while unknown
  int32_t Ended() const { return Done + Failed + Stopped + Skipped + Damaged; }
};

// What the batch tells as it goes; called under the batch's lock, from any thread.
// A reporter must not call back into the driver.
class TBatchReporter {
public:
  virtual ~TBatchReporter() = default;
  virtual void FileProgress(const TFileState& AFile, const TBatchTotals& ATotals) = 0;
  virtual void FileEnded(const TFileState& AFile, const TBatchTotals& ATotals) = 0;
  virtual void Message(const std::string& AText) = 0;
};

// ReplayGain 2.0 values written into each output: none, the track's own, or the
// track's and its album's.
enum class TReplayGain { Off, Track, Album };

struct TBatchSettings {
  std::string OutputFolder;  // empty and not SameFolder: the settings file's choice
  bool SameFolder = false;
  int Jobs = -1;         // conversions at once; -1: one per processor; 0: on the thread that runs the batch
  int LookAhead = 1;     // files opened ahead of a free conversion slot
  int BitrateKbits = -1;  // constant bit rate; -1: derived from each input
  int VbrQuality = -1;    // 0 (best) .. 9: variable bit rate at LAME's quality level
  int AbrKbits = -1;      // average bit rate
  // With none of the three: a lossless input, or one of no stated rate, gets 320 kbit/s
  // CBR rather than VBR V0 (QualityChoice.h).
  bool SourceCbr = false;
  // The output format by its name (OutputFormats.h: "mp3", "opus", "aac", "vorbis", "flac", "wav").
  std::string Format = "mp3";
  // On the format's own scale (kbit/s of Opus and AAC, Vorbis' quality level, FLAC's
  // compression level, WAV's bits); -1: "Source", the input kept when it is of the format's
  // codec, else the format's default. MP3 takes the three above instead.
  int Quality = -1;
  // FLAC, WAV, Opus and AAC keep more than two channels; otherwise every output has at most two.
  bool KeepSurround = false;
  // Encode again an input of the output's codec even when nothing asks for it.
  bool Reencode = false;
  bool KeepStructure = false;  // outputs keep their input's sub-folders below its root
  std::string NamePattern;     // outputs named from tags (see NameFromPattern); empty: the input's name
  bool SkipExisting = false;   // a file whose output exists already is skipped, not numbered
  // A file whose output exists already replaces it once the new output is whole (not with
  // SkipExisting, which wins).
  bool ReplaceExisting = false;
  bool KeepStopped = false;    // a stopped file keeps its shorter output, named as stopped
  bool AllowDamaged = false;   // a damaged input does not make the exit status a failure
  // With KeepStructure or a NamePattern: the covers, booklets and scans beside the sources
  // are copied into each output folder once (FolderExtras.h).
  bool CopyExtras = false;
  bool ExtractCover = false;  // the first file's own cover becomes cover.jpg where a folder has none
  // A source goes to the desktop's trash once every output made from it is whole and
  // reads back to its length (SourceRelease.h); a URL never.
  bool MoveSourcesToTrash = false;
  // Run does not end when its list is done: it waits for files added while it runs,
  // until a stop is asked (a watched folder feeds it).
  bool KeepRunning = false;
  int NetworkTimeoutSeconds = 30;  // connect and read time-out of URL inputs; 0: none
  TId3Choice Id3;         // which ID3 tags the MP3s get
  TReplayGain ReplayGain = TReplayGain::Off;
  // Each track's gain (with TReplayGain::Album its album's) applied to the sound before it
  // is encoded, held so the true peak stays at or below -1 dBTP; measured first by a
  // decoding pass.
  bool Normalize = false;
  TCueChoice Cue;         // disc images with a cue sheet: as tracks, and the sheets' charset
  // "name=value", in the order given; they reach the conversions once CheckExtraOptions took them.
  std::vector<std::string> ExtraLines;
  std::vector<std::pair<std::string, std::string>> Tags;  // win over the input's; an empty value removes one
  int ThreadCount = 0;  // threads of each codec (TCustomFFmpeg::SetThreadCount); 0: the engine's default
  // MP3 encoders one file may use (TCustomFFmpeg::SetEncodeThreads); 0: the processors
  // left by the files that convert at once with it.
  int ThreadsPerFile = 0;
  TLogLevel LogLevel = llError;
};

// The number of conversions Jobs = -1 stands for: one per processor this process may use.
int DefaultJobs();
