// Loads the codec libraries the way the converter does and tells which files were
// loaded and which versions they are.
#include <cstdio>
#include <cstring>
#include <string>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

std::string VersionText(unsigned AVersion) {
  return FormatText("%u.%u.%u", AV_VERSION_MAJOR(AVersion), AV_VERSION_MINOR(AVersion),
                    AV_VERSION_MICRO(AVersion));
}

void PrintLibrary(const char* AName, const TLibBinding& ABinding, const std::string& AVersion) {
  std::printf("%-10s %-22s %-10s %s\n", AName, ABinding.FileName().c_str(), AVersion.c_str(),
              ModuleFilePath(ABinding.Handle()).c_str());
}

// A library of the second stage that this run did not load.
void PrintNotLoaded(const char* AName) {
  std::printf("%-10s %-22s %-10s %s\n", AName, "-", "-",
              "not loaded: a conversion loads it when a picture first needs it (--all loads it)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: %s [--all]\nLoads the codec libraries from %slib (or the system's) as a conversion of "
                "sound does and lists them;\n--all loads the picture libraries (avfilter, swscale) too, as a "
                "conversion of video does.\n",
                argv[0], Platform::ProgramFolder().c_str());
    return 0;
  }
  const bool All = argc > 1 && std::strcmp(argv[1], "--all") == 0;
  if (argc > 1 && !All) {
    std::fprintf(stderr, "%s: unknown argument %s (--help tells the usage)\n", argv[0], argv[1]);
    return 2;
  }
  const std::string Folder = Platform::ProgramFolder() + "lib";
  if (!LoadAVLibs(Folder, true)) {
    std::fprintf(stderr, "%s\n", AVLibsError().c_str());
    return 1;
  }
  std::printf("%-10s %-22s %-10s %s\n", "library", "file name", "version", "loaded from");
  PrintLibrary("avcodec", AVCodecBinding(), VersionText(av::avcodec_version()));
  PrintLibrary("avformat", AVFormatBinding(), VersionText(av::avformat_version()));
  PrintLibrary("avutil", AVUtilBinding(), VersionText(av::avutil_version()));
  PrintLibrary("swresample", SwResampleBinding(), VersionText(av::swresample_version()));
  if (All && !LoadVideoLibs()) {
    std::fprintf(stderr, "%s\n", VideoLibsError().c_str());
    return 1;
  }
  if (VideoLibsLoaded()) {
    PrintLibrary("swscale", SwScaleBinding(), VersionText(av::swscale_version()));
    PrintLibrary("avfilter", AVFilterBinding(), VersionText(av::avfilter_version()));
  } else {
    PrintNotLoaded("swscale");
    PrintNotLoaded("avfilter");
  }
  PrintLibrary("myutil", MyUtilBinding(), "-");
  const AVCodec* Mp3 = av::avcodec_find_encoder_by_name("libmp3lame");
  std::printf("MP3 encoder libmp3lame: %s\n", Mp3 ? "available" : "missing");
  return Mp3 ? 0 : 1;
}
