// pemmet-bench-formats: pemmet-convert writing each output format against the encoder
// command that Debian ships for it, on one generated WAV (ten minutes by default).
//
//   mp3     pemmet-convert -f mp3 -b 192          lame -b 192 in.wav out.mp3
//   opus    pemmet-convert -f opus --quality 128  opusenc --bitrate 128 in.wav out.opus
//   vorbis  pemmet-convert -f vorbis --quality 6  oggenc -q 6 in.wav -o out.ogg
//   flac    pemmet-convert -f flac --quality 5    flac -5 in.wav -o out.flac
//   wav     pemmet-convert -f wav (from a FLAC)   flac -d in.flac -o out.wav
//   aac     pemmet-convert -f aac --quality 192   no command to set it against: its time, and
//                                                 against pemmet-convert's own MP3 run
//   ReplayGain: pemmet-convert -f mp3 -b 192 with and without --replaygain track.
//
// Each side is a whole process, started in turns with the other sides of its group, at
// this program's own priority; medians of the rounds are set against each other, for
// wall time and for peak memory. Each run must leave its output, and the last output of
// each side must decode to the input's length (or the row says WRONG instead of a
// ratio). Inputs are made and outputs decoded by this program started again with a mode
// argument, so that this process never loads a codec library (see BenchProcess.h).
//
//   pemmet-bench-formats [--rounds N] [--minutes M] [--convert PROGRAM] [--keep]
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchAudioMedia.h"
#include "BenchProcess.h"
#include "BenchReport.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// Whole frames, encoder delays and Opus's pre-skip stay well inside this; a lost second
// does not.
constexpr double DurationTolerance = 0.5;
constexpr int64_t FloorSlackKiB = 256;

struct TSettings {
  int Rounds = 5;
  double Minutes = 10;
  std::string Convert = PEMMET_CONVERT_BINARY;
  bool Keep = false;
};

// What a side's output must decode to.
struct TExpectedAudio {
  double Seconds = 0;
  int SampleRate = 44100;
  int Channels = 2;
};

// One side of a group: a command that writes one file, found afterwards by its
// extension in the run's own folder.
struct TSide {
  std::string Name;                   // "pemmet mp3", "lame"
  TCommand Command;                   // without the output, which each run gets fresh
  bool OutputFolderArgument = false;  // pemmet-convert: "-o FOLDER" goes before the input
  std::string Extension;              // of the file the run leaves
  int SampleRate = 44100;             // that the output decodes to
  bool ReplayGainTag = false;         // the output must carry a track gain
};

// The file a finished run left, shared between the run's closure and the check after
// the rounds.
using TLastOutput = std::shared_ptr<std::string>;

std::string CommandText(const TCommand& ACommand) {
  std::string Text;
  for (const std::string& Word : ACommand) Text += (Text.empty() ? "" : " ") + Word;
  return Text;
}

std::vector<std::string> FilesWithExtension(const std::string& AFolder, const std::string& AExtension) {
  std::vector<std::string> Files;
  std::error_code Error;
  for (const fs::directory_entry& Entry : fs::directory_iterator(AFolder, Error))
    if (Entry.is_regular_file() && Entry.path().extension() == AExtension) Files.push_back(Entry.path().string());
  return Files;
}

std::string LastLineOf(const std::string& AFileName) {
  std::ifstream File(AFileName);
  std::string Line, Last = "(none)";
  while (std::getline(File, Line))
    if (!Line.empty()) Last = Line;
  return Last;
}

// The side's command with its output in AFolder: pemmet-convert gets "-o AFolder" before
// its input, a peer the file AFolder/out.EXT at its end.
TCommand CommandInto(const TSide& ASide, const std::string& AFolder) {
  TCommand Command = ASide.Command;
  if (ASide.OutputFolderArgument)
    Command.insert(Command.end() - 1, {"-o", AFolder});
  else
    Command.push_back(AFolder + "/out" + ASide.Extension);
  return Command;
}

