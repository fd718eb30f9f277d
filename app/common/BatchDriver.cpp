#include "BatchDriver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "AVUtilHlpr.h"
#include "CodecThreads.h"
#include "ContainerTags.h"
#include "ConvertWorkflow.h"
#include "DesktopTrash.h"
#include "FileKind.h"
#include "GainTags.h"
#include "LoudnessScan.h"
#include "InputDamage.h"
#include "ExtraOptions.h"
#include "MediaCheck.h"
#include "MyUtils.h"
#include "OutputPlan.h"
#include "QualityChoice.h"
#include "Settings.h"

namespace fs = std::filesystem;

// One converter component with at most one task: the file it has opened or converts.
struct TBatchDriver::TLane {
  enum class TState { Idle, Opened, Running, Ended };
  TRvAVConverter Converter;
  TState State = TState::Idle;  // under the driver's lock
  // Set by the driver's thread only, under the driver's lock; an atomic, as a log
  // handler reads it without that lock.
  std::atomic<int32_t> File{-1};
  std::atomic<bool> StopSent{false};
  // The running file's output until it is published or removed, and the name its
  // output was made from: the driver's thread's.
  TPartFile Part;
  std::string OutputBase;
  // With ReplayGain: the running file's loudness, fed by its task's thread as the
  // audio is encoded and read by the driver's thread once the task is freed (the end
  // of the run orders the two), and the album it belongs to.
  std::unique_ptr<TLoudnessMeterThread> Meter;
  TAlbumKey AlbumKey;
  // An output other than MP3: the tags and pictures written into its part once it is
  // whole, taken from the input while its probe is open (an AAC's with the encoder's
  // priming and padding once it has ended); the driver's thread's.
  std::optional<TContainerTagSet> Tags;
  // Whether the run encoded its audio (rather than copying it), and whether its encoder
  // took sound and made packets of it: read from the task before it is freed; the
  // driver's thread's.
  bool Encoded = false;
  bool WroteSound = false;
};

namespace {

constexpr int WavProbePackets = 8;

// Writes and removes a file in AFolder: the one sure test that outputs can go there.
bool FolderTakesFiles(const std::string& AFolder, std::string& AReason) {
  std::string Probe = AFolder + "/.pemmet-write-test-XXXXXX";
  const int Fd = mkstemp(Probe.data());
  if (Fd < 0) {
    AReason = std::strerror(errno);
    return false;
  }
  close(Fd);
  unlink(Probe.c_str());
  return true;
}

// With ReplaceExisting a file at an output's name is no obstacle; a folder or anything
// else that a rename cannot replace still is.
bool NotReplaceable(const std::string& AFileName) {
  std::error_code Error;
  const fs::file_status Status = fs::symlink_status(AFileName, Error);
  if (Error || Status.type() == fs::file_type::not_found) return false;
  return Status.type() != fs::file_type::regular && Status.type() != fs::file_type::symlink;
}

// The libraries check whether the samples of a PCM WAV are really a compressed stream
// (MP3, AC-3, DTS under a PCM header) by probing its packets until about a megabyte
// has been read: for a short file that is the whole file, scanned again at every
// doubling, which costs more than converting it. Such a stream shows itself in its
// first frames, so a few packets decide: six-channel AC-3 needs four (16 KiB); eight
// keep a margin for formats of larger frames, at half the cost of sixteen.
int32_t InputProbeLimit(const std::string& AInput) {
  return LowerCase(ExtractFileExt(AInput)) == ".wav" ? WavProbePackets : -1;
}

// The front ends name the file beside its message: a message that starts with the
// file's name (the libraries' do) gives it up.
std::string WithoutInputName(const std::string& AMessage, const std::string& AInput) {
  const std::string Lead = AInput + ": ";
  return AMessage.compare(0, Lead.size(), Lead) == 0 ? AMessage.substr(Lead.size()) : AMessage;
}

// The last part of a URL's path, without its query and fragment.
std::string UrlFileName(const std::string& AUrl) {
  std::string Path = AUrl.substr(0, AUrl.find_first_of("?#"));
  const size_t Scheme = Path.find("://");
  if (Scheme != std::string::npos) Path = Path.substr(Scheme + 3);
  const size_t Slash = Path.rfind('/');
  const std::string Name = Slash == std::string::npos ? std::string() : Path.substr(Slash + 1);
  return Name.empty() || Name == "." || Name == ".." ? "stream" : Name;
}

// The folder an album's files share; a URL's is none.
std::string FolderOf(const TFileState& AFile) {
  return AFile.Url ? std::string() : fs::path(AFile.Input).parent_path().lexically_normal().string();
}

// A file's name in messages; a track's with its number.
std::string NameOfFile(const TFileState& AFile) {
  const std::string Name = ExtractFileName(AFile.Input);
  return AFile.Track.IsTrack() ? Name + FormatText(" track %d", AFile.Track.Number) : Name;
}

}  // namespace

// The processors this process may use: a job scheduler's or taskset's share of them.
int DefaultJobs() { return ProcessorsAvailable(); }

// ---------------------------------------------------------------------------
// Set-up

TBatchDriver::TBatchDriver(const TBatchSettings& ASettings, TBatchReporter& AReporter)
    : FSettings(ASettings), FFormat(&FormatNamed(ASettings.Format)), FReporter(AReporter),
      FExtras(ASettings.CopyExtras, ASettings.ExtractCover) {
  FJobs = FSettings.Jobs < 0 ? DefaultJobs() : FSettings.Jobs;
  const int Lanes = std::max(FJobs, 1) + std::max(FSettings.LookAhead, 0);
  for (int I = 0; I < Lanes; ++I) {
    FLanes.push_back(std::make_unique<TLane>());
    BindEvents(*FLanes.back());
  }
}

TBatchDriver::~TBatchDriver() {
  for (auto& Lane : FLanes) Lane->Converter.StopConversion();
  for (auto& Lane : FLanes) Lane->Converter.ClearTasks();
  std::lock_guard<std::mutex> Guard(FMutex);
  TellQueuedLinesLocked();
}

void TBatchDriver::BindEvents(TLane& ALane) {
  TRvAVConverter& C = ALane.Converter;
  C.SetLogLevel(FSettings.LogLevel);
  // A stop reaches every task at once, also one whose input is still opening.
  C.SetStopSource(&FStopRequested);
  C.SetNetworkTimeout(FSettings.NetworkTimeoutSeconds);
  // On the driver's own thread (-j 0) a stop request is seen at the next progress
  // report: a shorter interval keeps a stop within a fraction of a second.
  C.SetProgressInterval(FJobs == 0 ? 100 : 250);
  C.OnProgress = [this, &ALane](int32_t, int32_t, int32_t, int32_t ACurrentMs, float, float, int64_t,
                                int32_t ATotalMs) { OnProgress(ALane, ACurrentMs, ATotalMs); };
  C.OnTerminate = [this, &ALane](int32_t AIndex, bool AFinished, bool AException, const std::string& AMessage) {
    OnTerminate(ALane, AIndex, AFinished, AException, AMessage);
  };
  C.OnLog = [this, &ALane](int32_t AIndex, TLogLevel ALevel, const std::string& AMsg) {
    QueueLogLine(ALane, AIndex, ALevel, AMsg);
  };
}

// A log handler may run inside a codec call, under the codec lock, which the driver's
// thread and its reporter may want while they hold the driver's lock: the line is only
// queued here, and told under the driver's lock by the next report.
void TBatchDriver::QueueLogLine(TLane& ALane, int32_t AIndex, TLogLevel ALevel, const std::string& AMsg) {
  // The engine reports the message that ended a run at the quiet level; the result
  // line tells it, so it is not printed twice.
  if (ALevel == llQuiet || ALevel > FSettings.LogLevel || AMsg.empty()) return;
  if (AIndex < 0 && FCheckingOptions) return;
  // Every lane hears every library line, as its own task's only on that task's
  // thread. A line of no task is told by the first lane alone, and not at all when
  // another lane's task runs on this thread: that lane tells it with its file's name.
  if (AIndex < 0) {
    if (&ALane != FLanes.front().get()) return;
    const pid_t Thread = Platform::CurrentThreadID();
    for (auto& Other : FLanes)
      if (Other->Converter.TaskOnThread(Thread) >= 0) return;
  }
  // A line of no task that comes while the driver's thread opens a file is that
  // file's (its streams are read by decoding a little).
  int32_t File = AIndex >= 0 ? ALane.File.load() : -1;
  if (AIndex < 0 && std::this_thread::get_id() == FDriverThread.load()) File = FOpening;
  std::lock_guard<std::mutex> Guard(FLogMutex);
  FLogQueue.push_back({File, AMsg});
}

