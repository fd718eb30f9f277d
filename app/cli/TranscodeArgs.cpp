/*
 * Turns the pemmet-transcode command line into an ordered list of steps (file inputs, URL inputs,
 * outputs and named options) plus flags for help, version, the option list, overwriting and a URL
 * timeout. ParseTranscodeArgs walks the arguments once, giving an option a value whenever the
 * engine's vocabulary gives it a kind; a single-dash name outside the vocabulary also takes one.
 * After the walk it requires an input and an output, then rejects steps that name one file twice,
 * first by normalised path and then by device and inode. TranscodeOptionList and TranscodeUsage
 * build the texts for --list-options and --help.
 */
#include "TranscodeArgs.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <utility>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// The name as one path, whatever way it was written ("o.mp3", "./o.mp3", "a/../o.mp3").
std::string NormalPath(const std::string& AName) {
  // The absolute form depends on the current folder; if it cannot be had, the name as written is
  // normalised instead. Links are not resolved, which is why FileIdentity compares by inode as
  // well.
  std::error_code Error;
  const fs::path Absolute = fs::absolute(AName, Error);
  return (Error ? fs::path(AName) : Absolute).lexically_normal().string();
}

// The file that stands at a name now, links followed: the same for every name of it.
bool FileIdentity(const std::string& AName, std::pair<dev_t, ino_t>& AId) {
  // stat follows links; a name with nothing there yet, such as a new output, fails and has no
  // identity, so only its path can clash.
  struct stat Info {};
  if (stat(AName.c_str(), &Info) != 0) return false;
  AId = {Info.st_dev, Info.st_ino};
  return true;
}

// Two steps naming one file where that cannot work: an output twice (both writes would
// go into one file), or an input as an output (its writing would destroy what is read).
bool FindNameClash(const std::vector<TTranscodeStep>& ASteps, std::string& AError) {
  // ByPath catches spellings of one path even before the file exists; ByFile catches different
  // paths to one existing file, such as a link and its target.
  std::map<std::string, const TTranscodeStep*> ByPath;
  std::map<std::pair<dev_t, ino_t>, const TTranscodeStep*> ByFile;
  for (const TTranscodeStep& Step : ASteps) {
    // URL inputs and options are never compared: only file names can clash.
    if (Step.Kind != TTranscodeStepKind::Input && Step.Kind != TTranscodeStepKind::Output) continue;
    const TTranscodeStep* Earlier = nullptr;
    auto [Named, NewPath] = ByPath.emplace(NormalPath(Step.Value), &Step);
    if (!NewPath) Earlier = Named->second;
    std::pair<dev_t, ino_t> Id;
    // The identity is looked up only for a new path; a path seen before already has its earlier
    // step. A step whose stat fails is not entered in ByFile.
    if (!Earlier && FileIdentity(Step.Value, Id)) {
      auto [Found, NewFile] = ByFile.emplace(Id, &Step);
      if (!NewFile) Earlier = Found->second;
    }
    // Reading one file twice is allowed: "-i a.wav -i ./a.wav o.mp3" passes, while "-i a.wav
    // a.wav" stops at the second a.wav with Earlier the input.
    if (!Earlier || (Earlier->Kind == TTranscodeStepKind::Input && Step.Kind == TTranscodeStepKind::Input)) continue;
    const bool BothOutputs = Earlier->Kind == TTranscodeStepKind::Output && Step.Kind == TTranscodeStepKind::Output;
    AError = BothOutputs ? "'" + Step.Value + "' and '" + Earlier->Value + "' name one output file"
                         : "'" + Step.Value + "' and '" + Earlier->Value + "' name one file as input and output";
    // One spelling used twice gets the shorter message; outputs "o.mp3" then "./o.mp3" give
    // "'./o.mp3' and 'o.mp3' name one output file".
    if (Step.Value == Earlier->Value)
      AError = BothOutputs ? "'" + Step.Value + "' is named as an output twice"
                           : "'" + Step.Value + "' is named as an input and an output";
    // Only the first clash in argument order is reported.
    return true;
  }
  return false;
}

// The vocabulary's kind for AName: "" a switch, anything else a value; AKnown false
// for a name outside it.
std::string KindOf(const std::string& AName, bool& AKnown) {
  // A linear scan in which the first entry with the name wins.
  for (const auto& [Name, Kind] : TCustomFFmpeg::NamedOptions())
    if (Name == AName) {
      AKnown = true;
      return Kind;
    }
  // A name outside the vocabulary is taken as a library option with a value, so "-foo 3" consumes
  // "3".
  AKnown = false;
  return "value";
}

}  // namespace

