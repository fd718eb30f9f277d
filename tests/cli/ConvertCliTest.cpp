/*
 * Tests the command-line converter in two ways: its pieces called directly (argument parsing,
 * console lines, MP3 rate fitting, format text), and the built program run as a child process on
 * media generated in a temporary folder for each test. Runs go through RunConvert, or through fork
 * and exec with a log file when the test must signal or limit the child. The tests then read the
 * printed result lines and summary, decode each MP3 to compare its duration, rate and channels
 * with the source, and list the output folder for leftover hidden part files. Signal and kill
 * tests poll that folder to choose their moment. XingFrames and packet counts show whether an MP3
 * was ended in order.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "AVUtilHlpr.h"
#include "BatchTypes.h"
#include "ConsoleReport.h"
#include "ConvertArgs.h"
#include "ConvertWorkflow.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Pieces

TEST(ConvertArgs, OptionsAreReadAndBadOnesRefusedWithAReason) {
  // Args and Error are reused by every call, and each call starts afresh: after a call that gives
  // only --url, Files is empty again.
  TConvertArgs Args;
  std::string Error;
  // Everything after "--" is a file even when it starts with a dash, so "-b.wav" lands in Files
  // instead of being read as -b.
  ASSERT_TRUE(ParseConvertArgs({"-j", "0", "-b", "128", "--opt", "ar=22050", "--opt=ac=1", "--log-level", "debug",
                                "--same-folder", "a.ogg", "--", "-b.wav"},
                               Args, Error))
      << Error;
  // -j 0 is accepted, while -j -1 is refused below even though -1 is the Jobs value an absent -j
  // leaves.
  EXPECT_EQ(Args.Batch.Jobs, 0);
  EXPECT_EQ(Args.Batch.BitrateKbits, 128);
  EXPECT_EQ(Args.Batch.ExtraLines, (std::vector<std::string>{"ar=22050", "ac=1"}));
  EXPECT_EQ(Args.Batch.LogLevel, llDebug);
  EXPECT_TRUE(Args.Batch.SameFolder);
  EXPECT_EQ(Args.Files, (std::vector<std::string>{"a.ogg", "-b.wav"}));

  // The usual spellings: attached short values, "--name=value", files among options.
  ASSERT_TRUE(ParseConvertArgs({"-j2", "-b96", "x.wav", "-oout", "--output=out2", "--jobs=3", "--bitrate", "64",
                                "--url", "http://host/a.ogg", "-"},
                               Args, Error))
      << Error;
  // When an option is given twice the later one wins: -j2 then --jobs=3 gives 3, -oout then
  // --output=out2 gives out2, and -b96 then --bitrate 64 gives 64.
  EXPECT_EQ(Args.Batch.Jobs, 3);
  EXPECT_EQ(Args.Batch.BitrateKbits, 64);
  EXPECT_EQ(Args.Batch.OutputFolder, "out2");
  // A lone "-" is kept as a file name, not read as an option.
  EXPECT_EQ(Args.Files, (std::vector<std::string>{"x.wav", "-"}));
  EXPECT_EQ(Args.Urls, (std::vector<std::string>{"http://host/a.ogg"}));
  ASSERT_TRUE(ParseConvertArgs({"--url=ftp://h/b.flac"}, Args, Error)) << Error;
  EXPECT_TRUE(Args.Files.empty());

  // --threads-per-file takes a count or "auto"; auto is stored as 0, the same value an absent
  // option leaves.
  ASSERT_TRUE(ParseConvertArgs({"--threads-per-file", "3", "x.wav"}, Args, Error)) << Error;
  EXPECT_EQ(Args.Batch.ThreadsPerFile, 3);
  ASSERT_TRUE(ParseConvertArgs({"--threads-per-file=auto", "x.wav"}, Args, Error)) << Error;
  EXPECT_EQ(Args.Batch.ThreadsPerFile, 0);

  // The defaults when only a file is given: Jobs -1, automatic threads (0), and error-level
  // logging.
  ASSERT_TRUE(ParseConvertArgs({"x.wav"}, Args, Error));
  EXPECT_EQ(Args.Batch.Jobs, -1);
  EXPECT_EQ(Args.Batch.ThreadsPerFile, 0) << "automatic unless asked";
  EXPECT_EQ(Args.Batch.LogLevel, llError);
  // --demo and --help need no input file.
  EXPECT_TRUE(ParseConvertArgs({"--demo"}, Args, Error));
  EXPECT_TRUE(ParseConvertArgs({"--help"}, Args, Error));

  // Each case fails for one reason: no input, a non-numeric or negative -j, a -b of 0 or 1000, -o
  // without a value or with an empty one, an --opt line without '=' or with an empty name, an
  // unknown log level, or an unknown option.
  const std::vector<std::vector<std::string>> Bad = {
      {},          {"-j", "x", "a"},     {"-j", "-1", "a"},   {"-b", "0", "a"}, {"-b", "1000", "a"},
      {"-o"},      {"--opt", "novalue", "a"}, {"--opt", "=1", "a"}, {"--log-level", "loud", "a"},
      {"--frob", "a"}, {"-o", "", "a"}};
  for (const auto& Case : Bad) {
    Error.clear();
    EXPECT_FALSE(ParseConvertArgs(Case, Args, Error)) << ::testing::PrintToString(Case);
    EXPECT_FALSE(Error.empty());
  }
  // Each refusal names what is wrong.
  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } Named[] = {
      {{"-x", "a"}, "unknown option -x"},
      {{"--frob=3", "a"}, "unknown option --frob"},
      {{"a", "--output"}, "option --output needs a value"},
      {{"a", "-j"}, "option -j needs a value"},
      {{"--same-folder", "-o", "out", "a"}, "--same-folder and -o"},
      {{"--same-folder", "--url", "http://h/a.ogg"}, "--same-folder cannot write beside a URL"},
      {{"--url", "http:x.flac"}, "--url takes a URL"},
      {{"--demo", "a.wav"}, "--demo converts its own example"},
      {{"--threads-per-file", "0", "a"}, "--threads-per-file takes a number of encoders from 1 to 64 or 'auto'"},
      {{"--threads-per-file", "many", "a"}, "--threads-per-file takes a number of encoders from 1 to 64 or 'auto'"},
  };
  // Only a substring is matched, so a message may carry more detail around the phrase.
  for (const auto& Case : Named) {
    Error.clear();
    EXPECT_FALSE(ParseConvertArgs(Case.Args, Args, Error)) << ::testing::PrintToString(Case.Args);
    EXPECT_NE(Error.find(Case.Says), std::string::npos) << Error;
  }
}

// On a terminal a warning goes above the live lines: they are taken away, the warning
// is written, and they come back under it, so nothing is drawn over the warning.
TEST(ConsoleReport, WarningsGoAboveTheProgressOnATerminal) {
  // openpty gives a pseudo-terminal pair. The reporter draws on the slave side as on a screen, and
  // the test reads what was drawn from the master side.
  int Master = -1, Slave = -1;
  ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
  FILE* Screen = fdopen(Slave, "w");
  ASSERT_TRUE(Screen);
  {
    // Scoped so the reporter is destroyed, and has written all it will, before the stream is
    // closed and read.
    TConsoleReporter Reporter(Screen, Screen, true);
    TFileState File;
    File.Input = "/music/song.flac";
    File.Id = 0;
    File.Outcome = TFileOutcome::Running;
    // 5000 of 10000 ms is 50%, so 10 of the bar's 20 cells are '#', as in the bar searched for
    // below.
    File.TotalMs = 10000;
    File.DoneMs = 5000;
    TBatchTotals Totals;
    Totals.Files = 1;
    Reporter.FileProgress(File, Totals);
    Reporter.Message("[song.flac] Header missing");
    File.Outcome = TFileOutcome::Done;
    File.Output = "/out/song.mp3";
    Reporter.FileEnded(File, Totals);
  }
  std::fclose(Screen);
  std::string Shown;
  char Buffer[4096];
  // read returns 0 or -1 once the slave side is closed and all output has been drained, which ends
  // the loop with everything in Shown.
  for (ssize_t N; (N = read(Master, Buffer, sizeof(Buffer))) > 0;) Shown.append(Buffer, N);
  close(Master);
  // Cursor up one line, carriage return, clear to the end of the line: how a live line is taken
  // away.
  const std::string Erase = "\033[1A\r\033[K";
  const size_t Bar = Shown.find("song.flac  [##########----------]  50%");
  const size_t Warning = Shown.find("[song.flac] Header missing");
  ASSERT_NE(Bar, std::string::npos) << Shown;
  ASSERT_NE(Warning, std::string::npos) << Shown;
  EXPECT_LT(Bar, Warning);
  // Between the bar and the warning, the bar's line is taken away.
  EXPECT_NE(Shown.substr(Bar, Warning - Bar).find(Erase), std::string::npos) << Shown;
  // Drawn again under the warning, and taken away again for the result line.
  const size_t Again = Shown.find("song.flac  [##########----------]  50%", Warning);
  ASSERT_NE(Again, std::string::npos) << Shown;
  // The result line has to follow the redrawn bar, so its erase is looked for only between the
  // two.
  const size_t Result = Shown.find("Done     song.flac -> /out/song.mp3", Again);
  ASSERT_NE(Result, std::string::npos) << Shown;
  EXPECT_NE(Shown.substr(Again, Result - Again).find(Erase), std::string::npos) << Shown;
}

// The format text holds a label and a pattern in brackets. The extension comes from the pattern;
// the label is the text before it with each '*' turned into 'x', so "Any *Star* (*.xyz)" gives
// "Any xStarx". Without brackets the extension is empty and the label is the whole text.
TEST(ConvertWorkflow, FormatTextGivesExtensionAndLabel) {
  EXPECT_EQ(FormatExtension(Mp3FormatText), ".mp3");
  EXPECT_EQ(FormatLabel(Mp3FormatText), "MP3 MPEG Layer-3");
  EXPECT_EQ(FormatLabel("Any *Star* (*.xyz)"), "Any xStarx");
  EXPECT_EQ(FormatExtension("No brackets"), "");
  EXPECT_EQ(FormatLabel("No brackets"), "No brackets");
}

TEST(ConvertWorkflow, RatesAndBitRatesAreBroughtIntoMp3sRange) {
  // Each rate goes to the nearest MP3 sample rate, clamped at both ends. 37800 is 5800 from 32000
  // but 6300 from 44100, so it becomes 32000; 46000 is 1900 from 44100 and 2000 from 48000, so it
  // becomes 44100. 7000 rises to 8000 and 192000 falls to 48000.
  const std::pair<int, int> Rates[] = {{8000, 8000},   {44100, 44100}, {96000, 48000}, {88200, 44100},
                                       {192000, 48000}, {7000, 8000},  {37800, 32000}, {46000, 44100}};
  for (auto [In, Out] : Rates) EXPECT_EQ(Mp3SampleRate(In), Out) << In;
  struct TCase {
    int BitRate, SampleRate, Expected;
  };
  // Bit rates go to the nearest rate MP3 has at the sample rate. 100000 at 44100 lies between
  // 96000 and 112000 and takes 96000; 12200 at 8000 is 4200 above 8000 and 3800 below 16000, so
  // 16000. At 22050 the top is 160000; at 44100 and 48000 the top is 320000 and the bottom 32000.
  const TCase BitRates[] = {{1411200, 44100, 320000}, {128000, 44100, 128000}, {500, 44100, 32000},
                            {100000, 44100, 96000},   {256000, 22050, 160000}, {6000, 8000, 8000},
                            {12200, 8000, 16000},     {499999, 48000, 320000}};
  for (const TCase& Case : BitRates)
    EXPECT_EQ(Mp3BitRate(Case.BitRate, Case.SampleRate), Case.Expected) << Case.BitRate << " at " << Case.SampleRate;

  // Reset first so only these three fields differ from the defaults; FitToMp3 then brings six
  // channels to two and 96000 Hz to 48000.
  TOutputOptions Options;
  ResetOutputOptions(Options);
  Options.AudioChannels = 6;
  Options.AudioSampleRate = 96000;
  Options.AudioBitrate = 0;
  FitToMp3(Options);
  EXPECT_EQ(Options.AudioChannels, 2);
  EXPECT_EQ(Options.AudioSampleRate, 48000);
  EXPECT_EQ(Options.AudioBitrate, -1);  // unknown: the encoder's default
}

TEST(ConsoleReport, LinesShowProgressAndResults) {
  // 50000 of 200000 ms at speed 10 is 25%, which fills 5 of 20 cells. The time left is (200000 -
  // 50000) / 10 = 15000 ms, shown as 0:15.
  TFileState File;
  File.Input = "/music/song.ogg";
  File.Output = "/out/song (MP3 MPEG Layer-3).mp3";
  File.TotalMs = 200000;
  File.DoneMs = 50000;
  File.Speed = 10;
  EXPECT_EQ(ProgressLine(File, 80), "  song.ogg  [#####---------------]  25%  10.0x  0:15 left");
  // Even at width 30 the line stays within 80 characters.
  EXPECT_LE(ProgressLine(File, 30).size(), 80u);
  File.Outcome = TFileOutcome::Done;
  EXPECT_EQ(ResultLine(File), "Done     song.ogg -> /out/song (MP3 MPEG Layer-3).mp3");
  File.Outcome = TFileOutcome::Stopped;
  // A stopped file shows how far it got: 50000 of 200000 ms print as 0:50 of 3:20.
  EXPECT_EQ(ResultLine(File), "Stopped  song.ogg -> /out/song (MP3 MPEG Layer-3).mp3 (incomplete: 0:50 of 3:20)");
  File.Outcome = TFileOutcome::Failed;
  // A failed file names the full input path, and each CRLF in its message becomes a newline
  // followed by a four-space indent.
  File.Message = "I/O error occurred\r\nUsually that means that input file is truncated";
  EXPECT_EQ(ResultLine(File), "Failed   /music/song.ogg: I/O error occurred\n    Usually that means that input file is truncated");
  // A name may hold any byte: none of them breaks or repaints the terminal's lines.
  File.Input = "/music/a\nb\x1b[2Jc.ogg";
  File.Outcome = TFileOutcome::Skipped;
  File.Message = "no audio stream";
  EXPECT_EQ(ResultLine(File), "Skipped  a\\nb\\x1b[2Jc.ogg: no audio stream");
  EXPECT_EQ(ProgressLine(File, 80).find('\n'), std::string::npos);
  File.Outcome = TFileOutcome::Damaged;
  File.Message = "decoded 0:07.6 of 0:10.0, 3 decode errors";
  EXPECT_EQ(ResultLine(File), "Damaged  a\\nb\\x1b[2Jc.ogg -> /out/song (MP3 MPEG Layer-3).mp3 (damaged input: decoded "
                              "0:07.6 of 0:10.0, 3 decode errors)");
  // 3723000 ms is 1 h 2 min 3 s; minutes and seconds take two digits once hours are shown.
  EXPECT_EQ(FormatDuration(3723000), "1:02:03");
}

// ---------------------------------------------------------------------------
// The program

// The music library's choices: quality, tags, structure and names.
TEST(ConvertArgs, LibraryChoicesAndTheirConflicts) {
  TConvertArgs Args;
  std::string Error;
  // -V2 sets VBR quality 2, and the name pattern is kept exactly as written, braces and format
  // included.
  ASSERT_TRUE(ParseConvertArgs({"-V2", "--id3v2.4", "--id3v1", "--keep-structure", "--skip-existing", "--reencode",
                                "--name", "{albumartist}/{album}/{track:02} {title}", "Music"},
                               Args, Error))
      << Error;
  EXPECT_EQ(Args.Batch.VbrQuality, 2);
  EXPECT_TRUE(Args.Batch.Id3.Version24);
  EXPECT_TRUE(Args.Batch.Id3.Version1);
  EXPECT_TRUE(Args.Batch.KeepStructure);
  EXPECT_TRUE(Args.Batch.SkipExisting);
  EXPECT_TRUE(Args.Batch.Reencode);
  EXPECT_EQ(Args.Batch.NamePattern, "{albumartist}/{album}/{track:02} {title}");
  // SourceRateGiven stays false when neither --source-cbr nor --source-vbr appears.
  EXPECT_FALSE(Args.SourceRateGiven) << "the settings file's choice applies";
  EXPECT_FALSE(Args.Batch.ReplaceExisting);
  ASSERT_TRUE(ParseConvertArgs({"--replace-existing", "x.flac"}, Args, Error)) << Error;
  EXPECT_TRUE(Args.Batch.ReplaceExisting);
  // A fresh parse with --abr: VbrQuality is back at -1 and the ID3 switches of the earlier parse
  // are gone.
  ASSERT_TRUE(ParseConvertArgs({"--abr=192", "x.flac"}, Args, Error)) << Error;
  EXPECT_EQ(Args.Batch.AbrKbits, 192);
  EXPECT_EQ(Args.Batch.VbrQuality, -1);
  EXPECT_FALSE(Args.Batch.Id3.Version24);
  // Each source-rate option may be repeated; only giving both opposites is refused.
  for (const auto& [Option, Cbr] : {std::pair{"--source-cbr", true}, {"--source-vbr", false}}) {
    ASSERT_TRUE(ParseConvertArgs({Option, Option, "x.flac"}, Args, Error)) << Error;
    EXPECT_TRUE(Args.SourceRateGiven) << Option;
    EXPECT_EQ(Args.Batch.SourceCbr, Cbr) << Option;
  }

  // Conflicts and malformed values: -b, --abr and -V exclude one another; skip and replace exclude
  // each other; --same-folder cannot keep structure; a name pattern needs a tag and closed braces;
  // and K in --shard K/N must lie below N, so "2/2" fails.
  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } Named[] = {
      {{"-V", "10", "a"}, "-V takes a VBR quality level from 0"},
      {{"--abr", "4", "a"}, "--abr takes an average bit rate"},
      {{"-b", "128", "-V", "2", "a"}, "give one"},
      {{"--abr", "128", "-V", "2", "a"}, "give one"},
      {{"--source-cbr", "--source-vbr", "a"}, "opposite qualities; give one"},
      {{"--skip-existing", "--replace-existing", "a"}, "what an existing output gets; give one"},
      {{"--same-folder", "--keep-structure", "a"}, "--keep-structure keeps folders"},
      {{"--name", "plain", "a"}, "--name: the name pattern names no tag"},
      {{"--name", "{title", "a"}, "--name: \"{\" without \"}\""},
      {{"--shard", "2/2", "a"}, "--shard takes K/N: share K (from 0 to N - 1) of N"},
      {{"--shard", "1", "a"}, "--shard takes K/N"},
  };
  for (const auto& Case : Named) {
    Error.clear();
    EXPECT_FALSE(ParseConvertArgs(Case.Args, Args, Error)) << ::testing::PrintToString(Case.Args);
    EXPECT_NE(Error.find(Case.Says), std::string::npos) << Error;
  }
}

// Runs the built converter through RunProgram and returns its exit status and everything it
// printed; APermissionsBind is passed on unchanged.
TProgramRun RunConvert(const std::vector<std::string>& AArgs, bool APermissionsBind = false) {
  return RunProgram(PEMMET_CONVERT_BINARY, AArgs, "", APermissionsBind);
}

// Frames over the sample rate: 66150 frames at 44100 Hz are 1.5 s. A zero rate gives 0 instead of
// dividing by zero.
double DecodedSeconds(const TDecodedAudio& AAudio) {
  return AAudio.SampleRate > 0 ? static_cast<double>(AAudio.Frames()) / AAudio.SampleRate : 0;
}

// The name the converter gives an input's MP3 in AFolder: "/in/music.flac" becomes "AFolder/music
// (MP3 MPEG Layer-3).mp3". Only the last extension is dropped.
std::string Mp3NameOf(const std::string& AFolder, const std::string& AInput) {
  return AFolder + "/" + fs::path(AInput).stem().string() + " (MP3 MPEG Layer-3).mp3";
}

class ConvertCli : public ::testing::Test {
protected:
  // The tests decode and probe files themselves, so the libraries are loaded for each one.
  void SetUp() override { LoadSystemLibraries(); }

  // Generates a two-tone input in Dir and returns its full path; ABitRate goes to the track as
  // given, 0 unless passed.
  std::string Audio(const std::string& AName, const std::string& AFormat, const std::string& ACodec, int ARate,
                    int AChannels, double ASeconds, int64_t ABitRate = 0) {
    TMediaSpec Spec;
    Spec.FileName = Dir.File(AName);
    Spec.Format = AFormat;
    Spec.Seconds = ASeconds;
    TAudioTrack Track;
    Track.Codec = ACodec;
    Track.SampleRate = ARate;
    Track.Channels = AChannels;
    Track.Frequencies = {440.0, 660.0};
    Track.BitRate = ABitRate;
    Spec.Audio.push_back(Track);
    MakeMedia(Spec);
    return Spec.FileName;
  }

  // Every input and output of a test lives below this folder.
  TTempDir Dir;
};

// A lone file of some length takes the cores the batch leaves: encoded in blocks (other bytes than one
// encoder's) to the same length and as close to the one-encoder file; a number asks for
// the encoders outright, 1 for one stream.
TEST_F(ConvertCli, ALoneFileIsEncodedOnTheCoresLeft) {
  const std::string Input = Audio("long.flac", "flac", "flac", 44100, 2, 30.0);
  const TDecodedAudio Source = DecodeAudio(Input);
  // Three runs: one encoder forced, automatic with -j 2 for a single file, and three encoders
  // forced.
  const struct {
    const char* Name;
    std::vector<std::string> Options;
  } Runs[] = {{"one", {"--threads-per-file", "1"}}, {"auto", {"-j", "2"}}, {"three", {"--threads-per-file", "3"}}};
  std::vector<std::string> Bytes;
  for (const auto& Run : Runs) {
    SCOPED_TRACE(Run.Name);
    const std::string Out = Dir.File(std::string("out-") + Run.Name);
    std::vector<std::string> Args = {"-o", Out, "-b", "192"};
    Args.insert(Args.end(), Run.Options.begin(), Run.Options.end());
    Args.push_back(Input);
    const TProgramRun Result = RunConvert(Args);
    ASSERT_EQ(Result.Status, 0) << Result.Output;
    const TDecodedAudio Mp3 = DecodeAudio(Mp3NameOf(Out, Input));
    // The frame count has to match the source exactly whatever the number of encoders, though the
    // bytes may differ.
    EXPECT_EQ(Mp3.Frames(), Source.Frames());
    Bytes.push_back(ReadTextFile(Mp3NameOf(Out, Input)));
  }
  // Only when DefaultJobs() is at least 2 must the automatic run differ from the single-encoder
  // bytes.
  if (DefaultJobs() >= 2) {
    EXPECT_NE(Bytes[1], Bytes[0]) << "-j 2 with one file leaves a core for its blocks";
  }
  EXPECT_NE(Bytes[2], Bytes[0]);
}

TEST_F(ConvertCli, AMixedFolderBecomesMp3FilesOfTheSourcesDurations) {
  struct TInput {
    std::string File;
    int Channels;  // of the MP3
    int Rate;      // of the MP3
  };
  // Each entry holds the MP3's expected channels and rate. The 6-channel AC-3 comes out as stereo;
  // the others keep their source's layout and rate.
  std::vector<TInput> Inputs = {
      {Audio("speech.ogg", "ogg", VorbisEncoderName(), 22050, 1, 1.5), 1, 22050},
      {Audio("music.flac", "flac", "flac", 44100, 2, 1.5), 2, 44100},
      {Audio("pcm16.wav", "wav", "pcm_s16le", 48000, 2, 1.0), 2, 48000},
      {Audio("speech8.wav", "wav", "pcm_u8", 11025, 1, 1.0), 1, 11025},
      {Audio("aac.m4a", "mp4", "aac", 44100, 2, 1.5, 128000), 2, 44100},
      {Audio("voice.opus", "ogg", "libopus", 48000, 2, 1.5, 64000), 2, 48000},
      {Audio("layer2.mp2", "mp2", "mp2", 44100, 2, 1.0, 192000), 2, 44100},
      {Audio("surround.ac3", "ac3", "ac3", 48000, 6, 1.0, 384000), 2, 48000},
      {Audio("windows.wma", "asf", "wmav2", 44100, 2, 1.5, 128000), 2, 44100},
  };
  TVideoSpec Video;
  Video.FileName = Dir.File("clip.avi");
  Video.Seconds = 1.0;
  MakeVideo(Video);
  // The video clip is one more input, expected to give a stereo 44100 Hz MP3.
  Inputs.push_back({Video.FileName, 2, 44100});
  // Bad inputs: missing, empty, not media, truncated to its first bytes.
  WriteTextFile(Dir.File("empty.ogg"), "");
  WriteTextFile(Dir.File("notes.ogg"), "These are not sounds.\n");
  {
    // The truncated input is the first 40 bytes of music.flac, Inputs[1].
    std::ifstream In(Inputs[1].File, std::ios::binary);
    std::string Head(40, '\0');
    In.read(Head.data(), 40);
    WriteTextFile(Dir.File("cut.flac"), Head);
  }
  // missing.ogg is never created; the other three exist but hold no usable media.
  const std::vector<std::string> BadFiles = {Dir.File("missing.ogg"), Dir.File("empty.ogg"), Dir.File("notes.ogg"),
                                             Dir.File("cut.flac")};

  const std::string Out = Dir.File("out/nested");
  std::vector<std::string> Args = {"-o", Out, "-j", "2"};
  for (const TInput& Input : Inputs) Args.push_back(Input.File);
  Args.insert(Args.end(), BadFiles.begin(), BadFiles.end());
  const TProgramRun Run = RunConvert(Args);
  // Status 1 because four files failed, though ten converted.
  EXPECT_EQ(Run.Status, 1) << Run.Output;

  for (const TInput& Input : Inputs) {
    const std::string Mp3 = Mp3NameOf(Out, Input.File);
    ASSERT_TRUE(fs::exists(Mp3)) << Input.File << "\n" << Run.Output;
    EXPECT_NE(Run.Output.find("Done     " + fs::path(Input.File).filename().string() + " -> " + Mp3),
              std::string::npos);
    // The 0.002 s tolerance below is about 88 samples at 44100 Hz, so the encoder's delay and
    // padding must come off almost exactly.
    const TDecodedAudio Source = DecodeAudio(Input.File);
    const TDecodedAudio Result = DecodeAudio(Mp3);
    EXPECT_EQ(Result.Channels, Input.Channels) << Mp3;
    EXPECT_EQ(Result.SampleRate, Input.Rate) << Mp3;
    // The encoder's delay and padding are recorded in the file and trimmed again.
    EXPECT_NEAR(DecodedSeconds(Result), DecodedSeconds(Source), 0.002) << Mp3;
  }
  for (const std::string& Bad : BadFiles) {
    EXPECT_NE(Run.Output.find("Failed   " + Bad + ":"), std::string::npos) << Bad << "\n" << Run.Output;
    // A failed input leaves no MP3 under its name.
    EXPECT_FALSE(fs::exists(Mp3NameOf(Out, Bad))) << Bad;
  }
  // Nine audio files plus the clip make the 10 converted, and the four bad inputs make 14 in all.
  EXPECT_NE(Run.Output.find("10 converted, 4 failed, 0 stopped, of 14 file(s)"), std::string::npos) << Run.Output;
}

TEST_F(ConvertCli, WhatTheUserNamesWinsOverWhatTheInputSuggests) {
  const std::string Input = Audio("tone.flac", "flac", "flac", 44100, 2, 4.0);
  const std::string Out = Dir.File("out");
  // ss=1 and t=2 take 2 s out of the 4 s source; ar, ac and -b 64 win over the input's own 44100
  // Hz stereo.
  const TProgramRun Run = RunConvert({"-o", Out, "-j", "0", "-b", "64", "--opt", "ar=22050", "--opt", "ac=1", "--opt",
                               "ss=1", "--opt", "t=2", Input});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const std::string Mp3 = Mp3NameOf(Out, Input);
  const TDecodedAudio Result = DecodeAudio(Mp3);
  EXPECT_EQ(Result.SampleRate, 22050);
  EXPECT_EQ(Result.Channels, 1);
  EXPECT_NEAR(DecodedSeconds(Result), 2.0, 0.002);
  TAVProbe Probe;
  Probe.Enable();
  ASSERT_TRUE(Probe.Open(Mp3));
  EXPECT_EQ(Probe.AudioInfo().BitRate, 64000);
}

TEST_F(ConvertCli, ExistingOutputsAndTwinNamesAreNeverOverwritten) {
  // Two inputs in different folders share the stem "song".
  fs::create_directories(Dir.File("a"));
  fs::create_directories(Dir.File("b"));
  const std::string First = Audio("a/song.flac", "flac", "flac", 44100, 2, 0.5);
  const std::string Second = Audio("b/song.flac", "flac", "flac", 22050, 1, 0.5);
  const std::string Out = Dir.File("out");
  fs::create_directories(Out);
  const std::string Taken = Out + "/song (MP3 MPEG Layer-3).mp3";
  // The plain output name is already taken by a file that must survive untouched.
  WriteTextFile(Taken, "keep me");

  const TProgramRun Run = RunConvert({"-o", Out, First, Second});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  std::ifstream Kept(Taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Kept), {}), "keep me");
  // With the plain name taken, both get numbers: the first input (44100 Hz) takes [1] and the
  // second (22050 Hz) takes [2], told apart by their rates.
  EXPECT_EQ(DecodeAudio(Out + "/song (MP3 MPEG Layer-3 [1]).mp3").SampleRate, 44100);
  EXPECT_EQ(DecodeAudio(Out + "/song (MP3 MPEG Layer-3 [2]).mp3").SampleRate, 22050);
}

TEST_F(ConvertCli, AnOutputFolderThatCannotTakeFilesIsReportedBeforeAnyConversion) {
  const std::string Input = Audio("tone.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  WriteTextFile(Dir.File("plainfile"), "x");
  const std::string ReadOnly = Dir.File("readonly");
  fs::create_directories(ReadOnly);
  // Read and execute but no write for the owner, so no file can be created inside.
  fs::permissions(ReadOnly, fs::perms::owner_read | fs::perms::owner_exec);
  // Three bad folders: one below a plain file, the plain file itself, and the read-only folder.
  for (const std::string& Folder : {Dir.File("plainfile/sub"), Dir.File("plainfile"), ReadOnly}) {
    const TProgramRun Run = RunConvert({"-o", Folder, Input}, true);
    EXPECT_EQ(Run.Status, 1) << Folder;
    EXPECT_NE(Run.Output.find("pemmet-convert: "), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find(Folder), std::string::npos) << Run.Output;
    // No Done line shows that the folder was checked before any conversion began.
    EXPECT_EQ(Run.Output.find("Done"), std::string::npos) << Run.Output;
  }
  // Write access is given back so the temporary folder can be removed; the EXPECT checks above do
  // not return early, so this line is reached.
  fs::permissions(ReadOnly, fs::perms::owner_all);
}

// Tags written by the engine: the container's own for FLAC, the audio stream's for Ogg.
TEST_F(ConvertCli, TagsOfTheInputReachTheMp3) {
  const std::string Source = Audio("plain.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  // Inputs with known tags are first made by the engine from a plain WAV, once as FLAC and once as
  // Ogg with the Vorbis encoder.
  for (const std::string Name : {"tagged.flac", "tagged.ogg"}) {
    {
      TCustomFFmpeg Engine;
      Engine.Init();
      ASSERT_TRUE(Engine.AddInputFile(Source)) << Engine.LastError();
      Engine.SetTitle("Morning Song");
      Engine.SetAuthor("The Pemmet Band");
      Engine.SetAlbum("Tests");
      Engine.SetYear(2026);
      Engine.SetTrack(7);
      if (Name == "tagged.ogg") Engine.SetAudioCodec(VorbisEncoderName());
      ASSERT_TRUE(Engine.AddOutputFile(Dir.File(Name))) << Engine.LastError();
      // The engine's scope ends before the converter runs, so its output file is closed first.
      Engine.Run(false);
      ASSERT_TRUE(Engine.Outcome().Finished) << Engine.Outcome().Message;
    }
    const TProgramRun Run = RunConvert({"-o", Dir.File("out"), Dir.File(Name)});
    ASSERT_EQ(Run.Status, 0) << Run.Output;
    TAVProbe Probe;
    Probe.Enable();
    ASSERT_TRUE(Probe.Open(Mp3NameOf(Dir.File("out"), Name)));
    // Reads one tag from the MP3's container metadata; a missing tag reads as empty.
    auto Tag = [&](const char* AKey) {
      const AVDictionaryEntry* Entry = av::av_dict_get(Probe.Context()->metadata, AKey, nullptr, 0);
      return std::string(Entry ? Entry->value : "");
    };
    EXPECT_EQ(Tag("title"), "Morning Song") << Name;
    EXPECT_EQ(Tag("artist"), "The Pemmet Band") << Name;
    EXPECT_EQ(Tag("album"), "Tests") << Name;
    // SetYear's number comes back as the "date" tag and SetTrack's as "track".
    EXPECT_EQ(Tag("date"), "2026") << Name;
    EXPECT_EQ(Tag("track"), "7") << Name;
  }
}

// A folder on the command line: every file below it that holds sound, the structure
// kept; what is plainly no media is left quietly, what only looks like media is told.
TEST_F(ConvertCli, AFolderIsWalkedAndItsStructureKept) {
  fs::create_directories(Dir.File("Music/Artist/Album"));
  Audio("Music/Artist/Album/01.flac", "flac", "flac", 44100, 2, 0.3);
  Audio("Music/Artist/Album/02.ogg", "ogg", VorbisEncoderName(), 44100, 2, 0.3);
  Audio("Music/single.wav", "wav", "pcm_s16le", 22050, 1, 0.3);
  WriteTextFile(Dir.File("Music/Artist/Album/notes.txt"), "liner notes");
  WriteTextFile(Dir.File("Music/Artist/Album/broken.mp3"), "not an mp3 at all");
  const std::string Out = Dir.File("out");
  // notes.txt is not counted at all, while broken.mp3 is counted and skipped: 3 converted plus 1
  // skipped of 4.
  TProgramRun Run = RunConvert({"-o", Out, "--keep-structure", Dir.File("Music")});
  EXPECT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NE(Run.Output.find("3 converted, 0 failed, 0 stopped, 1 skipped, of 4 file(s)"), std::string::npos)
      << Run.Output;
  EXPECT_NE(Run.Output.find("Skipped  broken.mp3"), std::string::npos) << Run.Output;
  EXPECT_EQ(Run.Output.find("notes.txt"), std::string::npos) << Run.Output;
  // With --keep-structure the outputs keep their subfolders below Music.
  for (const char* Name : {"Artist/Album/01 (MP3 MPEG Layer-3).mp3", "Artist/Album/02 (MP3 MPEG Layer-3).mp3",
                           "single (MP3 MPEG Layer-3).mp3"})
    EXPECT_NEAR(DecodedSeconds(DecodeAudio(Out + "/" + Name)), 0.3, 0.01) << Name;

  // Again with the skip: nothing new, nothing converted, nothing numbered.
  Run = RunConvert({"-o", Out, "--keep-structure", "--skip-existing", Dir.File("Music")});
  // On the second run all four counted files are skipped, broken.mp3 among them.
  EXPECT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NE(Run.Output.find("0 converted, 0 failed, 0 stopped, 4 skipped"), std::string::npos) << Run.Output;
  EXPECT_FALSE(fs::exists(Out + "/single (MP3 MPEG Layer-3 [1]).mp3"));
}

// Shares of one folder run one after another, as machines would at once: each file is
// converted by exactly one of them, and a share run again finds its files done.
TEST_F(ConvertCli, SharesOfALibraryConvertEachFileOnce) {
  std::vector<std::string> Names;
  for (int I = 0; I < 6; ++I) {
    const std::string Name = "Music/" + std::string(I % 2 ? "A/" : "B/") + std::to_string(I) + ".wav";
    fs::create_directories(fs::path(Dir.File(Name)).parent_path());
    Audio(Name, "wav", "pcm_s16le", 22050, 1, 0.2);
    // Drops the leading "Music/" (6 characters) and the trailing ".wav" (4), leaving "A/3", the
    // name relative to the output folder.
    Names.push_back(Name.substr(6, Name.size() - 10));
  }
  const std::string Out = Dir.File("out");
  int Converted = 0;
  // The three shares K/3 run one after another, each with --skip-existing.
  for (const char* Share : {"0/3", "1/3", "2/3"}) {
    const std::vector<std::string> Args{"-o", Out, "--keep-structure", "--skip-existing", "--shard", Share,
                                        Dir.File("Music")};
    const TProgramRun Run = RunConvert(Args);
    EXPECT_EQ(Run.Status, 0) << Run.Output;
    // The summary is the last line holding " converted,", and stoi reads the number that begins
    // that line.
    const size_t Summary = Run.Output.rfind(" converted,");
    ASSERT_NE(Summary, std::string::npos) << Run.Output;
    const size_t LineStart = Run.Output.rfind('\n', Summary);
    // When no newline precedes it, the summary begins the output at position 0.
    Converted += std::stoi(Run.Output.substr(LineStart == std::string::npos ? 0 : LineStart + 1));
    // Again: its files exist; nothing is converted twice.
    const TProgramRun Again = RunConvert(Args);
    EXPECT_NE(Again.Output.find("0 converted"), std::string::npos) << Again.Output;
  }
  // The three shares' counts add up to all six files, so none was converted twice or missed.
  EXPECT_EQ(Converted, 6);
  for (const std::string& Name : Names) {
    EXPECT_TRUE(fs::exists(Out + "/" + Name + " (MP3 MPEG Layer-3).mp3")) << Name;
    EXPECT_FALSE(fs::exists(Out + "/" + Name + " (MP3 MPEG Layer-3 [1]).mp3")) << Name;
  }
}

TEST_F(ConvertCli, UsageErrorsHelpAndVersion) {
  // No arguments and a bad -j are usage errors with status 2; help and version exit with 0.
  EXPECT_EQ(RunConvert({}).Status, 2);
  const TProgramRun Bad = RunConvert({"-j", "many", "x.wav"});
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_NE(Bad.Output.find("-j takes"), std::string::npos);
  const TProgramRun Help = RunConvert({"--help"});
  EXPECT_EQ(Help.Status, 0);
  EXPECT_NE(Help.Output.find("Usage: pemmet-convert"), std::string::npos);
  const TProgramRun Version = RunConvert({"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_NE(Version.Output.find("converter component 2.2"), std::string::npos);
}

TEST_F(ConvertCli, TheDemoConvertsItsExample) {
  const std::string Out = Dir.File("demo");
  const TProgramRun Run = RunConvert({"--demo", "-o", Out});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const std::string Mp3 = Out + "/Pemmet example chord (MP3 MPEG Layer-3).mp3";
  const TDecodedAudio Result = DecodeAudio(Mp3);
  // The demo's example decodes to 8 s within 0.002 s.
  EXPECT_NEAR(DecodedSeconds(Result), 8.0, 0.002);
  EXPECT_EQ(Result.Channels, 2);
  EXPECT_NE(Run.Output.find("The MP3 file decodes to 8.000 s, 44100 Hz, 2 channel(s), "), std::string::npos)
      << Run.Output;
  // A WAV is lossless: its MP3 is variable, which LAME's header marks "Xing" ("Info" when constant).
  EXPECT_NE(ReadTextFile(Mp3).find("Xing"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Stopping by signal

std::string ReadWholeFile(const std::string& AFileName) {
  // Reads raw bytes; a missing file gives an empty string.
  std::ifstream In(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Four bytes from APos, most significant first: bytes 00 00 01 2C give 300. Callers keep APos + 4
// within AData.
uint32_t BigEndian32(const std::string& AData, size_t APos) {
  uint32_t Value = 0;
  for (size_t I = 0; I < 4; ++I) Value = Value << 8 | static_cast<unsigned char>(AData[APos + I]);
  return Value;
}

// The frame count of the MP3's Xing or Info header. The muxer writes 0 with the
// header and the real count with the trailer, so an output cut off before its end
// shows 0; -1 when the header is missing.
int64_t XingFrames(const std::string& AFileName) {
  const std::string Data = ReadWholeFile(AFileName);
  size_t Start = 0;
  // A file starting with "ID3" begins with an ID3v2 tag. Its size sits in bytes 6 to 9 at seven
  // bits each, so 00 00 02 01 gives 2 * 128 + 1 = 257 and the audio starts at 10 + 257 = 267. Flag
  // 0x10 in byte 5 adds ten more for a footer.
  if (Data.size() >= 10 && Data.compare(0, 3, "ID3") == 0) {
    size_t TagSize = 0;
    for (size_t I = 6; I < 10; ++I) TagSize = TagSize << 7 | (static_cast<unsigned char>(Data[I]) & 0x7F);
    Start = 10 + TagSize + ((Data[5] & 0x10) ? 10 : 0);
  }
  // The header must lie close to the first frame: a match more than 200 bytes past Start counts as
  // audio data, and one without room for its flags and count is passed over.
  for (const char* Mark : {"Xing", "Info"}) {
    const size_t Pos = Data.find(Mark, Start);
    if (Pos == std::string::npos || Pos > Start + 200 || Pos + 12 > Data.size()) continue;
    // Bit 0 of the flags word says whether a frame count is present; without it there is nothing
    // to compare.
    if (!(BigEndian32(Data, Pos + 4) & 1)) return -1;
    return BigEndian32(Data, Pos + 8);
  }
  return -1;
}

// The size of the biggest entry in AFolder, hidden parts included. A missing folder gives 0,
// because the error code takes the failure instead of an exception.
int64_t LargestFileIn(const std::string& AFolder) {
  int64_t Largest = 0;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(AFolder, Error))
    Largest = std::max<int64_t>(Largest, FileSizeOf(Entry.path().string()));
  return Largest;
}

// Files named in AFolder, hidden ones too.
std::vector<std::string> NamesIn(const std::string& AFolder) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(AFolder, Error)) Names.push_back(Entry.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Ctrl-C half way through a long file: by default nothing of it is left; with
// --keep-stopped it keeps a whole, shorter MP3 under a name that says where it stopped.
TEST_F(ConvertCli, CtrlCLeavesNoOutputUnlessStoppedFilesAreKept) {
  // 240 s keeps the conversion running when the signal comes. With -j 1, waiting.flac is never
  // started.
  const std::string Long = Audio("long.flac", "flac", "flac", 44100, 2, 240.0);
  const std::string Waiting = Audio("waiting.flac", "flac", "flac", 44100, 2, 1.0);
  const struct {
    const char* Name;
    bool Keep;
  } Cases[] = {{"by default", false}, {"with --keep-stopped", true}};
  int Case = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = Dir.File("out" + std::to_string(Case));
    // Out and Log share one number: Case is read for Out and incremented while Log is built.
    const std::string Log = Dir.File("log" + std::to_string(Case++) + ".txt");
    fs::create_directories(Out);
    // Without --keep-stopped a plain --log-level=error takes the last argument's place.
    const pid_t Child = StartProgram(
        PEMMET_CONVERT_BINARY, {"-j", "1", "-o", Out, Long, Waiting, C.Keep ? "--keep-stopped" : "--log-level=error"}, Log);
    ASSERT_GE(Child, 0);
    // Interrupt once the long conversion has made progress (in its hidden part).
    for (int Waited = 0; Waited < 300 && LargestFileIn(Out) < 100000; ++Waited) Platform::SleepMs(20);
    EXPECT_FALSE(fs::exists(Mp3NameOf(Out, Long))) << "nothing under the final name before the end";
    kill(Child, SIGINT);
    int Status = 0;
    waitpid(Child, &Status, 0);
    ASSERT_TRUE(WIFEXITED(Status));
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(WEXITSTATUS(Status), 130);
    const std::string Printed = ReadWholeFile(Log);
    EXPECT_NE(Printed.find("Stopped  waiting.flac (not started, no output)"), std::string::npos) << Printed;
    if (!C.Keep) {
      EXPECT_NE(Printed.find("Stopped  long.flac (stopped, no output)"), std::string::npos) << Printed;
      EXPECT_NE(Printed.find("0 converted, 0 failed, 2 stopped (no output), of 2 file(s)"), std::string::npos)
          << Printed;
      EXPECT_TRUE(NamesIn(Out).empty()) << Printed;
      // Without kept output there is nothing more to check than an empty folder.
      continue;
    }
    std::smatch Kept;
    // The kept name says where it stopped as minutes and two-digit seconds, such as "[stopped at
    // 0m07s]"; the group captures the full path.
    ASSERT_TRUE(std::regex_search(Printed, Kept,
                                  std::regex("Stopped  long\\.flac -> (.*/long \\(MP3 MPEG Layer-3\\) \\[stopped at "
                                             "\\dm\\d\\ds\\]\\.mp3) \\(incomplete: ")))
        << Printed;
    // The kept MP3 is the only file in Out, so no hidden part remains.
    EXPECT_EQ(NamesIn(Out), std::vector<std::string>{fs::path(Kept[1].str()).filename().string()});
    const TDecodedAudio Result = DecodeAudio(Kept[1]);
    EXPECT_GT(DecodedSeconds(Result), 0.5);
    EXPECT_LT(DecodedSeconds(Result), 240.0);
    // A Xing count equal to the audio packets shows the stopped file was ended with its trailer,
    // not merely cut off.
    EXPECT_EQ(XingFrames(Kept[1]), static_cast<int64_t>(ReadPackets(Kept[1], AVMEDIA_TYPE_AUDIO).Packets.size()));
  }
}

