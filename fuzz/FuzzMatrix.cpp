// Quantiser matrices: any text fails as documented or gives 64 coefficients; a text
// written from 64 coefficients gives them back.
#include <fuzzer/FuzzedDataProvider.h>

#include "EngineInternals.h"
#include "FuzzSupport.h"

namespace {

void ParseAnyText(const std::string& AText) {
  TCustomFFmpeg Engine;
  MakeQuiet(Engine);
  SucceedsOrFailsAsDocumented([&] { Engine.SetOptionByName("intra_matrix", AText); });
  SucceedsOrFailsAsDocumented([&] { Engine.SetOptionByName("inter_matrix", AText); });
}

void ParseWrittenMatrix(FuzzedDataProvider& AInput) {
  uint16_t Expected[64];
  std::string Text;
  for (int I = 0; I < 64; ++I) {
    Expected[I] = AInput.ConsumeIntegral<uint16_t>();
    // Blanks before a number and a "+" are the writer's freedom.
    Text += std::string(I ? "," : "") + std::string(AInput.ConsumeIntegralInRange(0, 2), ' ') +
            (AInput.ConsumeBool() ? "+" : "") + std::to_string(Expected[I]);
  }
  TCustomFFmpeg Engine;
  MakeQuiet(Engine);
  Engine.SetIntraMatrix(Text);
  for (int I = 0; I < 64; ++I)
    Require(Internals(Engine).IntraMatrix.get()[I] == Expected[I], "a written matrix reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  FuzzedDataProvider Input(AData, ASize);
  if (Input.ConsumeBool())
    ParseWrittenMatrix(Input);
  else
    ParseAnyText(Input.ConsumeRemainingBytesAsString());
  return 0;
}
