// pemmet-convert: converts audio and video files to MP3 (or Opus, AAC, Vorbis, FLAC, WAV) from a terminal or a script.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AVCodecHlpr.h"
#include "BatchDriver.h"
#include "ConsoleReport.h"
#include "ConvertArgs.h"
#include "CueImage.h"
#include "DemoMedia.h"
#include "FolderWatch.h"
#include "LibraryWalk.h"
#include "Shards.h"
#include "MediaCheck.h"
#include "MyUtils.h"
#include "OutputFormats.h"
#include "Settings.h"
#include "StopSignals.h"

namespace {

void PrintSummary(const TBatchDriver& ABatch, bool AKeepStopped, double ASeconds) {
  const int Skipped = ABatch.Count(TFileOutcome::Skipped);
  const int Damaged = ABatch.Count(TFileOutcome::Damaged);
  const int Stopped = ABatch.Count(TFileOutcome::Stopped);
  const std::string DamagedText = Damaged > 0 ? FormatText(" %d from damaged input,", Damaged) : std::string();
  const std::string SkippedText = Skipped > 0 ? FormatText(" %d skipped,", Skipped) : std::string();
  const std::string StoppedText =
      Stopped > 0 && !AKeepStopped ? FormatText(" %d stopped (no output),", Stopped) : FormatText(" %d stopped,", Stopped);
  std::printf("%d converted,%s %d failed,%s%s of %zu file(s) in %.1f s\n", ABatch.Count(TFileOutcome::Done),
              DamagedText.c_str(), ABatch.Count(TFileOutcome::Failed), StoppedText.c_str(), SkippedText.c_str(),
              ABatch.Files().size(), ASeconds);
  const TExtrasTally& Extras = ABatch.Extras();
  if (Extras.Copied > 0 || Extras.Existing > 0)
    std::printf("Extras: %d copied into the output folders (%d cover(s) from tags), %d left alone: a file of that "
                "name exists\n",
                Extras.Copied, Extras.Covers, Extras.Existing);
  const std::vector<std::string> Trashed = ABatch.TrashedSources();
  if (!Trashed.empty()) {
    std::string Names;
    for (const std::string& Source : Trashed)
      Names += (Names.empty() ? "" : ", ") + EscapeControls(ExtractFileName(Source));
    std::printf("Moved to the trash: %s\n", Names.c_str());
  }
}

// The command line's files in their order, each folder replaced by the files below it.
std::vector<TLibraryFile> ExpandFolders(const std::vector<std::string>& ANames) {
  std::vector<TLibraryFile> Files;
  for (const std::string& Name : ANames) {
    std::error_code Error;
    if (!std::filesystem::is_directory(Name, Error)) {
      Files.push_back({Name, std::string(), {}});
      continue;
    }
    const TLibraryWalk Walk = WalkLibrary(Name);
    for (const std::string& Problem : Walk.Problems) std::fprintf(stderr, "pemmet-convert: %s\n", Problem.c_str());
    Files.insert(Files.end(), Walk.Files.begin(), Walk.Files.end());
  }
  return Files;
}

// The demo's result, read back from the file it made.
void DescribeOutput(const std::string& AFileName, const std::string& AFormat) {
  const TDecodedSummary Summary = DecodeAudioSummary(AFileName);
  if (!Summary.Ok) {
    std::printf("Reading the output back failed: %s\n", Summary.Error.c_str());
    return;
  }
  std::printf("The %s file decodes to %.3f s, %d Hz, %d channel(s), %lld kbit/s\n",
              FormatNamed(AFormat).ShortName.c_str(), Summary.Seconds,
              Summary.SampleRate, Summary.Channels, static_cast<long long>(Summary.BitRate / 1000));
}

// A stop signal ends the program with 128 + its number, once the batch has stopped in order.
int ExitStatusOf(const TBatchDriver& ABatch, const TStopSignals& ASignals) {
  return ASignals.Received() ? 128 + ASignals.Received() : ABatch.ExitStatus();
}

// The console's reporter, which also keeps the names of the outputs made: a watched
// folder that holds them must not take them for arrivals.
class TWatchReporter : public TBatchReporter {
public:
  explicit TWatchReporter(TBatchReporter& AConsole) : FConsole(AConsole) {}
  // A running file's output is named before it is written: it is known here before it
  // appears, and again at the end in case it took another name.
  void FileProgress(const TFileState& AFile, const TBatchTotals& ATotals) override {
    Keep(AFile.Output);
    FConsole.FileProgress(AFile, ATotals);
  }
  void FileEnded(const TFileState& AFile, const TBatchTotals& ATotals) override {
    Keep(AFile.Output);
    FConsole.FileEnded(AFile, ATotals);
  }
  void Message(const std::string& AText) override { FConsole.Message(AText); }
  bool IsOutput(const std::string& APath) const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FOutputs.count(APath) > 0;
  }

private:
  void Keep(const std::string& AOutput) {
    if (AOutput.empty()) return;
    std::lock_guard<std::mutex> Guard(FMutex);
    FOutputs.insert(AOutput);
  }