void TBatchDriver::TellQueuedLinesLocked() {
  std::vector<TQueuedLine> Lines;
  {
    std::lock_guard<std::mutex> Guard(FLogMutex);
    Lines.swap(FLogQueue);
  }
  for (const TQueuedLine& Line : Lines) {
    // A damaged file repeats the same warning at every bad block: once per file tells it.
    if (!FToldMessages[Line.File].insert(Line.Text).second) continue;
    if (Line.File >= 0)
      FReporter.Message("[" + EscapeControls(NameOfFile(FFiles[Line.File])) + "] " + Line.Text);
    else
      FReporter.Message(Line.Text);
  }
}

bool TBatchDriver::LoadLibraries(std::string& AError) {
  // The libraries are the process's; every lane installs its log level on them.
  for (auto& Lane : FLanes)
    if (!Lane->Converter.LoadLibraries(Platform::ProgramFolder() + "lib", true)) {
      AError = "the codec libraries cannot be loaded: " + Lane->Converter.LastErrorText();
      return false;
    }
  return true;
}

bool TBatchDriver::PrepareOutputFolder(std::string& AError) {
  FOutputFolder = FSettings.OutputFolder;
  if (FOutputFolder.empty() && !FSettings.SameFolder) {
    // The window's settings decide what the caller leaves open.
    TSettings Settings;
    Settings.Load();
    FOutputFolder = Settings.Output;
    FSettings.SameFolder = Settings.SameFolder;
  }
  if (FSettings.SameFolder) return true;
  while (FOutputFolder.size() > 1 && FOutputFolder.back() == '/') FOutputFolder.pop_back();
  std::error_code Error;
  fs::create_directories(FOutputFolder, Error);
  if (Error) {
    AError = "cannot create the output folder " + FOutputFolder + ": " + Error.message();
    return false;
  }
  if (!fs::is_directory(FOutputFolder, Error)) {
    AError = "the output folder " + FOutputFolder + " is not a folder";
    return false;
  }
  std::string Reason;
  if (!FolderTakesFiles(FOutputFolder, Reason)) {
    AError = "cannot write to the output folder " + FOutputFolder + ": " + Reason;
    return false;
  }
  CleanFolderOnce(FOutputFolder);
  return true;
}

// The parts that runs killed before their end left in a folder go before this run
// writes there.
void TBatchDriver::CleanFolderOnce(const std::string& AFolder) {
  if (!FCleanedFolders.insert(AFolder).second) return;
  const int Removed = RemoveStaleParts(AFolder);
  if (Removed > 0) {
    std::lock_guard<std::mutex> Guard(FMutex);
    TellQueuedLinesLocked();
    FReporter.Message(FormatText("Removed %d unfinished output(s) that an interrupted run left in ", Removed) +
                      AFolder);
  }
}

bool TBatchDriver::CheckExtraOptions(std::string& AError) {
  TCheckedOptions Checked;
  // The libraries tell of a value they refuse in their own words; the refusal says it
  // once, naming the option and what it takes.
  FCheckingOptions = true;
  const bool Taken = ::CheckExtraOptions(FSettings.ExtraLines, *FFormat, Checked, AError);
  FCheckingOptions = false;
  if (!Taken) return false;
  FChecked = Checked;
  FSettings.Tags.insert(FSettings.Tags.end(), Checked.Tags.begin(), Checked.Tags.end());
  if (Checked.ThreadCount > 0) FSettings.ThreadCount = Checked.ThreadCount;
  FSettings.Reencode = FSettings.Reencode || Checked.EncoderOptions;
  return true;
}

int32_t TBatchDriver::AddFiles(const std::vector<std::string>& AFiles, bool AUrls) {
  std::vector<TLibraryFile> Files;
  Files.reserve(AFiles.size());
  for (const std::string& Input : AFiles) Files.push_back({Input, std::string(), {}});
  return AddLibraryFiles(Files, AUrls);
}

int32_t TBatchDriver::AddLibraryFiles(const std::vector<TLibraryFile>& AFiles, bool AUrls) {
  std::vector<TFileState> New;
  std::vector<TSourceStamp> Stamps;
  New.reserve(AFiles.size());
  std::vector<size_t> SourceOf;  // the place in New of each file's source
  for (const TLibraryFile& Listed : AFiles) {
    if (FSettings.MoveSourcesToTrash && !AUrls) Stamps.push_back(StampOf(Listed.File));
    TFileState File;
    // The tracks of one image listed together have one source, the first's.
    const bool SameImage = Listed.Track.IsTrack() && !New.empty() && New.back().Track.IsTrack() &&
                           New.back().Input == Listed.File;
    SourceOf.push_back(SameImage ? SourceOf.back() : New.size());
    File.Input = Listed.File;
    File.Root = Listed.Root;
    File.Url = AUrls;
    File.Track = Listed.Track;
    File.InputBytes = AUrls ? 0 : std::max<int64_t>(FileSizeOf(Listed.File), 0);
    // The tracks of one image share its size.
    if (File.Track.IsTrack()) File.InputBytes /= std::max(File.Track.Total, 1);
    New.push_back(std::move(File));
  }
  std::lock_guard<std::mutex> Guard(FMutex);
  if (FRunEnded || (FRunBegun && FStopRequested)) return -1;
  // Files that come while Run converts wait until the driver's thread takes them in.
  std::vector<TFileState>& Into = FRunBegun ? FArrived : FFiles;
  const auto First = static_cast<int32_t>(FFiles.size() + FArrived.size());
  Into.reserve(Into.size() + New.size());
  for (size_t I = 0; I < New.size(); ++I) {
    TFileState& File = New[I];
    File.Id = static_cast<int32_t>(FFiles.size() + FArrived.size());
    File.Source = First + static_cast<int32_t>(SourceOf[I]);
    FTotalBytes += File.InputBytes;
    if (I < Stamps.size()) FRelease.Listed(File.Input, Stamps[I]);
    Into.push_back(std::move(File));
  }
  FLaneEnded.notify_all();
  return First;
}

bool TBatchDriver::Withdraw(int32_t AId) {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (FRunEnded || AId < 0 || FWithdrawn.count(AId)) return false;
  const auto Id = static_cast<size_t>(AId);
  const TFileState* File = nullptr;
  if (Id < FFiles.size())
    File = &FFiles[Id];
  else if (Id - FFiles.size() < FArrived.size())
    File = &FArrived[Id - FFiles.size()];
  if (!File || File->Outcome != TFileOutcome::Waiting) return false;
  FWithdrawn.insert(AId);
  return true;
}

void TBatchDriver::TakeArrivedFiles() {
  std::lock_guard<std::mutex> Guard(FMutex);
  for (TFileState& File : FArrived) {
    if (FSettings.ReplayGain == TReplayGain::Album) FAlbums.Listed(File.Id, FolderOf(File));
    FFiles.push_back(std::move(File));
  }
  FArrived.clear();
}

