// An extra-options text as a host's record carries it: "name=value" lines, names of
// the vocabulary or of the libraries' own options.
#include "AVOptionRecords.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  // A module path would load and run foreign code; that is the host's to choose.
  if (Text.find("vhook") != std::string::npos) return 0;
  TCustomFFmpeg Engine;
  MakeQuiet(Engine);
  SucceedsOrFailsAsDocumented([&] { ApplyExtraOptions(Engine, Text); });
  return 0;
}
