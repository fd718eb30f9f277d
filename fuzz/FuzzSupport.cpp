/*
 * Helpers shared by the fuzz targets. Process-wide state is held in function-local statics that
 * are set up on first call: the loaded libraries with their log callback, the scratch folder, and
 * the filtered list of option names. The scratch folder is made with mkdtemp and removed when
 * statics are destroyed at exit. SampleValueFor feeds the seed writer, and Require turns a failed
 * check into an abort that libFuzzer reports.
 */
#include "FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace {

// Matches the callback signature av_log_set_callback takes. vsnprintf truncates at 1023 characters
// plus the terminator, so a long library line never runs past Line.
void FormatAndDrop(void*, int, const char* AFormat, va_list AArgs) {
  char Line[1024];
  std::vsnprintf(Line, sizeof Line, AFormat, AArgs);
}

class TScratchFolder {
public:
  TScratchFolder() {
    // mkdtemp replaces the six trailing X characters in place, so the pattern must sit in a
    // writable buffer. std::string::data() gives one.
    std::string Pattern = (std::filesystem::temp_directory_path() / "pemmet-fuzz-XXXXXX").string();
    // When no folder can be made the constructor throws. The static in ScratchFolder is then left
    // uninitialised, and the next call tries again.
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    FPath = Pattern;
  }
  // The error_code overload keeps the removal from throwing, which matters because this runs while
  // statics are destroyed at exit.
  ~TScratchFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

}  // namespace

void LoadLibrariesOnce() {
  // A static local's initialiser runs once, even with concurrent callers, so the libraries are
  // loaded and the callback installed a single time.
  static const bool Loaded = [] {
    // The empty folder and true ask for the system's libraries under their versioned file names;
    // the binding tests show libavcodec.so.59 under that flag.
    if (!LoadAVLibs("", true)) {
      std::fprintf(stderr, "cannot load the codec libraries: %s\n", AVLibsError().c_str());
      std::abort();
    }
    // Installed only after a successful load, because av_log_set_callback is one of the library's
    // own entries.
    av::av_log_set_callback(FormatAndDrop);
    return true;
  }();
  (void)Loaded;
}

std::string ScratchFolder() {
  // The folder is made on the first call and lives until exit; every later call returns the same
  // path.
  static const TScratchFolder Folder;
  return Folder.Path();
}

void MakeQuiet(TCustomFFmpeg& AEngine) {
  // Init comes before the log hook and before any option is set on the engine.
  AEngine.Init();
  AEngine.SetOnLog([](TCustomFFmpeg*, int, const std::string&) {});
}

const std::vector<std::string>& FuzzedOptionNames() {
  // Built once, in the iteration order of NamedOptions. The seed writer relies on that order: a
  // seed's first byte is an index into this list.
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> Result;
    for (const auto& [Name, Kind] : TCustomFFmpeg::NamedOptions())
      if (Name != "vhook") Result.push_back(Name);
    return Result;
  }();
  return Names;
}

// Returns a value taken from the table, or failing that one chosen by the option's kind.
std::string SampleValueFor(const std::string& AName, const std::string& AKind) {
  static const std::map<std::string, std::string> Texts = {
      {"f", "matroska"},
      {"map", "0:1:0:0"},
      {"map_meta_data", "0:0"},
      {"t", "00:00:01.500"},
      {"ss", "1.25"},
      {"itsoffset", "-0.5"},
      {"itsscale", "0:1.5"},
      {"timestamp", "2024-02-29 12:34:56"},
      {"metadata", "artist=Someone"},
      {"target", "pal-dvd"},
      {"b", "128k"},
      {"vb", "1.5M"},
      {"ab", "192000"},
      {"r", "30000/1001"},
      {"s", "320x240"},
      {"aspect", "16:9"},
      {"pix_fmt", "yuv420p"},
      {"rc_override", "0,10,5/11,20,-50"},
      {"vcodec", "mpeg4"},
      {"acodec", "libmp3lame"},
      {"scodec", "copy"},
      {"vtag", "XVID"},
      {"atag", "mp4a"},
      {"vstats_file", "stats.log"},
      {"vfilters", "scale=64:48,hflip"},
      {"intra_matrix", "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,"
                       "27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,"
                       "46,56,69,27,29,35,38,46,56,69,83"},
      {"sample_fmt", "s16"},
      {"tvstd", "pal"},
      {"absf", "aac_adtstoasc"},
      {"vbsf", "h264_mp4toannexb,dump_extra"},
      {"padcolor", "#FF8000"},
      {"alang", "eng"},
      {"passlogfile", "pass"},
  };
  // inter_matrix shares intra_matrix's list of 64 numbers, so it needs no row of its own.
  if (AName == "inter_matrix") return SampleValueFor("intra_matrix", AKind);
  // A listed name wins over its kind, so "b" gets "128k" even though its kind may call for a
  // number.
  if (const auto Found = Texts.find(AName); Found != Texts.end()) return Found->second;
  // Unlisted options fall back by kind: an "integer" option gets "12", a "64-bit integer" gets a
  // value above the 32-bit range, and a "number" gets "1.5".
  if (AKind == "integer") return "12";
  if (AKind == "64-bit integer") return "5000000000";
  if (AKind == "number") return "1.5";
  // An option with an empty kind gets an empty value; any other kind not handled above gets
  // "text".
  return AKind.empty() ? "" : "text";
}

// A plain function, not an assertion macro, so the check still runs in builds that drop asserts.
void Require(bool ACondition, const char* AWhat) {
  if (ACondition) return;
  std::fprintf(stderr, "broken promise: %s\n", AWhat);
  std::abort();
}
