// Output names: in the input's folder, never a name that is taken, with the label
// and extension whole, within the file system's name limit, and never ending inside
// a UTF-8 character that the input's name had whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "FuzzSupport.h"
#include "OutputNaming.h"

namespace {

bool ValidUtf8(const std::string& AText) {
  size_t I = 0;
  while (I < AText.size()) {
    const auto Lead = static_cast<unsigned char>(AText[I]);
    const size_t Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : (Lead >> 3) == 0x1E ? 4 : 0;
    if (Length == 0 || I + Length > AText.size()) return false;
    for (size_t K = 1; K < Length; ++K)
      if ((static_cast<unsigned char>(AText[I + K]) & 0xC0) != 0x80) return false;
    I += Length;
  }
  return true;
}

std::string FolderOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  return Slash == std::string::npos ? std::string() : AFileName.substr(0, Slash + 1);
}

// A label or an extension as the program makes them: no folder separator, no zero.
std::string NamePart(FuzzedDataProvider& AInput, size_t AMaxLength) {
  std::string Text = AInput.ConsumeRandomLengthString(AMaxLength);
  for (char& C : Text)
    if (C == '/' || C == '\0') C = '_';
  return Text;
}

bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  FuzzedDataProvider Input(AData, ASize);
  const std::string Label = NamePart(Input, 16);
  const std::string Ext = "." + NamePart(Input, 8);
  const size_t TakenCount = Input.ConsumeIntegralInRange<size_t>(0, 40);
  std::string FileName = Input.ConsumeRemainingBytesAsString();
  for (char& C : FileName)
    if (C == '\0') C = '_';
  if (FileName.empty() || FileName.back() == '/') return 0;

  // The input itself and the first few names tried are taken.
  std::set<std::string> Taken{FileName};
  size_t Asked = 0;
  const std::string Name = MakeOutputName(FileName, Ext, Label, [&](const std::string& ACandidate) {
    if (Taken.count(ACandidate)) return true;
    if (Asked++ >= TakenCount) return false;
    Taken.insert(ACandidate);
    return true;
  });
  Require(!Taken.count(Name), "the name is free");
  Require(FolderOf(Name) == FolderOf(FileName), "the output lies beside the input");
  Require(EndsWith(Name, Ext), "the extension is whole");
  const size_t Limit = NameLimitFor(FileName);
  const std::string Suffix = " (" + Label + " [" + std::to_string(TakenCount) + "])" + Ext;
  if (Suffix.size() > Limit) return 0;
  Require(Name.size() - FolderOf(Name).size() <= Limit, "the name fits its folder");
  Require(EndsWith(Name, ")" + Ext) && Name.find(" (" + Label) != std::string::npos, "the label is whole");
  const std::string InputName = FileName.substr(FolderOf(FileName).size());
  if (ValidUtf8(InputName) && ValidUtf8(Label) && ValidUtf8(Ext))
    Require(ValidUtf8(Name.substr(FolderOf(Name).size())), "no character is cut");
  return 0;
}
