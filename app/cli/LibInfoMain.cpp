// Loads the codec libraries the way the converter does and tells which files were
// loaded and which versions they are.
#include <cstdio>
#include <cstring>
#include <string>

#include "FFmpeg.h"
#include "MyUtils.h"
#include "OutputFormats.h"

namespace {

// Splits a packed library version with the AV_VERSION macros: a value with major 60, minor 3 and
// micro 100 prints as "60.3.100".
std::string VersionText(unsigned AVersion) {
  return FormatText("%u.%u.%u", AV_VERSION_MAJOR(AVersion), AV_VERSION_MINOR(AVersion),
                    AV_VERSION_MICRO(AVersion));
}

// One table row: the given name, the binding's file name, the version text and the path the loaded
// module was found at through its handle; the widths match the header printed in main.
void PrintLibrary(const char* AName, const TLibBinding& ABinding, const std::string& AVersion) {
  std::printf("%-10s %-22s %-10s %s\n", AName, ABinding.FileName().c_str(), AVersion.c_str(),
              ModuleFilePath(ABinding.Handle()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: %s\nLoads the codec libraries from %slib (or the system's) and lists them, and the\n"
                "output formats they can write with their encoders.\n",
                argv[0], Platform::ProgramFolder().c_str());
    return 0;
  }
  // ProgramFolder's text is joined straight to "lib", the same way the help text builds it, so it
  // must already end in a separator.
  const std::string Folder = Platform::ProgramFolder() + "lib";
  // On failure the reason comes from AVLibsError and the status is 1, before any table row is
  // printed.
  if (!LoadAVLibs(Folder, true)) {
    std::fprintf(stderr, "%s\n", AVLibsError().c_str());
    return 1;
  }
  std::printf("%-10s %-22s %-10s %s\n", "library", "file name", "version", "loaded from");
  PrintLibrary("avcodec", AVCodecBinding(), VersionText(av::avcodec_version()));
  PrintLibrary("avformat", AVFormatBinding(), VersionText(av::avformat_version()));
  PrintLibrary("avutil", AVUtilBinding(), VersionText(av::avutil_version()));
  PrintLibrary("swscale", SwScaleBinding(), VersionText(av::swscale_version()));
  PrintLibrary("swresample", SwResampleBinding(), VersionText(av::swresample_version()));
  PrintLibrary("avfilter", AVFilterBinding(), VersionText(av::avfilter_version()));
  // No version function is called for this binding, so its column shows "-".
  PrintLibrary("myutil", MyUtilBinding(), "-");
  // Only libmp3lame is looked up by name, and it alone decides the exit status, whatever the other
  // formats show.
  const AVCodec* Mp3 = av::avcodec_find_encoder_by_name("libmp3lame");
  std::printf("MP3 encoder libmp3lame: %s\n", Mp3 ? "available" : "missing");
  // Every output format with the encoder and muxer it needs; a format whose parts the
  // libraries lack is not offered.
  const TFormatPartsPresent Present = LibraryFormatParts();
  std::printf("\n%-8s %-12s %-8s %s\n", "format", "encoder", "muxer", "");
  for (const TOutputFormat& Format : KnownFormats()) {
    const std::string Muxer = AvailableMuxer(Format, Present);
    // When no muxer is available, the row shows the format's first listed muxer, which needs every
    // known format to list at least one.
    std::printf("%-8s %-12s %-8s %s\n", Format.Name.c_str(), Format.Encoder.c_str(),
                Muxer.empty() ? Format.Muxers.front().c_str() : Muxer.c_str(),
                Muxer.empty() ? "missing: not offered" : "available");
  }
  return Mp3 ? 0 : 1;
}