// Each run writes into a folder of its own, the previous run's folder going first, so
// the disk holds at most one output per side and no run finds another's file. A run
// that leaves no file, or more than one, or an empty one, fails.
TContender SideContender(const TSide& ASide, const TBenchFolder& AFolder, const std::string& ATag,
                         const TLastOutput& ALast) {
  auto RunNumber = std::make_shared<int>(0);
  return {ASide.Name, [=, &AFolder] {
            std::error_code Ignored;
            if (*RunNumber > 0) fs::remove_all(AFolder.File(FormatText("%s-%d", ATag.c_str(), *RunNumber)), Ignored);
            ALast->clear();
            const std::string Out = AFolder.File(FormatText("%s-%d", ATag.c_str(), ++*RunNumber));
            if (!ASide.OutputFolderArgument) fs::create_directories(Out);
            const TCommand Command = CommandInto(ASide, Out);
            // The peers warn on every run about the chunk of tags in the input WAV; their
            // messages go to the run's log, shown when the run fails.
            const std::string Log = Out + ".log";
            TRunMeasure Measure = RunPipeline({Command}, {Log, true});
            const std::vector<std::string> Files = FilesWithExtension(Out, ASide.Extension);
            if (Measure.Succeeded && (Files.size() != 1 || FileSizeOf(Files[0]) <= 0)) {
              Measure.Succeeded = false;
              Measure.Failure = Out + ": not one " + ASide.Extension + " file with something in it";
            }
            if (Measure.Succeeded)
              *ALast = Files[0];
            else
              Measure.Failure += "; its last message: " + LastLineOf(Log);
            return Measure;
          }};
}

// pemmet-convert -j 1 with the arguments, its output folder put before the input.
TSide PemmetSide(const TSettings& ASettings, const std::string& AName, std::vector<std::string> AArguments,
                 const std::string& AInput, const std::string& AExtension) {
  TSide Side{AName, {ASettings.Convert, "-j", "1"}, true, AExtension};
  Side.Command.insert(Side.Command.end(), AArguments.begin(), AArguments.end());
  Side.Command.push_back(AInput);
  return Side;
}

// A peer writes to the file named last on its command line: "flac -5 in.wav -o" and
// "lame ... in.wav" end so that SideContender appends it.
TSide PeerSide(const std::string& AName, TCommand ACommand, const std::string& AExtension) {
  return {AName, std::move(ACommand), false, AExtension};
}

struct TAudioCheck {
  double DecodedSeconds = 0;
  int SampleRate = 0;
  int Channels = 0;
  bool TagMissing = false;
  std::string Failure;  // the file could not be decoded at all
};

TAudioCheck CheckOutput(const std::string& AFileName, bool AReplayGainTag) {
  TAudioCheck Check;
  if (AFileName.empty()) {
    Check.Failure = "no output";
    return Check;
  }
  try {
    std::istringstream Text(CaptureSelf({"--audio-duration", AFileName}));
    double Probed = 0;
    if (!(Text >> Check.DecodedSeconds >> Probed >> Check.SampleRate >> Check.Channels))
      Check.Failure = "no duration came back";
  } catch (const std::exception& E) {
    Check.Failure = E.what();
  }
  Check.TagMissing = AReplayGainTag && !HasTrackGainTag(AFileName);
  return Check;
}

bool CheckPasses(const TAudioCheck& ACheck, const TExpectedAudio& AExpected) {
  return ACheck.Failure.empty() && !ACheck.TagMissing &&
         std::fabs(ACheck.DecodedSeconds - AExpected.Seconds) <= DurationTolerance &&
         ACheck.SampleRate == AExpected.SampleRate && ACheck.Channels == AExpected.Channels;
}

std::string DescribeCheck(const TAudioCheck& ACheck, const TExpectedAudio& AExpected) {
  if (!ACheck.Failure.empty()) return "WRONG: " + ACheck.Failure;
  return FormatText("%.2f s, %d Hz, %d ch%s: %s", ACheck.DecodedSeconds, ACheck.SampleRate, ACheck.Channels,
                    ACheck.TagMissing ? ", NO track gain" : "", CheckPasses(ACheck, AExpected) ? "ok" : "WRONG");
}

// One row of the summary: A against B (or A alone when B is negative), by index into
// its group's sides.
struct TComparison {
  std::string Row;
  int A = 0;
  int B = -1;
};

struct TGroup {
  std::string Title;
  std::vector<TSide> Sides;
  std::vector<TComparison> Comparisons;
};

struct TSideOutcome {
  TContenderResult Result;
  std::string Output;
  bool Right = false;
};