// Killed outright at any moment, the program leaves no cut file under an output's
// name: every MP3 there decodes whole, with the frame count its header claims. Only
// hidden parts are left, and the next run removes them; with --skip-existing it
// converts exactly the files that were not finished.
TEST_F(ConvertCli, AKilledRunLeavesOnlyWholeOutputsAndTheNextRunFinishesTheRest) {
  std::vector<std::string> Inputs;
  // Four 30 s inputs, each long enough to be killed in the middle.
  for (const char* Name : {"a.flac", "b.flac", "c.flac", "d.flac"})
    Inputs.push_back(Audio(Name, "flac", "flac", 44100, 2, 30.0));
  // How many inputs have their final MP3 in AOut.
  auto Finished = [&](const std::string& AOut) {
    int Count = 0;
    for (const std::string& Input : Inputs) Count += fs::exists(Mp3NameOf(AOut, Input));
    return Count;
  };
  // The size of the largest hidden (dot-named) file in AOut, the part being written.
  auto PartSize = [](const std::string& AOut) {
    int64_t Largest = 0;
    for (const std::string& Name : NamesIn(AOut))
      if (Name[0] == '.') Largest = std::max<int64_t>(Largest, FileSizeOf(AOut + "/" + Name));
    return Largest;
  };
  // Each case waits for one moment: the program handling signals itself, the first part past 32
  // KiB, one file finished, or three finished with the fourth's part past 32 KiB.
  const struct TCase {
    const char* Name;
    std::function<bool(pid_t, const std::string&)> Ready;
  } Cases[] = {
      {"at start-up", [](pid_t AChild, const std::string&) { return TakesSignals(AChild); }},
      {"in the first file", [&](pid_t, const std::string& AOut) { return PartSize(AOut) > 32 * 1024; }},
      {"between files", [&](pid_t, const std::string& AOut) { return Finished(AOut) >= 1; }},
      {"in the last file",
       [&](pid_t, const std::string& AOut) { return Finished(AOut) >= 3 && PartSize(AOut) > 32 * 1024; }},
  };
  int Case = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = Dir.File("out" + std::to_string(Case++));
    fs::create_directories(Out);
    std::vector<std::string> Args = {"-j", "1", "-o", Out};
    Args.insert(Args.end(), Inputs.begin(), Inputs.end());
    const pid_t Child = StartProgram(PEMMET_CONVERT_BINARY, Args);
    ASSERT_GE(Child, 0);
    bool Reached = false;
    // Polls every millisecond for up to 20000 rounds; Reached records whether the moment came, and
    // the child is killed either way.
    for (int Waited = 0; Waited < 20000 && !(Reached = C.Ready(Child, Out)); ++Waited) Platform::SleepMs(1);
    // SIGKILL cannot be caught, so the program gets no chance to clean up.
    kill(Child, SIGKILL);
    int Status = 0;
    waitpid(Child, &Status, 0);
    // Checked only after the child is killed and reaped, so a failed assertion leaves no process
    // running.
    ASSERT_TRUE(Reached);
    ASSERT_TRUE(WIFSIGNALED(Status));

    std::set<std::string> Whole;
    for (const std::string& Name : NamesIn(Out)) {
      if (Name[0] == '.') {
        // A leftover hidden name must be a part file, recognised by its last 12 characters.
        EXPECT_EQ(Name.substr(Name.size() - 12), ".pemmet.part") << Name;
        continue;
      }
      const std::string Mp3 = Out + "/" + Name;
      const TDecodedAudio Result = DecodeAudio(Mp3);
      // Every visible MP3 has to be whole: the full 30 s, and a Xing count equal to its packets.
      EXPECT_NEAR(DecodedSeconds(Result), 30.0, 0.01) << Name;
      EXPECT_EQ(XingFrames(Mp3), static_cast<int64_t>(ReadPackets(Mp3, AVMEDIA_TYPE_AUDIO).Packets.size())) << Name;
      Whole.insert(Mp3);
    }

    // The rerun takes the same arguments with --skip-existing in front.
    Args.insert(Args.begin(), "--skip-existing");
    const TProgramRun Rerun = RunConvert(Args);
    EXPECT_EQ(Rerun.Status, 0) << Rerun.Output;
    for (const std::string& Input : Inputs) {
      const std::string Name = fs::path(Input).filename().string();
      const bool WasWhole = Whole.count(Mp3NameOf(Out, Input)) != 0;
      // Outputs that were whole are skipped and every other input is converted, so all four end
      // complete.
      EXPECT_NE(Rerun.Output.find((WasWhole ? "Skipped  " : "Done     ") + Name), std::string::npos)
          << Name << "\n" << Rerun.Output;
      EXPECT_NEAR(DecodedSeconds(DecodeAudio(Mp3NameOf(Out, Input))), 30.0, 0.01) << Name;
    }
    // Exactly four names are left: the rerun removed the parts the killed run left behind.
    EXPECT_EQ(NamesIn(Out).size(), Inputs.size()) << "no part is left once a run has ended";
  }
}

