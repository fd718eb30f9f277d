// Tags and covers written into finished outputs of every container: read back through
// TagLib and through the libraries as the project's probe reads an input, with the
// audio packets as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "AVProbe.h"
#include "BatchDriver.h"
#include "ContainerTags.h"
#include "FFmpeg.h"
#include "MediaGenerator.h"
#include "Mp3Tags.h"
#include "MyUtils.h"
#include "TestSupport.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace fs = std::filesystem;

namespace {

// Compares names without regard to ASCII case, so "replaygain_track_gain" and
// "REPLAYGAIN_TRACK_GAIN" count as one tag; letters beyond ASCII must match exactly.
bool SameName(const std::string& A, const std::string& B) { return strcasecmp(A.c_str(), B.c_str()) == 0; }

// Returns the first tag whose name matches case-insensitively, or nullptr when none does;
// ExpectTags turns nullptr into a "lost" or "not written" failure.
const TTagValues* Find(const std::vector<TTagValues>& ATags, const std::string& AName) {
  for (const TTagValues& Tag : ATags)
    if (SameName(Tag.Name, AName)) return &Tag;
  return nullptr;
}

// Wraps a generated cover as an ID3-style picture frame; the MIME type is image/png only for codec
// "png", and every other codec, such as "mjpeg", gives image/jpeg.
TId3PictureFrame PictureFrom(const TCoverPicture& ACover, uint8_t AType, const std::string& ADescription) {
  TId3PictureFrame Picture;
  Picture.MimeType = ACover.Codec == "png" ? "image/png" : "image/jpeg";
  Picture.Type = AType;
  Picture.Description = ADescription;
  Picture.Data = ACover.Bytes;
  return Picture;
}

// Every tag the MP3 path carries, several values, text beyond ASCII, a front and a
// back cover with descriptions, and a value of this run's own.
TContainerTagSet FullSet() {
  TContainerTagSet Set;
  Set.Tags = {
      {"title", {"Ünïcödé Title – 曲"}},
      {"artist", {"First Ärtist", "Second Artist"}},
      {"album", {"The Album"}},
      {"album_artist", {"Various Ärtists"}},
      {"date", {"2019-05-01"}},
      {"genre", {"Ambient", "Jazz"}},
      {"track", {"3/12"}},
      {"disc", {"2/3"}},
      {"composer", {"Composer Č"}},
      {"performer", {"Performer P"}},
      {"compilation", {"1"}},
      {"encoded_by", {"Encoder Person"}},
      {"comment", {"A comment\nover two lines"}},
      {"lyrics", {"La la lä\nla la"}},
      {"copyright", {"(c) 2019 Label"}},
      {"publisher", {"The Label"}},
      {"MusicBrainz Album Id", {"9e8f7a6b-0000-4000-8000-000000000001"}},
      {"MOOD", {"Calm"}},
      {"REPLAYGAIN_TRACK_GAIN", {"+1.00 dB"}},  // of the input: Extra's value replaces it
  };
  // The track gain shares its name with an input tag, so it takes that tag's place in
  // TagsWithExtra's result, as the first test checks; the peak is a new tag.
  Set.Extra = {{"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.988553"}};
  // Order matters: ExpectPictures compares pictures by index, so every reader must return the
  // front cover before the back one.
  Set.Pictures = {PictureFrom(MakeCover("png", 48, 32), 3, "Front – vorne"),
                  PictureFrom(MakeCover("mjpeg", 64, 40), 4, "Back ☺")};
  // Only the WAV cases check that this language is read back.
  Set.LyricsLanguage = "eng";
  return Set;
}

// How a container keeps what the set holds.
struct TContainerCase {
  // Label for SCOPED_TRACE and part of each output's file name, e.g. "out-FLAC".
  const char* Name;
  std::string Format;  // the muxer that writes the audio
  std::string Codec;
  // 48000 for the Opus cases, 44100 for the others.
  int SampleRate;
  // TagContainerOf must report this for the made file; the first test asserts it before any tag is
  // written.
  TTagContainer Container;
  bool Id3Version24;      // WAV's ID3 chunk
  bool SeveralValues;     // several values kept apart; else joined in one
  bool PictureKinds;      // pictures keep their types and descriptions
  bool LibrariesSplit;    // several values come apart through the probe too
  // The tags the libraries read of the file (a WAV: its INFO, the number of the track
  // alone); empty: all.
  std::vector<std::string> LibraryTags;
  // Made by an engine run from a WAV with these options by name (the output's name
  // "NAME.EXTENSION"), rather than by the generator; empty: the generator.
  std::vector<std::pair<std::string, std::string>> EngineOptions = {};
  // A non-empty extension makes MakeOutput call RunEngine; the empty default leaves the file to
  // the generator with Format.
  const char* Extension = "";
};

// The tags expected through the probe of a WAV; any other tag read there must still be among the
// written ones.
const std::vector<std::string> InfoTags{"title", "artist", "album", "date", "genre", "comment", "copyright"};

const std::vector<TContainerCase>& Containers() {
  // Fields are positional in struct order: Name, Format, Codec, SampleRate, Container,
  // Id3Version24, SeveralValues, PictureKinds, LibrariesSplit, LibraryTags, then engine options
  // and extension. Index 2 must stay the FLAC case, since the failed-write test picks it by
  // position.
  static const std::vector<TContainerCase> Cases{
      {"Opus", "ogg", "libopus", 48000, TTagContainer::OggOpus, false, true, true, true, {}},
      {"Vorbis", "ogg", VorbisEncoderName(), 44100, TTagContainer::OggVorbis, false, true, true, true, {}},
      {"FLAC", "flac", "flac", 44100, TTagContainer::Flac, false, true, true, true, {}},
      {"M4A", "ipod", "aac", 44100, TTagContainer::Mp4, false, false, false, false, {}},
      {"WAV ID3v2.3", "wav", "pcm_s16le", 44100, TTagContainer::Wav, false, false, true, false, InfoTags},
      {"WAV ID3v2.4", "wav", "pcm_s16le", 44100, TTagContainer::Wav, true, true, true, false, InfoTags},
      // The index ahead of the audio: every chunk's offset moves with the tag.
      {"M4A with its index first", "", "aac", 44100, TTagContainer::Mp4, false, false, false, false, {},
       {{"movflags", "faststart"}}, "m4a"},
      {"Opus by the engine", "", "libopus", 48000, TTagContainer::OggOpus, false, true, true, true, {}, {}, "opus"},
  };
  return Cases;
}

class ContainerTags : public ::testing::Test {
protected:
  // Runs before each test, ahead of any encoding, probing or tagging.
  void SetUp() override { LoadSystemLibraries(); }