class TSummary {
public:
  void AddRatioRow(const std::string& ARow, const TSideOutcome& AA, const TSideOutcome& AB) {
    if (!AA.Right || !AB.Right) {
      FTable.AddRow({ARow, Time(AA), Time(AB), "WRONG", Memory(AA), Memory(AB), "WRONG"});
      FAllRight = false;
      return;
    }
    // A peer's peak at the floor may be smaller in truth, so the ratio is at least what it shows.
    const std::string MemoryRatio = (AtFloor(AB) && !AtFloor(AA) ? ">= " : "") +
                                    FormatRatio(double(AA.Result.PeakKiB()) / double(AB.Result.PeakKiB()));
    FTable.AddRow({ARow, Time(AA), Time(AB), FormatRatio(AA.Result.MedianWall() / AB.Result.MedianWall()), Memory(AA),
                   Memory(AB), MemoryRatio});
  }
  void AddPlainRow(const std::string& ARow, const TSideOutcome& AA) {
    FTable.AddRow({ARow, AA.Right ? Time(AA) : "WRONG", "-", "-", Memory(AA), "-", "-"});
    FAllRight = FAllRight && AA.Right;
  }
  void AddFailedRow(const std::string& ARow) {
    FTable.AddRow({ARow, "FAILED", "FAILED", "FAILED", "", "", ""});
    FAllRight = false;
  }
  void Print(std::ostream& AOut) const { FTable.Print(AOut); }
  bool AllRight() const { return FAllRight; }

private:
  static std::string Time(const TSideOutcome& AOutcome) { return FormatSeconds(AOutcome.Result.MedianWall()); }
  // A child's peak is never below this process's own (see BenchProcess.h); what the
  // exec'd program adds to it while starting is in the slack.
  static bool AtFloor(const TSideOutcome& AOutcome) {
    return AOutcome.Result.PeakKiB() <= OwnPeakKiB() + FloorSlackKiB;
  }
  static std::string Memory(const TSideOutcome& AOutcome) {
    return (AtFloor(AOutcome) ? "<= " : "") + FormatMiB(AOutcome.Result.PeakKiB());
  }

  TTable FTable{{"", "Pemmet", "peer", "time ratio", "Pemmet peak", "peer peak", "memory ratio"}};
  bool FAllRight = true;
};

// Runs a group's sides in turns, checks each side's last output and prints the group's
// table; a side that fails a run fails the group's rows and no others.
void RunGroup(const TGroup& AGroup, size_t AIndex, const TBenchFolder& AFolder, const TExpectedAudio& AExpected,
              int ARounds, TSummary& ASummary) {
  std::cout << "\n== " << AGroup.Title << '\n';
  std::vector<TContender> Contenders;
  std::vector<TLastOutput> Outputs;
  for (size_t I = 0; I < AGroup.Sides.size(); ++I) {
    const TSide& Side = AGroup.Sides[I];
    std::cout << "  " << Side.Name << ": " << CommandText(CommandInto(Side, "OUT")) << '\n';
    Outputs.push_back(std::make_shared<std::string>());
    Contenders.push_back(SideContender(Side, AFolder, FormatText("group%zu-side%zu", AIndex, I), Outputs.back()));
  }
  std::vector<TContenderResult> Results;
  try {
    Results = RunInTurns(Contenders, ARounds, &std::cout);
  } catch (const std::exception& E) {
    std::cout << "  FAILED: " << E.what() << '\n';
    for (const TComparison& C : AGroup.Comparisons) ASummary.AddFailedRow(C.Row);
    return;
  }
  std::vector<TSideOutcome> Outcomes;
  std::vector<std::string> Heading{""}, Median{"wall time, median"}, Runs{"wall time, runs"}, Cpu{"CPU time, median"},
      Peak{"peak memory"}, Size{"output size"}, Decoded{"output decodes to"};
  for (size_t I = 0; I < AGroup.Sides.size(); ++I) {
    const TAudioCheck Check = CheckOutput(*Outputs[I], AGroup.Sides[I].ReplayGainTag);
    TExpectedAudio Expected = AExpected;
    Expected.SampleRate = AGroup.Sides[I].SampleRate;
    Outcomes.push_back({Results[I], *Outputs[I], CheckPasses(Check, Expected)});
    Heading.push_back(Results[I].Name);
    Median.push_back(FormatSeconds(Results[I].MedianWall()));
    Runs.push_back(FormatRunTimes(Results[I].WallTimes()));
    Cpu.push_back(FormatSeconds(Results[I].MedianCpu()));
    Peak.push_back(FormatMiB(Results[I].PeakKiB()));
    Size.push_back(FormatBytes(FileSizeOf(*Outputs[I])));
    Decoded.push_back(DescribeCheck(Check, Expected));
  }
  TTable Table(Heading);
  for (auto* Row : {&Median, &Runs, &Cpu, &Peak, &Size, &Decoded}) Table.AddRow(*Row);
  std::cout << '\n';
  Table.Print(std::cout);
  for (const TComparison& C : AGroup.Comparisons) {
    if (C.B < 0)
      ASummary.AddPlainRow(C.Row, Outcomes[C.A]);
    else
      ASummary.AddRatioRow(C.Row, Outcomes[C.A], Outcomes[C.B]);
  }
}