// Two --skip-existing runs into one folder at once never convert the same file twice:
// the second meets the first's part, or its finished output, and skips the file.
TEST_F(ConvertCli, TwoSkippingRunsAtOnceConvertEachFileOnce) {
  std::vector<std::string> Inputs;
  for (const char* Name : {"a.flac", "b.flac", "c.flac", "d.flac", "e.flac", "f.flac"})
    Inputs.push_back(Audio(Name, "flac", "flac", 44100, 2, 4.0));
  const std::string Out = Dir.File("out");
  fs::create_directories(Out);
  std::vector<std::string> Args = {"-j", "1", "--skip-existing", "-o", Out};
  Args.insert(Args.end(), Inputs.begin(), Inputs.end());
  // Both runs start at once on their own threads, with the same arguments and the same output
  // folder.
  auto First = std::async(std::launch::async, [&] { return RunConvert(Args); });
  auto Second = std::async(std::launch::async, [&] { return RunConvert(Args); });
  const TProgramRun Runs[] = {First.get(), Second.get()};
  for (const TProgramRun& Run : Runs) EXPECT_EQ(Run.Status, 0) << Run.Output;
  for (const std::string& Input : Inputs) {
    const std::string Name = fs::path(Input).filename().string();
    int Converted = 0;
    // A run has converted a file when it printed that file's Done line; across both runs the count
    // must be exactly one.
    for (const TProgramRun& Run : Runs) Converted += Run.Output.find("Done     " + Name) != std::string::npos;
    EXPECT_EQ(Converted, 1) << Name << "\n" << Runs[0].Output << "\n" << Runs[1].Output;
    EXPECT_NEAR(DecodedSeconds(DecodeAudio(Mp3NameOf(Out, Input))), 4.0, 0.01) << Name;
  }
  // Six names: one MP3 per input, with no numbered copies and no parts.
  EXPECT_EQ(NamesIn(Out).size(), Inputs.size()) << "no numbered copies, no parts";
}