  // Returns the path of a fresh audio file in the fixture's temporary directory: a 440 and 660 Hz
  // tone from the generator, or an engine conversion when the case has an extension.
  std::string MakeOutput(const TContainerCase& ACase, const std::string& AName, double ASeconds = 1.0) {
    if (*ACase.Extension) return RunEngine(ACase, AName, ASeconds);
    TToneSpec Tone;
    // Generator outputs use AName as the whole file name, with no extension added.
    Tone.FileName = Dir.File(AName);
    Tone.Format = ACase.Format;
    Tone.Codec = ACase.Codec;
    Tone.SampleRate = ACase.SampleRate;
    Tone.Seconds = ASeconds;
    Tone.Frequencies = {440.0, 660.0};
    MakeTone(Tone);
    return Tone.FileName;
  }

  std::string RunEngine(const TContainerCase& ACase, const std::string& AName, double ASeconds) {
    // The engine cases convert a WAV tone, so the engine's muxer and its options shape the output
    // instead of the generator.
    const std::string Input = Dir.File(AName + "-in.wav");
    WriteToneWav(Input, ASeconds, ACase.SampleRate, 2, 440.0);
    const std::string Output = Dir.File(AName + "." + ACase.Extension);
    TCustomFFmpeg Run;
    Run.Init();
    // These checks are EXPECTs, so the path is still returned and the caller's later checks report
    // what the file lacks.
    EXPECT_TRUE(Run.AddInputFile(Input)) << Run.LastError();
    Run.SetAudioCodec(ACase.Codec);
    // Options are set by name before the output is added; the M4A case passes movflags=faststart
    // this way.
    for (const auto& [Name, Value] : ACase.EngineOptions) Run.SetOptionByName(Name, Value);
    EXPECT_TRUE(Run.AddOutputFile(Output)) << Run.LastError();
    Run.Run(false);
    EXPECT_TRUE(Run.Outcome().Finished) << Run.Outcome().Message;
    return Output;
  }

