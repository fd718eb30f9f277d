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

#include "BatchTypes.h"
#include "ExtraOptions.h"
#include "LibraryWalk.h"
#include "Mp3Tags.h"
#include "OutputNaming.h"
#include "PartFile.h"
#include "RvAVConverter.h"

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
  void ChooseRateControl(const TFFmpeg& ATask, TOutputOptions& AOutput);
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
  bool Replaces() const;
  // With SkipExisting: the output the file would get exists already.
  bool OutputExists(const TFileState& AFile, const TFFmpeg& ATask, std::string& AName) const;
  void OnProgress(TLane& ALane, int32_t ACurrentMs, int32_t ATotalMs);
  void OnTerminate(TLane& ALane, int32_t AIndex, bool AFinished, bool AException, const std::string& AMessage);
  void StopLaneIfAsked(TLane& ALane);
  // Under FMutex.
  void AccountEnded(TFileState& AFile);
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
  // Lock order: a component's lock, then this one. The driver's own thread never
  // calls into a component while it holds this lock.
  mutable std::mutex FMutex;
  std::condition_variable FLaneEnded;
  std::chrono::steady_clock::time_point FStartedAt{};
  int32_t FDone = 0, FFailed = 0, FStopped = 0, FSkipped = 0, FDamaged = 0;
  int64_t FEndedMs = 0;      // audio of the ended files
  int64_t FOpenedMs = 0;     // audio of every file opened so far
  int64_t FOpenedBytes = 0;  // their size
  int64_t FTotalBytes = 0;   // size of every file of the batch
  int FPeakOpen = 0;
  std::thread::id FDriverThread;  // the thread that runs the batch; under FMutex
  int32_t FOpening = -1;          // the file the driver's thread is opening; under FMutex
  std::map<int32_t, std::set<std::string>> FToldMessages;  // log lines told, per file (-1: none); under FMutex
  std::set<std::pair<int, int>> FToldBitRates;  // (asked, used) bit rates told of; the driver's thread's
  std::set<std::string> FCleanedFolders;  // output folders rid of dead runs' parts; the driver's thread's
};