// An output removed while it is written (its hidden part) fails its file with that
// reason, and nothing is published.
TEST_F(ConvertCli, AnOutputRemovedWhileConvertingFailsItsFile) {
  const std::string Long = Audio("long.flac", "flac", "flac", 44100, 2, 120.0);
  const std::string Out = Dir.File("out");
  fs::create_directories(Out);
  // The converter runs on another thread while this one watches Out for the hidden part.
  auto Run = std::async(std::launch::async, [&] { return RunConvert({"-j", "1", "-o", Out, Long}); });
  bool Removed = false;
  for (int Waited = 0; Waited < 20000 && !Removed; ++Waited) {
    for (const std::string& Name : NamesIn(Out))
      if (Name[0] == '.' && FileSizeOf(Out + "/" + Name) > 32 * 1024) Removed = fs::remove(Out + "/" + Name);
    if (!Removed) Platform::SleepMs(1);
  }
  const TProgramRun Result = Run.get();
  // Checked after Run.get(), so the child has ended before the test can stop.
  ASSERT_TRUE(Removed) << Result.Output;
  EXPECT_EQ(Result.Status, 1) << Result.Output;
  EXPECT_NE(Result.Output.find("Failed   " + Long + ": the output was removed while converting"), std::string::npos)
      << Result.Output;
  EXPECT_TRUE(NamesIn(Out).empty());
}