  // Owned by the fixture; every output, input and bad-case path in these tests is made inside it.
  TTempDir Dir;
};

// A tag write may move the audio within the file but must not change it: the packet count, codec,
// and each packet's size, hash, timestamp and duration must match. An empty list before the write
// fails at once, since comparing nothing proves nothing.
void ExpectSamePackets(const TStreamPackets& ABefore, const TStreamPackets& AAfter) {
  ASSERT_FALSE(ABefore.Packets.empty());
  ASSERT_EQ(ABefore.Packets.size(), AAfter.Packets.size());
  EXPECT_EQ(ABefore.Codec, AAfter.Codec);
  for (size_t I = 0; I < ABefore.Packets.size(); ++I) {
    const TPacketInfo &B = ABefore.Packets[I], &A = AAfter.Packets[I];
    EXPECT_TRUE(B.Size == A.Size && B.Hash == A.Hash && B.Pts == A.Pts && B.Duration == A.Duration)
        << "packet " << I << " changed";
  }
}

// The tags read back hold every tag of ASet (Extra's in place of the input's), values
// in order; a container without lists holds several values in one text.
void ExpectTags(const std::vector<TTagValues>& AWanted, const std::vector<TTagValues>& AGot, bool ASeveral,
                const char* AReader, const std::vector<TTagValues>* AWritten = nullptr) {
  // Labels every failure below with the reader: "TagLib", "probe" or "set".
  SCOPED_TRACE(AReader);
  for (const TTagValues& Tag : AWanted) {
    const TTagValues* Got = Find(AGot, Tag.Name);
    ASSERT_NE(Got, nullptr) << "lost: " << Tag.Name;
    // Exact value lists are wanted when the container keeps values apart or the tag has one value.
    // Otherwise the read tag must be a single text holding every wanted value, e.g. M4A's artist
    // as one string containing both "First Ärtist" and "Second Artist"; the separator is not
    // checked.
    if (ASeveral || Tag.Values.size() == 1) {
      EXPECT_EQ(Got->Values, Tag.Values) << Tag.Name;
    } else {
      ASSERT_EQ(Got->Values.size(), 1u) << Tag.Name;
      for (const std::string& Value : Tag.Values)
        EXPECT_NE(Got->Values.front().find(Value), std::string::npos) << Tag.Name << ": " << Got->Values.front();
    }
  }
  // The reverse check: a tag read back but never written fails. AWritten widens the allowed names
  // when AWanted is only a subset, as for the probe of a WAV, which is expected to read only
  // InfoTags.
  for (const TTagValues& Tag : AGot)
    EXPECT_NE(Find(AWritten ? *AWritten : AWanted, Tag.Name), nullptr)
        << "not written: " << Tag.Name << "=" << Tag.Values.front();
}

void ExpectPictures(const std::vector<TId3PictureFrame>& AWanted, const std::vector<TId3PictureFrame>& AGot,
                    bool AKinds, const char* AReader) {
  SCOPED_TRACE(AReader);
  // Counts must agree, then pictures are compared by position; data and MIME type always, type and
  // description only where the container keeps them.
  ASSERT_EQ(AGot.size(), AWanted.size());
  for (size_t I = 0; I < AWanted.size(); ++I) {
    EXPECT_TRUE(AGot[I].Data == AWanted[I].Data) << "picture " << I << ": " << AGot[I].Data.size() << " bytes";
    EXPECT_EQ(AGot[I].MimeType, AWanted[I].MimeType) << I;
    if (AKinds) {
      EXPECT_EQ(int(AGot[I].Type), int(AWanted[I].Type)) << I;
      EXPECT_EQ(AGot[I].Description, AWanted[I].Description) << I;
    }
  }
}

// What the project reads of a file as an input: its probe, then the MP3 path's tags and
// pictures of it.
TContainerTagSet ReadThroughProbe(const std::string& AFileName) {
  TAVProbe Probe;
  Probe.Enable();
  EXPECT_TRUE(Probe.Open(AFileName)) << Probe.LastError();
  std::vector<std::string> Problems;
  // Builds a tag set from the opened file's first audio stream; any problem it reports fails the
  // test.
  TContainerTagSet Set = ContainerTagSetOf(Probe.Context(), Probe.FirstAudio(), Problems);
  EXPECT_TRUE(Problems.empty()) << Problems.front();
  return Set;
}

std::string FileBytes(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The body of the first atom of AType in an MP4 file (its edit list: "elst").
std::string AtomBody(const std::string& AFileName, const std::string& AType) {
  const std::string Bytes = FileBytes(AFileName);
  // Searches the raw bytes for the four letters anywhere, so the first occurrence wins; the four
  // bytes before it are taken as the atom's big-endian size.
  const size_t At = Bytes.find(AType);
  // Empty when the type is absent or too close to the start to have a size before it.
  if (At == std::string::npos || At < 4) return std::string();
  uint32_t Size = 0;
  // Example: size bytes 00 00 00 1C give 28; the size counts its own 4 bytes, so Size - 4 = 24
  // bytes are returned starting at the type, i.e. the type followed by the body.
  for (size_t I = At - 4; I < At; ++I) Size = (Size << 8) | static_cast<unsigned char>(Bytes[I]);
  return Bytes.substr(At, Size - 4);
}

TEST_F(ContainerTags, EveryTagAndBothCoversReachEveryContainer) {
  // FullSet plus gapless values, which only the MP4 cases are expected to keep.
  const TContainerTagSet Set = [] {
    TContainerTagSet S = FullSet();
    // The AAC encoder's priming, and the padding of its last frame for one second.
    S.Gapless = TGaplessInfo{1024, 956, 44100};
    return S;
  }();
  // The set's tags with Extra merged in, checked right away to hold the extra's "-6.50 dB" rather
  // than the input's "+1.00 dB".
  const std::vector<TTagValues> Wanted = TagsWithExtra(Set);
  ASSERT_EQ(Find(Wanted, "REPLAYGAIN_TRACK_GAIN")->Values, std::vector<std::string>{"-6.50 dB"});
  for (const TContainerCase& C : Containers()) {
    SCOPED_TRACE(C.Name);
    // Each case gets its own fresh file, so no case's tags carry into another.
    const std::string File = MakeOutput(C, std::string("out-") + C.Name);
    ASSERT_EQ(TagContainerOf(File), C.Container);
    // Packets and edit list are captured before the write, so the checks after it show whether
    // they were touched.
    const TStreamPackets Before = ReadPackets(File, AVMEDIA_TYPE_AUDIO);
    const std::string EditList = AtomBody(File, "elst");
    // Only the engine-made M4A asks for faststart; confirming "moov" precedes "mdat" makes the
    // later packet check cover a tag write that moves every chunk's offset.
    if (!C.EngineOptions.empty() && C.Container == TTagContainer::Mp4) {
      ASSERT_LT(FileBytes(File).find("moov"), FileBytes(File).find("mdat")) << "the index is not first";
    }

    // A copy per case, since only the ID3 version differs between cases.
    TContainerTagSet Written = Set;
    Written.Id3.Version24 = C.Id3Version24;
    std::string Error;
    ASSERT_TRUE(WriteContainerTags(File, Written, Error)) << Error;

    TContainerTagSet Read;
    ASSERT_TRUE(ReadContainerTags(File, Read, Error)) << Error;
    ExpectTags(Wanted, Read.Tags, C.SeveralValues, "TagLib");
    ExpectPictures(Set.Pictures, Read.Pictures, C.PictureKinds, "TagLib");
    // Only MP4 keeps the gapless values; every other container must read none back.
    if (C.Container == TTagContainer::Mp4) {
      // Freeform atoms and the gapless values; the muxer's edit list is untouched.
      ASSERT_TRUE(Read.Gapless.has_value());
      EXPECT_EQ(*Read.Gapless, *Set.Gapless);
      // MOOD has no standard MP4 atom and is expected back through a freeform one.
      EXPECT_EQ(Find(Read.Tags, "MOOD")->Values, std::vector<std::string>{"Calm"});
      // The edit list must exist before tagging and be byte for byte the same after it.
      EXPECT_FALSE(EditList.empty());
      EXPECT_EQ(AtomBody(File, "elst"), EditList);
      // Besides the parsed gapless values, this fixed text must appear verbatim somewhere in the
      // file's raw bytes.
      EXPECT_NE(FileBytes(File).find(" 00000000 00000400 000003BC 000000000000AC44 00000000"), std::string::npos);
    } else {
      EXPECT_FALSE(Read.Gapless.has_value());
    }
    // The WAV cases must also return the lyrics language the set carried.
    if (C.Container == TTagContainer::Wav) { EXPECT_EQ(Read.LyricsLanguage, "eng"); }

    // Read again after the write: tagging must leave every audio packet as it was.
    ExpectSamePackets(Before, ReadPackets(File, AVMEDIA_TYPE_AUDIO));

    const TContainerTagSet Probed = ReadThroughProbe(File);
    std::vector<TTagValues> LibraryWanted;
    // Tags expected through the probe: all wanted tags, or for a WAV only those named in
    // LibraryTags.
    std::copy_if(Wanted.begin(), Wanted.end(), std::back_inserter(LibraryWanted), [&](const TTagValues& T) {
      return C.LibraryTags.empty() || std::count(C.LibraryTags.begin(), C.LibraryTags.end(), T.Name) > 0;
    });
    // Exact lists are wanted through the probe only where both the container and the libraries
    // keep values apart; Wanted is passed so tags outside the subset are accepted if they were
    // written.
    ExpectTags(LibraryWanted, Probed.Tags, C.SeveralValues && C.LibrariesSplit, "probe", &Wanted);
    ExpectPictures(Set.Pictures, Probed.Pictures, C.PictureKinds, "probe");
  }
}

TEST_F(ContainerTags, ASecondWriteLeavesOnlyTheNewTagsAndPictures) {
  TContainerTagSet Small;
  Small.Tags = {{"title", {"Only this"}}, {"artist", {"One"}}};
  Small.Pictures = {PictureFrom(MakeCover("png", 20, 20), 3, "new")};
  for (const TContainerCase& C : Containers()) {
    SCOPED_TRACE(C.Name);
    const std::string File = MakeOutput(C, std::string("again-") + C.Name);
    std::string Error;
    // The second write must replace, not merge: ExpectTags' reverse check fails on any FullSet tag
    // still read, and exactly one picture may remain.
    ASSERT_TRUE(WriteContainerTags(File, FullSet(), Error)) << Error;
    ASSERT_TRUE(WriteContainerTags(File, Small, Error)) << Error;
    TContainerTagSet Read;
    ASSERT_TRUE(ReadContainerTags(File, Read, Error)) << Error;
    // Exact comparison holds for every container, since each of Small's tags has a single value.
    ExpectTags(Small.Tags, Read.Tags, true, "TagLib");
    ExpectPictures(Small.Pictures, Read.Pictures, C.PictureKinds, "TagLib");
    const TContainerTagSet Probed = ReadThroughProbe(File);
    ExpectTags(Small.Tags, Probed.Tags, true, "probe");
    ExpectPictures(Small.Pictures, Probed.Pictures, C.PictureKinds, "probe");
  }
}

// A cover of several megabytes: a PNG the decoders read, with noise after its end.
TEST_F(ContainerTags, ACoverOfSeveralMegabytesComesThroughWhole) {
  TContainerTagSet Set;
  Set.Tags = {{"title", {"Big cover"}}};
  TCoverPicture Cover = MakeCover("png", 64, 64);
  // A fixed seed, so each run appends the same pseudo-random bytes.
  uint32_t Noise = 12345;
  // 6 MiB from a linear congruential step, keeping the top 8 bits of each 32-bit state; the
  // unsigned arithmetic wraps modulo 2^32.
  for (int I = 0; I < 6 * 1024 * 1024; ++I) {
    Noise = Noise * 1103515245u + 12345u;
    Cover.Bytes.push_back(static_cast<uint8_t>(Noise >> 24));
  }
  Set.Pictures = {PictureFrom(Cover, 3, "big")};
  for (const TContainerCase& C : Containers()) {
    SCOPED_TRACE(C.Name);
    const std::string File = MakeOutput(C, std::string("big-") + C.Name);
    // Captured first, so the several-megabyte block's insertion is shown not to disturb the audio.
    const TStreamPackets Before = ReadPackets(File, AVMEDIA_TYPE_AUDIO);
    std::string Error;
    ASSERT_TRUE(WriteContainerTags(File, Set, Error)) << Error;
    TContainerTagSet Read;
    ASSERT_TRUE(ReadContainerTags(File, Read, Error)) << Error;
    ExpectPictures(Set.Pictures, Read.Pictures, C.PictureKinds, "TagLib");
    ExpectSamePackets(Before, ReadPackets(File, AVMEDIA_TYPE_AUDIO));
    ExpectPictures(Set.Pictures, ReadThroughProbe(File).Pictures, C.PictureKinds, "probe");
  }
}

// A write that fails part way (the file may not grow) says why; it is not a success.
TEST_F(ContainerTags, AFailedWriteIsAnErrorWithTheReason) {
  TContainerTagSet Set = FullSet();
  TCoverPicture Cover = MakeCover("png", 64, 64);
  // 512 KiB of the byte 7 appended, far more than the 4096 bytes of room the limit below leaves.
  Cover.Bytes.resize(Cover.Bytes.size() + 512 * 1024, 7);
  Set.Pictures = {PictureFrom(Cover, 3, "big")};
  for (const TContainerCase& C : Containers()) {
    SCOPED_TRACE(C.Name);
    const std::string File = MakeOutput(C, std::string("full-") + C.Name);
    rlimit Old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
    rlimit Limit = Old;
    // The soft limit is the file's current size plus 4096 bytes, e.g. a 20000-byte file may grow
    // to 24096 bytes only, so writing the padded cover must exceed it.
    Limit.rlim_cur = fs::file_size(File) + 4096;
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
    // the write fail with EFBIG instead, whose system message is "File too large".
    const sighandler_t OldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limit), 0);
    std::string Error;
    const bool Written = WriteContainerTags(File, Set, Error);
    // Limit and handler are restored before any check, so later files in the run can grow
    // normally.
    setrlimit(RLIMIT_FSIZE, &Old);
    signal(SIGXFSZ, OldHandler);
    EXPECT_FALSE(Written);
    // The error must carry both the system's reason and the file's path.
    EXPECT_NE(Error.find("File too large"), std::string::npos) << Error;
    EXPECT_NE(Error.find(File), std::string::npos) << Error;
  }

