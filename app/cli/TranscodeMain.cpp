// pemmet-transcode: the conversion engine's whole vocabulary from a command line, for
// scripts that need more than MP3 (video, subtitles, presets, stream copy, filters).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "AVFormatHlpr.h"
#include "FFmpeg.h"
#include "FileKind.h"
#include "MyUtils.h"
#include "PartFile.h"
#include "StopSignals.h"
#include "TranscodeArgs.h"

namespace {

// The names the user gave for the hidden ones the engine writes to.
class TFinalNames {
public:
  void Add(const std::string& APartName, const std::string& AFinalName) {
    // The engine hands the libraries "./" + a relative name.
    if (APartName[0] != '/') FNames.emplace_back("./" + APartName, AFinalName);
    FNames.emplace_back(APartName, AFinalName);
  }
  std::string In(std::string AText) const {
    for (const auto& [Part, Final] : FNames)
      for (size_t At = AText.find(Part); At != std::string::npos; At = AText.find(Part, At + Final.size()))
        AText.replace(At, Part.size(), Final);
    return AText;
  }

private:
  std::vector<std::pair<std::string, std::string>> FNames;
};

// The engine's messages: warnings and errors at once, the rest kept for a failure.
class TMessages {
public:
  explicit TMessages(const TFinalNames& ANames) : FNames(ANames) {}
  void Add(int ALevel, const std::string& AText) {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (ALevel <= 0) {
      EndProgressLine();
      std::fprintf(stderr, "%s\n", FNames.In(AText).c_str());
    } else {
      FKept.push_back(FNames.In(AText));
    }
  }
  void PrintKept() {
    std::lock_guard<std::mutex> Guard(FMutex);
    EndProgressLine();
    for (const std::string& Line : FKept) std::fprintf(stderr, "%s\n", Line.c_str());
  }
  void Progress(const std::string& ALine) {
    std::lock_guard<std::mutex> Guard(FMutex);
    std::fprintf(stderr, "\r%s\033[K", ALine.c_str());
    FProgressShown = true;
  }
  void EndProgressLine() {
    if (FProgressShown) std::fputc('\n', stderr);
    FProgressShown = false;
  }

private:
  const TFinalNames& FNames;  // complete before the run starts
  std::mutex FMutex;
  std::vector<std::string> FKept;
  bool FProgressShown = false;
};

[[noreturn]] void UsageError(const std::string& AText) {
  std::fprintf(stderr, "pemmet-transcode: %s\nTry 'pemmet-transcode --help'.\n", AText.c_str());
  std::exit(2);
}

bool Exists(const std::string& AFileName) {
  struct stat Info {};
  return lstat(AFileName.c_str(), &Info) == 0;
}

std::string FolderOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  return Slash == std::string::npos ? "." : AFileName.substr(0, Slash + 1);
}

// An output the engine writes as one file, under its part's name until the run ends.
struct TOutputPart {
  std::string FinalName;
  TPartFile Part;
};

// Adds output AName to the engine: as one file of its own written under a part's name,
// or, for a format that writes no single file (image sequences, devices), as named.
// False with the message printed.
bool AddOutput(TCustomFFmpeg& AEngine, const std::string& AName, bool AOverwrite, TFinalNames& ANames,
               std::vector<TOutputPart>& AParts) {
  // Outputs are always files, whatever their names start with.
  AEngine.SetLocalFiles(true);
  // The user's -f, else the format the final name says: the part's name says none.
  const AVOutputFormat* Format =
      AEngine.GivenOutputFormat() ? AEngine.GivenOutputFormat() : av::av_guess_format(nullptr, AName.c_str(), nullptr);
  const bool OneFile = Format && !(Format->flags & AVFMT_NOFILE);
  if (const std::string Reason = NotRegularFileReason(AName); OneFile && !Reason.empty()) {
    std::fprintf(stderr, "pemmet-transcode: %s %s; outputs are regular files\n", AName.c_str(), Reason.c_str());
    return false;
  }
  if (!AOverwrite && Exists(AName)) {
    std::fprintf(stderr, "pemmet-transcode: %s exists already; -y replaces it\n", AName.c_str());
    return false;
  }
  std::string Target = AName;
  if (OneFile) {
    RemoveStaleParts(FolderOf(AName));
    TOutputPart Output{AName, TPartFile()};
    std::string Error;
    ANames.Add(PartNameFor(AName), AName);
    switch (Output.Part.Create(AName, Error)) {
      case TPartFile::TCreate::Created: break;
      case TPartFile::TCreate::Busy:
        std::fprintf(stderr, "pemmet-transcode: %s is being written by another run\n", AName.c_str());
        return false;
      case TPartFile::TCreate::Failed:
        std::fprintf(stderr, "pemmet-transcode: %s\n", ANames.In(Error).c_str());
        return false;
    }
    Target = Output.Part.Path();
    AEngine.SetOutputFormat(Format);
    AParts.push_back(std::move(Output));
  }
  if (!AEngine.AddOutputFile(Target)) {
    std::fprintf(stderr, "pemmet-transcode: %s\n", ANames.In(AEngine.LastError()).c_str());
    return false;
  }
  return true;
}

// Gives every finished part its final name; false with the messages printed when one
// could not have it. A part the engine removed for holding nothing publishes nothing.
bool PublishOutputs(std::vector<TOutputPart>& AParts, bool AOverwrite) {
  bool AllPublished = true;
  for (TOutputPart& Output : AParts) {
    std::string Error;
    switch (Output.Part.Publish(Output.FinalName, AOverwrite, Error)) {
      case TPartFile::TPublish::Published:
      case TPartFile::TPublish::Lost: break;
      case TPartFile::TPublish::NameTaken:
        std::fprintf(stderr, "pemmet-transcode: %s appeared while it was written; -y replaces it\n",
                     Output.FinalName.c_str());
        AllPublished = false;
        break;
      case TPartFile::TPublish::Failed:
        std::fprintf(stderr, "pemmet-transcode: %s\n", Error.c_str());
        AllPublished = false;
        break;
    }
  }
  return AllPublished;
}