// A damaged input is no plain success: its MP3 keeps what could be read, its line says
// what was lost, the summary counts it, and the exit status is 1 unless
// --allow-damaged.
TEST_F(ConvertCli, DamagedInputsAreReportedAndFailTheExitStatus) {
  const std::string Cut = Audio("cut.flac", "flac", "flac", 44100, 2, 20.0);
  // Cut to its first 30000 bytes; the expected report decodes less than 10 s (0:0d.d) of its
  // 0:20.0.
  fs::resize_file(Cut, 30000);
  const std::string Spliced = Audio("spliced.flac", "flac", "flac", 44100, 2, 10.0);
  {
    std::string Bytes = ReadWholeFile(Spliced);
    std::string Junk(300 * 1024, '\0');
    uint32_t Seed = 12345;
    // A fixed linear congruential sequence gives the same 300 KiB of junk on every run, inserted
    // at the middle of the spliced file.
    for (char& C : Junk) C = static_cast<char>((Seed = Seed * 1103515245 + 12345) >> 16);
    Bytes.insert(Bytes.size() / 2, Junk);
    WriteTextFile(Spliced, Bytes);
  }
  const std::string Whole = Audio("whole.flac", "flac", "flac", 44100, 2, 3.0);
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    int Status;
  } Cases[] = {{"by default", {}, 1}, {"with --allow-damaged", {"--allow-damaged"}, 0}};
  int Case = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = Dir.File("out" + std::to_string(Case++));
    std::vector<std::string> Args = {"-j", "1", "-o", Out};
    Args.insert(Args.end(), C.Options.begin(), C.Options.end());
    Args.insert(Args.end(), {Cut, Spliced, Whole});
    const TProgramRun Run = RunConvert(Args);
    EXPECT_EQ(Run.Status, C.Status) << Run.Output;
    EXPECT_TRUE(std::regex_search(Run.Output, std::regex("Damaged  cut\\.flac -> .* \\(damaged input: decoded "
                                                         "0:0\\d\\.\\d of 0:20\\.0")))
        << Run.Output;
    EXPECT_TRUE(std::regex_search(Run.Output, std::regex("Damaged  spliced\\.flac -> .* \\(damaged input: .*decode "
                                                         "error")))
        << Run.Output;
    EXPECT_NE(Run.Output.find("Done     whole.flac"), std::string::npos) << Run.Output;
    // One whole file and two damaged ones: damaged files are counted apart from those converted.
    EXPECT_NE(Run.Output.find("1 converted, 2 from damaged input, 0 failed"), std::string::npos) << Run.Output;
    EXPECT_GT(DecodedSeconds(DecodeAudio(Mp3NameOf(Out, Cut))), 0.0);
    // The spliced file keeps more than 1 s of its 10 s.
    EXPECT_GT(DecodedSeconds(DecodeAudio(Mp3NameOf(Out, Spliced))), 1.0);
  }
}