std::vector<TGroup> FormatGroups(const TSettings& ASettings, const std::string& AWav, const std::string& AFlac) {
  const auto Pemmet = [&ASettings](const std::string& AName, std::vector<std::string> AArguments,
                                   const std::string& AInput, const std::string& AExtension) {
    return PemmetSide(ASettings, AName, std::move(AArguments), AInput, AExtension);
  };
  TSide ReplayGain = Pemmet("pemmet mp3 --replaygain track", {"-f", "mp3", "-b", "192", "--replaygain", "track"}, AWav,
                            ".mp3");
  ReplayGain.ReplayGainTag = true;
  TSide Opus = Pemmet("pemmet opus", {"-f", "opus", "--quality", "128"}, AWav, ".opus");
  Opus.SampleRate = 48000;
  TSide Opusenc = PeerSide("opusenc", {"opusenc", "--quiet", "--bitrate", "128", AWav}, ".opus");
  Opusenc.SampleRate = 48000;
  // The peers get only the switch that keeps their progress off the terminal beyond the
  // settings compared; lame's own ReplayGain analysis stays on, as its users get it.
  return {
      {"MP3 at 192 kbit/s, AAC at 192 kbit/s, and MP3 with ReplayGain",
       {Pemmet("pemmet mp3", {"-f", "mp3", "-b", "192"}, AWav, ".mp3"),
        PeerSide("lame", {"lame", "--quiet", "-b", "192", AWav}, ".mp3"),
        Pemmet("pemmet aac", {"-f", "aac", "--quality", "192"}, AWav, ".m4a"), ReplayGain},
       {{"mp3 (lame)", 0, 1},
        {"aac (no peer)", 2, -1},
        {"aac / pemmet mp3", 2, 0},
        {"--replaygain track / without", 3, 0}}},
      {"Opus at 128 kbit/s", {Opus, Opusenc}, {{"opus (opusenc)", 0, 1}}},
      {"Ogg Vorbis at quality 6",
       {Pemmet("pemmet vorbis", {"-f", "vorbis", "--quality", "6"}, AWav, ".ogg"),
        PeerSide("oggenc", {"oggenc", "--quiet", "-q", "6", AWav, "-o"}, ".ogg")},
       {{"vorbis (oggenc)", 0, 1}}},
      {"FLAC at level 5",
       {Pemmet("pemmet flac", {"-f", "flac", "--quality", "5"}, AWav, ".flac"),
        PeerSide("flac", {"flac", "--silent", "-5", AWav, "-o"}, ".flac")},
       {{"flac (flac -5)", 0, 1}}},
      {"WAV from FLAC",
       {Pemmet("pemmet wav", {"-f", "wav"}, AFlac, ".wav"),
        PeerSide("flac -d", {"flac", "--silent", "-d", AFlac, "-o"}, ".wav")},
       {{"wav from flac (flac -d)", 0, 1}}},
  };
}

[[noreturn]] void Usage(const std::string& AWhy) {
  std::cerr << AWhy << "\nusage: pemmet-bench-formats [--rounds N (>= 3)] [--minutes M] [--convert PROGRAM] [--keep]\n";
  std::exit(2);
}

