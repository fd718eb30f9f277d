/*
 * Test helpers for the suites. They provide a temporary folder that is removed with its contents,
 * whole-file text I/O, library loading checked by gtest, a PCM WAV tone written packet by packet,
 * and programs run through a shell or in a forked child with a bounded wait. They can also set
 * aside root's permission-bypassing capabilities for a scope and run a loopback server that
 * accepts connections but never answers. The capability scope and RunProgram's setpriv prefix both
 * keep permission checks in force when the tests run as root.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "AVUtilHlpr.h"
#include "FFmpeg.h"

TTempDir::TTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so Pattern must be a writable buffer, and
  // afterwards it holds the created folder's path.
  std::string Pattern = (std::filesystem::temp_directory_path() / "pemmet-test-XXXXXX").string();
  if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = Pattern;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  std::filesystem::remove_all(FPath, Ignored);
}

void WriteTextFile(const std::string& AFileName, const std::string& AContent) {
  std::ofstream Out(AFileName, std::ios::binary);
  Out << AContent;
}

std::string ReadTextFile(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void LoadSystemLibraries() {
  // A failed ASSERT only returns from this helper, so a caller that must stop has to check for a
  // fatal failure itself.
  ASSERT_TRUE(LoadAVLibs("", true)) << AVLibsError();
}

void LoadSystemVideoLibraries() {
  LoadSystemLibraries();
  ASSERT_TRUE(LoadVideoLibs()) << VideoLibsError();
}

void WriteToneWav(const std::string& AFileName, double ASeconds, int ASampleRate, int AChannels,
                  double AFrequency) {
  AVFormatContext* Raw = nullptr;
  if (av::avformat_alloc_output_context2(&Raw, nullptr, "wav", AFileName.c_str()) < 0 || !Raw)
    throw std::runtime_error("no wav muxer");
  TOutputContextPtr Output(Raw);
  AVStream* Stream = av::avformat_new_stream(Output.get(), nullptr);
  Stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  Stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  Stream->codecpar->sample_rate = ASampleRate;
  // With 16-bit interleaved samples a block is 2 bytes per channel; for 44100 Hz stereo the bit
  // rate is 44100 * 2 * 16 = 1411200.
  av::av_channel_layout_default(&Stream->codecpar->ch_layout, AChannels);
  Stream->codecpar->bits_per_coded_sample = 16;
  Stream->codecpar->block_align = 2 * AChannels;
  Stream->codecpar->bit_rate = int64_t(ASampleRate) * AChannels * 16;
  Stream->time_base = AVRational{1, ASampleRate};
  if (av::avio_open(&Output->pb, AFileName.c_str(), AVIO_FLAG_WRITE) < 0)
    throw std::runtime_error("cannot create " + AFileName);
  if (av::avformat_write_header(Output.get(), nullptr) < 0) throw std::runtime_error("wav header");

  // The count truncates: 1.5 s at 44100 Hz gives 66150 samples, which is 64 full packets of 1024
  // and a last one of 614.
  const int64_t Total = static_cast<int64_t>(ASeconds * ASampleRate);
  const int Chunk = 1024;
  TPacketPtr Packet(av::av_packet_alloc());
  std::vector<int16_t> Samples;
  for (int64_t First = 0; First < Total; First += Chunk) {
    const int Count = static_cast<int>(std::min<int64_t>(Chunk, Total - First));
    Samples.resize(size_t(Count) * AChannels);
    for (int I = 0; I < Count; ++I) {
      const double T = double(First + I) / ASampleRate;
      // An amplitude of 12000 out of 32767 leaves headroom, and every channel gets the same value.
      const auto Value = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * AFrequency * T)));
      for (int C = 0; C < AChannels; ++C) Samples[size_t(I) * AChannels + C] = Value;
    }
    // The packet borrows the vector's storage and owns no buffer of its own.
    Packet->data = reinterpret_cast<uint8_t*>(Samples.data());
    Packet->size = static_cast<int>(Samples.size() * sizeof(int16_t));
    Packet->stream_index = Stream->index;
    // The pts is the first sample's index, rescaled into whatever time base the stream has after
    // the header was written.
    Packet->pts = Packet->dts = av::av_rescale_q(First, AVRational{1, ASampleRate}, Stream->time_base);
    Packet->duration = Count;
    if (av::av_write_frame(Output.get(), Packet.get()) < 0) throw std::runtime_error("wav write");
  }
  // Cleared so the packet no longer points at the vector's storage when it is freed.
  Packet->data = nullptr;
  Packet->size = 0;
  av::av_write_trailer(Output.get());
  av::avio_closep(&Output->pb);
}

namespace {

std::string ShellQuote(const std::string& AText) {
  std::string Quoted = "'";
  // Each quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char C : AText) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Quoted + "'";
}

}  // namespace

TProgramRun RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       const std::string& AFolder, bool APermissionsBind) {
  // Because of &&, the program does not run when cd fails.
  std::string Command = AFolder.empty() ? std::string() : "cd " + ShellQuote(AFolder) + " && ";
  // A program root starts gets every capability back unless its bounding set lacks them.
  // setpriv itself runs without the sanitizer runtimes the tests may preload (they hang
  // it); the program gets them back.
  if (APermissionsBind && geteuid() == 0) {
    Command += "unset LD_PRELOAD && setpriv --bounding-set -dac_override,-dac_read_search ";
    // This reads LD_PRELOAD from this process's environment, which the shell's unset does not
    // touch.
    if (const char* Preload = std::getenv("LD_PRELOAD"); Preload && *Preload)
      Command += "env " + ShellQuote(std::string("LD_PRELOAD=") + Preload) + " ";
  }
  Command += ShellQuote(AProgram);
  for (const std::string& Arg : AArgs) Command += " " + ShellQuote(Arg);
  // stderr is merged into Output in the order it is written.
  Command += " 2>&1";
  TProgramRun Run;
  FILE* Pipe = popen(Command.c_str(), "r");
  // When popen fails, the run comes back as default-constructed, with empty output.
  if (!Pipe) return Run;
  char Buffer[4096];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Run.Output.append(Buffer, N);
  const int Status = pclose(Pipe);
  // A program killed by a signal gives -1; a shell that cannot find the program reports 127.
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

TProgramRun RunSystemTool(const std::string& AProgram, const std::vector<std::string>& AArgs) {
  // Through a shell, which runs under the preloaded runtimes where other helpers hang.
  std::vector<std::string> Args = {"-c", "unset LD_PRELOAD; exec \"$0\" \"$@\"", AProgram};
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  return RunProgram("sh", Args);
}

namespace {

// The capabilities that let root read, write and search whatever the permissions say.
constexpr unsigned PassOverPermissions[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

bool SetEffective(bool AOn) {
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3] = {};
  // Version 3 with pid 0 addresses the calling thread and fills two 32-bit words of sets.
  if (syscall(SYS_capget, &Header, Data) != 0) return false;
  for (unsigned Cap : PassOverPermissions) {
    // Capability numbers index bits across the words: CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH
    // (2) both fall in word 0.
    const uint32_t Bit = 1u << (Cap % 32);
    // Switching on restores only bits still in the permitted set, since capset refuses effective
    // bits outside it.
    if (AOn)
      Data[Cap / 32].effective |= Bit & Data[Cap / 32].permitted;
    else
      Data[Cap / 32].effective &= ~Bit;
  }
  return syscall(SYS_capset, &Header, Data) == 0;
}

}  // namespace

// Capabilities belong to the thread, so the code under test must run on this one.
TPermissionsBind::TPermissionsBind() {
  if (geteuid() != 0) return;
  FDropped = SetEffective(false);
  // A non-fatal failure, so the test still runs, with root's capabilities in force.
  if (!FDropped) ADD_FAILURE() << "could not set aside root's capabilities: " << std::strerror(errno);
}

TPermissionsBind::~TPermissionsBind() {
  if (FDropped) SetEffective(true);
}

TSilentServer::TSilentServer() {
  // The zeroed port asks the kernel for a free one, and getsockname reads it back into FPort.
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&Address), Length) != 0 || listen(FSocket, 8) != 0 ||
      getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    throw std::runtime_error("no local server");
  FPort = ntohs(Address.sin_port);
  // Polling every 20 ms lets the thread see FClosing soon after it is set. Accepted clients are
  // kept open but never read or written, so peers wait for a reply that never comes.
  FAcceptor = std::thread([this] {
    while (!FClosing) {
      pollfd Wait{FSocket, POLLIN, 0};
      if (poll(&Wait, 1, 20) > 0) {
        const int Client = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client >= 0) FClients.push_back(Client);
      }
    }
  });
}

TSilentServer::~TSilentServer() {
  // The thread is joined before FClients is walked, so only one thread ever touches the list.
  FClosing = true;
  FAcceptor.join();
  for (int Client : FClients) close(Client);
  close(FSocket);
}

std::string TSilentServer::Url(const std::string& AScheme, const std::string& APath) const {
  return AScheme + "://127.0.0.1:" + std::to_string(FPort) + APath;
}

bool TakesSignals(pid_t AProcess) {
  std::error_code Error;
  // If the process is gone, the error yields an empty iteration and the result is false.
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/" + std::to_string(AProcess) + "/fd", Error)) {
    const std::filesystem::path Target = std::filesystem::read_symlink(Entry.path(), Error);
    if (!Error && Target.string().find("signalfd") != std::string::npos) return true;
  }
  return false;
}

pid_t StartProgram(const std::string& AProgram, const std::vector<std::string>& AArgs, const std::string& ALog,
                   const std::string& AFolder) {
  const pid_t Child = fork();
  // The parent returns here with the child's pid, or with -1 when fork fails.
  if (Child != 0) return Child;
  // Exit codes 126 and 127 mark a failed chdir and a failed exec apart from the program's own
  // codes.
  if (!AFolder.empty() && chdir(AFolder.c_str()) != 0) _exit(126);
  // O_CLOEXEC closes only the original descriptor at exec; the copies on 1 and 2 survive it.
  const int Fd = open(ALog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(Fd, 1);
  dup2(Fd, 2);
  std::vector<char*> Argv{const_cast<char*>(AProgram.c_str())};
  for (const std::string& Arg : AArgs) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  // execv does no PATH search, so AProgram must be a path.
  execv(AProgram.c_str(), Argv.data());
  _exit(127);
}

int WaitBounded(pid_t AChild, int ASeconds) {
  int Status = 0;
  // Polls every 10 ms, so 5 seconds allows 500 tries. After that the child is killed and reaped so
  // no zombie stays behind.
  for (int Waited = 0; Waited < ASeconds * 100; ++Waited) {
    if (waitpid(AChild, &Status, WNOHANG) == AChild) return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    usleep(10000);
  }
  kill(AChild, SIGKILL);
  waitpid(AChild, &Status, 0);
  return -1;
}

// An empty result means no std::exception was thrown; exceptions of other types propagate.
std::string FailureOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

int64_t IntOption(void* AHolder, const char* AName) {
  // The sentinel -12345 is what comes back when the read fails, next to the recorded failure.
  int64_t Value = -12345;
  EXPECT_GE(av::av_opt_get_int(AHolder, AName, 0, &Value), 0) << AName;
  return Value;
}