  // A FLAC picture block holds less than 16 MiB: a larger picture is refused before
  // anything is written, not written with its length cut.
  {
    TContainerTagSet Huge;
    Huge.Pictures = {PictureFrom(MakeCover("png"), 3, "huge")};
    // 17 MiB, above the 16 MiB a FLAC metadata block's 24-bit length can express.
    Huge.Pictures.front().Data.resize(17 * 1024 * 1024, 7);
    // Index 2 of Containers() is the FLAC case.
    const std::string File = MakeOutput(Containers()[2], "huge.flac");
    const std::string Before = FileBytes(File);
    std::string Error;
    EXPECT_FALSE(WriteContainerTags(File, Huge, Error));
    EXPECT_NE(Error.find("more than a FLAC picture block holds"), std::string::npos) << Error;
    // The file must be byte for byte as before, showing the refusal came before any write.
    EXPECT_TRUE(FileBytes(File) == Before);
  }

  // Paths that cannot be tagged, each with the text its error must contain: a file that does not
  // exist, a text file, and the temporary directory itself.
  struct TBadCase {
    const char* Name;
    std::string File;
    const char* Reason;
  } BadCases[] = {
      {"missing", Dir.File("missing.flac"), "No such file or directory"},
      {"text", Dir.File("notes.txt"), "not an MP3, Ogg Vorbis, Ogg Opus, FLAC, MP4 or WAV file"},
      {"folder", Dir.Path(), "Is a directory"},
  };
  // Written only here; the BadCases table just names its path.
  WriteTextFile(Dir.File("notes.txt"), "just some text, no audio at all");
  for (const TBadCase& B : BadCases) {
    SCOPED_TRACE(B.Name);
    std::string Error;
    // Both the full writer and WriteExtraTexts must refuse each path with the same reason.
    EXPECT_FALSE(WriteContainerTags(B.File, FullSet(), Error));
    EXPECT_NE(Error.find(B.Reason), std::string::npos) << Error;
    EXPECT_FALSE(WriteExtraTexts(B.File, {{"REPLAYGAIN_TRACK_GAIN", "-1 dB"}}, Error));
    EXPECT_NE(Error.find(B.Reason), std::string::npos) << Error;
  }
  // The refused text file must be left exactly as written.
  EXPECT_EQ(ReadTextFile(Dir.File("notes.txt")), "just some text, no audio at all");
}