bool TBatchDriver::DropIfWithdrawnLocked(int32_t AFile) {
  if (!FWithdrawn.count(AFile)) return false;
  FAlbums.Ended(AFile);
  const TFileState& File = FFiles[AFile];
  FTotalBytes -= File.InputBytes;
  // A source one of whose outputs was not made stays.
  TSourceStamp Ignored;
  if (FSettings.MoveSourcesToTrash && !File.Url) FRelease.Ended(File.Input, false, Ignored);
  if (File.Opened) {
    FOpenedMs -= File.TotalMs;
    FOpenedBytes -= File.InputBytes;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Running

// Not under the lock: a reporter, called under it, may ask for the stop. A wake-up
// lost to that is made up by the wait's own period.
void TBatchDriver::RequestStop() {
  FStopRequested = true;
  FLaneEnded.notify_all();
}

void TBatchDriver::Run() {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FStartedAt = std::chrono::steady_clock::now();
    FDriverThread = std::this_thread::get_id();
    FRunBegun = true;
    if (FSettings.ReplayGain == TReplayGain::Album)
      for (const TFileState& File : FFiles) FAlbums.Listed(File.Id, FolderOf(File));
  }
  if (FJobs == 0) {
    // The conversions run inside this thread's timers.
    Platform::TMessageLoop::Current()->RunUntil([this] { return Step(); });
    return;
  }
  auto LaneEnded = [this] {
    for (const auto& Lane : FLanes)
      if (Lane->State == TLane::TState::Ended) return true;
    return FStopRequested.load() || !FArrived.empty();
  };
  while (!Step()) {
    std::unique_lock<std::mutex> Guard(FMutex);
    FLaneEnded.wait_for(Guard, std::chrono::milliseconds(100), LaneEnded);
  }
}

// One round of the driver's thread: true once every file has ended.
bool TBatchDriver::Step() {
  TakeArrivedFiles();
  if (FStopRequested) StopLanes();
  // A free slot is filled before an ended lane is cleared: clearing waits for the
  // ended worker, and the next conversion need not wait with it.
  StartOpenedLanes();
  RecycleEndedLanes();
  FinishAlbums();
  if (!FStopRequested) {
    OpenWaitingFiles();
    StartOpenedLanes();
  }
  std::lock_guard<std::mutex> Guard(FMutex);
  TellQueuedLinesLocked();
  if (FSettings.KeepRunning && !FStopRequested) return false;
  if (FNextFile < FFiles.size() || !FArrived.empty()) return false;
  for (const auto& Lane : FLanes)
    if (Lane->State != TLane::TState::Idle) return false;
  FRunEnded = true;
  return true;
}

void TBatchDriver::StartOpenedLanes() {
  for (;;) {
    if (FStopRequested) return;
    TLane* Next = nullptr;
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      int Running = 0;
      for (const auto& Lane : FLanes) {
        if (Lane->State == TLane::TState::Running) ++Running;
        // Files start in the order they were listed.
        if (Lane->State == TLane::TState::Opened && (!Next || Lane->File < Next->File)) Next = Lane.get();
      }
      if (!Next || Running >= std::max(FJobs, 1)) return;
    }
    StartLane(*Next);
  }
}

// A file's end is told here, on the driver's thread, once its lane's task is freed
// and its output closed: what the report says is what is on disk.
void TBatchDriver::RecycleEndedLanes() {
  for (auto& Lane : FLanes) {
    int32_t FileIndex;
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      if (Lane->State != TLane::TState::Ended) continue;
      FileIndex = Lane->File;
    }
    const std::string Damage = DamageOf(*Lane, FFiles[FileIndex]);
    NoteEncodedAudio(*Lane);
    Lane->Converter.ClearTasks();
    FinishOutput(*Lane, FFiles[FileIndex], Damage);
    AfterOutput(FFiles[FileIndex]);
    KeepForAlbum(*Lane, FFiles[FileIndex]);
    std::lock_guard<std::mutex> Guard(FMutex);
    TFileState& File = FFiles[FileIndex];
    Lane->State = TLane::TState::Idle;
    Lane->File = -1;
    TellQueuedLinesLocked();
    FToldMessages.erase(FileIndex);
    AccountEnded(File);
    FReporter.FileEnded(File, TotalsLocked());
  }
}

namespace {

// "5m26s", "1h02m05s": a stopped output's length in its name, in characters every
// file system takes.
std::string StoppedAt(int64_t AMs) {
  const int64_t Seconds = std::max<int64_t>(AMs, 0) / 1000;
  if (Seconds >= 3600)
    return FormatText("%lldh%02lldm%02llds", static_cast<long long>(Seconds / 3600),
                      static_cast<long long>(Seconds / 60 % 60), static_cast<long long>(Seconds % 60));
  return FormatText("%lldm%02llds", static_cast<long long>(Seconds / 60), static_cast<long long>(Seconds % 60));
}

// The libraries name the file they write: the part's name means nothing to the user.
std::string InTermsOfOutput(std::string AMessage, const std::string& APart, const std::string& AOutput) {
  for (size_t At = 0; !APart.empty() && (At = AMessage.find(APart, At)) != std::string::npos; At += AOutput.size())
    AMessage.replace(At, APart.size(), AOutput);
  return AMessage;
}

}  // namespace

// What is left of a file's conversion once its task is freed: a finished output gets
// its name, a failed one goes, and a stopped one goes unless the user keeps stopped
// files (then under a name that says so). An output a player gets no sound from is
// never kept. The file's fields are the driver thread's once its lane has ended.
void TBatchDriver::FinishOutput(TLane& ALane, TFileState& AFile, const std::string& ADamage) {
  if (!ALane.Part.Active()) return;
  TFileOutcome Outcome;
  std::string Message;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    Outcome = AFile.Outcome;
    Message = InTermsOfOutput(AFile.Message, ALane.Part.Path(), AFile.Output);
  }
  const std::string Planned = AFile.Output;
  const bool Finished = Outcome == TFileOutcome::Done || Outcome == TFileOutcome::Damaged;
  // Only these are kept: a finished output, and a stopped one the user keeps.
  bool Keep = Finished || (Outcome == TFileOutcome::Stopped && FSettings.KeepStopped);
  if (Keep && !ALane.Part.StillInPlace()) {
    Outcome = TFileOutcome::Failed;
    Message = "the output was removed while converting";
    Keep = false;
  } else if (Finished && !HoldsSound(ALane)) {
    Outcome = TFileOutcome::Failed;
    Message = "holds no sound (no audio decoded)";
    Keep = false;
  } else if (Finished && !ADamage.empty()) {
    Outcome = TFileOutcome::Damaged;
    Message = ADamage;
  } else if (Outcome == TFileOutcome::Stopped && !Keep) {
    Message = "stopped";
  } else if (Outcome == TFileOutcome::Stopped && !HoldsSound(ALane)) {
    Message = "stopped before any sound was written";
    Keep = false;
  } else if (!Keep && Outcome != TFileOutcome::Failed) {
    // A lane that ended without its file's own end: nothing of it is trusted.
    Outcome = TFileOutcome::Failed;
    Message = "the conversion ended without a result";
  }
  if (Keep && ALane.Tags) {
    std::string Error;
    if (!WriteContainerTags(ALane.Part.Path(), *ALane.Tags, Error)) {
      Outcome = TFileOutcome::Failed;
      Message = "its tags could not be written: " + Error;
      Keep = false;
    }
  }
  std::string Kept;
  if (Keep && Finished && ALane.Meter) {
    std::string Error;
    if (!WriteTrackGain(ALane, AFile, Error)) ReportGainProblem(Error);
  }
  if (Keep) {
    std::string Error;
    Kept = PublishOutput(ALane, AFile, Finished ? Planned : std::string(), Error);
    if (Kept.empty()) {
      Outcome = TFileOutcome::Failed;
      Message = Error;
    }
  }
  ALane.Part.Discard();
  if (Kept != Planned) FNames.Release(Planned);
  std::lock_guard<std::mutex> Guard(FMutex);
  AFile.Outcome = Outcome;
  AFile.Message = Message;
  AFile.Output = Kept;
}

void TBatchDriver::Tell(const std::string& AText) {
  std::lock_guard<std::mutex> Guard(FMutex);
  TellQueuedLinesLocked();
  FReporter.Message(AText);
}

