/*
 * Reads the pemmet-convert command line into TConvertArgs. getopt_long hands over one option at a
 * time; each value is range-checked as it arrives and stored in AResult, mostly in AResult.Batch.
 * The arguments that are not options become the input files. Checks between options run only once
 * everything has been read, and help or version returns before them. The first problem found ends
 * the parse with false and a one-line message in AError. ConvertUsage returns the help text for
 * these options.
 */
#include "ConvertArgs.h"

#include <getopt.h>

#include "CueSheet.h"
#include "LibraryWalk.h"
#include "MyUtils.h"
#include "OutputFormats.h"

namespace {

// A whole decimal number from ALow to AHigh, written without a plus sign.
bool ReadInt(const std::string& AText, int ALow, int AHigh, int& AValue) {
  // A leading '+' is refused before ParseInteger sees the text. The value must then lie in ALow to
  // AHigh inclusive: with 0 to 64, "8" is read, while "+8" and "65" fail.
  return (AText.empty() || AText[0] != '+') && ParseInteger(AText, AValue) && AValue >= ALow && AValue <= AHigh;
}

// Only an exact, case-sensitive name from the table is taken, so "Info" fails and ALevel is left
// unchanged.
bool ReadLogLevel(const std::string& AText, TLogLevel& ALevel) {
  static const std::pair<const char*, TLogLevel> Names[] = {
      {"quiet", llQuiet}, {"error", llError}, {"info", llInfo}, {"debug", llDebug}, {"all", llAll}};
  for (auto [Name, Level] : Names)
    if (AText == Name) {
      ALevel = Level;
      return true;
    }
  return false;
}

// The option an argument names, without an attached value.
std::string OptionName(const std::string& AArg) { return AArg.substr(0, AArg.find('=')); }

// The choices that belong to one format or another: --quality on the format's scale, the
// MP3 rate options, tag versions and --keep-surround only where they act. A name no
// format has is left to the check against the loaded libraries, which lists those
// available.
bool CheckFormatChoices(const std::string& AQuality, TBatchSettings& ABatch, std::string& AError) {
  const TOutputFormat* Format = FindFormat(ABatch.Format);
  // An unknown format name passes here unchanged, so the error listing the available formats can
  // come from the later check against the loaded libraries.
  if (!Format) return true;
  // ABatch.Format is replaced by the found format's own Name, so the code after this sees the name
  // as the table writes it.
  ABatch.Format = Format->Name;
  // An MP3 rate counts as chosen when -b or --abr is above 0 or -V is 0 or more, since V0 is a
  // valid level; unset values must stay at or below these marks.
  const bool Mp3Rate = ABatch.BitrateKbits > 0 || ABatch.VbrQuality >= 0 || ABatch.AbrKbits > 0;
  if (!Format->IsMp3() && Mp3Rate) {
    AError = "-b, -V and --abr choose an MP3's rate; " + Format->Name + " takes --quality, " +
             QualityRangeText(*Format);
    return false;
  }
  if (!Format->IsMp3() && (ABatch.Id3.Version24 || ABatch.Id3.Version1)) {
    AError = "--id3v2.4 and --id3v1 choose an MP3's tags; " + Format->Name + " outputs carry their own";
    return false;
  }
  if (ABatch.KeepSurround && !Format->MaySurround) {
    AError = "--keep-surround is for flac, wav, opus and aac; " + Format->Name + " outputs have at most two channels";
    return false;
  }
  // Without --quality, ABatch.Quality is left as it was.
  if (AQuality.empty()) return true;
  int Value = 0;
  // Text that is not a whole number in range, "+5" included, becomes -1, so that CheckQuality
  // reports it on the format's own scale.
  if (!ReadInt(AQuality, -1000000, 1000000, Value)) Value = -1;
  if (!CheckQuality(*Format, Value, AError)) {
    // CheckQuality's message is given the option and the text typed, e.g. "--quality 999: ...".
    AError = "--quality " + AQuality + ": " + AError;
    return false;
  }
  ABatch.Quality = Value;
  return true;
}

}  // namespace