// An MP3 as the converter writes it, read frame by frame.
struct TRawFrame {
  std::string Id;
  // The frame's bytes after its 10-byte header, so flags are not part of it.
  std::string Body;
  // Defaulted equality compares ID and body, which std::find uses to match frames byte for byte.
  bool operator==(const TRawFrame&) const = default;
};

// Lists the ID3v2 frames at the file's start and sets AVersion to the tag's major version byte, or
// to 0 with an empty list when the file does not begin with "ID3".
std::vector<TRawFrame> RawId3v2Frames(const std::string& AFileName, int& AVersion) {
  const std::string Bytes = FileBytes(AFileName);
  std::vector<TRawFrame> Frames;
  AVersion = Bytes.compare(0, 3, "ID3") == 0 ? Bytes[3] : 0;
  if (AVersion == 0) return Frames;
  // Reads a 4-byte syncsafe integer, 7 bits per byte with the high bit dropped: 00 00 02 01 gives
  // (2 << 7) | 1 = 257.
  auto SyncSafe = [&](size_t AAt) {
    uint32_t Value = 0;
    for (size_t I = AAt; I < AAt + 4; ++I) Value = (Value << 7) | (static_cast<unsigned char>(Bytes[I]) & 0x7F);
    return Value;
  };
  // The size at offset 6 excludes the 10-byte tag header, so a size of 257 puts the end at byte
  // 267.
  const size_t End = 10 + SyncSafe(6);
  // Stops when fewer than 10 bytes remain for a frame header before the tag's end, or at a NUL
  // byte, where padding begins.
  for (size_t At = 10; At + 10 <= End && Bytes[At] != '\0';) {
    uint32_t Size = 0;
    // ID3v2.4 frame sizes are syncsafe, ID3v2.3 ones plain big-endian: 00 00 01 00 is 256 in v2.3
    // but 128 as syncsafe.
    if (AVersion >= 4)
      Size = SyncSafe(At + 4);
    else
      for (size_t I = At + 4; I < At + 8; ++I) Size = (Size << 8) | static_cast<unsigned char>(Bytes[I]);
    Frames.push_back({Bytes.substr(At, 4), Bytes.substr(At + 10, Size)});
    At += 10 + Size;
  }
  return Frames;
}