bool ParseTranscodeArgs(const std::vector<std::string>& AArgs, TTranscodeArgs& AResult, std::string& AError) {
  // Reset, so nothing from an earlier call or the caller survives.
  AResult = TTranscodeArgs();
  bool OnlyFiles = false;  // after "--" every argument is an output
  for (size_t I = 0; I < AArgs.size(); ++I) {
    const std::string& Arg = AArgs[I];
    auto Next = [&](std::string& AValue) {
      if (I + 1 >= AArgs.size()) {
        AError = "option " + Arg + " needs a value";
        return false;
      }
      AValue = AArgs[++I];
      return true;
    };
    // An argument not starting with '-' is an output, and so is every argument after "--", even
    // "-odd.mp3"; an empty one is refused either way.
    if (OnlyFiles || Arg.empty() || Arg[0] != '-') {
      if (Arg.empty()) {
        AError = "an empty output name";
        return false;
      }
      AResult.Steps.push_back({TTranscodeStepKind::Output, std::string(), Arg});
      continue;
    }
    // "--" itself names nothing; after it, -y or -i are outputs too.
    if (Arg == "--") {
      OnlyFiles = true;
    } else if (Arg == "-h" || Arg == "--help") {
      AResult.Help = true;
    } else if (Arg == "--version") {
      AResult.Version = true;
    } else if (Arg == "--list-options") {
      AResult.ListOptions = true;
    } else if (Arg == "-y") {
      AResult.Overwrite = true;
    } else if (Arg == "-") {
      AError = "outputs are files; \"-\" names none";
      return false;
    } else if (Arg == "-i") {
      std::string File;
      if (!Next(File)) return false;
      AResult.Steps.push_back({TTranscodeStepKind::Input, std::string(), File});
    } else if (Arg == "--url") {
      std::string Url;
      if (!Next(Url)) return false;
      if (Url.find("://") == std::string::npos) {
        AError = "--url takes a URL (scheme://...), not '" + Url + "'; a file is named with -i";
        return false;
      }
      AResult.Steps.push_back({TTranscodeStepKind::UrlInput, std::string(), Url});
    } else if (Arg == "--timeout") {
      std::string Seconds;
      if (!Next(Seconds)) return false;
      // 0 to 86400 inclusive: "-1" and "86401" are refused, as is anything ParseInteger rejects.
      if (!ParseInteger(Seconds, AResult.TimeoutSeconds) || AResult.TimeoutSeconds < 0 ||
          AResult.TimeoutSeconds > 86400) {
        AError = "--timeout takes seconds from 0 (none) to 86400, not '" + Seconds + "'";
        return false;
      }
    } else if (Arg.rfind("--", 0) == 0) {
      AError = "unknown option " + Arg;
      return false;
    } else {
      // Only one dash is dropped: "-b:a 192k" gives the name "b:a" and, as a name with a kind or
      // an unknown one, the value "192k".
      const std::string Name = Arg.substr(1);
      bool Known = false;
      std::string Value;
      // A vocabulary switch (empty kind) takes no argument and its step keeps an empty Value.
      if (!KindOf(Name, Known).empty() && !Next(Value)) return false;
      AResult.Steps.push_back({TTranscodeStepKind::Option, Name, Value});
    }
  }
  // These skip the input, output and clash checks, so "--help" alone succeeds.
  if (AResult.Help || AResult.Version || AResult.ListOptions) return true;
  bool HasInput = false, HasOutput = false;
  for (const TTranscodeStep& Step : AResult.Steps) {
    // A URL counts as an input here, though FindNameClash never compares it.
    HasInput = HasInput || Step.Kind == TTranscodeStepKind::Input || Step.Kind == TTranscodeStepKind::UrlInput;
    HasOutput = HasOutput || Step.Kind == TTranscodeStepKind::Output;
  }
  if (!HasInput) {
    AError = "no input: name one with -i FILE";
    return false;
  }
  if (!HasOutput) {
    AError = "no output file";
    return false;
  }
  // The clash check stats the named files, so its result depends on what exists at parse time.
  return !FindNameClash(AResult.Steps, AError);
}

std::string TranscodeOptionList() {
  std::string Text;
  // A name N with kind K prints as "-N <K>", a switch as "-N"; the excluded -i and -y come back in
  // the fixed tail.
  for (const auto& [Name, Kind] : TCustomFFmpeg::NamedOptions())
    if (Name != "i" && Name != "y" && Name != "h")  // the command line's own
      Text += "-" + Name + (Kind.empty() ? std::string() : " <" + Kind + ">") + "\n";
  Text += "-i <file>\n-y\n-NAME <value>   any option of the codec, format and scaler libraries, by its own name\n";
  return Text;
}

std::string TranscodeUsage() {
  // Of the rules stated here, ParseTranscodeArgs checks the "--url" scheme, the "--timeout" range,
  // the refused "-", the missing input or output and the name clashes; keep the two in step.
  return "Usage: pemmet-transcode [-y] [[options] -i INPUT]... [[options] OUTPUT]...\n"
         "Runs the conversion engine on its own vocabulary, argument by argument in order:\n"
         "options apply to the next input or output.\n"
         "\n"
         "  -i FILE          open an input file (always a regular file, whatever its name starts\n"
         "                   with: a FIFO, a device or a socket is refused)\n"
         "      --url URL    open an input URL (scheme://...)\n"
         "      --timeout SECS  a URL that does not connect or answer for SECS seconds fails\n"
         "                   (default 30; 0: wait for ever)\n"
         "  -NAME VALUE      set an option of the engine's vocabulary (--list-options), or one\n"
         "                   of the libraries' own options by its name\n"
         "  OUTPUT           create an output file; one that exists is refused without -y. It is\n"
         "                   written as .OUTPUT.pemmet.part beside it and named OUTPUT only once\n"
         "                   the run ends: a failed run leaves nothing\n"
         "  -y               outputs, the -vstats_file and the first pass's logs (-pass 1) that\n"
         "                   exist may be replaced; without it they are refused\n"
         "      --list-options  the vocabulary, a line each\n"
         "  -h, --help       this text\n"
         "      --version    the program's version\n"
         "\n"
         "One file named twice as an output, or as an input and an output, -t 0 or less and\n"
         "-ss below 0 are usage errors.\n"
         "\n"
         "Exit status: 0 done, 1 the conversion failed, 2 usage error, 128 + the signal's number when\n"
         "stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP: the outputs end complete and shorter.\n";
}
