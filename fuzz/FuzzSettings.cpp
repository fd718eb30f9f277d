// The settings file: whatever a file holds, reading and writing it again changes
// nothing, and a value the program writes is the value it reads back, after a
// save and a load too, with the other value left as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "FuzzSupport.h"
#include "Settings.h"

namespace {

constexpr const char* Section = TSettings::Section;

// Text() and SetText() as a save and a load see them.
TIniFile Reloaded(const TIniFile& AFile) {
  TIniFile Copy;
  Copy.SetText(AFile.Text());
  return Copy;
}

void CheckValues(const TIniFile& AFile, const std::string& AOutput, bool ASameFolder) {
  Require(AFile.ReadString(Section, TSettings::OutputKey, "?") == AOutput, "the folder written is read back");
  Require(AFile.ReadBool(Section, TSettings::SameFolderKey, !ASameFolder) == ASameFolder,
          "the choice written is read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  FuzzedDataProvider Input(AData, ASize);
  // A folder's name holds no zero byte.
  std::string Output = Input.ConsumeRandomLengthString(128);
  Output.erase(std::remove(Output.begin(), Output.end(), '\0'), Output.end());
  const bool SameFolder = Input.ConsumeBool();
  TIniFile File;
  File.SetText(Input.ConsumeRemainingBytesAsString());
  const std::string Text = File.Text();
  Require(Reloaded(File).Text() == Text, "a file read and written again stays as it is");

  const bool Written = File.WriteString(Section, TSettings::OutputKey, Output);
  Require(Written == (Output.find_first_of("\r\n") == std::string::npos), "only a line break is refused");
  if (!Written) return 0;
  File.WriteBool(Section, TSettings::SameFolderKey, SameFolder);
  CheckValues(File, Output, SameFolder);
  CheckValues(Reloaded(File), Output, SameFolder);
  return 0;
}