void TBatchDriver::AfterOutput(const TFileState& AFile) {
  TFileOutcome Outcome;
  std::string Output;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    Outcome = AFile.Outcome;
    Output = AFile.Output;
  }
  const bool Made = (Outcome == TFileOutcome::Done || Outcome == TFileOutcome::Damaged) && !Output.empty();
  const bool Extras = (FSettings.CopyExtras || FSettings.ExtractCover) && !FSettings.SameFolder &&
                      (FSettings.KeepStructure || !FSettings.NamePattern.empty());
  if (Made && Extras && !AFile.Url)
    for (const std::string& Problem : FExtras.OutputMade(AFile.Input, Output)) Tell(Problem);
  if (!FSettings.MoveSourcesToTrash || AFile.Url) return;
  // Only an output whole under its final name, from input read whole, that decodes to
  // the source's length lets the source go.
  std::string Problem;
  if (Outcome == TFileOutcome::Done && !Output.empty()) Problem = FOutputCheck(Output, AFile.TotalMs);
  const std::string Name = EscapeControls(ExtractFileName(AFile.Input));
  if (!Problem.empty()) Tell(Name + " stays in place: its output " + Problem);
  if (Outcome == TFileOutcome::Damaged) Tell(Name + " stays in place: it could not be read whole");
  ReleaseSource(AFile, Outcome == TFileOutcome::Done && !Output.empty() && Problem.empty());
}

void TBatchDriver::ReleaseSource(const TFileState& AFile, bool AWhole) {
  TSourceStamp Listed;
  bool Release;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    Release = FRelease.Ended(AFile.Input, AWhole, Listed);
  }
  if (!Release) return;
  const std::string Name = EscapeControls(ExtractFileName(AFile.Input));
  if (!(StampOf(AFile.Input) == Listed)) {
    Tell(Name + " stays in place: it changed while it was converted");
    return;
  }
  std::string Error;
  if (!MoveToTrash(AFile.Input, Error)) {
    Tell(Name + " stays in place: it cannot be moved to the trash: " + Error);
    return;
  }
  std::lock_guard<std::mutex> Guard(FMutex);
  FTrashed.push_back(AFile.Input);
}

std::vector<std::string> TBatchDriver::TrashedSources() const {
  std::lock_guard<std::mutex> Guard(FMutex);
  return FTrashed;
}

// What a finished conversion could not read of its input: empty when it read it whole.
// The figures are the lane's task's until it is freed.
std::string TBatchDriver::DamageOf(TLane& ALane, const TFileState& AFile) {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (AFile.Outcome != TFileOutcome::Done) return std::string();
  }
  TFFmpeg* Task = ALane.Converter.Task(0);
  if (!Task) return std::string();
  const TInputReading Reading = Task->InputReading(0);
  TReadingFigures Figures;
  Figures.DecodedMs = Reading.DecodedUs / 1000;
  Figures.ExpectedMs =
      AFile.Track.IsTrack() ? TrackLengthMs(AFile.Track, Reading.DeclaredUs) : ConvertedLengthMs(Reading.DeclaredUs / 1000);
  Figures.DecodeErrors = Reading.DecodeErrors;
  Figures.ReadErrors = Reading.ReadErrors;
  return ::DamageOf(Figures);
}

// Gives the lane's part AName, or the next free name when something took that one
// meanwhile; an empty AName: the name of a stopped file. The name given, or empty
// with the reason.
std::string TBatchDriver::PublishOutput(TLane& ALane, const TFileState& AFile, const std::string& AName,
                                        std::string& AError) {
  const std::string Ext = FormatExtension(FFormat->Text);
  const std::string Stopped = AName.empty() ? " [stopped at " + StoppedAt(AFile.DoneMs) + "]" : std::string();
  for (uint64_t N = 0;; ++N) {
    std::string Name;
    if (!Stopped.empty())
      Name = FitOutputName(AFile.Output, N == 0 ? Stopped : Stopped + " [" + std::to_string(N) + "]", Ext);
    else
      Name = N == 0 ? AName : FNames.MakeOutputName(ALane.OutputBase, Ext, FormatLabel(FFormat->Text));
    // Only the name an earlier run gave is replaced; a name this batch gave never is.
    const bool Replace = Replaces() && Stopped.empty() && N == 0;
    switch (ALane.Part.Publish(Name, Replace, AError)) {
      case TPartFile::TPublish::Published: FNames.Reserve(Name); return Name;
      case TPartFile::TPublish::Lost: AError = "the output was removed while converting"; return std::string();
      case TPartFile::TPublish::Failed: return std::string();
      case TPartFile::TPublish::NameTaken: FNames.Reserve(Name); break;
    }
  }
}

void TBatchDriver::OpenWaitingFiles() {
  for (auto& Lane : FLanes) {
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      if (Lane->State != TLane::TState::Idle) continue;
    }
    // A file that cannot be opened ends at once; the lane takes the next one.
    while (FNextFile < FFiles.size() && !FStopRequested && !OpenFile(*Lane, static_cast<int32_t>(FNextFile++))) {
    }
    if (FNextFile >= FFiles.size()) return;
  }
}

bool TBatchDriver::OpenFile(TLane& ALane, int32_t AFile) {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (DropIfWithdrawnLocked(AFile)) return false;
  }
  const std::string Input = FFiles[AFile].Input;  // fixed once listed
  const bool Url = FFiles[AFile].Url;
  const TImageTrack Track = FFiles[AFile].Track;
  if (!Track.Refusal.empty()) {
    EndUnstarted(AFile, TFileOutcome::Failed, Track.Refusal);
    return false;
  }
  // A FIFO nobody writes or a device would be waited on or read for ever.
  if (const std::string Kind = Url ? std::string() : NotRegularFileReason(Input); !Kind.empty()) {
    EndUnstarted(AFile, TFileOutcome::Failed, Kind + "; inputs are regular files");
    return false;
  }
  TInputOptions Options;
  ResetInputOptions(Options);
  Options.LocalFiles = !Url;
  Options.ProbePacketLimit = InputProbeLimit(Input);
  Options.Options = FChecked.InputSettings;
  if (Track.IsTrack()) {
    Options.FirstSample = Track.FirstSample;
    Options.SampleCount = Track.Samples;
  }
  TRvAVConverter& C = ALane.Converter;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FOpening = AFile;
  }
  const int32_t Added = C.AddTask(Input, &Options);
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FOpening = -1;
  }
  if (Added < 0 && FStopRequested) {
    EndUnstarted(AFile, TFileOutcome::Stopped, std::string());
    return false;
  }
  if (Added < 0) {
    // A file found in a folder may be anything; one named by the user must convert.
    EndUnstarted(AFile, FFiles[AFile].Root.empty() ? TFileOutcome::Failed : TFileOutcome::Skipped, C.LastErrorText());
    return false;
  }
  TFFmpeg* Task = C.Task(0);
  Task->SetRunsAtOnce(std::max(FJobs, 1));
  if (FSettings.ThreadCount > 0) {
    try {
      Task->SetThreadCount(FSettings.ThreadCount);
    } catch (const std::exception& E) {
      C.ClearTasks();
      EndUnstarted(AFile, TFileOutcome::Failed, E.what());
      return false;
    }
  }
  if (Task->Probe->AudioCount() <= 0) {
    C.ClearTasks();
    EndUnstarted(AFile, FFiles[AFile].Root.empty() ? TFileOutcome::Failed : TFileOutcome::Skipped, "no audio stream");
    return false;
  }
  std::string Existing;
  if (FSettings.SkipExisting && OutputExists(FFiles[AFile], *Task, Existing)) {
    C.ClearTasks();
    EndUnstarted(AFile, TFileOutcome::Skipped, Existing + " exists already");
    return false;
  }
  const int64_t DurationUs = Task->Probe->Context() ? Task->Probe->Context()->duration : 0;
  const int64_t TotalMs = Track.IsTrack() ? TrackLengthMs(Track, DurationUs)
                                          : ConvertedLengthMs(DurationUs > 0 ? DurationUs / 1000 : 0);
  Task->SetEncodeThreads(EncodeThreadsFor(AFile, TotalMs));
  std::lock_guard<std::mutex> Guard(FMutex);
  TFileState& File = FFiles[AFile];
  File.TotalMs = TotalMs;
  File.Opened = true;
  FOpenedMs += File.TotalMs;
  FOpenedBytes += File.InputBytes;
  ALane.State = TLane::TState::Opened;
  ALane.File = AFile;
  CountOpenLocked();
  return true;
}

