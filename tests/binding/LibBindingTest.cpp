/*
 * Tests how the codec libraries are bound at run time: from the system or from a given folder,
 * under versioned or plain file names, and in two stages, the core libraries first and the picture
 * libraries second. Tests call the global load and unload functions, then check each binding in
 * the Libs table through Handle, FileName and Loaded, comparing handles with what dlopen already
 * holds. The loader keeps process-wide state, so each test loads or unloads what it needs instead
 * of assuming a clean start. TProcessPlaces shows that no load changes the current directory or
 * PATH.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "FFmpeg.h"
#include "MyUtils.h"
#include "Platform.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Fixtures is set at build time. fakeswscale holds a libswscale.so.6 that lacks sws_getContext, as
// the expected error texts show.
const std::string Fixtures = PEMMET_TEST_FIXTURES;
const std::string FakeSwScaleFolder = Fixtures + "/fakeswscale";

// One row per binding: its accessor, plus the file name expected under versioned names and under
// plain ones.
struct TLib {
  const char* Name;
  TLibBinding& (*Binding)();
  const char* Versioned;
  const char* Plain;
};

// myutil is expected as libc.so.6 under both flags, so its name does not follow the flag.
const TLib Libs[] = {
    {"avcodec", AVCodecBinding, "libavcodec.so.59", "libavcodec.so"},
    {"avformat", AVFormatBinding, "libavformat.so.59", "libavformat.so"},
    {"avutil", AVUtilBinding, "libavutil.so.57", "libavutil.so"},
    {"swscale", SwScaleBinding, "libswscale.so.6", "libswscale.so"},
    {"swresample", SwResampleBinding, "libswresample.so.4", "libswresample.so"},
    {"avfilter", AVFilterBinding, "libavfilter.so.8", "libavfilter.so"},
    {"myutil", MyUtilBinding, "libc.so.6", "libc.so.6"},
};

// Resolves symlinks and relative parts, and throws if the path does not exist.
std::string Canonical(const std::string& APath) { return fs::canonical(APath).string(); }

// compare stops at the end of AText, so a text shorter than the prefix gives false.
bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// The process's current directory and PATH, to compare after a load.
struct TProcessPlaces {
  // Both values are read when the object is made; an unset PATH is stored as empty.
  std::string Cwd = Platform::CurrentDirectory();
  std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Equality needs both fields to match, so a change to either one fails EXPECT_EQ.
  bool operator==(const TProcessPlaces& A) const { return Cwd == A.Cwd && Path == A.Path; }
};

// Lets gtest print both places when a comparison fails.
std::ostream& operator<<(std::ostream& AOut, const TProcessPlaces& A) {
  return AOut << "cwd " << A.Cwd << ", PATH " << A.Path;
}

}  // namespace

TEST(LibBinding, VersionedAndPlainFileNames) {
  // Loads under each flag in turn and unloads after each pass, so the next pass binds anew.
  for (bool Versioned : {true, false}) {
    ASSERT_TRUE(LoadAVLibs("", Versioned)) << AVLibsError();
    ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
    for (const TLib& L : Libs) {
      const std::string Expected = Versioned ? L.Versioned : L.Plain;
      EXPECT_EQ(L.Binding().FileName(), Expected) << L.Name;
      EXPECT_TRUE(L.Binding().Loaded()) << L.Name;
      // The module is the one the system finds under that name (a library that came in
      // as a dependency first keeps the versioned name it was loaded by).
      TModuleHandle ByName = dlopen(Expected.c_str(), RTLD_NOW | RTLD_NOLOAD);
      // dlopen with RTLD_NOLOAD returns a handle only for a module that is already loaded, and
      // counts one more reference to it; the dlclose gives that reference back.
      EXPECT_EQ(ByName, L.Binding().Handle()) << L.Name;
      if (ByName) dlclose(ByName);
    }
    // After unloading, every row, myutil included, reports not loaded and a null handle.
    UnloadAVLibs();
    for (const TLib& L : Libs) {
      EXPECT_FALSE(L.Binding().Loaded()) << L.Name;
      EXPECT_EQ(L.Binding().Handle(), nullptr) << L.Name;
    }
  }
  // The last pass used plain names, and the file names keep that flag after unloading.
  EXPECT_EQ(AVCodecLibFileName(), "libavcodec.so");
  EXPECT_EQ(MyUtilLibFileName(), "libc.so.6");
}

TEST(LibBinding, FolderWithoutTheLibrariesFallsBackToTheSystem) {
  // An empty folder: each library has to come from the system, and none may come from Dir.
  TTempDir Dir;
  const TProcessPlaces Before;
  ASSERT_TRUE(LoadAVLibs(Dir.Path(), true)) << AVLibsError();
  ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
  EXPECT_EQ(TProcessPlaces(), Before);
  for (const TLib& L : Libs)
    EXPECT_FALSE(StartsWith(ModuleFilePath(L.Binding().Handle()), Dir.Path())) << L.Name;
  // A successful fallback leaves AVLibsError empty.
  EXPECT_TRUE(AVLibsLoaded());
  EXPECT_EQ(AVLibsError(), "");
}

// Workers may open relative paths (a two-pass log) while a module loads: the load
// neither moves the process nor edits its environment, not even for a moment.
TEST(LibBinding, LoadsFromAFolderWithoutTouchingTheCurrentDirectoryOrPath) {
  const std::string Folder = Fixtures + "/cwdprobe";
  const TProcessPlaces Before;

  // The probe library stores the current directory at its load time in the exported string
  // PemmetCwdAtLoad.
  TModuleHandle Probe = LoadModuleFrom(Folder, "libpemmetcwdprobe.so");
  ASSERT_NE(Probe, nullptr) << ModuleErrorText();
  const char* CwdAtLoad = static_cast<const char*>(dlsym(Probe, "PemmetCwdAtLoad"));
  ASSERT_NE(CwdAtLoad, nullptr);
  EXPECT_EQ(std::string(CwdAtLoad), Before.Cwd) << "the directory was changed during the load";
  // The module's path is the canonical folder joined with the file name.
  EXPECT_EQ(ModuleFilePath(Probe), Canonical(Folder) + "/libpemmetcwdprobe.so");
  EXPECT_EQ(TProcessPlaces(), Before);

  // A missing file gives a null handle and some error text, and the places still do not change.
  EXPECT_EQ(LoadModuleFrom(Folder, "libnothing-here.so"), nullptr);
  EXPECT_NE(ModuleErrorText(), "");
  EXPECT_EQ(TProcessPlaces(), Before);
  UnloadModule(Probe);
}

// A relative folder is read against the current directory of the call.
TEST(LibBinding, RelativeFolderIsTakenFromTheCurrentDirectory) {
  const TProcessPlaces Before;
  const std::string Fixture = Canonical(Fixtures);
  // Moves into the fixtures so that "cwdprobe" is read relative to them.
  ASSERT_EQ(chdir(Fixture.c_str()), 0);
  TModuleHandle Probe = LoadModuleFrom("cwdprobe", "libpemmetcwdprobe.so");
  const std::string Loaded = ModuleFilePath(Probe);
  // The old directory is restored before any ASSERT that could end the test, so a failure does not
  // leave the process in the fixtures.
  ASSERT_EQ(chdir(Before.Cwd.c_str()), 0);
  ASSERT_NE(Probe, nullptr) << ModuleErrorText();
  EXPECT_EQ(Loaded, Fixture + "/cwdprobe/libpemmetcwdprobe.so");
  UnloadModule(Probe);
}

TEST(LibBinding, MissingEntryNamesTheFirstOneOnlyAndIsRetried) {
  std::string Error;
  // The fake module loads but lacks sws_getContext. The error names that function together with
  // the module's full path.
  EXPECT_FALSE(LoadSwScaleLib(Error, FakeSwScaleFolder, true));
  const std::string Path = FakeSwScaleFolder + "/libswscale.so.6";
  EXPECT_EQ(Error, "Load function sws_getContext@libswscale.so.6 error: " + Path +
                       ": undefined symbol: sws_getContext");
  // Binding stops at the first missing function, so sws_freeContext, which the text would
  // otherwise also name, is absent.
  EXPECT_EQ(Error.find("sws_freeContext"), std::string::npos);
  EXPECT_FALSE(SwScaleLibLoaded());
  TModuleHandle Module = SwScaleBinding().Handle();
  EXPECT_NE(Module, nullptr) << "the module stays loaded";
  EXPECT_NE(av::swscale_version, nullptr) << "entries resolved before the failure keep their values";
  EXPECT_EQ(SwScaleBinding().LastError(), Error);

  std::string Again;
  // The empty folder this time still binds the module already held, so the same error comes back
  // with the same handle.
  EXPECT_FALSE(LoadSwScaleLib(Again, "", true)) << "the same module is bound again";
  EXPECT_EQ(Again, Error);
  EXPECT_EQ(SwScaleBinding().Handle(), Module);
}

TEST(LibBinding, OneFailureUnloadsEveryLibraryWithThatLibrarysText) {
  TTempDir Dir;
  // A text file sits under avutil's versioned name, so loading from the folder finds it and fails.
  WriteTextFile(Dir.File("libavutil.so.57"), "this is not a shared object");
  EXPECT_FALSE(LoadAVLibs(Dir.Path(), true));
  EXPECT_FALSE(AVLibsLoaded());
  // The error is avutil's load message, and every binding is unloaded, not only avutil.
  EXPECT_TRUE(StartsWith(AVLibsError(), "Load library libavutil.so.57 error: ")) << AVLibsError();
  for (const TLib& L : Libs) {
    EXPECT_FALSE(L.Binding().Loaded()) << L.Name;
    EXPECT_EQ(L.Binding().Handle(), nullptr) << L.Name;
  }
}

// A conversion of sound starts without the picture libraries; the first step that
// needs them loads both from where the others came, or says why it cannot.
TEST(LibBinding, PictureLibrariesAreASecondStage) {
  // Starts without the core libraries, so the picture stage has nothing to build on.
  UnloadAVLibs();
  EXPECT_FALSE(LoadVideoLibs()) << "nothing before the first stage";
  EXPECT_EQ(VideoLibsError(), "the codec libraries are not loaded");

  // The core libraries load, but the picture stage meets the fake swscale and fails.
  ASSERT_TRUE(LoadAVLibs(FakeSwScaleFolder, true)) << AVLibsError();
  EXPECT_FALSE(SwScaleLibLoaded() || AVFilterLibLoaded());
  // Tried twice: the failure repeats unchanged, and the core libraries stay loaded.
  for (int Try = 0; Try < 2; ++Try) {
    EXPECT_FALSE(LoadVideoLibs()) << Try;
    EXPECT_TRUE(StartsWith(VideoLibsError(), "Load function sws_getContext@libswscale.so.6 error: "))
        << VideoLibsError();
    EXPECT_FALSE(VideoLibsLoaded());
    EXPECT_FALSE(SwScaleLibLoaded() || AVFilterLibLoaded());
    EXPECT_TRUE(AVLibsLoaded()) << "the first stage stays";
  }
  // RequireVideoLibs turns the same failure into an FFMpegException that names both picture
  // libraries and the cause.
  try {
    RequireVideoLibs();
    ADD_FAILURE() << "no exception";
  } catch (const FFMpegException& E) {
    EXPECT_TRUE(StartsWith(E.what(), "The picture libraries (avfilter, swscale) cannot be loaded: Load function "))
        << E.what();
  }

  // Many threads asking at once: each gets them, bound once.
  UnloadAVLibs();
  // The core libraries come from the system this time, so the picture stage can succeed.
  ASSERT_TRUE(LoadAVLibs("", true)) << AVLibsError();
  std::vector<std::thread> Threads;
  std::atomic<int> Loaded{0};
  // Four threads call LoadVideoLibs at once, and each must report success.
  for (int I = 0; I < 4; ++I) Threads.emplace_back([&Loaded] { Loaded += LoadVideoLibs() ? 1 : 0; });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Loaded, 4) << VideoLibsError();
  EXPECT_TRUE(VideoLibsLoaded() && SwScaleLibLoaded() && AVFilterLibLoaded());
  EXPECT_NE(av::avfilter_version(), 0u);

  // Unloading the core libraries takes the picture libraries with them.
  UnloadAVLibs();
  EXPECT_FALSE(VideoLibsLoaded() || SwScaleLibLoaded() || AVFilterLibLoaded());
}

TEST(LibBinding, UnloadableFileGivesTheLoadMessageAndIsLoadedAgainLater) {
  TTempDir Dir;
  WriteTextFile(Dir.File("libavutil.so.57"), "this is not a shared object");
  std::string Error;
  EXPECT_FALSE(LoadAVUtilLib(Error, Dir.Path(), true));
  EXPECT_TRUE(StartsWith(Error, "Load library libavutil.so.57 error: " + Dir.File("libavutil.so.57")))
      << Error;
  EXPECT_EQ(AVUtilBinding().Handle(), nullptr);
  EXPECT_FALSE(AVUtilLibLoaded());

  // With the bad file gone, the folder holds no avutil, so the load falls back to the system and
  // succeeds.
  fs::remove(Dir.File("libavutil.so.57"));
  EXPECT_TRUE(LoadAVUtilLib(Error, Dir.Path(), true)) << Error;
  EXPECT_TRUE(AVUtilLibLoaded());
}

TEST(LibBinding, SecondLoadTouchesNothing) {
  // A first load under versioned names from the system; the handles are noted.
  ASSERT_TRUE(LoadAVLibs("", true)) << AVLibsError();
  ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
  std::vector<TModuleHandle> Handles;
  for (const TLib& L : Libs) Handles.push_back(L.Binding().Handle());

  // A second load with a missing folder and plain names succeeds, keeps every handle, and leaves
  // the names versioned.
  EXPECT_TRUE(LoadAVLibs("/nonexistent/folder", false));
  EXPECT_TRUE(LoadVideoLibs());
  for (size_t I = 0; I < std::size(Libs); ++I) {
    EXPECT_EQ(Libs[I].Binding().Handle(), Handles[I]) << Libs[I].Name;
    EXPECT_EQ(Libs[I].Binding().FileName(), Libs[I].Versioned) << Libs[I].Name;
  }
}

TEST(LibBinding, BoundLibraryIsKeptButTakesTheNewNameFlag) {
  std::string Error;
  ASSERT_TRUE(LoadAVUtilLib(Error, "", true)) << Error;
  TModuleHandle Module = AVUtilBinding().Handle();
  // Loading an already bound library again keeps its module, yet the plain-name flag changes the
  // file name it reports.
  EXPECT_TRUE(LoadAVUtilLib(Error, "/nonexistent/folder", false));
  EXPECT_EQ(AVUtilBinding().Handle(), Module);
  EXPECT_EQ(AVUtilLibFileName(), "libavutil.so");

  // Unloading clears the handle and the loaded flag.
  UnloadAVUtilLib();
  EXPECT_FALSE(AVUtilLibLoaded());
  EXPECT_EQ(AVUtilBinding().Handle(), nullptr);
  EXPECT_NE(av::avutil_version, nullptr) << "unloading leaves the entry pointers";
}

TEST(LibBinding, PrivateSetInTheFolderIsUsedWhole) {
  TTempDir Dir;
  const TProcessPlaces Before;
  // A private copy of the system's libraries under their versioned names.
  ASSERT_TRUE(LoadAVLibs("", true)) << AVLibsError();
  ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
  std::vector<std::string> Names;
  for (const TLib& L : Libs)
    if (std::string(L.Name) != "myutil") Names.push_back(L.Versioned);
  // avfilter's dependency list is searched for libpostproc, which is copied too so the private set
  // is complete.
  for (const std::string& Dep : NeededLibraries(ModuleFilePath(AVFilterBinding().Handle())))
    if (StartsWith(Dep, "libpostproc")) Names.push_back(Dep);
  std::vector<std::string> Sources;
  for (const std::string& Name : Names) {
    // Each name resolves to the file already loaded; its canonical path is the system copy that
    // must not appear later.
    TModuleHandle H = dlopen(Name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(H, nullptr) << Name;
    Sources.push_back(Canonical(ModuleFilePath(H)));
    dlclose(H);
  }
  // Unloaded before the files are copied into Dir under the same names.
  UnloadAVLibs();
  for (size_t I = 0; I < Names.size(); ++I) fs::copy_file(Sources[I], Dir.File(Names[I]));

  // This process must not have the system's copies any more for the check to mean something.
  for (const std::string& Name : Names) {
    // If a system copy is still loaded, for instance held by another reference, a load from Dir
    // could reuse it, so the test is skipped.
    TModuleHandle H = dlopen(Name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (H) {
      dlclose(H);
      GTEST_SKIP() << Name << " stays loaded after unloading";
    }
  }

  // Now the whole set loads from Dir under versioned names.
  ASSERT_TRUE(LoadAVLibs(Dir.Path(), true)) << AVLibsError();
  ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
  EXPECT_EQ(TProcessPlaces(), Before);
  // Every library except myutil must come from Dir.
  for (const TLib& L : Libs) {
    if (std::string(L.Name) == "myutil") continue;
    EXPECT_TRUE(StartsWith(ModuleFilePath(L.Binding().Handle()), Dir.Path()))
        << L.Name << " came from " << ModuleFilePath(L.Binding().Handle());
  }
  // No line of the process's memory map may name a system copy's path.
  std::ifstream Maps("/proc/self/maps");
  for (std::string Line; std::getline(Maps, Line);)
    for (const std::string& Source : Sources)
      EXPECT_EQ(Line.find(Source), std::string::npos) << "system copy mapped: " << Line;
}

TEST(LibBinding, NeededLibrariesReadsTheDependencyList) {
  ASSERT_TRUE(LoadAVLibs("", true)) << AVLibsError();
  // avformat's dependency list must name avcodec and avutil by their versioned names.
  const std::vector<std::string> Needed = NeededLibraries(ModuleFilePath(AVFormatBinding().Handle()));
  EXPECT_NE(std::find(Needed.begin(), Needed.end(), "libavcodec.so.59"), Needed.end());
  EXPECT_NE(std::find(Needed.begin(), Needed.end(), "libavutil.so.57"), Needed.end());
  TTempDir Dir;
  WriteTextFile(Dir.File("junk.so"), "not elf");
  // A file that is not a shared object and a missing file both give an empty list.
  EXPECT_TRUE(NeededLibraries(Dir.File("junk.so")).empty());
  EXPECT_TRUE(NeededLibraries(Dir.File("missing.so")).empty());
}
