// Writes the fuzz targets' seed corpora into FOLDER/<target>/: media made by the test
// media generator, and texts of every kind each parser reads.
//   pemmet-fuzz-seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MediaGenerator.h"

namespace {

namespace fs = std::filesystem;

// Creates the folder on every call, so any target folder works. The stream is binary and
// temporary: the bytes, zero bytes included, are written unchanged and flushed when the line ends.
void WriteSeed(const fs::path& AFolder, const std::string& AName, const std::string& ABytes) {
  fs::create_directories(AFolder);
  std::ofstream(AFolder / AName, std::ios::binary) << ABytes;
}

// Seeds are named by their position: seed0, seed1 and so on.
void WriteTexts(const fs::path& AFolder, const std::vector<std::string>& ATexts) {
  for (size_t I = 0; I < ATexts.size(); ++I) WriteSeed(AFolder, "seed" + std::to_string(I), ATexts[I]);
}

// Writes one seed per fuzzed option for the named_options target, and a few texts for the
// extra_options target.
void OptionSeeds(const fs::path& ARoot) {
  const std::vector<std::string>& Names = FuzzedOptionNames();
  std::string Lines;
  for (const auto& [Name, Kind] : TCustomFFmpeg::NamedOptions()) {
    // Linear search for the option's index in FuzzedOptionNames. vhook is not in that list, so it
    // gets no seed; an index of 3 gives a seed of byte 3 followed by the option's sample value.
    for (size_t I = 0; I < Names.size(); ++I)
      if (Names[I] == Name)
        WriteSeed(ARoot / "named_options", Name, std::string(1, static_cast<char>(I)) + SampleValueFor(Name, Kind));
    // All options except vhook go into one "name=value" text, one per line, which becomes the
    // first extra_options seed.
    if (Name != "vhook") Lines += Name + "=" + SampleValueFor(Name, Kind) + "\n";
  }
  // The hand-written texts add what the generated one lacks: CRLF line ends, spaces around a line,
  // an empty line, switches without '=', and a last line with no newline whose value holds another
  // '='.
  WriteTexts(ARoot / "extra_options",
             {Lines, "threads=2\nflags=+global_header\n", "b=64k\r\nar=22050\r\n ac=1 \n", "vn\nan\n\nmetadata=a=b"});
}

// The structured targets read their texts with FuzzedDataProvider: a string ends at a
// backslash followed by another character, numbers and switches come from the end.
void ParserSeeds(const fs::path& ARoot) {
  // Sixty-four comma-separated numbers from 16 to 79, the count a full matrix takes.
  std::string Matrix;
  for (int I = 0; I < 64; ++I) Matrix += (I ? "," : "") + std::to_string(16 + I);
  // Besides the full matrix, a short list and a long run of one repeated byte; each ends with the
  // byte the target takes from the end.
  WriteTexts(ARoot / "matrix", {Matrix + '\0', "1,2,3" + std::string(1, '\0'), std::string(200, '\7') + '\1'});
  // Covers the rc_override parser's edges: several pieces, an empty field, a trailing '/', and
  // explicit signs.
  WriteTexts(ARoot / "rc_override", {"0,10,5", "0,10,-50/11,20,2/30,40,", "5,3,1/", "-1,+2,0"});
  // In the source "\\x" is a backslash followed by 'x'. ConsumeRandomLengthString ends a string
  // there, so the range text comes first and the bytes after it are left for the target's later
  // reads.
  WriteTexts(ARoot / "hook_ranges", {"1000-2000, 5000-6000\\x\x10\x01\x02\x03\x04\x05\x06\x07",
                                     "0-100,50-60,-5-10,abc-20\\x\x20\x03\x01",
                                     "9223372036854775807-9223372036854775807\\x\x01\x01"});
  // Laid out for the settings target: the folder name up to "\\x", then the file text, and last
  // the byte ConsumeBool takes from the end. The texts vary case, spacing, line ends, comments and
  // broken section headers.
  WriteTexts(ARoot / "settings",
             {"/home/user/PemmetVideo\\x[Main]\nstrOutput=/old\nbooSameFolder=1\n\x01",
              "spaced\\x; comment\r\n[other]\r\nkey=value\r\n\r\n[MAIN]\r\nBOOSAMEFOLDER = 0\r\n\x02",
              "x\\x[Main\n=\n[ Main ]\n#strOutput=no\n\x01"});
  // Three strings separated by "\\x", then a trailing byte. The last seed's name runs past 255
  // bytes and ends with bytes outside ASCII.
  WriteTexts(ARoot / "output_naming", {"MP3\\xmp3\\x/music/Album/01 Song.flac\x03",
                                       "MP3\\xmp3\\xrelative/.hidden\x01",
                                       "MP3\\xmp3\\x" + std::string(300, 'x') + "\xc3\xa9.ogg\x02"});
}

// Media of every kind the generator makes, short and small.
void MediaSeeds(const fs::path& AFolder) {
  // Every media seed is written straight into AFolder under a fixed name.
  fs::create_directories(AFolder);
  const auto File = [&](const std::string& AName) { return (AFolder / AName).string(); };
  // Every tone shares one shape: 0.3 s of mono at 22050 Hz; only the container, the codec and the
  // file name change.
  const auto Tone = [&](const std::string& AName, const std::string& AFormat, const std::string& ACodec) {
    TToneSpec Spec;
    Spec.FileName = File(AName);
    Spec.Format = AFormat;
    Spec.Codec = ACodec;
    Spec.Seconds = 0.3;
    Spec.SampleRate = 22050;
    Spec.Channels = 1;
    MakeTone(Spec);
  };
  Tone("tone.wav", "wav", "pcm_s16le");
  Tone("tone.flac", "flac", "flac");
  Tone("tone.mp3", "mp3", "libmp3lame");
  Tone("tone.mp2", "mp2", "mp2");
  // The Vorbis encoder's name comes from a helper rather than a fixed string.
  Tone("tone.ogg", "ogg", VorbisEncoderName());

  // One spec serves two videos. The second reuses it, changing only the name, the container and
  // the B-frame count.
  TVideoSpec Video;
  Video.FileName = File("video.avi");
  Video.Seconds = 0.3;
  Video.Video.Width = 64;
  Video.Video.Height = 48;
  Video.Audio.SampleRate = 22050;
  Video.Audio.Channels = 1;
  MakeVideo(Video);
  Video.FileName = File("video.mkv");
  Video.Format = "matroska";
  Video.Video.MaxBFrames = 2;
  MakeVideo(Video);

  TSubtitledSpec Subtitled;
  Subtitled.FileName = File("subtitled.mkv");
  Subtitled.Seconds = 0.8;
  Subtitled.Audio.SampleRate = 22050;
  Subtitled.Audio.Channels = 1;
  Subtitled.Subtitle.Cues = {{0.1, 0.4, "Hello"}, {0.5, 0.7, "World"}};
  MakeSubtitled(Subtitled);
  // The bitmap variant reuses the text-subtitle spec with dvdsub as the codec, so its timing and
  // cues stay the same.
  Subtitled.FileName = File("bitmaps.mkv");
  Subtitled.Subtitle.Codec = "dvdsub";
  MakeBitmapSubtitled(Subtitled);

  // A FLAC file that carries both tags and a 16 by 16 PNG cover.
  TMediaSpec Tagged;
  Tagged.FileName = File("tagged.flac");
  Tagged.Format = "flac";
  Tagged.Seconds = 0.3;
  Tagged.Audio = {TAudioTrack{"flac", 22050, 1, {440.0}, 0, ""}};
  Tagged.Tags = {{"title", "Seed"}, {"artist", "Pemmet"}};
  Tagged.Cover = MakeCover("png", 16, 16);
  MakeMedia(Tagged);

  MakeVideoWithSizeChange(File("resized.avi"), 32, 24, 48, 32, 3);
}

}  // namespace

// Expects exactly one argument, the root folder; anything else prints usage and exits with 2.
int main(int AArgc, char** AArgv) {
  if (AArgc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", AArgv[0]);
    return 2;
  }
  // The libraries must be loaded before the media generator encodes anything.
  LoadLibrariesOnce();
  const fs::path Root = AArgv[1];
  // Filesystem calls throw on failure, for example when the folder cannot be created. The message
  // is printed and the exit status is 1.
  try {
    OptionSeeds(Root);
    ParserSeeds(Root);
    MediaSeeds(Root / "media");
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return 0;
}