// A track's length: its own, or to the end of an image of ADurationUs (0 when unknown).
int64_t TBatchDriver::TrackLengthMs(const TImageTrack& ATrack, int64_t ADurationUs) {
  if (ATrack.Samples >= 0) return ATrack.LengthMs();
  if (ADurationUs <= 0 || ATrack.SampleRate <= 0) return 0;
  return std::max<int64_t>(ADurationUs / 1000 - ATrack.FirstSample * 1000 / ATrack.SampleRate, 0);
}

// What will really be converted of an input of ADurationMs: from the start position
// on, at most the recording time. 0 when unknown.
int64_t TBatchDriver::ConvertedLengthMs(int64_t ADurationMs) const {
  if (ADurationMs <= 0) return 0;
  const int64_t LimitMs = FChecked.RecordingUs / 1000;
  int64_t Ms = std::max<int64_t>(ADurationMs - FChecked.StartUs / 1000, 0);
  if (LimitMs > 0) Ms = std::min(Ms, LimitMs);
  return Ms;
}

void TBatchDriver::StartLane(TLane& ALane) {
  TRvAVConverter& C = ALane.Converter;
  const int32_t FileIndex = ALane.File;
  // From here on the file is no longer waiting and cannot be withdrawn.
  bool Withdrawn;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    Withdrawn = DropIfWithdrawnLocked(FileIndex);
    if (!Withdrawn) FFiles[FileIndex].Outcome = TFileOutcome::Running;
  }
  if (Withdrawn) {
    C.ClearTasks();
    std::lock_guard<std::mutex> Guard(FMutex);
    ALane.State = TLane::TState::Idle;
    ALane.File = -1;
    return;
  }
  TOutputOptions Output;
  BuildOptions(FFiles[FileIndex], *C.Task(0), Output);
  PrepareLoudness(ALane, *C.Task(0), Output);
  PrepareContainerTags(ALane, FFiles[FileIndex], *C.Task(0));
  // The output is written under its part's name, which says nothing of its format.
  Output.FormatName = AvailableMuxer(*FFormat, LibraryFormatParts());
  // Named only now and written under a hidden name: what exists at this moment is
  // never overwritten, a file that never starts leaves no output, and nothing
  // appears under the output's name until it is whole.
  std::string Message;
  bool Skip = false;
  ALane.OutputBase = OutputBaseFor(FFiles[FileIndex], *C.Task(0));
  const std::string Name = ClaimOutputFor(FFiles[FileIndex], ALane.OutputBase, ALane.Part, Skip, Message);
  // Outputs are files, also for an input taken as a URL.
  C.Task(0)->SetLocalFiles(true);
  if (Name.empty() || !C.SetTaskOutput(0, ALane.Part.Path(), &Output)) {
    if (!Name.empty()) {
      Message = InTermsOfOutput(C.LastErrorText(), ALane.Part.Path(), Name);
      ALane.Part.Discard();
      FNames.Release(Name);
    }
    C.ClearTasks();
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      ALane.State = TLane::TState::Idle;
      ALane.File = -1;
    }
    EndUnstarted(FileIndex, Skip ? TFileOutcome::Skipped : TFileOutcome::Failed, Message);
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    TFileState& File = FFiles[FileIndex];
    File.Output = Name;
    File.Outcome = TFileOutcome::Running;
    ALane.State = TLane::TState::Running;
    ALane.StopSent = false;
  }
  C.StartConversion(FJobs == 0 ? 0 : 1);
}

void TBatchDriver::StopLanes() {
  for (auto& Lane : FLanes) {
    TLane::TState State;
    int32_t FileIndex;
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      State = Lane->State;
      FileIndex = Lane->File;
    }
    if (State == TLane::TState::Running) {
      if (!Lane->StopSent.exchange(true)) Lane->Converter.StopConversion();
    } else if (State == TLane::TState::Opened) {
      Lane->Converter.ClearTasks();
      bool Withdrawn;
      {
        std::lock_guard<std::mutex> Guard(FMutex);
        Lane->State = TLane::TState::Idle;
        Lane->File = -1;
        Withdrawn = DropIfWithdrawnLocked(FileIndex);
      }
      if (!Withdrawn) EndUnstarted(FileIndex, TFileOutcome::Stopped, std::string());
    }
  }
  while (FNextFile < FFiles.size()) {
    const auto File = static_cast<int32_t>(FNextFile++);
    bool Withdrawn;
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      Withdrawn = DropIfWithdrawnLocked(File);
    }
    if (!Withdrawn) EndUnstarted(File, TFileOutcome::Stopped, "");
  }
}

void TBatchDriver::StopLaneIfAsked(TLane& ALane) {
  if (FStopRequested && !ALane.StopSent.exchange(true)) ALane.Converter.StopConversion();
}

void TBatchDriver::EndUnstarted(int32_t AFile, TFileOutcome AOutcome, const std::string& AMessage) {
  std::lock_guard<std::mutex> Guard(FMutex);
  TFileState& File = FFiles[AFile];
  File.Outcome = AOutcome;
  File.Message = WithoutInputName(AMessage, File.Input);
  TSourceStamp Ignored;
  if (FSettings.MoveSourcesToTrash && !File.Url) FRelease.Ended(File.Input, false, Ignored);
  FAlbums.Ended(AFile);
  // Never opened: its size no longer stands for audio still to come.
  if (!File.Opened) FTotalBytes -= File.InputBytes;
  TellQueuedLinesLocked();
  AccountEnded(File);
  FReporter.FileEnded(File, TotalsLocked());
}

// ---------------------------------------------------------------------------
// The conversion's choices

std::string TBatchDriver::OutputBaseFor(const TFileState& AFile, const TFFmpeg& ATask) const {
  const std::string Own = AFile.Url ? UrlFileName(AFile.Input) : ExtractFileName(AFile.Input);
  const TNameTags Tags =
      FSettings.NamePattern.empty() ? TNameTags() : Mp3TagsOf(ATask.Probe->Context(), ATask.Probe->FirstAudio());
  return OutputBaseOf(FSettings, FOutputFolder, {AFile.Input, AFile.Root, AFile.Track}, Own, Tags);
}

std::string TBatchDriver::ClaimOutputFor(const TFileState& AFile, const std::string& ABase, TPartFile& APart,
                                         bool& ASkip, std::string& AError) {
  ASkip = false;
  if (AFile.Url && FSettings.SameFolder) {
    AError = "a URL has no folder to write beside";
    return std::string();
  }
  const std::string& Base = ABase;
  std::error_code Error;
  const fs::path Folder = fs::path(Base).parent_path();
  if (!Folder.empty() && !fs::is_directory(Folder, Error) && !fs::create_directories(Folder, Error) && Error) {
    AError = Folder.string() + ": " + Error.message();
    return std::string();
  }
  CleanFolderOnce(Folder.empty() ? std::string(".") : Folder.string());
  const std::string Name =
      FNames.ClaimOutput(Base, FormatExtension(FFormat->Text), FormatLabel(FFormat->Text), APart, AError,
                         Replaces() ? TNameTaken(NotReplaceable) : TNameTaken(OutputNameTaken), FSettings.SkipExisting, &ASkip);
  return Name;
}

bool TBatchDriver::Replaces() const { return FSettings.ReplaceExisting && !FSettings.SkipExisting; }

bool TBatchDriver::OutputExists(const TFileState& AFile, const TFFmpeg& ATask, std::string& AName) const {
  // The name the file gets when nothing is in its way.
  AName = MakeOutputName(OutputBaseFor(AFile, ATask), FormatExtension(FFormat->Text), FormatLabel(FFormat->Text),
                         [](const std::string&) { return false; });
  return OutputNameTaken(AName);
}

