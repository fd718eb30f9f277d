// The batch driver every front end converts through: a list of files of any length,
// each opened only when its turn comes. A small pool of converter components ("lanes")
// runs one file each; a lane opens the next waiting file while the others convert, and
// creates its output only right before the conversion starts, so a batch of any size
// holds at most (parallel conversions + look-ahead) inputs and (parallel conversions)
// outputs open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ExtraOptions.h"
#include "LibraryWalk.h"
#include "Mp3Tags.h"
#include "OutputNaming.h"
#include "PartFile.h"
#include "RvAVConverter.h"

// Skipped: its output exists already and the batch was asked to skip such files.
// Damaged: converted, but its input could not be read whole (Message says what was
// lost); the output holds what could be read.
enum class TFileOutcome { Waiting, Running, Done, Failed, Stopped, Skipped, Damaged };

struct TFileState {
  std::string Input;
  std::string Root;     // the folder it was found under; empty when named itself
  bool Url = false;     // Input is a URL the user named as one; otherwise a path
  std::string Output;   // the name its output gets; empty until its conversion starts and when it
                        // leaves no output
  std::string Message;  // why it failed, was damaged, or left no output
  TFileOutcome Outcome = TFileOutcome::Waiting;
  int32_t Id = -1;         // place in the batch, from 0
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

struct TBatchSettings {
  std::string OutputFolder;  // empty and not SameFolder: the settings file's choice
  bool SameFolder = false;
  int Jobs = -1;         // conversions at once; -1: one per processor; 0: on the thread that runs the batch
  int LookAhead = 1;     // files opened ahead of a free conversion slot
  int BitrateKbits = -1;  // constant bit rate; -1: derived from each input
  int VbrQuality = -1;    // 0 (best) .. 9: variable bit rate at LAME's quality level
  int AbrKbits = -1;      // average bit rate
  bool Reencode = false;  // encode MP3 inputs again even when nothing asks for it
  bool KeepStructure = false;  // outputs keep their input's sub-folders below its root
  std::string NamePattern;     // outputs named from tags (see NameFromPattern); empty: the input's name
  bool SkipExisting = false;   // a file whose output exists already is skipped, not numbered
  bool KeepStopped = false;    // a stopped file keeps its shorter output, named as stopped
  bool AllowDamaged = false;   // a damaged input does not make the exit status a failure
  int NetworkTimeoutSeconds = 30;  // connect and read time-out of URL inputs; 0: none
  TId3Choice Id3;         // which ID3 tags the MP3s get
  // "name=value", in the order given; they reach the conversions once CheckExtraOptions took them.
  std::vector<std::string> ExtraLines;
  std::vector<std::pair<std::string, std::string>> Tags;  // win over the input's; an empty value removes one
  int ThreadCount = 0;  // threads of each codec (TCustomFFmpeg::SetThreadCount); 0: the engine's default
  TLogLevel LogLevel = llError;
};

// The number of conversions Jobs = -1 stands for.
int DefaultJobs();

class TBatchDriver {
public:
  TBatchDriver(const TBatchSettings& ASettings, TBatchReporter& AReporter);
  ~TBatchDriver();
  TBatchDriver(const TBatchDriver&) = delete;
  TBatchDriver& operator=(const TBatchDriver&) = delete;

  // Loads the libraries and installs the log. False with the reason.
  bool LoadLibraries(std::string& AError);
  // Checks the extra-options lines (ExtraOptions.h), once the libraries are loaded and
  // before anything is converted. "threads=N" becomes the thread count,
  // "metadata=KEY=VALUE" a tag, an option of the MP3 encoder encodes MP3 inputs again.
  // False with the reason.
  bool CheckExtraOptions(std::string& AError);
  // Makes the output folder (with its parents) and checks that it takes files.
  bool PrepareOutputFolder(std::string& AError);
  // Lists the files; nothing is opened yet. Before Run only. Every name is a path of
  // the file system, opened as a file whatever it starts with, unless AUrls says
  // that the names are URLs.
  void AddFiles(const std::vector<std::string>& AFiles, bool AUrls = false);
  // The same for files found in folders, each with the folder it was found under.
  void AddLibraryFiles(const std::vector<TLibraryFile>& AFiles, bool AUrls = false);
  // Converts every listed file; returns when each has ended.
  void Run();
  // From any thread, also from a reporter's call.
  void RequestStop();
  bool StopRequested() const { return FStopRequested; }

  // After Run, or under the reporter's calls.
  const std::vector<TFileState>& Files() const { return FFiles; }
  int Count(TFileOutcome AOutcome) const;
  // 0 every file converted, 1 one failed or came from a damaged input (unless
  // AllowDamaged), 130 after a stop request.
  int ExitStatus() const;
  const std::string& OutputFolder() const { return FOutputFolder; }
  // The most files that were open (opened or converting) at one time.
  int PeakOpenFiles() const { return FPeakOpen; }

private:
  struct TLane;