// One option step through the engine: the vocabulary first, then the libraries'.
void ApplyOption(TCustomFFmpeg& AEngine, const TTranscodeStep& AStep) {
  const std::string Given = "-" + AStep.Name + (AStep.Value.empty() ? "" : " " + AStep.Value);
  try {
    if (TCustomFFmpeg::IsNamedOption(AStep.Name)) {
      AEngine.SetOptionByName(AStep.Name, AStep.Value);
    } else if (!AEngine.SetGenericOption(AStep.Name, AStep.Value)) {
      UsageError(Given + ": no option of that name takes that value");
    }
  } catch (const std::exception& E) {
    UsageError(Given + ": " + E.what());
  }
}

int Transcode(const TTranscodeArgs& AArgs, TStopSignals& ASignals) {
  if (!LoadAVLibs(Platform::ProgramFolder() + "lib", true)) {
    std::fprintf(stderr, "pemmet-transcode: the codec libraries cannot be loaded: %s\n", AVLibsError().c_str());
    return 1;
  }
  // Declared before the engine, which uses them to its end and closes every output
  // before a part is discarded.
  TFinalNames Names;
  TMessages Messages(Names);
  std::vector<TOutputPart> Parts;
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(0);
  Engine.SetReplaceSideFiles(AArgs.Overwrite);
  Engine.SetNetworkTimeout(AArgs.TimeoutSeconds);
  Engine.SetOnLog([&Messages](TCustomFFmpeg*, int ALevel, const std::string& AText) { Messages.Add(ALevel, AText); });
  if (isatty(fileno(stderr)))
    Engine.SetOnProgress([&Messages](TCustomFFmpeg*, int AFrame, int, int ADoneMs, float, float ABitRate,
                                     int64_t ASize, int ATotalMs) {
      std::string Line = "time " + FormatDuration(ADoneMs);
      if (ATotalMs > 0) Line += " of " + FormatDuration(ATotalMs);
      if (AFrame > 0) Line += FormatText("  frame %d", AFrame);
      Line += FormatText("  size %lld kB  %.1f kbit/s", static_cast<long long>(ASize / 1024), ABitRate);
      Messages.Progress(Line);
    });

  // From here a stop signal reaches every wait: an input that opens slowly, a server
  // that does not answer.
  ASignals.SetTarget([&Engine] { Engine.Stop(); });
  auto Failed = [&ASignals] { return ASignals.Received() ? 128 + ASignals.Received() : 1; };
  for (const TTranscodeStep& Step : AArgs.Steps) {
    switch (Step.Kind) {
      case TTranscodeStepKind::Option: ApplyOption(Engine, Step); break;
      case TTranscodeStepKind::Input:
        // Opening a FIFO nobody writes, or reading a device, would never end.
        if (const std::string Reason = NotRegularFileReason(Step.Value); !Reason.empty()) {
          std::fprintf(stderr, "pemmet-transcode: %s %s; inputs are regular files (--url opens a stream)\n",
                       Step.Value.c_str(), Reason.c_str());
          return 1;
        }
        [[fallthrough]];
      case TTranscodeStepKind::UrlInput:
        Engine.SetLocalFiles(Step.Kind == TTranscodeStepKind::Input);
        if (!Engine.AddInputFile(Step.Value)) {
          std::fprintf(stderr, "pemmet-transcode: %s\n", Engine.LastError().c_str());
          return Failed();
        }
        break;
      case TTranscodeStepKind::Output:
        if (!AddOutput(Engine, Step.Value, AArgs.Overwrite, Names, Parts)) return Failed();
        break;
    }
  }
  Engine.Run(false);
  ASignals.SetTarget(nullptr);
  Messages.EndProgressLine();
  // A stop ends the outputs in order, complete and shorter; a failure leaves none.
  const TRunOutcome Outcome = Engine.Outcome();
  const bool Stopped = ASignals.Received() != 0 && !Outcome.Failed;
  if (!Outcome.Finished && !Stopped) {
    if (!Outcome.RefusedSideFile.empty()) {
      std::fprintf(stderr, "pemmet-transcode: %s exists already; -y replaces it\n", Outcome.RefusedSideFile.c_str());
      return ASignals.Received() ? 128 + ASignals.Received() : 1;
    }
    Messages.PrintKept();
    std::fprintf(stderr, "pemmet-transcode: %s\n",
                 Outcome.Message.empty() ? "the conversion failed" : Names.In(Outcome.Message).c_str());
    return ASignals.Received() ? 128 + ASignals.Received() : 1;
  }
  const bool Published = PublishOutputs(Parts, AArgs.Overwrite);
  if (ASignals.Received()) return 128 + ASignals.Received();
  return Published ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TTranscodeArgs Args;
  std::string Error;
  if (!ParseTranscodeArgs(std::vector<std::string>(argv + 1, argv + argc), Args, Error)) UsageError(Error);
  if (Args.Help) {
    std::fputs(TranscodeUsage().c_str(), stdout);
    return 0;
  }
  if (Args.Version) {
    std::printf("pemmet-transcode %s\n", PEMMET_VERSION);
    return 0;
  }
  if (Args.ListOptions) {
    std::fputs(TranscodeOptionList().c_str(), stdout);
    return 0;
  }
  TStopSignals Signals;
  return Transcode(Args, Signals);
}
