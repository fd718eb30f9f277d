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

#include "AlbumGain.h"
#include "BatchTypes.h"
#include "ExtraOptions.h"
#include "FolderExtras.h"
#include "LibraryWalk.h"
#include "Mp3Tags.h"
#include "OutputFormats.h"
#include "OutputNaming.h"
#include "PartFile.h"
#include "RvAVConverter.h"
#include "SourceRelease.h"

class TBatchDriver {
public:
  TBatchDriver(const TBatchSettings& ASettings, TBatchReporter& AReporter);
  ~TBatchDriver();
  TBatchDriver(const TBatchDriver&) = delete;
  TBatchDriver& operator=(const TBatchDriver&) = delete;

  // Loads the libraries and installs the log; checks that they have the chosen format's
  // encoder and muxer. False with the reason.
  bool LoadLibraries(std::string& AError);
  // Checks the extra-options lines (ExtraOptions.h), once the libraries are loaded and
  // before anything is converted. "threads=N" becomes the thread count,
  // "metadata=KEY=VALUE" a tag, an option of the format's encoder encodes inputs of its
  // codec again.
  // False with the reason.
  bool CheckExtraOptions(std::string& AError);
  // Makes the output folder (with its parents) and checks that it takes files.
  bool PrepareOutputFolder(std::string& AError);
  // Lists the files; nothing is opened yet. Every name is a path of the file system,
  // opened as a file whatever it starts with, unless AUrls says that the names are
  // URLs. From any thread, also while Run converts: files added then join the batch
  // and are converted in it. Returns the Id of the first file added (the others
  // follow in order), or -1 when the batch takes no more: Run has ended or a stop
  // was asked.
  int32_t AddFiles(const std::vector<std::string>& AFiles, bool AUrls = false);
  // The same for files found in folders, each with the folder it was found under.
  int32_t AddLibraryFiles(const std::vector<TLibraryFile>& AFiles, bool AUrls = false);
  // Takes a file that has not started converting out of the batch, from any thread:
  // it is not converted, reported or counted. False when it has started or ended.
  bool Withdraw(int32_t AId);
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
  // How an output is read back before its source goes to the trash (CheckOutputLength
  // unless a caller says otherwise); before Run.
  void SetOutputCheck(TOutputCheck ACheck) { FOutputCheck = std::move(ACheck); }
  // The sources moved to the trash so far, in order; from any thread.
  std::vector<std::string> TrashedSources() const;
  // What the extras of the output folders came to; after Run.
  const TExtrasTally& Extras() const { return FExtras.Tally(); }

private:
  struct TLane;

  bool Step();
  void TakeArrivedFiles();
  // Under FMutex: a withdrawn file leaves the batch's totals.
  bool DropIfWithdrawnLocked(int32_t AFile);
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
  // After a file's output was finished, before its end is told: the extras of its folder,
  // and its source to the trash when every output of it is whole. The driver's thread's.
  void AfterOutput(const TFileState& AFile);
  void ReleaseSource(const TFileState& AFile, bool AWhole);
  void Tell(const std::string& AText);
  void BindEvents(TLane& ALane);
  void BuildOptions(const TFileState& AFile, TFFmpeg& ATask, TOutputOptions& AOutput);
  bool CopiesMp3(const TFileState& AFile, const TFFmpeg& ATask) const;
  void ChooseRateControl(const TFFmpeg& ATask, TOutputOptions& AOutput);
  void BuildFormatOptions(const TFileState& AFile, TFFmpeg& ATask, const TTagPairs& ATags, TOutputOptions& AOutput);
  void ChooseFormatEncoding(int AQuality, int ASourceDepth, TOutputOptions& AOutput) const;
  void TellProblems(const std::vector<std::string>& AProblems);
  TTagPairs UserTagsFor(const TFileState& AFile) const;
  void PrepareContainerTags(TLane& ALane, const TFileState& AFile, const TFFmpeg& ATask);
  void NoteEncodedAudio(TLane& ALane);
  int32_t EncodeThreadsFor(int32_t AFile, int64_t ALengthMs) const;
  static bool HoldsSound(const TLane& ALane);
  int UsedBitRate(int AAsked, int ASampleRate);
  int64_t ConvertedLengthMs(int64_t ADurationMs) const;
  static int64_t TrackLengthMs(const TImageTrack& ATrack, int64_t ADurationUs);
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
  // Loudness (ReplayGain): the meter a starting file's output gets, the tags of a
  // finished part, the albums that are complete.
  void PrepareLoudness(TLane& ALane, const TFFmpeg& ATask, TOutputOptions& AOutput);
  bool WriteTrackGain(TLane& ALane, const TFileState& AFile, std::string& AError);
  void KeepForAlbum(TLane& ALane, const TFileState& AFile);
  void FinishAlbums();
  void ReportGainProblem(const std::string& AText);
  // With album gain: the gain that normalizes AFile as a part of its album, from a
  // measuring pass over its folder's waiting files (once per folder). False when the
  // file was not among them.
  bool AlbumNormalizingGain(int32_t AFile, double& AGainDb);

  TBatchSettings FSettings;
  TCheckedOptions FChecked;  // the user's lines as CheckExtraOptions left them; fixed before Run
  const TOutputFormat* FFormat;  // FSettings.Format's; fixed
  TBatchReporter& FReporter;
  std::string FOutputFolder;
  int FJobs = 1;
  // Grown only by the driver's thread under FMutex once Run has begun: other threads
  // read it under FMutex, the driver's thread also without.
  std::vector<TFileState> FFiles;
  std::vector<TFileState> FArrived;  // added while Run converts, not yet in FFiles; under FMutex
  std::set<int32_t> FWithdrawn;      // under FMutex
  bool FRunBegun = false;            // under FMutex
  bool FRunEnded = false;            // under FMutex: the batch takes no more files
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
  TAlbumBook FAlbums;  // the albums still to complete; the driver's thread's
  int FGainFailures = 0;  // tags that could not be written; the driver's thread's
  // Per folder measured for album normalization, each file's gain; the driver's thread's.
  std::map<std::string, std::map<int32_t, double>> FAlbumNormalGains;
  std::set<std::string> FCleanedFolders;  // output folders rid of dead runs' parts; the driver's thread's
  TFolderExtras FExtras;  // the driver's thread's
  TOutputCheck FOutputCheck = CheckOutputLength;  // fixed before Run
  TSourceRelease FRelease;              // under FMutex
  std::vector<std::string> FTrashed;    // under FMutex
};
