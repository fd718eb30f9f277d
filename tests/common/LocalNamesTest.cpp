// A name the user gave is a path of the file system to every part that opens it: the
// engine, the probe the window checks files with, and the reading back of outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "AVProbe.h"
#include "FFmpeg.h"
#include "LocalFiles.h"
#include "MediaCheck.h"
#include "MediaGenerator.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The sample rate of the first audio stream each opener finds under AName; -1 when it
// opens nothing.
int EngineRate(const std::string& AName) {
  TCustomFFmpeg Engine;
  Engine.Init();
  Engine.SetLocalFiles(true);
  if (!Engine.AddInputFile(AName)) return -1;
  TAVProbe Probe;
  Probe.Attach(Engine.InputContext(0));
  return Probe.AudioInfo().SampleRate;
}

int ProbeRate(const std::string& AName) {
  TAVProbe Probe;
  Probe.Enable();
  Probe.SetLocalFiles(true);
  return Probe.Open(AName) ? Probe.AudioInfo().SampleRate : -1;
}

int CheckRate(const std::string& AName) {
  const TDecodedSummary Summary = DecodeAudioSummary(AName);
  return Summary.Ok ? Summary.SampleRate : -1;
}

}  // namespace

TEST(LocalNames, EveryOpenerTakesANameLikeAUrlAsTheFileOfThatName) {
  LoadSystemLibraries();
  TTempDir Dir;
  const fs::path Old = fs::current_path();
  fs::current_path(Dir.Path());
  // What each name would reach as a URL is another file, or nothing.
  MakeTone({Dir.File("a.wav"), "wav", "pcm_s16le", 44100, 1, 0.3, {440.0}, 0});
  const char* const Names[] = {"concat:a.wav", "http:x.wav", "file:a.wav", "subfile:y.wav"};
  for (const char* Name : Names) MakeTone({Dir.File(Name), "wav", "pcm_s16le", 22050, 1, 0.3, {440.0}, 0});
  const struct {
    const char* Opener;
    std::function<int(const std::string&)> Rate;
  } Openers[] = {{"engine", EngineRate}, {"probe", ProbeRate}, {"output check", CheckRate}};
  for (const auto& O : Openers)
    for (const char* Name : Names) EXPECT_EQ(O.Rate(Name), 22050) << O.Opener << " opening " << Name;
  fs::current_path(Old);
}

TEST(LocalNames, APathIsToldFromAUrlOfAnotherProtocol) {
  const struct {
    const char* Name;
    const char* Path;
  } Cases[] = {
      {"/music/a.flac", "/music/a.flac"},
      {"./http:x.flac", "./http:x.flac"},
      {"a.flac", "a.flac"},
      {"file:/music/a.flac", "/music/a.flac"},
      {"file:a.flac", "a.flac"},
      {"http://host/a.flac", ""},
      {"concat:a.flac|b.flac", ""},
      {"a+b.c-d:x", ""},
      {"1abc:x", "1abc:x"},  // a scheme starts with a letter
      {":x", ":x"},
  };
  for (const auto& C : Cases) EXPECT_EQ(LocalPathOf(C.Name), C.Path) << C.Name;
  EXPECT_EQ(LocalFileUrl("http:x.flac"), "./http:x.flac");
  EXPECT_EQ(LocalFileUrl("/abs/http:x.flac"), "/abs/http:x.flac");
}
