// One option of the vocabulary, chosen by the first byte, given each line of the
// rest as its value in turn: a value may fail as the engine documents, nothing else.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  if (ASize == 0) return 0;
  const std::vector<std::string>& Names = FuzzedOptionNames();
  const std::string& Name = Names[AData[0] % Names.size()];
  std::string Values(reinterpret_cast<const char*>(AData) + 1, ASize - 1);

  TCustomFFmpeg Engine;
  MakeQuiet(Engine);
  size_t Start = 0;
  do {
    const size_t End = std::min(Values.find('\n', Start), Values.size());
    const std::string Value = Values.substr(Start, End - Start);
    SucceedsOrFailsAsDocumented([&] { Engine.SetOptionByName(Name, Value); });
    Start = End + 1;
  } while (Start <= Values.size());
  return 0;
}