namespace {

// Options that change the sound: with any of them an MP3 input is encoded again.
bool ChangesTheSound(const TOptionSetting& ASetting) {
  static const char* const Names[] = {"ab", "ar", "ac", "aq", "vol", "acodec", "abr", "b", "af", "async"};
  return std::any_of(std::begin(Names), std::end(Names), [&](const char* N) { return ASetting.Name == N; });
}

// Options that choose the rate control: with any of them "Source" decides nothing.
bool ChoosesTheRate(const TOptionSetting& ASetting) {
  static const char* const Names[] = {"ab", "b", "aq", "abr"};
  return std::any_of(std::begin(Names), std::end(Names), [&](const char* N) { return ASetting.Name == N; });
}

}  // namespace

bool TBatchDriver::CopiesMp3(const TFileState& AFile, const TFFmpeg& ATask) const {
  // A track is cut to the sample, which only decoding does.
  if (ATask.Probe->AudioCount() <= 0 || AFile.Track.IsTrack()) return false;
  // A gain changes the sound.
  if (FSettings.Normalize) return false;
  if (ChooseMp3Rate(FSettings, SourceAudioOf(*ATask.Probe)).Kind != TMp3Rate::TKind::Copy) return false;
  return std::none_of(FChecked.OutputSettings.begin(), FChecked.OutputSettings.end(), ChangesTheSound);
}

// The rate control of ChooseMp3Rate in the record's fields, at the sample rate the MP3
// really gets.
void TBatchDriver::ChooseRateControl(const TFFmpeg& ATask, TOutputOptions& AOutput) {
  const int SampleRate = FChecked.SampleRate > 0 ? Mp3SampleRate(FChecked.SampleRate) : AOutput.AudioSampleRate;
  TSourceAudio Source = SourceAudioOf(*ATask.Probe);
  Source.SampleRate = SampleRate > 0 ? SampleRate : 0;
  // An MP3 encoded again because an option changes its sound keeps its own rate.
  TBatchSettings Settings = FSettings;
  Settings.Reencode = true;
  // The user's own rate option wins over the best setting; the source's stated rate
  // stays beside it, as before the rule.
  const bool OwnRate = std::any_of(FChecked.OutputSettings.begin(), FChecked.OutputSettings.end(), ChoosesTheRate);
  if (OwnRate) Source.Lossless = false;
  const TMp3Rate Rate = ChooseMp3Rate(Settings, Source);
  if (OwnRate && Rate.FromSource && Source.BitRate <= 0) return;
  AOutput.AudioBitrate = -1;
  switch (Rate.Kind) {
    case TMp3Rate::TKind::Variable: AOutput.AudioQuality = static_cast<float>(Rate.VbrQuality); break;
    case TMp3Rate::TKind::Average: AOutput.AudioAverageBitrate = Rate.BitRate; break;
    case TMp3Rate::TKind::Constant:
      AOutput.AudioBitrate = Rate.FromSource ? Rate.BitRate : UsedBitRate(FSettings.BitrateKbits * 1000, SampleRate);
      break;
    case TMp3Rate::TKind::Copy: break;
  }
}

// The window's choices for MP3, brought into MP3's range, in the record's typed
// fields; the user's checked settings are applied after them, so that what the user
// names wins. An MP3 that nothing asks to change keeps its frames: encoding it again
// only loses quality.
// A track's tags from its sheet win over the image's, the user's over both.
TTagPairs TBatchDriver::UserTagsFor(const TFileState& AFile) const {
  TTagPairs Tags = AFile.Track.Tags;
  Tags.insert(Tags.end(), FSettings.Tags.begin(), FSettings.Tags.end());
  return Tags;
}

void TBatchDriver::BuildOptions(const TFileState& AFile, TFFmpeg& ATask, TOutputOptions& AOutput) {
  const TTagPairs Tags = UserTagsFor(AFile);
  if (!FFormat->IsMp3()) {
    BuildFormatOptions(AFile, ATask, Tags, AOutput);
    return;
  }
  BuildOutputOptions(*ATask.Probe, FFormat->Text, AOutput);
  FitToMp3(AOutput);
  TellProblems(CarryTags(*ATask.Probe, FSettings.Id3, Tags, AOutput));
  AOutput.Id3v1 = FSettings.Id3.Version1;
  if (CopiesMp3(AFile, ATask)) {
    AOutput.AudioCodec = "copy";
    AOutput.AudioChannels = AOutput.AudioSampleRate = AOutput.AudioBitrate = -1;
  } else {
    ChooseRateControl(ATask, AOutput);
  }
  AOutput.Options = FChecked.OutputSettings;
}

// The muxers of the other formats write few tags and no pictures: the whole set is
// written into the finished part (FinishOutput). What it repairs or leaves out was told
// when the muxer's tags were taken.
void TBatchDriver::PrepareContainerTags(TLane& ALane, const TFileState& AFile, const TFFmpeg& ATask) {
  ALane.Tags.reset();
  if (FFormat->IsMp3()) return;
  std::vector<std::string> Told;
  ALane.Tags = ContainerTagSetOf(*ATask.Probe, UserTagsFor(AFile), Told);
  ALane.Tags->Id3 = FSettings.Id3;
}

// Files convert side by side while there are as many as conversions at once; a file
// that starts with fewer left (a lone file, a batch's last ones) gets the processors
// the others leave as MP3 block encoders.
// A file shorter than a few blocks gains nothing from them (each block's encoder starts
// afresh and the joiner waits for the first), so it keeps one encoder.
int32_t TBatchDriver::EncodeThreadsFor(int32_t AFile, int64_t ALengthMs) const {
  if (FSettings.ThreadsPerFile > 0) return FSettings.ThreadsPerFile;
  constexpr int64_t ShortestBlockedMs = 20000;
  if (ALengthMs > 0 && ALengthMs < ShortestBlockedMs) return 1;
  int32_t Others = 0;  // files opened or converting besides this one
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    for (const auto& Lane : FLanes)
      Others += Lane->File != AFile && (Lane->State == TLane::TState::Opened || Lane->State == TLane::TState::Running);
  }
  const int64_t Waiting = static_cast<int64_t>(FFiles.size()) - AFile;  // this one and those after it
  const int64_t AtOnce = std::clamp<int64_t>(Others + Waiting, 1, std::max(FJobs, 1));
  // A loudness meter is a busy thread of its own beside the encoders.
  const int64_t Meter = FSettings.ReplayGain != TReplayGain::Off ? 1 : 0;
  return static_cast<int32_t>(std::max<int64_t>(1, DefaultJobs() / AtOnce - Meter));
}

// What the engine counted of the encoded audio, read before the task is freed: whether
// the output holds sound (its encoder took samples and made packets; reading a finished
// output again to learn it cost a short file more than a tenth of its conversion, and a
// copied stream, never decoded, is still read back in FinishOutput), and for an AAC in
// MP4 the priming and padding its iTunSMPB tells players.
void TBatchDriver::NoteEncodedAudio(TLane& ALane) {
  ALane.Encoded = false;
  ALane.WroteSound = false;
  TFFmpeg* Task = ALane.Converter.Task(0);
  if (!Task) return;
  const TAudioTally Tally = Task->AudioTally(0);
  ALane.Encoded = !Tally.Encoder.empty();
  ALane.WroteSound = Tally.Samples > 0 && Tally.Packets > 0;
  if (ALane.Tags && Tally.Encoder == "aac" && Tally.Samples > 0)
    ALane.Tags->Gapless = TGaplessInfo{Tally.Delay, Tally.Padding, Tally.Samples};
}

// Whether a player gets sound from the finished part.
bool TBatchDriver::HoldsSound(const TLane& ALane) { return ALane.Encoded ? ALane.WroteSound : HoldsAudio(ALane.Part.Path()); }