bool ParseConvertArgs(const std::vector<std::string>& AArgs, TConvertArgs& AResult, std::string& AError) {
  // Reset first, so nothing from an earlier parse into the same object carries over.
  AResult = TConvertArgs();
  enum {
    // The long-only codes start at 256, above every character value, so they never clash with the
    // short letters h, o, j, b, V and f.
    OptVersion = 256, OptDemo, OptSameFolder, OptOpt, OptLogLevel, OptUrl, OptAbr, OptId3v24, OptId3v1,
    OptKeepStructure, OptName, OptSkipExisting, OptReencode, OptKeepStopped, OptAllowDamaged, OptTimeout,
    OptSourceCbr, OptSourceVbr, OptReplaceExisting, OptQuality, OptKeepSurround, OptCopyExtras, OptExtractCover,
    OptMoveToTrash, OptWatch, OptReplayGain, OptNormalize, OptShard, OptNoCue, OptCueCharset, OptThreadsPerFile
  };
  // The all-zero last entry ends the table, as getopt_long requires.
  static const option Long[] = {{"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, OptVersion},
                                {"demo", no_argument, nullptr, OptDemo},
                                {"same-folder", no_argument, nullptr, OptSameFolder},
                                {"output", required_argument, nullptr, 'o'},
                                {"jobs", required_argument, nullptr, 'j'},
                                {"bitrate", required_argument, nullptr, 'b'},
                                {"opt", required_argument, nullptr, OptOpt},
                                {"log-level", required_argument, nullptr, OptLogLevel},
                                {"url", required_argument, nullptr, OptUrl},
                                {"vbr", required_argument, nullptr, 'V'},
                                {"abr", required_argument, nullptr, OptAbr},
                                {"id3v2.4", no_argument, nullptr, OptId3v24},
                                {"id3v1", no_argument, nullptr, OptId3v1},
                                {"keep-structure", no_argument, nullptr, OptKeepStructure},
                                {"name", required_argument, nullptr, OptName},
                                {"skip-existing", no_argument, nullptr, OptSkipExisting},
                                {"reencode", no_argument, nullptr, OptReencode},
                                {"keep-stopped", no_argument, nullptr, OptKeepStopped},
                                {"allow-damaged", no_argument, nullptr, OptAllowDamaged},
                                {"timeout", required_argument, nullptr, OptTimeout},
                                {"source-cbr", no_argument, nullptr, OptSourceCbr},
                                {"replace-existing", no_argument, nullptr, OptReplaceExisting},
                                {"source-vbr", no_argument, nullptr, OptSourceVbr},
                                {"format", required_argument, nullptr, 'f'},
                                {"quality", required_argument, nullptr, OptQuality},
                                {"keep-surround", no_argument, nullptr, OptKeepSurround},
                                {"copy-extras", no_argument, nullptr, OptCopyExtras},
                                {"extract-cover", no_argument, nullptr, OptExtractCover},
                                {"move-sources-to-trash", no_argument, nullptr, OptMoveToTrash},
                                {"watch", required_argument, nullptr, OptWatch},
                                {"replaygain", required_argument, nullptr, OptReplayGain},
                                {"normalize", no_argument, nullptr, OptNormalize},
                                {"shard", required_argument, nullptr, OptShard},
                                {"no-cue", no_argument, nullptr, OptNoCue},
                                {"cue-charset", required_argument, nullptr, OptCueCharset},
                                {"threads-per-file", required_argument, nullptr, OptThreadsPerFile},
                                {nullptr, 0, nullptr, 0}};
  // getopt_long takes a C argument vector and keeps its place in globals; it may
  // reorder the vector, so it works on a copy.
  std::vector<std::string> Copy = AArgs;
  // getopt_long starts scanning at index 1, so slot 0 holds the program's name, as in a real argv.
  std::vector<char*> Argv = {const_cast<char*>("pemmet-convert")};
  for (std::string& Arg : Copy) Argv.push_back(Arg.data());
  // Like a C argv the vector ends with a null, and Argc does not count it.
  Argv.push_back(nullptr);
  const int Argc = static_cast<int>(Argv.size()) - 1;
  // In glibc, optind 0 makes getopt reinitialize fully, so an earlier scan does not affect this
  // one.
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  bool OutputGiven = false;
  std::string QualityText;
  for (;;) {
    // The leading ':' makes a missing value come back as ':' rather than '?', which keeps "needs a
    // value" apart from "unknown option".
    const int Opt = getopt_long(Argc, Argv.data(), ":ho:j:b:V:f:", Long, nullptr);
    if (Opt == -1) break;
    // optarg is null for options that take no value; those get an empty Value.
    const std::string Value = optarg ? optarg : "";
    switch (Opt) {
      case 'h': AResult.Help = true; break;
      case OptVersion: AResult.Version = true; break;
      case OptDemo: AResult.Demo = true; break;
      case OptSameFolder: AResult.Batch.SameFolder = true; break;
      case 'o':
        if (Value.empty()) {
          AError = "the output folder must not be empty";
          return false;
        }
        AResult.Batch.OutputFolder = Value;
        OutputGiven = true;
        break;
      case 'j':
        // 0 is allowed; by the usage text it means one conversion at a time on the main thread.
        if (!ReadInt(Value, 0, 64, AResult.Batch.Jobs)) {
          AError = "-j takes a number of conversions from 0 to 64, not '" + Value + "'";
          return false;
        }
        break;
      case OptThreadsPerFile:
        // "auto" is stored as 0; numbers must be 1 to 64.
        if (Value == "auto") {
          AResult.Batch.ThreadsPerFile = 0;
        } else if (!ReadInt(Value, 1, 64, AResult.Batch.ThreadsPerFile)) {
          AError = "--threads-per-file takes a number of encoders from 1 to 64 or 'auto', not '" + Value + "'";
          return false;
        }
        break;
      case 'b':
        // Both -b and --abr accept 8 to 320 kbit/s. Whether more than one rate option was given is
        // checked only after the scan.
        if (!ReadInt(Value, 8, 320, AResult.Batch.BitrateKbits)) {
          AError = "-b takes a bit rate in kbit/s from 8 to 320, not '" + Value + "'";
          return false;
        }
        break;
      case 'V':
        if (!ReadInt(Value, 0, 9, AResult.Batch.VbrQuality)) {
          AError = "-V takes a VBR quality level from 0 (best) to 9, not '" + Value + "'";
          return false;
        }
        break;
      case OptAbr:
        if (!ReadInt(Value, 8, 320, AResult.Batch.AbrKbits)) {
          AError = "--abr takes an average bit rate in kbit/s from 8 to 320, not '" + Value + "'";
          return false;
        }
        break;
      case 'f':
        if (Value.empty()) {
          // The predicate accepts every format, so the message lists all of them.
          AError = "-f takes a format's name: " + FormatNamesText(AvailableFormats([](auto&&...) { return true; }));
          return false;
        }
        AResult.Batch.Format = Value;
        break;
      // The quality stays text until the format is known, because its scale depends on the format;
      // CheckFormatChoices reads it. When it is given more than once, the last one counts.
      case OptQuality: QualityText = Value; break;
      case OptKeepSurround: AResult.Batch.KeepSurround = true; break;
      case OptId3v24: AResult.Batch.Id3.Version24 = true; break;
      case OptId3v1: AResult.Batch.Id3.Version1 = true; break;
      case OptKeepStructure: AResult.Batch.KeepStructure = true; break;
      case OptSkipExisting: AResult.Batch.SkipExisting = true; break;
      case OptNoCue: AResult.Batch.Cue.Off = true; break;
      case OptCueCharset: {
        // Only character sets that KnownCharset accepts are stored.
        if (!KnownCharset(Value)) {
          AError = "--cue-charset takes a character set such as Latin-1, Windows-1251 or Windows-1252, not '" + Value + "'";
          return false;
        }
        AResult.Batch.Cue.Charset = Value;
        break;
      }
      case OptReplaceExisting: AResult.Batch.ReplaceExisting = true; break;
      case OptShard:
        // ParseShard writes its own message into AError.
        if (!ParseShard(Value, AResult.Shard, AError)) return false;
        break;
      case OptReencode: AResult.Batch.Reencode = true; break;
      case OptKeepStopped: AResult.Batch.KeepStopped = true; break;
      case OptAllowDamaged: AResult.Batch.AllowDamaged = true; break;
      case OptCopyExtras: AResult.Batch.CopyExtras = true; break;
      case OptExtractCover: AResult.Batch.ExtractCover = true; break;
      case OptMoveToTrash: AResult.Batch.MoveSourcesToTrash = true; break;
      case OptWatch:
        if (Value.empty()) {
          AError = "--watch takes a folder";
          return false;
        }
        AResult.WatchFolder = Value;
        // Watching sets KeepRunning, and the checks after the scan refuse inputs named alongside
        // --watch.
        AResult.Batch.KeepRunning = true;
        break;
      case OptReplayGain:
        if (Value == "track")
          AResult.Batch.ReplayGain = TReplayGain::Track;
        else if (Value == "album")
          AResult.Batch.ReplayGain = TReplayGain::Album;
        else if (Value == "off")
          AResult.Batch.ReplayGain = TReplayGain::Off;
        else {
          AError = "--replaygain takes track, album or off, not '" + Value + "'";
          return false;
        }
        break;
      case OptNormalize: AResult.Batch.Normalize = true; break;
      case OptSourceCbr:
      case OptSourceVbr:
        // Giving the same one twice is accepted; the opposite one after the first is refused, in
        // either order.
        if (AResult.SourceRateGiven && AResult.Batch.SourceCbr != (Opt == OptSourceCbr)) {
          AError = "--source-cbr and --source-vbr choose opposite qualities; give one";
          return false;
        }
        AResult.Batch.SourceCbr = Opt == OptSourceCbr;
        AResult.SourceRateGiven = true;
        break;
      case OptTimeout:
        // 0 is allowed and, by the message, means no timeout; the largest value is 86400 seconds.
        if (!ReadInt(Value, 0, 86400, AResult.Batch.NetworkTimeoutSeconds)) {
          AError = "--timeout takes seconds from 0 (none) to 86400, not '" + Value + "'";
          return false;
        }
        break;
      case OptName:
        // Why is declared in the if, so it exists only for the message.
        if (std::string Why; !CheckNamePattern(Value, Why)) {
          AError = "--name: " + Why;
          return false;
        }
        AResult.Batch.NamePattern = Value;
        break;
      case OptOpt:
        // A '=' is required and may not be the first character: "=x" fails, "ar=" passes with an
        // empty value, and "metadata=KEY=VALUE" passes because its name comes before the first
        // '='.
        if (Value.find('=') == std::string::npos || Value[0] == '=') {
          AError = "--opt takes NAME=VALUE, not '" + Value + "'";
          return false;
        }
        // Entries are kept in the order given, and repeats are kept.
        AResult.Batch.ExtraLines.push_back(Value);
        break;
      case OptLogLevel:
        if (!ReadLogLevel(Value, AResult.Batch.LogLevel)) {
          AError = "--log-level takes quiet, error, info, debug or all, not '" + Value + "'";
          return false;
        }
        break;
      case OptUrl:
        // Only "://" is checked; other names are left to whatever opens them.
        if (Value.find("://") == std::string::npos) {
          AError = "--url takes a URL (scheme://...), not '" + Value + "'; a file is named without --url";
          return false;
        }
        AResult.Urls.push_back(Value);
        break;
      case ':': {
        // After a ':' result optind has already moved past the option, so Argv[optind - 1] is the
        // option as typed, and OptionName cuts off any "=value".
        AError = "option " + OptionName(Argv[optind - 1]) + " needs a value";
        return false;
      }
      default: {
        // optopt holds the letter of an unknown short option and is 0 for an unknown long one,
        // whose name is then taken from the argument as typed.
        AError = "unknown option " + (optopt ? std::string("-") + static_cast<char>(optopt) : OptionName(Argv[optind - 1]));
        return false;
      }
    }
  }
  // getopt_long has moved the arguments that are not options behind optind, so they are read from
  // there as input files, in order.
  for (int I = optind; I < Argc; ++I) AResult.Files.push_back(Argv[I]);
  // Help and version need no inputs and skip every check between options.
  if (AResult.Help || AResult.Version) return true;
  if (AResult.Batch.SameFolder && OutputGiven) {
    AError = "--same-folder and -o name two places for the outputs; give one";
    return false;
  }
  // Each comparison adds 1 when true, so this counts how many of -b, -V and --abr were given.
  const int RateChoices = (AResult.Batch.BitrateKbits > 0) + (AResult.Batch.VbrQuality >= 0) + (AResult.Batch.AbrKbits > 0);
  if (RateChoices > 1) {
    AError = "-b, -V and --abr each choose the rate control; give one";
    return false;
  }
  // This runs after the rate count, so giving two rate options is reported before any mismatch
  // with the format.
  if (!CheckFormatChoices(QualityText, AResult.Batch, AError)) return false;
  if (AResult.Batch.SkipExisting && AResult.Batch.ReplaceExisting) {
    AError = "--skip-existing and --replace-existing each choose what an existing output gets; give one";
    return false;
  }
  if (AResult.Batch.SameFolder && AResult.Batch.KeepStructure) {
    AError = "--keep-structure keeps folders below the output folder; --same-folder writes beside each input";
    return false;
  }
  if (AResult.Batch.SameFolder && !AResult.Urls.empty()) {
    AError = "--same-folder cannot write beside a URL; name the output folder with -o";
    return false;
  }
  // These options write into each album's output folder, which exists only with --keep-structure
  // or a --name pattern.
  if ((AResult.Batch.CopyExtras || AResult.Batch.ExtractCover) && !AResult.Batch.KeepStructure &&
      AResult.Batch.NamePattern.empty()) {
    AError = "--copy-extras and --extract-cover fill each album's own output folder; give --keep-structure or --name";
    return false;
  }
  // --demo counts as an input here, just as files and URLs do.
  if (!AResult.WatchFolder.empty() && (AResult.Demo || !AResult.Files.empty() || !AResult.Urls.empty())) {
    AError = "--watch converts what arrives in its folder; it takes no files";
    return false;
  }
  // Watch mode returns here, because it needs no inputs named on the command line.
  if (!AResult.WatchFolder.empty()) return true;
  if (AResult.Demo && (!AResult.Files.empty() || !AResult.Urls.empty())) {
    AError = "--demo converts its own example; it takes no files";
    return false;
  }
  // With neither --demo nor any file or URL there is nothing to convert.
  if (!AResult.Demo && AResult.Files.empty() && AResult.Urls.empty()) {
    AError = "no input files";
    return false;
  }
  return true;
}

std::string ConvertUsage() {
  return "Usage: pemmet-convert [options] FILE|FOLDER...\n"
         "Converts every FILE, and every media file below every FOLDER, to MP3 (libmp3lame) or the\n"
         "format -f names; outputs are named \"NAME (MP3 MPEG Layer-3).mp3\" (\"NAME (Opus).opus\", ...)\n"
         "and never overwrite a file. Tags and the cover picture are carried into the MP3's ID3 tag;\n"
         "other formats get the tags their container writes.\n"
         "\n"
         "  -f, --format NAME    mp3 (default), opus, aac (m4a), vorbis (ogg), flac or wav; an input\n"
         "                       already of that codec keeps its audio unchanged unless a quality,\n"
         "                       --reencode or an --opt changes it\n"
         "      --quality N      the quality on the format's own scale: opus 32 to 510 kbit/s\n"
         "                       (default 128, VBR), aac 64 to 320 kbit/s (default 192), vorbis 0\n"
         "                       to 10 (default 6), flac level 0 to 8 (default 5), wav 16, 24 or\n"
         "                       32 bits (default: the source's); MP3 takes -b, -V or --abr\n"
         "      --keep-surround  flac, wav, opus and aac keep more than two channels (default:\n"
         "                       every output has at most two)\n"
         "  -o, --output DIR     output folder (default: the settings' folder; created when missing)\n"
         "      --same-folder    write each output beside its input (not with -o)\n"
         "  -j, --jobs N         conversions at once (default: one per processor; 0: one at a\n"
         "                       time on the main thread)\n"
         "      --threads-per-file N|auto\n"
         "                       MP3 encoders one file may use at once, each on blocks of its\n"
         "                       audio joined into one stream (default auto: the processors the\n"
         "                       files converting at once leave free, so a lone file or a\n"
         "                       batch's last ones use every core)\n"
         "  -b, --bitrate KBITS  constant MP3 bit rate (default: the input's, brought into MP3's range;\n"
         "                       a lossless input, or one that states no bit rate, gets VBR V0)\n"
         "  -V, --vbr N          variable bit rate at LAME's quality level N, 0 (best) to 9\n"
         "      --abr KBITS      average bit rate\n"
         "      --source-cbr     without -b, -V or --abr, a lossless input (or one that states no bit\n"
         "                       rate) gets 320 kbit/s CBR instead of VBR V0 (default: the settings')\n"
         "      --source-vbr     without -b, -V or --abr, a lossless input gets VBR V0 whatever the\n"
         "                       settings say\n"
         "      --reencode       encode inputs of the output's codec again even when nothing asks for\n"
         "                       it (by default an MP3 keeps its frames unless -b, -V, --abr or an\n"
         "                       --opt changes them; so do Opus, AAC, Vorbis and FLAC without --quality)\n"
         "      --id3v2.4        write ID3v2.4 tags instead of ID3v2.3, which more players read\n"
         "      --id3v1          write an ID3v1 tag as well\n"
         "      --keep-structure outputs keep their input's sub-folders below the FOLDER named\n"
         "      --name PATTERN   name outputs from tags, e.g. \"{albumartist}/{album}/{track:02} {title}\";\n"
         "                       a file missing a tag keeps its own name\n"
         "      --no-cue         convert a disc image whole; by default an audio file with a cue\n"
         "                       sheet (NAME.cue beside it, a CUESHEET tag, a FLAC cue sheet) gives\n"
         "                       one output per track, named \"03 Title\" unless --name says otherwise\n"
         "      --cue-charset CS a cue sheet that is not UTF-8 is read as CS (Latin-1, Windows-1251,\n"
         "                       Windows-1252, KOI8-R...; default: the locale's, else Windows-1252)\n"
         "      --skip-existing  skip a file whose output exists already (a second run over a\n"
         "                       grown library converts only what is new)\n"
         "      --replace-existing\n"
         "                       replace a file's existing output once the new one is whole\n"
         "                       (default: the new output takes the next free number)\n"
         "      --shard K/N      convert only share K (0 to N-1) of N of the files: a file's share\n"
         "                       depends only on its path below the FOLDER named, so N machines\n"
         "                       over one library split it without overlap\n"
         "      --keep-stopped   a file stopped half way keeps its shorter output, named\n"
         "                       \"NAME (MP3 MPEG Layer-3) [stopped at 5m26s].mp3\" (default: removed)\n"
         "      --replaygain track|album|off\n"
         "                       write ReplayGain 2.0 tags measured as each file is encoded: the\n"
         "                       track's, or also its album's (the files of one folder with the same\n"
         "                       album and album artist); default off\n"
         "      --normalize      apply each track's gain (with --replaygain album its album's) to\n"
         "                       the sound, measured by a decoding pass first and held so the true\n"
         "                       peak stays at or below -1 dBTP\n"
         "      --allow-damaged  a damaged input (decode errors, or shorter than its container\n"
         "                       says) does not make the exit status 1\n"
         "      --copy-extras    with --keep-structure or --name: copy cover.*, folder.*, front.*,\n"
         "                       back.*, *.pdf and the Scans/ and Artwork/ folders beside the\n"
         "                       sources into each output folder, never over an existing file\n"
         "      --extract-cover  with --keep-structure or --name: write the first file's own\n"
         "                       cover as cover.jpg (or .png) into an output folder that has none\n"
         "      --move-sources-to-trash\n"
         "                       move each source to the desktop's trash once its output is\n"
         "                       whole and decodes to the source's length (never a URL; a\n"
         "                       failed, stopped or damaged conversion keeps its source)\n"
         "      --watch DIR      convert each file that arrives in DIR or below it, once its\n"
         "                       writer has closed it and 2 s passed, until SIGINT or SIGTERM;\n"
         "                       with --skip-existing also what is in DIR already\n"
         "      --opt NAME=VALUE a transcoder option, e.g. ar=22050, ac=1, t=30, ss=5, vol=512;\n"
         "                       an option of the MP3 encoder or muxer (reservoir=0, id3v2_version=4);\n"
         "                       metadata=KEY=VALUE sets a tag. Repeatable; wins over the values\n"
         "                       derived from the input; each is checked before anything converts\n"
         "      --log-level L    quiet, error (default), info, debug or all\n"
         "      --url URL        also convert URL (scheme://...); repeatable. Names without\n"
         "                       --url are files, whatever they look like\n"
         "      --timeout SECS   a URL that does not connect or answer for SECS seconds fails\n"
         "                       (default 30; 0: wait for ever)\n"
         "      --demo           make a short example file and convert it\n"
         "  -h, --help           this text\n"
         "      --version        the program's and the libraries' versions\n"
         "\n"
         "Outputs appear under their names only once whole; until then they are hidden\n"
         "\".NAME.pemmet.part\" files, which a later run removes should this one be killed.\n"
         "\n"
         "Exit status: 0 every file converted, 1 a file failed or its input was damaged, 2 usage\n"
         "error, 128 + the signal's number when stopped by SIGINT (Ctrl-C), SIGTERM, SIGHUP or\n"
         "SIGQUIT: running files leave no output (see --keep-stopped).\n";
}