  TBatchReporter& FConsole;
  mutable std::mutex FMutex;  // guards FOutputs: the driver's thread adds, the watcher's reads
  std::set<std::string> FOutputs;
};

// Whether APath lies in AFolder or below it, both made absolute and free of links.
bool InsideFolder(const std::string& APath, const std::string& AFolder) {
  std::error_code Error;
  const std::filesystem::path Path = std::filesystem::weakly_canonical(APath, Error);
  const std::filesystem::path Folder = std::filesystem::weakly_canonical(AFolder, Error);
  if (Error || Folder.empty()) return false;
  const auto [FolderEnd, PathAt] = std::mismatch(Folder.begin(), Folder.end(), Path.begin(), Path.end());
  return FolderEnd == Folder.end();
}

// --watch: the batch runs until a stop, fed by the folder's watcher with what arrives.
int RunWatch(const TConvertArgs& AArgs, TStopSignals& ASignals) {
  TConsoleReporter Console(stdout, stderr, isatty(fileno(stdout)));
  TWatchReporter Reporter(Console);
  TBatchDriver Batch(AArgs.Batch, Reporter);
  std::string Error;
  if (!Batch.LoadLibraries(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\n", Error.c_str());
    return 1;
  }
  if (!Batch.CheckExtraOptions(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\nTry 'pemmet-convert --help'.\n", Error.c_str());
    return 2;
  }
  if (!Batch.PrepareOutputFolder(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\n", Error.c_str());
    return 1;
  }
  const std::string Root = AArgs.WatchFolder;
  const std::string Outputs = AArgs.Batch.SameFolder ? std::string() : Batch.OutputFolder();
  const auto Ignore = [&](const std::string& APath) {
    return Reporter.IsOutput(APath) || (!Outputs.empty() && InsideFolder(APath, Outputs));
  };
  TWatchSettings Settings;
  Settings.Folder = Root;
  // A disc image that arrives with its sheet already beside it becomes its tracks.
  const auto AddArrivals = [&](const std::vector<TLibraryFile>& AFiles) {
    std::vector<std::string> Warnings;
    const std::vector<TLibraryFile> Files = ExpandImages(AFiles, AArgs.Batch.Cue, Warnings);
    for (const std::string& Warning : Warnings) Reporter.Message(Warning);
    Batch.AddLibraryFiles(Files);
  };
  TFolderWatch Watch(
      Settings, [&](const std::string& APath) { AddArrivals({{APath, Root}}); },
      [&](const std::string& AText) { Reporter.Message(AText); }, Ignore);
  if (!Watch.Start(Error)) {
    std::fprintf(stderr, "pemmet-convert: --watch: %s\n", Error.c_str());
    return 2;
  }
  ASignals.SetTarget([&Batch, &Watch] {
    Watch.Stop();
    Batch.RequestStop();
  });
  const auto Started = std::chrono::steady_clock::now();
  // What came while no watcher ran: its outputs that exist already are skipped.
  if (AArgs.Batch.SkipExisting) {
    std::vector<TLibraryFile> Present;
    for (const TLibraryFile& File : WalkLibrary(Root).Files)
      if (!Ignore(File.File)) Present.push_back(File);
    AddArrivals(Present);
  }
  std::printf("Watching %s; Ctrl-C stops\n", Root.c_str());
  std::fflush(stdout);
  Batch.Run();
  ASignals.SetTarget(nullptr);
  Watch.Stop();
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  PrintSummary(Batch, AArgs.Batch.KeepStopped, Seconds);
  return ExitStatusOf(Batch, ASignals);
}

int RunBatch(TConvertArgs AArgs, const std::string& ADemoFolder, TStopSignals& ASignals) {
  if (!ADemoFolder.empty()) {
    const std::string Example = ADemoFolder + "/Pemmet example chord.wav";
    if (!WriteDemoWav(Example, 8.0)) {
      std::fprintf(stderr, "pemmet-convert: cannot write the example file %s\n", Example.c_str());
      return 1;
    }
    std::printf("Example input: %s (8 s chord, 44100 Hz stereo WAV)\n", Example.c_str());
    AArgs.Files = {Example};
  }
  TConsoleReporter Reporter(stdout, stderr, isatty(fileno(stdout)));
  TBatchDriver Batch(AArgs.Batch, Reporter);
  std::string Error;
  if (!Batch.LoadLibraries(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\n", Error.c_str());
    return 1;
  }
  if (!ChooseFormat(AArgs.Batch.Format, LibraryFormatParts(), Error)) {
    std::fprintf(stderr, "pemmet-convert: -f: %s\nTry 'pemmet-convert --help'.\n", Error.c_str());
    return 2;
  }
  if (!Batch.CheckExtraOptions(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\nTry 'pemmet-convert --help'.\n", Error.c_str());
    return 2;
  }
  if (!Batch.PrepareOutputFolder(Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\n", Error.c_str());
    return 1;
  }
  ASignals.SetTarget([&Batch] { Batch.RequestStop(); });
  const auto Started = std::chrono::steady_clock::now();
  std::vector<std::string> Warnings;
  const std::vector<TLibraryFile> Files = ExpandImages(ExpandFolders(AArgs.Files), AArgs.Batch.Cue, Warnings);
  for (const std::string& Warning : Warnings) Reporter.Message(Warning);
  Batch.AddLibraryFiles(FilesOfShard(Files, AArgs.Shard));
  std::vector<TLibraryFile> Urls;
  for (const std::string& Url : AArgs.Urls) Urls.push_back({Url, std::string()});
  std::vector<std::string> SharedUrls;
  for (const TLibraryFile& Url : FilesOfShard(Urls, AArgs.Shard)) SharedUrls.push_back(Url.File);
  Batch.AddFiles(SharedUrls, true);
  Batch.Run();
  ASignals.SetTarget(nullptr);
  PrintSummary(Batch, AArgs.Batch.KeepStopped, std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count());
  if (!ADemoFolder.empty())
    for (const TFileState& File : Batch.Files())
      if (File.Outcome == TFileOutcome::Done) DescribeOutput(File.Output, AArgs.Batch.Format);
  return ExitStatusOf(Batch, ASignals);
}

// The batch keeps only a few files open at a time; a higher limit is a second line
// of defence for libraries that open more than one file per input.
void RaiseOpenFileLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max) return;
  Limit.rlim_cur = Limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &Limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  Platform::KeepHeapsCompact();
  TConvertArgs Args;
  std::string Error;
  if (!ParseConvertArgs(std::vector<std::string>(argv + 1, argv + argc), Args, Error)) {
    std::fprintf(stderr, "pemmet-convert: %s\nTry 'pemmet-convert --help'.\n", Error.c_str());
    return 2;
  }
  if (Args.Help) {
    std::fputs(ConvertUsage().c_str(), stdout);
    return 0;
  }
  if (Args.Version) {
    std::printf("pemmet-convert %s (converter component %s)\n", PEMMET_VERSION, TRvAVConverter().GetVersion().c_str());
    return 0;
  }
  if (!Args.SourceRateGiven) {
    TSettings Settings;
    Settings.Load();
    Args.Batch.SourceCbr = Settings.SourceCbr;
  }
  TStopSignals Signals;
  if (!Args.WatchFolder.empty()) return RunWatch(Args, Signals);
  if (!Args.Demo) return RunBatch(Args, std::string(), Signals);

  std::string Folder = std::filesystem::temp_directory_path().string() + "/pemmet-demo-XXXXXX";
  if (!mkdtemp(Folder.data())) {
    std::perror("pemmet-convert: cannot make a folder for the example");
    return 1;
  }
  const int Status = RunBatch(Args, Folder, Signals);
  std::error_code Ignored;
  std::filesystem::remove_all(Folder, Ignored);
  return Status;
}