void TBatchDriver::TellProblems(const std::vector<std::string>& AProblems) {
  for (const std::string& Problem : AProblems) {
    std::lock_guard<std::mutex> Guard(FMutex);
    TellQueuedLinesLocked();
    FReporter.Message(Problem);
  }
}

// The same for the other formats: channels and rate in the format's range, the
// quality on its scale, the depth of a lossless source kept by FLAC and WAV. An input
// of the format's codec keeps its packets unless a quality, Reencode or an option that
// changes the sound asks otherwise. The tags go as meta-data, which the muxer writes.
void TBatchDriver::BuildFormatOptions(const TFileState& AFile, TFFmpeg& ATask, const TTagPairs& ATags,
                                      TOutputOptions& AOutput) {
  BuildOutputOptions(*ATask.Probe, FFormat->Text, AOutput);
  FitToFormat(*FFormat, FSettings.KeepSurround, AOutput);
  TellProblems(CarryMetaData(*ATask.Probe, ATags, AOutput));
  const TSourceAudio Source = SourceAudioOf(*ATask.Probe);
  TBatchSettings Settings = FSettings;
  // A gain (--normalize) changes the sound too.
  Settings.Reencode = FSettings.Reencode || FSettings.Normalize ||
                      std::any_of(FChecked.OutputSettings.begin(), FChecked.OutputSettings.end(), ChangesTheSound);
  const TFormatQuality Quality = ChooseFormatQuality(*FFormat, Settings, Source);
  // A track is cut to the sample, which only decoding does.
  if (Quality.Copy && ATask.Probe->AudioCount() > 0 && !AFile.Track.IsTrack()) {
    AOutput.AudioCodec = "copy";
    AOutput.AudioChannels = AOutput.AudioSampleRate = AOutput.AudioBitrate = -1;
  } else {
    ChooseFormatEncoding(Quality.Value, Source.BitDepth, AOutput);
  }
  AOutput.Options.insert(AOutput.Options.end(), FChecked.OutputSettings.begin(), FChecked.OutputSettings.end());
}

// AQuality on the format's scale in the record: a bit rate, a quality level, FLAC's
// compression level and sample size, WAV's PCM codec.
void TBatchDriver::ChooseFormatEncoding(int AQuality, int ASourceDepth, TOutputOptions& AOutput) const {
  switch (FFormat->Scale) {
    case TQualityScale::Kbits: AOutput.AudioBitrate = AQuality * 1000; break;
    case TQualityScale::Level: AOutput.AudioQuality = static_cast<float>(AQuality); break;
    case TQualityScale::Compression:
      AOutput.Options.push_back({"compression_level", std::to_string(AQuality)});
      // FLAC encodes 32-bit samples as 24-bit ones.
      AOutput.Options.push_back({"sample_fmt", KeptBitDepth(*FFormat, ASourceDepth) > 16 ? "s32" : "s16"});
      break;
    case TQualityScale::BitDepth:
      AOutput.AudioCodec = AQuality > 24 ? "pcm_s32le" : AQuality > 16 ? "pcm_s24le" : "pcm_s16le";
      break;
    case TQualityScale::Mp3Rate: break;
  }
}

// MP3 has a few bit rates at each sample rate; the encoder would take the nearest one
// without a word. The one it takes is asked for, and told once.
int TBatchDriver::UsedBitRate(int AAsked, int ASampleRate) {
  const int Rate = FChecked.SampleRate > 0 ? Mp3SampleRate(FChecked.SampleRate) : ASampleRate;
  if (Rate <= 0) return AAsked;
  const int Used = Mp3BitRate(AAsked, Rate);
  if (Used != AAsked && FToldBitRates.insert({AAsked, Used}).second) {
    std::lock_guard<std::mutex> Guard(FMutex);
    TellQueuedLinesLocked();
    FReporter.Message(FormatText("MP3 at %d Hz has no bit rate of %d kbit/s: %d kbit/s is used", Rate, AAsked / 1000,
                                 Used / 1000));
  }
  return Used;
}

// ---------------------------------------------------------------------------
// Events, on the converting threads

void TBatchDriver::OnProgress(TLane& ALane, int32_t ACurrentMs, int32_t ATotalMs) {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    TellQueuedLinesLocked();
    if (ALane.File < 0) return;
    TFileState& File = FFiles[ALane.File];
    const auto Now = std::chrono::steady_clock::now();
    File.DoneMs = ACurrentMs;
    // The engine's total is the input's length or the recording time, whichever it
    // heard of last; the length worked out when the file was opened is the real one.
    if (ATotalMs > 0 && File.TotalMs <= 0) File.TotalMs = ATotalMs;
    if (File.FirstReportMs < 0) {
      File.FirstReportMs = ACurrentMs;
      File.FirstReportAt = Now;
    } else if (const double Wall = std::chrono::duration<double, std::milli>(Now - File.FirstReportAt).count();
               Wall > 0) {
      File.Speed = (ACurrentMs - File.FirstReportMs) / Wall;
    }
    FReporter.FileProgress(File, TotalsLocked());
  }
  // Progress runs on the converting thread, also when that is the driver's own
  // (timer mode): the place where a stop request is sure to be seen.
  StopLaneIfAsked(ALane);
}

void TBatchDriver::OnTerminate(TLane& ALane, int32_t AIndex, bool AFinished, bool AException,
                               const std::string& AMessage) {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (AIndex < 0) {
    ALane.State = TLane::TState::Ended;
    FLaneEnded.notify_all();
    return;
  }
  if (ALane.File < 0) return;
  TFileState& File = FFiles[ALane.File];
  if (AFinished) {
    File.Outcome = TFileOutcome::Done;
    File.DoneMs = std::max(File.DoneMs, File.TotalMs);
  } else if (AException) {
    File.Outcome = TFileOutcome::Failed;
    File.Message = AMessage.empty() ? "the conversion failed" : WithoutInputName(AMessage, File.Input);
  } else {
    File.Outcome = TFileOutcome::Stopped;
  }
  // Told by the driver's thread once the lane is cleared.
}

// ---------------------------------------------------------------------------
// Counting

void TBatchDriver::AccountEnded(TFileState& AFile) {
  switch (AFile.Outcome) {
    case TFileOutcome::Done: ++FDone; break;
    case TFileOutcome::Failed: ++FFailed; break;
    case TFileOutcome::Stopped: ++FStopped; break;
    case TFileOutcome::Skipped: ++FSkipped; break;
    case TFileOutcome::Damaged: ++FDamaged; break;
    default: break;
  }
  FEndedMs += AFile.TotalMs;
}

TBatchTotals TBatchDriver::TotalsLocked() const {
  TBatchTotals T;
  T.Files = static_cast<int32_t>(FFiles.size() + FArrived.size() - FWithdrawn.size());
  T.Done = FDone;
  T.Failed = FFailed;
  T.Stopped = FStopped;
  T.Skipped = FSkipped;
  T.Damaged = FDamaged;
  T.DoneMs = FEndedMs;
  // A file is counted as ended once its lane is cleared; till then, by its progress.
  for (const auto& Lane : FLanes)
    if ((Lane->State == TLane::TState::Running || Lane->State == TLane::TState::Ended) && Lane->File >= 0) {
      const TFileState& File = FFiles[Lane->File];
      T.Running += File.Outcome == TFileOutcome::Running;
      T.DoneMs += std::min(File.DoneMs, File.TotalMs > 0 ? File.TotalMs : File.DoneMs);
    }
  T.TotalMs = FOpenedMs;
  const int64_t UnopenedBytes = FTotalBytes - FOpenedBytes;
  if (UnopenedBytes > 0 && FOpenedBytes > 0) {
    T.TotalMs += static_cast<int64_t>(static_cast<double>(UnopenedBytes) * FOpenedMs / FOpenedBytes);
    T.TotalIsEstimate = true;
  }
  const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStartedAt).count();
  if (T.DoneMs > 0 && T.TotalMs >= T.DoneMs && Elapsed > 0.5)
    T.SecondsLeft = Elapsed * static_cast<double>(T.TotalMs - T.DoneMs) / static_cast<double>(T.DoneMs);
  return T;
}