// A user-defined frame of a ReplayGain value, its description in any encoding.
bool IsGainFrame(const TRawFrame& AFrame) {
  // NUL bytes are dropped and letters upper-cased, so a description in UTF-16 or in any case still
  // shows "REPLAYGAIN"; the whole body is searched, value included.
  std::string Ascii;
  for (char C : AFrame.Body)
    if (C != '\0') Ascii += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return AFrame.Id == "TXXX" && Ascii.find("REPLAYGAIN") != std::string::npos;
}

// Keeps each ended file's state and every message; progress is discarded.
class TQuietReporter : public TBatchReporter {
public:
  void FileProgress(const TFileState&, const TBatchTotals&) override {}
  void FileEnded(const TFileState& AFile, const TBatchTotals&) override { Ended.push_back(AFile); }
  void Message(const std::string& AText) override { Messages.push_back(AText); }
  std::vector<TFileState> Ended;
  std::vector<std::string> Messages;
};

TEST_F(ContainerTags, AnMp3GetsUserTextFramesAndKeepsItsVersionAndOtherFrames) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("in.flac");
  Spec.Format = "flac";
  Spec.Audio.push_back(TAudioTrack{"flac", 44100, 2, {440.0}, 0, ""});
  Spec.Cover = MakeCover("png");
  // A FLAC input with an embedded cover, tagged below before the conversion reads it.
  MakeMedia(Spec);
  // Repeated fields of the FLAC's Vorbis comment are several values of the MP3's tag.
  TContainerTagSet Input;
  Input.Tags = {{"title", {"Tïtle"}}, {"artist", {"One", "Two"}}, {"date", {"2019-05-01"}}, {"comment", {"c"}},
                {"lyrics", {"la"}},   {"REPLAYGAIN_TRACK_GAIN", {"+1.00 dB"}},          {"MOOD", {"Calm"}}};
  Input.Pictures = {PictureFrom(Spec.Cover, 3, "front")};
  std::string Error;
  ASSERT_TRUE(WriteContainerTags(Spec.FileName, Input, Error)) << Error;
  // The same input converted once per ID3v2 version, each into its own folder.
  for (const bool Version24 : {false, true}) {
    SCOPED_TRACE(Version24 ? "ID3v2.4" : "ID3v2.3");
    TQuietReporter Reporter;
    Reporter.Messages.clear();
    TBatchSettings Settings;
    Settings.OutputFolder = Dir.File(Version24 ? "out4" : "out3");
    Settings.Jobs = 1;
    Settings.LogLevel = llQuiet;
    Settings.Id3.Version24 = Version24;
    // ID3v1 is written too, so the MP3 ends in a 128-byte tag beginning "TAG".
    Settings.Id3.Version1 = true;
    TBatchDriver Driver(Settings, Reporter);
    // Libraries, extra options and output folder are prepared in this order before files are added
    // and run.
    ASSERT_TRUE(Driver.LoadLibraries(Error)) << Error;
    ASSERT_TRUE(Driver.CheckExtraOptions(Error)) << Error;
    ASSERT_TRUE(Driver.PrepareOutputFolder(Error)) << Error;
    Driver.AddFiles({Spec.FileName});
    Driver.Run();
    // Exactly one file must have ended; its Output is the MP3 checked below.
    ASSERT_EQ(Reporter.Ended.size(), 1u);
    // No message of the run may mention values separated by NUL, for either version.
    for (const std::string& Message : Reporter.Messages)
      EXPECT_EQ(Message.find("separated by NUL"), std::string::npos) << Message;
    const std::string Mp3 = Reporter.Ended.front().Output;
    ASSERT_EQ(TagContainerOf(Mp3), TTagContainer::Mp3);

    int VersionBefore = 0, VersionAfter = 0;
    const std::vector<TRawFrame> Before = RawId3v2Frames(Mp3, VersionBefore);
    const TStreamPackets PacketsBefore = ReadPackets(Mp3, AVMEDIA_TYPE_AUDIO);
    // The last 128 bytes are the ID3v1 tag, which WriteExtraTexts must leave alone.
    const std::string Tail = FileBytes(Mp3).substr(fs::file_size(Mp3) - 128);
    // The lower-case gain name must replace the input's REPLAYGAIN_TRACK_GAIN, since names match
    // case-insensitively; the peak is new.
    ASSERT_TRUE(WriteExtraTexts(Mp3, {{"replaygain_track_gain", "-6.50 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.98"}}, Error))
        << Error;
    const std::vector<TRawFrame> After = RawId3v2Frames(Mp3, VersionAfter);

    EXPECT_EQ(VersionAfter, VersionBefore);
    std::vector<TRawFrame> OthersBefore, OthersAfter;
    // Every frame other than the ReplayGain TXXX frames must survive byte for byte: counts must
    // match and each old frame must be found among the new ones, in any order.
    std::copy_if(Before.begin(), Before.end(), std::back_inserter(OthersBefore),
                 [](auto& F) { return !IsGainFrame(F); });
    std::copy_if(After.begin(), After.end(), std::back_inserter(OthersAfter), [](auto& F) { return !IsGainFrame(F); });
    auto Ids = [](const std::vector<TRawFrame>& AFrames) {
      std::string Text;
      for (const TRawFrame& F : AFrames) Text += F.Id + " ";
      return Text;
    };
    ASSERT_EQ(OthersAfter.size(), OthersBefore.size()) << Ids(Before) << "against " << Ids(After);
    for (const TRawFrame& Frame : OthersBefore)
      EXPECT_NE(std::find(OthersAfter.begin(), OthersAfter.end(), Frame), OthersAfter.end())
          << "frame " << Frame.Id << " changed";
    // Exactly two gain frames afterwards, the replaced track gain and the new peak, so no copy of
    // "+1.00 dB" remains.
    EXPECT_EQ(std::count_if(After.begin(), After.end(), IsGainFrame), 2);
    ExpectSamePackets(PacketsBefore, ReadPackets(Mp3, AVMEDIA_TYPE_AUDIO));
    EXPECT_EQ(FileBytes(Mp3).substr(fs::file_size(Mp3) - 128), Tail) << "the ID3v1 tag changed";
    EXPECT_EQ(Tail.substr(0, 3), "TAG");

    TContainerTagSet Read;
    ASSERT_TRUE(ReadContainerTags(Mp3, Read, Error)) << Error;
    EXPECT_EQ(Find(Read.Tags, "REPLAYGAIN_TRACK_GAIN")->Values, std::vector<std::string>{"-6.50 dB"});
    EXPECT_EQ(Find(Read.Tags, "REPLAYGAIN_TRACK_PEAK")->Values, std::vector<std::string>{"0.98"});
    EXPECT_EQ(Find(Read.Tags, "title")->Values, std::vector<std::string>{"Tïtle"});
    EXPECT_EQ(Find(Read.Tags, "MOOD")->Values, std::vector<std::string>{"Calm"});
    // With ID3v2.3 the two artists come back as one text joined by "/"; ID3v2.4 keeps them as two
    // values.
    const std::vector<std::string> Artists =
        Version24 ? std::vector<std::string>{"One", "Two"} : std::vector<std::string>{"One/Two"};
    EXPECT_EQ(Find(Read.Tags, "artist")->Values, Artists);
    ASSERT_EQ(Read.Pictures.size(), 1u);
    // The FLAC's cover survives the conversion and the later rewrite byte for byte.
    EXPECT_TRUE(Read.Pictures.front().Data == Spec.Cover.Bytes);
  }
}