// Whatever the moment and the signal, the batch stops in order: 128 + the signal's
// number, the summary, every file either converted whole or without any output (no
// part left behind either), and a second signal close behind the first changes
// nothing.
TEST_F(ConvertCli, EveryStopSignalEndsTheBatchInOrder) {
  std::vector<std::string> Inputs;
  for (const char* Name : {"one.flac", "two.flac", "three.flac"})
    Inputs.push_back(Audio(Name, "flac", "flac", 44100, 2, 60.0));
  enum class TWhen { StartUp, MidBatch };
  // Each of the four stop signals is sent alone at both moments, plus doubles of the same signal
  // or of two different ones.
  const struct TCase {
    const char* Name;
    std::vector<int> Signals;  // sent 20 ms apart
    TWhen When;
  } Cases[] = {
      {"SIGINT at start-up", {SIGINT}, TWhen::StartUp},
      {"SIGTERM at start-up", {SIGTERM}, TWhen::StartUp},
      {"SIGHUP at start-up", {SIGHUP}, TWhen::StartUp},
      {"SIGQUIT at start-up", {SIGQUIT}, TWhen::StartUp},
      {"two SIGINTs at start-up", {SIGINT, SIGINT}, TWhen::StartUp},
      {"SIGINT mid-batch", {SIGINT}, TWhen::MidBatch},
      {"SIGTERM mid-batch", {SIGTERM}, TWhen::MidBatch},
      {"SIGHUP mid-batch", {SIGHUP}, TWhen::MidBatch},
      {"SIGQUIT mid-batch", {SIGQUIT}, TWhen::MidBatch},
      {"two SIGINTs mid-batch", {SIGINT, SIGINT}, TWhen::MidBatch},
      {"SIGTERM then SIGHUP mid-batch", {SIGTERM, SIGHUP}, TWhen::MidBatch},
  };
  int Case = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = Dir.File("out" + std::to_string(Case));
    const std::string Log = Dir.File("log" + std::to_string(Case++) + ".txt");
    fs::create_directories(Out);
    // fork and exec instead of RunConvert, so the test holds the child's pid to signal and its
    // output lands in a log file.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // In the child, standard output and error both go to the log before exec; _exit(127) is
      // reached only when exec fails.
      const int Fd = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(Fd, 1);
      dup2(Fd, 2);
      execl(PEMMET_CONVERT_BINARY, "pemmet-convert", "-j", "2", "-o", Out.c_str(), Inputs[0].c_str(),
            Inputs[1].c_str(), Inputs[2].c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Start-up: once the program takes signals itself. Mid-batch: once an output has
    // grown.
    for (int Waited = 0; Waited < 2000; ++Waited) {
      // Polls every 5 ms for up to 2000 rounds (10 s); the mid-batch moment is an output past 64
      // KiB.
      if (C.When == TWhen::StartUp ? TakesSignals(Child) : LargestFileIn(Out) > 64 * 1024) break;
      Platform::SleepMs(5);
    }
    for (size_t I = 0; I < C.Signals.size(); ++I) {
      // Signals after the first are sent 20 ms apart.
      if (I > 0) Platform::SleepMs(20);
      kill(Child, C.Signals[I]);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    const std::string Printed = ReadWholeFile(Log);
    ASSERT_TRUE(WIFEXITED(Status)) << Printed;
    // Signals that wait together are taken lowest number first: any one sent may be
    // the one that stops.
    bool SentOne = false;
    // The status must be 128 plus one of the signals sent: SIGHUP gives 129, SIGINT 130, SIGQUIT
    // 131, SIGTERM 143.
    for (int Signal : C.Signals) SentOne |= WEXITSTATUS(Status) == 128 + Signal;
    EXPECT_TRUE(SentOne) << WEXITSTATUS(Status) << "\n" << Printed;
    // The summary must show 0 failed; how many converted or stopped depends on the moment.
    EXPECT_TRUE(std::regex_search(Printed, std::regex("\\d converted, 0 failed, \\d stopped \\(no output\\), of 3 "
                                                      "file\\(s\\)")))
        << Printed;

    // Every output left is named by its result line, holds sound and was ended in order.
    int Reported = 0;
    for (const std::string& Input : Inputs) {
      const std::string Mp3 = Mp3NameOf(Out, Input);
      const std::string Name = fs::path(Input).filename().string();
      // An input counts as converted only when its Done line names the MP3. That file must then
      // exist, last at most 60 s and carry a matching Xing count.
      if (Printed.find("Done     " + Name + " -> " + Mp3) != std::string::npos) {
        ++Reported;
        ASSERT_TRUE(fs::exists(Mp3)) << Printed;
        const TDecodedAudio Result = DecodeAudio(Mp3);
        EXPECT_GT(DecodedSeconds(Result), 0.0) << Mp3;
        EXPECT_LE(DecodedSeconds(Result), 60.0) << Mp3;
        EXPECT_EQ(XingFrames(Mp3), static_cast<int64_t>(ReadPackets(Mp3, AVMEDIA_TYPE_AUDIO).Packets.size()))
            << Mp3;
      } else {
        // Any other input must be reported Stopped and have no MP3.
        EXPECT_NE(Printed.find("Stopped  " + Name + " ("), std::string::npos) << Printed;
        EXPECT_FALSE(fs::exists(Mp3)) << Mp3;
      }
    }
    // The folder holds just the reported MP3s, so no hidden part is left.
    EXPECT_EQ(static_cast<int>(NamesIn(Out).size()), Reported) << Printed;
    if (C.When == TWhen::MidBatch) {
      // Mid-batch, at least one file was under way and must be reported stopped with no output.
      EXPECT_NE(Printed.find("(stopped, no output)"), std::string::npos) << Printed;
    }
  }
}

// ---------------------------------------------------------------------------
// Every success is real

// A WAV header announcing 16-bit stereo samples, followed by none.
// A WAV of format AFormatTag (1: PCM, 0x55: MP3) holding AData.
std::string WavOf(uint16_t AFormatTag, const std::string& AData) {
  // A 44-byte header, all little-endian: the RIFF size is 36 plus the data, then a 16-byte fmt
  // chunk (2 channels, 44100 Hz, 44100 * 4 = 176400 bytes per second, 4-byte blocks, 16 bits),
  // then the data chunk. With no data the file is exactly 44 bytes.
  std::string Wav = "RIFF";
  auto Le32 = [&](uint32_t AValue) {
    for (int I = 0; I < 4; ++I) Wav += static_cast<char>(AValue >> (8 * I) & 0xFF);
  };
  auto Le16 = [&](uint16_t AValue) {
    Wav += static_cast<char>(AValue & 0xFF);
    Wav += static_cast<char>(AValue >> 8);
  };
  Le32(static_cast<uint32_t>(36 + AData.size()));
  Wav += "WAVEfmt ";
  Le32(16);
  Le16(AFormatTag);
  Le16(2);
  Le32(44100);
  Le32(44100 * 4);
  Le16(4);
  Le16(16);
  Wav += "data";
  Le32(static_cast<uint32_t>(AData.size()));
  return Wav + AData;
}

// A PCM WAV whose data chunk is empty.
std::string EmptyWav() { return WavOf(1, ""); }

// Bytes no decoder makes sound of, the same on every run.
std::string Noise(size_t ASize) {
  // A fixed linear congruential sequence; each byte is bits 24 to 30 of the state, so it is at
  // most 0x7F.
  std::string Bytes(ASize, '\0');
  uint32_t State = 12345;
  for (char& B : Bytes) {
    State = State * 1103515245u + 12345u;
    B = static_cast<char>(State >> 24 & 0x7F);  // never an MPEG frame's sync byte
  }
  return Bytes;
}

TEST_F(ConvertCli, AConversionWithoutSoundFailsAndLeavesNoFile) {
  WriteTextFile(Dir.File("nothing.wav"), EmptyWav());
  // 64 KiB of that noise in a WAV whose format tag says MP3.
  WriteTextFile(Dir.File("noise.wav"), WavOf(0x55, Noise(64 * 1024)));
  const std::string Short = Audio("short.flac", "flac", "flac", 44100, 2, 2.0);
  // Three ways to end up with no sound: no samples, MP3 data without a frame, and a start of 100 s
  // in a 2 s file.
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    std::string Input;
  } Cases[] = {
      {"a WAV of no samples", {}, Dir.File("nothing.wav")},
      {"MP3 data that holds no frame", {}, Dir.File("noise.wav")},
      {"a start position past the end", {"--opt", "ss=100"}, Short},
  };
  int Case = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = Dir.File("out" + std::to_string(Case++));
    std::vector<std::string> Args = {"-o", Out};
    Args.insert(Args.end(), C.Options.begin(), C.Options.end());
    Args.push_back(C.Input);
    const TProgramRun Run = RunConvert(Args);
    EXPECT_EQ(Run.Status, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("Failed   " + C.Input + ": holds no sound"), std::string::npos)
        << Run.Output;
    EXPECT_NE(Run.Output.find("0 converted, 1 failed"), std::string::npos) << Run.Output;
    // No MP3 and no part may remain in Out.
    EXPECT_TRUE(fs::is_empty(Out)) << Run.Output;
  }
}

// An input name of 250 bytes converts: the output's name gives up the end of the
// input's name, keeping the label, the number and the extension.
TEST_F(ConvertCli, ALongInputNameConvertsUnderAShortenedName) {
  // 245 characters plus ".flac" make a 250-byte name.
  const std::string Stem(245, 'n');
  const std::string Input = Audio(Stem + ".flac", "flac", "flac", 44100, 2, 0.5);
  ASSERT_EQ(fs::path(Input).filename().string().size(), 250u);
  const std::string Out = Dir.File("out");
  // The same input twice, so the second copy takes the [1] name.
  const TProgramRun Run = RunConvert({"-o", Out, Input, Input});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  // The output's hidden part adds "." and ".pemmet.part" to its name, and must fit too.
  const size_t Room = 255 - 13;
  // The label and extension take 23 characters, leaving 242 - 23 = 219 of the stem; with " [1]"
  // they take 27, leaving 215.
  const std::string First = Out + "/" + Stem.substr(0, Room - 23) + " (MP3 MPEG Layer-3).mp3";
  const std::string Second = Out + "/" + Stem.substr(0, Room - 27) + " (MP3 MPEG Layer-3 [1]).mp3";
  EXPECT_NEAR(DecodedSeconds(DecodeAudio(First)), 0.5, 0.002) << Run.Output;
  EXPECT_NEAR(DecodedSeconds(DecodeAudio(Second)), 0.5, 0.002) << Run.Output;
}

// ---------------------------------------------------------------------------
// Names are files