void TBatchDriver::CountOpenLocked() {
  int Open = 0;
  for (const auto& Lane : FLanes) Open += Lane->State != TLane::TState::Idle;
  FPeakOpen = std::max(FPeakOpen, Open);
}

int TBatchDriver::Count(TFileOutcome AOutcome) const {
  std::lock_guard<std::mutex> Guard(FMutex);
  switch (AOutcome) {
    case TFileOutcome::Done: return FDone;
    case TFileOutcome::Failed: return FFailed;
    case TFileOutcome::Stopped: return FStopped;
    case TFileOutcome::Skipped: return FSkipped;
    case TFileOutcome::Damaged: return FDamaged;
    default: break;
  }
  int Count = 0;
  for (const TFileState& File : FFiles) Count += File.Outcome == AOutcome && !FWithdrawn.count(File.Id);
  return Count;
}

int TBatchDriver::ExitStatus() const {
  if (FStopRequested) return 130;
  const int Good = Count(TFileOutcome::Done) + Count(TFileOutcome::Skipped) +
                   (FSettings.AllowDamaged ? Count(TFileOutcome::Damaged) : 0);
  if (FGainFailures > 0) return 1;
  std::lock_guard<std::mutex> Guard(FMutex);
  return Good == static_cast<int>(FFiles.size() - FWithdrawn.size()) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Loudness

// The meter sees what the encoder gets (or a copied stream's sound), on the task's
// thread; nothing else touches it until the task is freed.
void TBatchDriver::PrepareLoudness(TLane& ALane, const TFFmpeg& ATask, TOutputOptions& AOutput) {
  ALane.Meter.reset();
  if (FSettings.ReplayGain == TReplayGain::Off && !FSettings.Normalize) return;
  const int32_t FileIndex = ALane.File;
  const TFileState& File = FFiles[FileIndex];
  ALane.AlbumKey = AlbumKeyOf(FolderOf(File), Mp3TagsOf(ATask.Probe->Context(), ATask.Probe->FirstAudio()));
  double AlbumGain = 0;
  if (FSettings.Normalize && FSettings.ReplayGain == TReplayGain::Album && !File.Url &&
      AlbumNormalizingGain(FileIndex, AlbumGain)) {
    AOutput.AudioGainDb = AlbumGain;
  } else if (FSettings.Normalize) {
    TLoudnessMeter Before;
    std::string Error;
    if (File.Url) {
      ReportGainProblem("[" + UrlFileName(File.Input) + "] not normalized: a URL is not measured before");
    } else if (!MeasureFileLoudness(File.Input, Before, &FStopRequested, Error)) {
      if (!FStopRequested) ReportGainProblem("[" + ExtractFileName(File.Input) + "] not normalized: " + Error);
    } else if (const TLoudness Loudness = Before.Result(); Loudness.HasLoudness) {
      AOutput.AudioGainDb = NormalizingGainDb(Loudness);
    }
  }
  if (FSettings.ReplayGain == TReplayGain::Off) return;
  ALane.Meter = std::make_unique<TLoudnessMeterThread>();
  TLoudnessMeterThread* Meter = ALane.Meter.get();
  AOutput.OnAudioOutput = [Meter](const AVFrame& AFrame) { Meter->AddFrame(AFrame); };
}

bool TBatchDriver::WriteTrackGain(TLane& ALane, const TFileState& AFile, std::string& AError) {
  const std::string Name = "[" + ExtractFileName(AFile.Input) + "] ";
  const TLoudnessMeter& Meter = ALane.Meter->Finish();
  if (Meter.Failed()) {
    AError = Name + "ReplayGain not written: the sound could not be measured";
    return false;
  }
  TGainTags Tags;
  Tags.Track = Meter.Result();
  if (!Tags.Track->HasLoudness) {
    AError = Name + "ReplayGain not written: too short or silent to measure";
    return false;
  }
  Tags.DropAlbum = FSettings.Normalize;
  Tags.Id3v2Version = FSettings.Id3.Version24 ? 4 : 3;
  if (!WriteGainTags(ALane.Part.Path(), ExtractFileExt(AFile.Output), Tags, AError)) {
    AError = Name + AError;
    return false;
  }
  return true;
}

void TBatchDriver::KeepForAlbum(TLane& ALane, const TFileState& AFile) {
  const std::unique_ptr<TLoudnessMeterThread> Meter = std::move(ALane.Meter);
  if (FSettings.ReplayGain != TReplayGain::Album) return;
  const bool Finished = AFile.Outcome == TFileOutcome::Done || AFile.Outcome == TFileOutcome::Damaged;
  if (Meter && Finished && !AFile.Output.empty() && Meter->Finish().Measured() && !FStopRequested)
    FAlbums.AddTrack(ALane.AlbumKey, {AFile.Id, AFile.Output, std::move(Meter->Finish())});
  FAlbums.Ended(AFile.Id);
}

// An album's gain reaches its files once the last of its folder has ended: each
// finished output's tags are rewritten whole, or it stays as it was.
void TBatchDriver::FinishAlbums() {
  if (FSettings.ReplayGain != TReplayGain::Album) return;
  // A stopped batch has no complete album.
  if (FStopRequested) return;
  for (TAlbum& Album : FAlbums.TakeComplete()) {
    const TLoudness Loudness = Album.Loudness();
    if (!Loudness.HasLoudness) {
      ReportGainProblem("album gain not written for " + (Album.Key.Album.empty() ? Album.Key.Folder : Album.Key.Album) +
                        ": too short or silent to measure");
      continue;
    }
    for (TAlbumTrack& Track : Album.Tracks) {
      TGainTags Tags;
      Tags.Track = Track.Meter.Result();
      Tags.Album = Loudness;
      Tags.Id3v2Version = FSettings.Id3.Version24 ? 4 : 3;
      std::string Error;
      if (!RewriteGainTags(Track.Output, Tags, Error)) ReportGainProblem("album gain not written: " + Error);
    }
  }
}

// An album is normalized as a whole, so its tracks keep their loudness to each other:
// before its folder's first file is encoded, every file of the folder still to convert
// is measured, and each album's gain found.
bool TBatchDriver::AlbumNormalizingGain(int32_t AFile, double& AGainDb) {
  const std::string Folder = FolderOf(FFiles[AFile]);
  auto Found = FAlbumNormalGains.find(Folder);
  if (Found == FAlbumNormalGains.end()) {
    std::map<TAlbumKey, std::vector<std::pair<int32_t, TLoudnessMeter>>> Albums;
    for (size_t I = static_cast<size_t>(AFile); I < FFiles.size() && !FStopRequested; ++I) {
      const TFileState& File = FFiles[I];
      if (File.Url || FolderOf(File) != Folder) continue;
      TLoudnessMeter Meter;
      std::vector<std::pair<std::string, std::string>> Tags;
      std::string Error;
      if (MeasureFileLoudness(File.Input, Meter, &FStopRequested, Error, &Tags))
        Albums[AlbumKeyOf(Folder, Tags)].emplace_back(File.Id, std::move(Meter));
    }
    std::map<int32_t, double>& Gains = FAlbumNormalGains[Folder];
    for (const auto& [Key, Tracks] : Albums) {
      std::vector<const TLoudnessMeter*> Meters;
      for (const auto& Track : Tracks) Meters.push_back(&Track.second);
      const TLoudness Loudness = TLoudnessMeter::Album(Meters);
      if (!Loudness.HasLoudness) continue;
      for (const auto& Track : Tracks) Gains[Track.first] = NormalizingGainDb(Loudness);
    }
    Found = FAlbumNormalGains.find(Folder);
  }
  const auto Gain = Found->second.find(AFile);
  if (Gain == Found->second.end()) return false;
  AGainDb = Gain->second;
  return true;
}

void TBatchDriver::ReportGainProblem(const std::string& AText) {
  ++FGainFailures;
  std::lock_guard<std::mutex> Guard(FMutex);
  TellQueuedLinesLocked();
  FReporter.Message(AText);
}
