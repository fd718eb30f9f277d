// Fuzzed media bytes opened as a host opens a file (local files only), summed up by
// the probe sitting on the engine's input, and converted for at most a few seconds:
// audio to MP3, or every stream to a small NUT file.
#include <cstdio>
#include <fstream>

#include "AVProbe.h"
#include "FuzzSupport.h"

namespace {

std::string WriteInput(const uint8_t* AData, size_t ASize) {
  const std::string Name = ScratchFolder() + "/input";
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(AData), static_cast<std::streamsize>(ASize));
  return Name;
}

void ReadEveryStream(TAVProbe& AProbe) {
  for (int32_t I = -1; I < AProbe.StreamCount(); ++I) {
    const TAudioStreamInfo Audio = AProbe.AudioInfo(I);
    const TVideoStreamInfo Video = AProbe.VideoInfo(I);
    (void)Audio;
    (void)Video;
  }
}

// Audio alone to MP3, or everything, pictures made small, to NUT; both bounded in time.
bool ChooseOutput(TCustomFFmpeg& AEngine, bool AToMp3, std::string& AName) {
  return SucceedsOrFailsAsDocumented([&] {
    AEngine.SetOptionByName("t", "3");
    if (AToMp3) {
      AName = ScratchFolder() + "/output.mp3";
      AEngine.SetOptionByName("vn", "");
      AEngine.SetOptionByName("sn", "");
      AEngine.SetOptionByName("acodec", "libmp3lame");
    } else {
      AName = ScratchFolder() + "/output.nut";
      AEngine.SetOptionByName("vcodec", "mpeg4");
      AEngine.SetOptionByName("s", "64x48");
      AEngine.SetOptionByName("acodec", "pcm_s16le");
      AEngine.SetOptionByName("scodec", "copy");
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  LoadLibrariesOnce();
  const std::string InputName = WriteInput(AData, ASize);
  std::string OutputName;
  {
    TCustomFFmpeg Engine;
    MakeQuiet(Engine);
    Engine.SetLocalFiles(true);
    if (Engine.AddInputFile(InputName)) {
      TAVProbe Probe;
      Probe.Attach(Engine.InputContext(0));
      ReadEveryStream(Probe);
      Probe.Close();
      // The output's kind follows the size, so every seed stays a plain media file.
      if (ChooseOutput(Engine, ASize % 2 == 0, OutputName) && Engine.AddOutputFile(OutputName))
        SucceedsOrFailsAsDocumented([&] { Engine.Run(false); });
    }
  }
  if (!OutputName.empty()) std::remove(OutputName.c_str());
  return 0;
}