// Local files whose names look like URLs are the files they are: "http:x.flac" is no
// host, "concat:a.flac" is not the file a.flac, and an output beside them is written
// as a file too.
TEST_F(ConvertCli, FilesNamedLikeUrlsAreConvertedAsTheFilesTheyAre) {
  // a.flac exists so that reading concat:a.flac as "concat:" would find it. Its 0.5 s would then
  // show instead of the 1.5 s at 22050 Hz.
  Audio("a.flac", "flac", "flac", 44100, 2, 0.5);
  Audio("http:x.flac", "flac", "flac", 44100, 2, 1.0);
  Audio("concat:a.flac", "flac", "flac", 22050, 1, 1.5);
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Folder;  // where the outputs go
  } Cases[] = {
      {"into a folder", {"-o", "out", "http:x.flac", "concat:a.flac"}, Dir.File("out")},
      {"beside the inputs", {"--same-folder", "http:x.flac", "concat:a.flac"}, Dir.Path()},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Run with Dir as the working folder, so "http:x.flac", "concat:a.flac" and "out" all resolve
    // inside it.
    const TProgramRun Run = RunProgram(PEMMET_CONVERT_BINARY, C.Args, Dir.Path());
    const std::string& Output = Run.Output;
    EXPECT_EQ(Run.Status, 0) << Output;
    const TDecodedAudio Http = DecodeAudio(C.Folder + "/http:x (MP3 MPEG Layer-3).mp3");
    EXPECT_NEAR(DecodedSeconds(Http), 1.0, 0.002) << Output;
    const TDecodedAudio Concat = DecodeAudio(C.Folder + "/concat:a (MP3 MPEG Layer-3).mp3");
    EXPECT_NEAR(DecodedSeconds(Concat), 1.5, 0.002) << Output;
    EXPECT_EQ(Concat.SampleRate, 22050);
    // No output is named after a.flac, so neither input was read as that file.
    EXPECT_FALSE(fs::exists(C.Folder + "/a (MP3 MPEG Layer-3).mp3"));
  }
}

// A local file may name others inside it (a playlist): the libraries open nothing
// but files for it, so a crafted file in a folder cannot make the program connect.
TEST_F(ConvertCli, AFileThatNamesAUrlInsideIsNeverFollowedToTheNetwork) {
  // A nonblocking listener on a loopback port the system picks (port 0 in the zeroed address);
  // getsockname reads back which.
  const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(Listener, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof(Address);
  ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size), 0);
  ASSERT_EQ(listen(Listener, 8), 0);
  ASSERT_EQ(getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size), 0);
  const std::string Url = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + "/part.ts";
  // A minimal HLS playlist pointing at the listener, saved once under an audio name and once under
  // a playlist extension.
  const std::string Playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + Url + "\n#EXT-X-ENDLIST\n";
  WriteTextFile(Dir.File("song.flac"), Playlist);
  WriteTextFile(Dir.File("list.m3u8"), Playlist);
  const TProgramRun Run = RunConvert({"-o", Dir.File("out"), Dir.File("song.flac"), Dir.File("list.m3u8")});
  EXPECT_EQ(Run.Status, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("Failed   " + Dir.File("song.flac") + ":"), std::string::npos) << Run.Output;
  // accept on the nonblocking socket fails with EAGAIN or EWOULDBLOCK when no connection is
  // queued, so nothing connected during the run.
  EXPECT_LT(accept(Listener, nullptr, nullptr), 0) << "a connection came in\n" << Run.Output;
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(Listener);
}

// ---------------------------------------------------------------------------
// Options are checked before anything is converted

// Every --opt value is parsed and range-checked by the option that uses it, and an
// option that cannot act on an MP3 is refused with the reason: a usage error before
// anything is converted, not a failure of every file or a silent no-op.
TEST_F(ConvertCli, ExtraOptionsAreCheckedBeforeAnyConversion) {
  const std::string Input = Audio("tone.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  // Unknown names, values outside an option's range, and options that cannot act on an MP3, each
  // with the message expected after the quoted line.
  const struct {
    const char* Line;
    const char* Says;
  } Refused[] = {
      {"foo=1", "unknown option name 'foo'"},
      {"af=volume=0.1", "unknown option name 'af'"},
      {"b:a=64k", "unknown option name 'b:a'"},
      {"vol=-5", "vol takes a volume of 0 or more"},
      {"threads=0", "threads takes a count from 1 to 64"},
      {"ac=6", "ac takes the channels of an MP3, from 1 to 2"},
      {"ar=96000", "ar takes a sample rate MP3 has"},
      {"aq=x", "'x' is not a valid floating-point value"},
      {"aq=12", "aq takes LAME's variable bit rate quality, from 0 (best) to 9"},
      {"max_interleave_delta=-5", "'-5' is not a value max_interleave_delta takes (from 0 to "},
      {"probesize=1", "probesize is an option for reading inputs: it has no effect on the MP3"},
      // The MP3 encoder's and the MP3 muxer's own options, by their ranges.
      {"reservoir=2", "'2' is not a value reservoir takes (0 or 1)"},
      {"joint_stereo=abc", "'abc' is not a value joint_stereo takes (0 or 1)"},
      {"abr=5", "'5' is not a value abr takes (0 or 1)"},
      {"id3v2_version=9", "'9' is not a value id3v2_version takes (from 0 to 4)"},
      {"write_xing=maybe", "'maybe' is not a value write_xing takes (0 or 1)"},
      {"crf=23", "crf is not an option of the MP3 encoder (libmp3lame) or the MP3 muxer"},
      {"movflags=faststart", "movflags is not an option of the MP3 encoder (libmp3lame) or the MP3 muxer"},
      // The engine's setters.
      {"aframes=-1", "aframes takes a frame count of 0 or more, not -1"},
      {"fs=-1", "fs takes a size in bytes of 0 or more (0: no limit), not -1"},
      {"ab=-5", "'-5' is not a bit rate ab takes"},
      {"ab=abc", "'abc' is not a bit rate ab takes"},
      {"t=0", "t takes a duration of at least 1 ms, not 0"},
      {"t=-1", "t takes a duration of at least 1 ms, not -1"},
      {"ss=-5", "ss takes a start position of 0 or more, not -5"},
      // Options that cannot act on an audio-to-MP3 conversion.
      {"acodec=pcm_s16le", "acodec takes libmp3lame or copy: the output is an MP3"},
      {"f=wav", "f takes mp3 alone"},
      {"sample_fmt=s16", "sample_fmt takes a sample format libmp3lame encodes: "},
      {"map=5:5", "map cannot be used: the converter picks each input's audio stream"},
      {"map=0:v", "map cannot be used: the converter picks each input's audio stream"},
      {"map_meta_data=0:0", "map_meta_data cannot be used"},
      {"metadata=title", "metadata takes KEY=VALUE"},
      {"metadata==x", "metadata takes KEY=VALUE"},
      {"an=1", "an cannot be used: an MP3 without its audio would be empty"},
      {"vcodec=mpeg4", "vcodec has no effect on an MP3 (no video is written)"},
      {"s=640x480", "s has no effect on an MP3 (no video is written)"},
      {"r=25", "r has no effect on an MP3 (no video is written)"},
      {"vb=100000", "vb has no effect on an MP3 (no video is written)"},
      {"g=12", "g has no effect on an MP3 (no video is written)"},
      {"vcutoff=1", "vcutoff has no effect on an MP3 (no video is written)"},
      {"sws_flags=bicubic", "sws_flags has no effect on an MP3 (no video is written)"},
      {"scodec=copy", "scodec has no effect on an MP3 (no subtitles are written)"},
      {"alang=eng", "alang has no effect on an MP3"},
      {"loop_input=1", "loop_input has no effect here"},
      {"y=1", "y is a switch of the command-line transcoder"},
  };
  const std::string Out = Dir.File("out");
  // Each refused line exits 2, quotes the line back after "--opt ", and leaves Out uncreated, so
  // nothing started.
  for (const auto& R : Refused) {
    const TProgramRun Run = RunConvert({"-o", Out, "--opt", R.Line, Input});
    EXPECT_EQ(Run.Status, 2) << R.Line << "\n" << Run.Output;
    EXPECT_NE(Run.Output.find(std::string("--opt ") + R.Line + ": " + R.Says), std::string::npos)
        << R.Line << "\n" << Run.Output;
    EXPECT_FALSE(fs::exists(Out)) << R.Line;
  }
  // Through the engine's typed setter, and the usual spellings.
  const std::string Used = Dir.File("used");
  // The attached spellings -oFOLDER, -j2 and --opt=LINE are accepted; t=0.25 must give a 0.25 s
  // MP3.
  const TProgramRun Run = RunConvert({"-o" + Used, "-j2", "--opt=threads=2", "--opt", "vol=128", "--opt=t=0.25", Input});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_NEAR(DecodedSeconds(DecodeAudio(Mp3NameOf(Used, Input))), 0.25, 0.002) << Run.Output;
}

// What the check lets through converts, and does what it says.
TEST_F(ConvertCli, AcceptedExtraOptionsConvertAndAct) {
  const std::string Input = Audio("four.wav", "wav", "pcm_s16le", 44100, 2, 4.0);
  // Each helper returns a check bound to its expected value, so the cases can carry different
  // kinds of check.
  auto Seconds = [](double AExpected) {
    return [AExpected](const std::string& AMp3) { EXPECT_NEAR(DecodedSeconds(DecodeAudio(AMp3)), AExpected, 0.002); };
  };
  auto BitRate = [](int64_t AExpected) {
    return [AExpected](const std::string& AMp3) {
      TAVProbe Probe;
      Probe.Enable();
      ASSERT_TRUE(Probe.Open(AMp3));
      EXPECT_EQ(Probe.AudioInfo().BitRate, AExpected);
    };
  };
  // The fourth byte of an ID3v2 header is its major version.
  auto Id3Version = [](char AExpected) {
    return [AExpected](const std::string& AMp3) {
      std::ifstream In(AMp3, std::ios::binary);
      char Head[4] = {};
      In.read(Head, 4);
      EXPECT_EQ(std::string(Head, 3), "ID3");
      EXPECT_EQ(Head[3], AExpected);
    };
  };
  // Switches that only tune the encoder keep the full 4 s; t and ss change the length (ss=1 with
  // t=2.5 gives 2.5 s of 4 s); ab sets the probed bit rate; id3v2_version sets the tag's version
  // byte.
  const struct {
    std::vector<std::string> Lines;
    std::function<void(const std::string&)> Check;
  } Cases[] = {
      {{"reservoir=0"}, Seconds(4.0)},
      {{"joint_stereo=1"}, Seconds(4.0)},
      {{"joint_stereo=false"}, Seconds(4.0)},
      {{"cutoff=15000"}, Seconds(4.0)},
      {{"acutoff=15000"}, Seconds(4.0)},
      {{"sample_fmt=s16p"}, Seconds(4.0)},
      {{"acodec=libmp3lame"}, Seconds(4.0)},
      {{"f=mp3"}, Seconds(4.0)},
      {{"t=2"}, Seconds(2.0)},
      {{"ss=1"}, Seconds(3.0)},
      {{"ss=1", "t=2.5"}, Seconds(2.5)},
      {{"ab=96000"}, BitRate(96000)},
      {{"ab=96000", "abr=1"}, Seconds(4.0)},
      {{"id3v2_version=4"}, Id3Version(4)},
      {{"id3v2_version=3"}, Id3Version(3)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Lines));
    const std::string Out = Dir.File("accepted");
    // Out is removed before each case so the MP3 takes the plain name, not a numbered one.
    fs::remove_all(Out);
    std::vector<std::string> Args = {"-o", Out};
    for (const std::string& Line : C.Lines) Args.insert(Args.end(), {"--opt", Line});
    Args.push_back(Input);
    const TProgramRun Run = RunConvert(Args);
    ASSERT_EQ(Run.Status, 0) << Run.Output;
    C.Check(Mp3NameOf(Out, Input));
  }
}

