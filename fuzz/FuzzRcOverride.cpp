// Rate-control overrides, read when a video output stream is made: any text fails as
// documented or gives one override per "/"-separated piece.
#include <algorithm>

#include "EngineInternals.h"
#include "FuzzSupport.h"
#include "MediaGenerator.h"

namespace {

// A short video the outputs are made for, written once.
const std::string& VideoInput() {
  static const std::string Name = [] {
    TVideoSpec Spec;
    Spec.FileName = ScratchFolder() + "/input.avi";
    Spec.Seconds = 0.2;
    Spec.Video.Width = 64;
    Spec.Video.Height = 48;
    Spec.WithAudio = false;
    MakeVideo(Spec);
    return Spec.FileName;
  }();
  return Name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  TCustomFFmpeg Engine;
  MakeQuiet(Engine);
  Require(Engine.AddInputFile(VideoInput()), "the generated video opens");
  Engine.SetOptionByName("f", "null");
  Engine.SetOptionByName("vcodec", "mpeg4");
  Engine.SetOptionByName("rc_override", Text);
  bool Added = false;
  if (!SucceedsOrFailsAsDocumented([&] { Added = Engine.AddOutputFile(ScratchFolder() + "/output.null"); }) ||
      !Added)
    return 0;
  const AVCodecContext* Encoder = Internals(Engine).OutputCodecs[0].at(0).Codec.get();
  const std::string Parsed = Text.substr(0, Text.find('\0'));
  const int Pieces = Parsed.empty() ? 0 : 1 + static_cast<int>(std::count(Parsed.begin(), Parsed.end(), '/'));
  Require(Encoder->rc_override_count == Pieces, "one override per piece");
  for (int I = 0; I < Encoder->rc_override_count; ++I)
    Require(Encoder->rc_override[I].qscale >= 0, "a quantiser is never negative");
  return 0;
}
