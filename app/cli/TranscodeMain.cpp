// pemmet-transcode: the conversion engine's whole vocabulary from a command line, for
// scripts that need more than MP3 (video, subtitles, presets, stream copy, filters).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "FFmpeg.h"
#include "MyUtils.h"
#include "StopSignals.h"
#include "TranscodeArgs.h"

namespace {

constexpr const char* ProgramVersion = "1.0";

// The engine's messages: warnings and errors at once, the rest kept for a failure.
class TMessages {
public:
  void Add(int ALevel, const std::string& AText) {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (ALevel <= 0) {
      EndProgressLine();
      std::fprintf(stderr, "%s\n", AText.c_str());
    } else {
      FKept.push_back(AText);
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

// One option step through the engine: the vocabulary first, then the libraries'.
void ApplyOption(TCustomFFmpeg& AEngine, const TTranscodeStep& AStep) {
  const std::string Given = "-" + AStep.Name + (AStep.Value.empty() ? "" : " " + AStep.Value);
  try {
    if (AStep.Name == "threads") {
      // The vocabulary's entry leaves the count alone; the typed setter takes it.
      int32_t Count = 0;
      if (!ParseInteger(AStep.Value, Count) || Count < 1 || Count > TCustomFFmpeg::MaxThreadCount)
        UsageError(Given + ": threads takes a count from 1 to " + std::to_string(TCustomFFmpeg::MaxThreadCount));
      AEngine.SetThreadCount(Count);
    } else if (TCustomFFmpeg::IsNamedOption(AStep.Name)) {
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
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetVerbose(0);
  TMessages Messages;
  Engine.OnLogHandler = [&Messages](TCustomFFmpeg*, int ALevel, const std::string& AText) {
    Messages.Add(ALevel, AText);
  };
  if (isatty(fileno(stderr)))
    Engine.OnProgressHandler = [&Messages](TCustomFFmpeg*, int AFrame, int, int ADoneMs, float, float ABitRate,
                                           int64_t ASize, int ATotalMs) {
      std::string Line = "time " + FormatDuration(ADoneMs);
      if (ATotalMs > 0) Line += " of " + FormatDuration(ATotalMs);
      if (AFrame > 0) Line += FormatText("  frame %d", AFrame);
      Line += FormatText("  size %lld kB  %.1f kbit/s", static_cast<long long>(ASize / 1024), ABitRate);
      Messages.Progress(Line);
    };

  for (const TTranscodeStep& Step : AArgs.Steps) {
    switch (Step.Kind) {
      case TTranscodeStepKind::Option: ApplyOption(Engine, Step); break;
      case TTranscodeStepKind::Input:
      case TTranscodeStepKind::UrlInput:
        Engine.SetLocalFiles(Step.Kind == TTranscodeStepKind::Input);
        if (!Engine.AddInputFile(Step.Value)) {
          std::fprintf(stderr, "pemmet-transcode: %s\n", Engine.LastError.c_str());
          return 1;
        }
        break;
      case TTranscodeStepKind::Output:
        if (!AArgs.Overwrite && Exists(Step.Value)) {
          std::fprintf(stderr, "pemmet-transcode: %s exists already; -y replaces it\n", Step.Value.c_str());
          return 1;
        }
        // Outputs are always files, whatever their names start with.
        Engine.SetLocalFiles(true);
        if (!Engine.AddOutputFile(Step.Value)) {
          std::fprintf(stderr, "pemmet-transcode: %s\n", Engine.LastError.c_str());
          return 1;
        }
        break;
    }
  }
  ASignals.SetTarget([&Engine] { Engine.Stop(); });
  Engine.Run(false);
  ASignals.SetTarget(nullptr);
  Messages.EndProgressLine();
  if (ASignals.Received()) return 128 + ASignals.Received();
  if (!Engine.Finished) {
    Messages.PrintKept();
    std::fprintf(stderr, "pemmet-transcode: %s\n",
                 Engine.ExceptionMessage.empty() ? "the conversion failed" : Engine.ExceptionMessage.c_str());
    return 1;
  }
  return 0;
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
    std::printf("pemmet-transcode %s\n", ProgramVersion);
    return 0;
  }
  if (Args.ListOptions) {
    std::fputs(TranscodeOptionList().c_str(), stdout);
    return 0;
  }
  TStopSignals Signals;
  return Transcode(Args, Signals);
}