// "metadata=KEY=VALUE" sets a tag over the input's; an empty value removes the input's.
TEST_F(ConvertCli, MetadataLinesWinOverTheInputsTags) {
  const std::string Source = Audio("plain.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  const std::string Tagged = Dir.File("tagged.flac");
  {
    TCustomFFmpeg Engine;
    Engine.Init();
    ASSERT_TRUE(Engine.AddInputFile(Source)) << Engine.LastError();
    Engine.SetTitle("Morning Song");
    Engine.SetAuthor("The Pemmet Band");
    Engine.SetComment("from the tests");
    ASSERT_TRUE(Engine.AddOutputFile(Tagged)) << Engine.LastError();
    Engine.Run(false);
    ASSERT_TRUE(Engine.Outcome().Finished) << Engine.Outcome().Message;
  }
  // The key TITLE in capitals replaces the input's title, "comment=" empties the comment, and mood
  // is added.
  const TProgramRun Run = RunConvert({"-o", Dir.File("out"), "--opt", "metadata=TITLE=Evening Song", "--opt",
                                      "metadata=comment=", "--opt", "metadata=mood=calm", Tagged});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  TAVProbe Probe;
  Probe.Enable();
  ASSERT_TRUE(Probe.Open(Mp3NameOf(Dir.File("out"), "tagged.flac")));
  // av_dict_get without AV_DICT_MATCH_CASE ignores case when it looks a key up.
  auto Tag = [&](const char* AKey) {
    const AVDictionaryEntry* Entry = av::av_dict_get(Probe.Context()->metadata, AKey, nullptr, 0);
    return std::string(Entry ? Entry->value : "");
  };
  EXPECT_EQ(Tag("title"), "Evening Song");
  // No line names artist, so it keeps the input's value.
  EXPECT_EQ(Tag("artist"), "The Pemmet Band");
  EXPECT_EQ(Tag("comment"), "");
  EXPECT_EQ(Tag("mood"), "calm");
}

// A bit rate MP3 does not have at the sample rate is brought to the nearest it has,
// said once for the batch, with the rate the files get.
TEST_F(ConvertCli, ABitRateMp3LacksIsToldOnceWithTheRateUsed) {
  const std::string First = Audio("one.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  const std::string Second = Audio("two.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  const std::string Out = Dir.File("out");
  const TProgramRun Run = RunConvert({"-o", Out, "-b8", First, Second});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  // 8 kbit/s is below the 32 kbit/s that 44100 Hz allows, so both files get 32000 and the message
  // appears exactly once.
  const std::string Told = "MP3 at 44100 Hz has no bit rate of 8 kbit/s: 32 kbit/s is used";
  const size_t At = Run.Output.find(Told);
  EXPECT_NE(At, std::string::npos) << Run.Output;
  // A second search from just past the first match must find nothing.
  EXPECT_EQ(Run.Output.find(Told, At + 1), std::string::npos) << Run.Output;
  for (const std::string& Input : {First, Second}) {
    TAVProbe Probe;
    Probe.Enable();
    ASSERT_TRUE(Probe.Open(Mp3NameOf(Out, Input)));
    EXPECT_EQ(Probe.AudioInfo().BitRate, 32000);
  }
}

// ---------------------------------------------------------------------------
// Every error says why

// Runs the program with its output files limited to ALimit bytes, as a full disk
// would stop them.
TProgramRun RunConvertWithSizeLimit(const std::vector<std::string>& AArgs, rlim_t ALimit, const std::string& ALog) {
  TProgramRun Run;
  const pid_t Child = fork();
  // When fork fails, the default TProgramRun is returned.
  if (Child < 0) return Run;
  if (Child == 0) {
    const int Fd = open(ALog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(Fd, 1);
    dup2(Fd, 2);
    close(Fd);
    // Caps the size of any file the child writes, which gives the expected "File too large"
    // message.
    const rlimit Limit{ALimit, ALimit};
    setrlimit(RLIMIT_FSIZE, &Limit);
    // argv[0] is the program's name, followed by the arguments and the null pointer execv needs at
    // the end.
    std::vector<char*> Argv = {const_cast<char*>("pemmet-convert")};
    for (const std::string& Arg : AArgs) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);
    execv(PEMMET_CONVERT_BINARY, Argv.data());
    _exit(127);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  // -1 when the child was ended by a signal instead of exiting.
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  Run.Output = ReadWholeFile(ALog);
  return Run;
}

// A full file system stops the output: the file fails with the system's reason and
// leaves nothing, whether the limit is met in the middle or at the very end.
TEST_F(ConvertCli, AFullFileSystemFailsTheFileWithTheSystemsReason) {
  const std::string Input = Audio("long.flac", "flac", "flac", 44100, 2, 30.0);
  const std::string Out = Dir.File("out");
  // 4096 bytes stops the output almost at once; 200 KiB stops it after much more has been written.
  for (const rlim_t Limit : {rlim_t(4096), rlim_t(200 * 1024)}) {
    SCOPED_TRACE(Limit);
    fs::remove_all(Out);
    const TProgramRun Run = RunConvertWithSizeLimit({"-o", Out, "-j", "1", Input}, Limit, Dir.File("log.txt"));
    EXPECT_EQ(Run.Status, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("Failed   " + Input + ": " + Mp3NameOf(Out, Input) + ": cannot write: File too large"),
              std::string::npos)
        << Run.Output;
    // Out is left empty, with neither the part nor a final MP3.
    EXPECT_TRUE(fs::is_empty(Out)) << Run.Output;
  }
}

// A small file system that fills up, where the test may mount one (root): the same,
// with the system's "No space left on device".
TEST_F(ConvertCli, AFilledFileSystemFailsTheFileWithNoSpaceLeft) {
  const std::string Input = Audio("long.flac", "flac", "flac", 44100, 2, 30.0);
  const std::string Small = Dir.File("small");
  fs::create_directories(Small);
  // Mounting needs privilege; without it the test is skipped with the system's reason.
  if (mount("tmpfs", Small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
  // Detaches the mount whenever this scope ends, on any path, while Small is still alive.
  struct TUnmount {
    const std::string& Folder;
    ~TUnmount() { umount2(Folder.c_str(), MNT_DETACH); }
  } Unmount{Small};
  // 128 kbit/s for 30 s is 128000 / 8 * 30 = 480000 bytes, more than the 256 KiB file system
  // holds.
  const TProgramRun Run = RunConvert({"-o", Small, "-j", "1", "-b", "128", Input});
  EXPECT_EQ(Run.Status, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("Failed   " + Input + ": " + Mp3NameOf(Small, Input) + ": cannot write: No space left on device"),
            std::string::npos)
      << Run.Output;
  EXPECT_TRUE(fs::is_empty(Small)) << Run.Output;
}

// An input that cannot be opened says which and why.
TEST_F(ConvertCli, InputsThatCannotBeOpenedSayWhy) {
  WriteTextFile(Dir.File("plain.txt"), "x");
  const std::string Unreadable = Audio("locked.wav", "wav", "pcm_s16le", 44100, 2, 0.5);
  // No permission bits at all, so opening the file is refused.
  fs::permissions(Unreadable, fs::perms::none);
  struct TCase {
    std::string Input;
    const char* Reason;
  };
  // Four reasons: a missing file, a path through a plain file (Not a directory), a 305-byte name
  // (File name too long), and a file with no permissions.
  const std::vector<TCase> Cases = {
      {Dir.File("missing.flac"), "no such file or directory"},
      {Dir.File("plain.txt/a.flac"), "Not a directory"},
      {Dir.File(std::string(300, 'x') + ".flac"), "File name too long"},
      {Unreadable, "Permission denied"},
  };
  std::vector<std::string> Args = {"-o", Dir.File("out")};
  for (const TCase& C : Cases) Args.push_back(C.Input);
  const TProgramRun Run = RunConvert(Args, true);
  EXPECT_EQ(Run.Status, 1) << Run.Output;
  for (const TCase& C : Cases)
    EXPECT_NE(Run.Output.find("Failed   " + C.Input + ": "), std::string::npos) << C.Input << "\n" << Run.Output;
  for (const TCase& C : Cases) EXPECT_NE(Run.Output.find(C.Reason), std::string::npos) << C.Reason;
  // Permissions are restored so the temporary folder can be removed.
  fs::permissions(Unreadable, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// What a script reads

// In a pipe each file gives one line and the batch its summary: no progress, no
// terminal control. A damaged file's warnings come once each, with its name.
TEST_F(ConvertCli, APipeGetsOneLinePerFileAndEachWarningOnce) {
  const std::string Good = Audio("good.wav", "wav", "pcm_s16le", 44100, 2, 1.0);
  const std::string Damaged = Audio("damaged.mp2", "mp2", "mp2", 44100, 2, 4.0, 192000);
  {
    // Opened for reading and writing, so the bytes are overwritten in place and the file is not
    // truncated.
    std::fstream File(Damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Six blocks of 700 patterned bytes, at 12000, 24000 and on to 72000 bytes, damage the MP2
    // stream at several points.
    for (int Block = 1; Block <= 6; ++Block) {
      File.seekp(Block * 12000);
      for (int I = 0; I < 700; ++I) File.put(static_cast<char>((I * 37 + Block) & 0xFF));
    }
  }
  const std::string Out = Dir.File("out");
  const TProgramRun Run = RunConvert({"-o", Out, "-j", "1", Good, Damaged});
  std::istringstream Lines(Run.Output);
  std::map<std::string, int> Warnings;
  int Results = 0, Summaries = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    // In a pipe no line may hold an escape byte or a progress bar.
    EXPECT_EQ(Line.find('\033'), std::string::npos) << Line;
    EXPECT_EQ(Line.find("[#"), std::string::npos) << Line;
    // Each line must be a result, the summary, a warning tagged with the damaged file's name, or
    // an indented continuation; anything else fails.
    if (Line.rfind("Done     ", 0) == 0 || Line.rfind("Failed   ", 0) == 0 || Line.rfind("Damaged  ", 0) == 0) {
      ++Results;
    } else if (Line.find(" converted, ") != std::string::npos) {
      ++Summaries;
    } else if (Line.rfind("[damaged.mp2] ", 0) == 0) {
      ++Warnings[Line];
    } else if (Line.rfind("    ", 0) != 0) {  // a message's own further lines are indented
      ADD_FAILURE() << "unexpected line: " << Line;
    }
  }
  EXPECT_EQ(Results, 2) << Run.Output;
  EXPECT_EQ(Summaries, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("Damaged  damaged.mp2 -> "), std::string::npos) << Run.Output;
  // A damaged input without --allow-damaged gives status 1.
  EXPECT_EQ(Run.Status, 1) << "scripts notice a damaged input";
  EXPECT_FALSE(Warnings.empty()) << Run.Output;
  // Each distinct warning line appears exactly once.
  for (const auto& [Line, Count] : Warnings) EXPECT_EQ(Count, 1) << Line;
}

}  // namespace