// Free-form values join the tags of every other container, each in place of its namesake.
TEST_F(ContainerTags, ExtraTextsReplaceTheirNamesakesInEveryContainer) {
  for (const TContainerCase& C : Containers()) {
    SCOPED_TRACE(C.Name);
    const std::string File = MakeOutput(C, std::string("extra-") + C.Name);
    TContainerTagSet Set = FullSet();
    Set.Id3.Version24 = C.Id3Version24;
    std::string Error;
    // The full set is written first; the extra texts then go on top of it.
    ASSERT_TRUE(WriteContainerTags(File, Set, Error)) << Error;
    const TStreamPackets Before = ReadPackets(File, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(WriteExtraTexts(File, {{"REPLAYGAIN_TRACK_GAIN", "-1.25 dB"}, {"REPLAYGAIN_ALBUM_GAIN", "-2.00 dB"}},
                                Error))
        << Error;
    TContainerTagSet Read;
    ASSERT_TRUE(ReadContainerTags(File, Read, Error)) << Error;
    // Appending the written values after FullSet's own extras builds the expected list through
    // TagsWithExtra; every container must read it back with pictures and packets unchanged.
    Set.Extra.push_back({"REPLAYGAIN_TRACK_GAIN", "-1.25 dB"});
    Set.Extra.push_back({"REPLAYGAIN_ALBUM_GAIN", "-2.00 dB"});
    ExpectTags(TagsWithExtra(Set), Read.Tags, C.SeveralValues, "TagLib");
    ExpectPictures(Set.Pictures, Read.Pictures, C.PictureKinds, "TagLib");
    ExpectSamePackets(Before, ReadPackets(File, AVMEDIA_TYPE_AUDIO));
  }
}

// The input's tags as the probe reads them (repeated fields of a Vorbis comment as
// several values, a value holding ";" as one), with a user's tags winning under the
// generic name of the input's tag they replace, whatever name the user gives it.
TEST_F(ContainerTags, TheInputsTagsWithTheUsersWinning) {
  TMediaSpec Spec;
  Spec.FileName = Dir.File("in.flac");
  Spec.Format = "flac";
  Spec.Audio.push_back(TAudioTrack{"flac", 44100, 2, {440.0}, 0, ""});
  // ENCODER is not in Wanted, so the reverse check in ExpectTags fails if it is still read after
  // the write below replaces the file's tags.
  Spec.Tags = {{"ENCODER", "x"}};
  Spec.Cover = MakeCover("png");
  MakeMedia(Spec);
  TContainerTagSet Input;
  // "Rock;Pop" is one value holding ";", while artist has two values kept apart by the FLAC's
  // Vorbis comment.
  Input.Tags = {{"title", {"T"}},          {"album_artist", {"Old"}}, {"comment", {"c"}}, {"MOOD", {"Calm"}},
                {"artist", {"One", "Two"}}, {"genre", {"Rock;Pop"}}};
  Input.Pictures = {PictureFrom(Spec.Cover, 3, "front")};
  std::string Error;
  ASSERT_TRUE(WriteContainerTags(Spec.FileName, Input, Error)) << Error;
  TAVProbe Probe;
  Probe.Enable();
  ASSERT_TRUE(Probe.Open(Spec.FileName)) << Probe.LastError();
  std::vector<std::string> Problems;
  // User tags by name: "albumartist" must land as album_artist "New", the empty comment drops the
  // input's comment, and grouping is added.
  const TContainerTagSet Set =
      ContainerTagSetOf(Probe, {{"albumartist", "New"}, {"comment", ""}, {"grouping", "G"}}, Problems);
  EXPECT_TRUE(Problems.empty());
  // Comment absent, album_artist replaced, genre still one value; the reverse check fails if the
  // dropped comment is still present.
  const std::vector<TTagValues> Wanted{{"title", {"T"}},           {"album_artist", {"New"}},  {"MOOD", {"Calm"}},
                                       {"artist", {"One", "Two"}}, {"genre", {"Rock;Pop"}}, {"grouping", {"G"}}};
  ExpectTags(Wanted, Set.Tags, true, "set");
  // The cover must keep its data, description and type 3 through the probe.
  ASSERT_EQ(Set.Pictures.size(), 1u);
  EXPECT_TRUE(Set.Pictures.front().Data == Spec.Cover.Bytes);
  EXPECT_EQ(Set.Pictures.front().Description, "front");
  EXPECT_EQ(int(Set.Pictures.front().Type), 3);
}

}  // namespace
