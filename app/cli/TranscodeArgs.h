// The command line of pemmet-transcode: the engine's own vocabulary, taken in order.
#pragma once

#include <string>
#include <vector>

enum class TTranscodeStepKind { Input, UrlInput, Option, Output };

// One step of the command line, done in the order given: options apply to the next
// input or output, as they do in the engine.
struct TTranscodeStep {
  TTranscodeStepKind Kind = TTranscodeStepKind::Option;
  std::string Name;   // the option's name, without its "-"
  std::string Value;  // the option's value (empty for a switch), or the file
};

struct TTranscodeArgs {
  std::vector<TTranscodeStep> Steps;
  bool Overwrite = false;  // -y: outputs that exist may be replaced
  int TimeoutSeconds = 30;  // --timeout: connect and read time-out of URL inputs; 0: none
  bool Help = false;
  bool Version = false;
  bool ListOptions = false;
};

// False with the reason in AError for a usage error. Whether an option takes a value
// is the vocabulary's to say; a name outside it is a library option with a value.
bool ParseTranscodeArgs(const std::vector<std::string>& AArgs, TTranscodeArgs& AResult, std::string& AError);
std::string TranscodeUsage();
// "--list-options": the vocabulary, a line each.
std::string TranscodeOptionList();
