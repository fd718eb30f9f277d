// Helpers shared by the tests: temporary folders and small generated media.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A fresh folder under the system's temporary folder, removed with its contents.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

void WriteTextFile(const std::string& AFileName, const std::string& AContent);
std::string ReadTextFile(const std::string& AFileName);

// Loads the libraries a conversion starts with through the binding from the system;
// fails the test if it cannot.
void LoadSystemLibraries();
// The picture libraries too (avfilter, swscale), which a conversion loads when it first
// needs them, for tests that call them directly.
void LoadSystemVideoLibraries();

// A sine tone as 16-bit PCM in a WAV file, written with the library's own muxer
// through the binding. Needs the libraries loaded.
void WriteToneWav(const std::string& AFileName, double ASeconds, int ASampleRate = 44100,
                  int AChannels = 2, double AFrequency = 440.0);

// What a program run by a test printed (stdout and stderr together) and its exit
// status (-1 when it did not exit normally).
struct TProgramRun {
  int Status = -1;
  std::string Output;
};

// Runs AProgram with AArgs through the shell, each word quoted, in AFolder when one is named.
// With APermissionsBind, file permissions bind the program even when the tests run as root.
TProgramRun RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       const std::string& AFolder = "", bool APermissionsBind = false);

// A tool of the system's (loudgain, metaflac) run as RunProgram does, but without the
// sanitizer runtime the tests may preload: its leak check is for this project's code, and
// would fail a tool that leaves memory to the end of its process.
TProgramRun RunSystemTool(const std::string& AProgram, const std::vector<std::string>& AArgs);

// While alive, file permissions bind the calling thread even when it runs as root: root's
// right to pass over them is set aside, and given back at the end. Tests of unreadable or
// read-only places then mean the same for every user, CI's root among them.
class TPermissionsBind {
public:
  TPermissionsBind();
  ~TPermissionsBind();
  TPermissionsBind(const TPermissionsBind&) = delete;
  TPermissionsBind& operator=(const TPermissionsBind&) = delete;

private:
  bool FDropped = false;
};

// A local server that accepts every connection and never says a word, until it goes.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer();
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  std::string Url(const std::string& AScheme, const std::string& APath = "") const;

private:
  int FSocket = -1;
  int FPort = 0;
  std::atomic<bool> FClosing{false};
  std::vector<int> FClients;  // the acceptor's alone until it has ended
  std::thread FAcceptor;
};

// Whether a program of ours takes its stop signals itself yet: it reads them from a
// signal descriptor. (A blocked-signal mask alone may be a sanitizer's, during its own
// start.)
bool TakesSignals(pid_t AProcess);

// Starts AProgram with AArgs in AFolder (empty: this one), its output and errors into
// ALog; the child's id, or -1.
pid_t StartProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                   const std::string& ALog = "/dev/null", const std::string& AFolder = "");
// Waits up to ASeconds for AChild, then kills it; its exit status, or -1 when it did not
// exit by itself.
int WaitBounded(pid_t AChild, int ASeconds);

// The message of the exception (an FFMpegException, mostly) that AAction raises; empty
// when it raises none.
std::string FailureOf(const std::function<void()>& AAction);
// An integer option of a library object, read back (a failed read fails the test).
int64_t IntOption(void* AHolder, const char* AName);