TSettings ParseSettings(int AArgc, char** AArgv) {
  TSettings Settings;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    const char* Next = I + 1 < AArgc ? AArgv[I + 1] : nullptr;
    if (Arg == "--rounds") {
      Settings.Rounds = RoundsArgument(Arg, Next, Usage);
      ++I;
    } else if (Arg == "--minutes") {
      Settings.Minutes = PositiveArgument(Arg, Next, Usage);
      if (Settings.Minutes < 0.1 || Settings.Minutes > 120) Usage("--minutes takes 0.1 to 120");
      ++I;
    } else if (Arg == "--convert") {
      if (!Next || !*Next) Usage("--convert needs a program");
      Settings.Convert = Next;
      ++I;
    } else if (Arg == "--keep") {
      Settings.Keep = true;
    } else {
      Usage("unknown argument \"" + Arg + "\"");
    }
  }
  return Settings;
}

std::string LoadAverage() {
  std::ifstream File("/proc/loadavg");
  std::string One, Five, Fifteen;
  File >> One >> Five >> Fifteen;
  return One + " " + Five + " " + Fifteen;
}

// The children run at this process's priority; a raised nice value would slow every side
// alike but is still worth knowing.
std::string PriorityNote() {
  errno = 0;
  const int Nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0 || Nice == 0) return "normal priority";
  return FormatText("nice %d (NOT normal priority)", Nice);
}

bool PeersInstalled() {
  bool Installed = true;
  for (const char* Program : {"lame", "opusenc", "oggenc", "flac"})
    if (!ProgramInPath(Program)) {
      std::cerr << Program << " is not installed; scripts/bench.sh formats installs the peer tools\n";
      Installed = false;
    }
  return Installed;
}

void MakeInputs(double ASeconds, const std::string& AWav, const std::string& AFlac) {
  const TRunMeasure Made = RunSelf({"--make-input", "wav", FormatText("%.3f", ASeconds), "0", AWav});
  if (!Made.Succeeded) throw std::runtime_error("making " + AWav + ": " + Made.Failure);
  const TRunMeasure Packed = RunPipeline({{"flac", "--silent", "-5", AWav, "-o", AFlac}}, {AFlac + ".log", true});
  if (!Packed.Succeeded) throw std::runtime_error("making " + AFlac + ": " + Packed.Failure);
  std::cout << "input: " << AWav << " (" << FormatBytes(FileSizeOf(AWav)) << "), and as FLAC " << AFlac << " ("
            << FormatBytes(FileSizeOf(AFlac)) << ")\n";
}

int RunBenchmark(const TSettings& ASettings) {
  if (!ProgramInPath(ASettings.Convert)) {
    std::cerr << ASettings.Convert << " cannot be run; build the pemmet-convert target or name it with --convert\n";
    return 1;
  }
  if (!PeersInstalled()) return 1;
  TBenchFolder Folder("pemmet-bench-formats");
  if (ASettings.Keep) Folder.Keep();
  const double Seconds = ASettings.Minutes * 60;
  std::cout << FormatText("Each output format: pemmet-convert -j 1 against its Debian encoder command, %.1f min of "
                          "16-bit stereo 44.1 kHz WAV, %d rounds in turns\n",
                          ASettings.Minutes, ASettings.Rounds)
            << "load average at the start: " << LoadAverage() << "; " << PriorityNote() << '\n';
  const std::string Wav = Folder.File("input.wav"), Flac = Folder.File("input.flac");
  MakeInputs(Seconds, Wav, Flac);

  TSummary Summary;
  TExpectedAudio Expected;
  Expected.Seconds = Seconds;
  const std::vector<TGroup> Groups = FormatGroups(ASettings, Wav, Flac);
  for (size_t I = 0; I < Groups.size(); ++I) RunGroup(Groups[I], I, Folder, Expected, ASettings.Rounds, Summary);

  std::cout << "\nmedians of " << ASettings.Rounds << " rounds; ratios are Pemmet / peer (below 1: Pemmet is faster "
            << "or smaller); \"<=\": a peak at this process's own, below which none can be measured\n";
  Summary.Print(std::cout);
  std::cout << "load average at the end: " << LoadAverage() << '\n'
            << "this process's own peak memory (the floor of every figure above): " << FormatMiB(OwnPeakKiB()) << '\n';
  if (!Summary.AllRight()) std::cout << "some output is missing or does not decode to the input's length\n";
  return Summary.AllRight() ? 0 : 1;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  return BenchMain(AArgc, AArgv, "pemmet-bench-formats", RunBenchChildMode,
                   [&] { return RunBenchmark(ParseSettings(AArgc, AArgv)); });
}