  bool Step();
  void StartOpenedLanes();
  void RecycleEndedLanes();
  void OpenWaitingFiles();
  void StopLanes();
  bool OpenFile(TLane& ALane, int32_t AFile);
  void StartLane(TLane& ALane);
  void FinishOutput(TLane& ALane, TFileState& AFile, const std::string& ADamage);
  std::string DamageOf(TLane& ALane, const TFileState& AFile);
  std::string PublishOutput(TLane& ALane, const TFileState& AFile, const std::string& AName, std::string& AError);
  void CleanFolderOnce(const std::string& AFolder);
  void EndUnstarted(int32_t AFile, TFileOutcome AOutcome, const std::string& AMessage);
  void BindEvents(TLane& ALane);
  void BuildOptions(TFFmpeg& ATask, TOutputOptions& AOutput);
  bool CopiesMp3(const TFFmpeg& ATask) const;
  void ChooseRateControl(TOutputOptions& AOutput);
  int UsedBitRate(int AAsked, int ASampleRate);
  int64_t ConvertedLengthMs(int64_t ADurationMs) const;
  // Where a file's output goes and what it is called before the label, the number
  // and the extension are added; the name keeps an extension for them to replace.
  std::string OutputBaseFor(const TFileState& AFile, const TFFmpeg& ATask) const;
  // The output's name from ABase (OutputBaseFor), its part (and folders) created in
  // APart; empty with the reason in AError. With SkipExisting, empty with ASkip set when the name an earlier run
  // gave exists or another run writes it.
  std::string ClaimOutputFor(const TFileState& AFile, const std::string& ABase, TPartFile& APart, bool& ASkip,
                             std::string& AError);
  // With SkipExisting: the output the file would get exists already.
  bool OutputExists(const TFileState& AFile, const TFFmpeg& ATask, std::string& AName) const;
  void QueueLogLine(TLane& ALane, int32_t AIndex, TLogLevel ALevel, const std::string& AMsg);
  void OnProgress(TLane& ALane, int32_t ACurrentMs, int32_t ATotalMs);
  void OnTerminate(TLane& ALane, int32_t AIndex, bool AFinished, bool AException, const std::string& AMessage);
  void StopLaneIfAsked(TLane& ALane);
  // Under FMutex.
  void AccountEnded(TFileState& AFile);
  // Tells the queued log lines, oldest first; before every report, so a file's lines
  // come before its end.
  void TellQueuedLinesLocked();
  TBatchTotals TotalsLocked() const;
  void CountOpenLocked();

  TBatchSettings FSettings;
  TCheckedOptions FChecked;  // the user's lines as CheckExtraOptions left them; fixed before Run
  TBatchReporter& FReporter;
  std::string FOutputFolder;
  int FJobs = 1;
  std::vector<TFileState> FFiles;
  std::vector<std::unique_ptr<TLane>> FLanes;
  size_t FNextFile = 0;  // the first file not yet opened
  TOutputNameReservations FNames;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FCheckingOptions{false};  // the user's options are being tried on scratch objects

  // FMutex guards the files' progress and outcome, the lanes' states and the totals.
  // Lock order: a component's lock, then this one, then the codec lock (a reporter
  // may open a codec). The driver's own thread never calls into a component while it
  // holds this lock, and no log handler takes it.
  mutable std::mutex FMutex;
  std::condition_variable FLaneEnded;
  std::chrono::steady_clock::time_point FStartedAt{};
  int32_t FDone = 0, FFailed = 0, FStopped = 0, FSkipped = 0, FDamaged = 0;
  int64_t FEndedMs = 0;      // audio of the ended files
  int64_t FOpenedMs = 0;     // audio of every file opened so far
  int64_t FOpenedBytes = 0;  // their size
  int64_t FTotalBytes = 0;   // size of every file of the batch
  int FPeakOpen = 0;
  std::atomic<std::thread::id> FDriverThread{};  // the thread that runs the batch
  int32_t FOpening = -1;  // the file the driver's thread is opening; written under FMutex, read there without it
  std::map<int32_t, std::set<std::string>> FToldMessages;  // log lines told, per file (-1: none); under FMutex
  // Log lines heard, with the file each is of (-1: none), not told yet. FLogMutex
  // guards the queue alone and is the last lock taken: log handlers run inside codec
  // calls and take nothing else.
  struct TQueuedLine {
    int32_t File;
    std::string Text;
  };
  std::mutex FLogMutex;
  std::vector<TQueuedLine> FLogQueue;
  std::set<std::pair<int, int>> FToldBitRates;  // (asked, used) bit rates told of; the driver's thread's
  std::set<std::string> FCleanedFolders;  // output folders rid of dead runs' parts; the driver's thread's
};
