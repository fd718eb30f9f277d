/*
 * Turns per-file conversion states into console text and draws it. On a terminal the reporter
 * keeps a live block at the bottom: one progress line per running file, held in FLive under the
 * file's Id, and below them a batch totals line. Each progress event erases that block with
 * cursor-up escapes, counted in FDrawn, and draws it again. A finished file prints a lasting
 * result line where the block stood, and the block is redrawn beneath it. Messages go to the error
 * stream and move the block only when that stream is a terminal too. Without a terminal only
 * result lines and messages are written.
 */
#include "ConsoleReport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "MyUtils.h"

namespace {

// The engine's messages break lines as CR LF; here every line is indented.
std::string OneMessage(const std::string& AText) {
  // The CR of each CR LF pair is dropped, and every LF is followed by four spaces so later lines
  // sit under the first: "a\r\nb" becomes "a\n    b". A lone CR is kept as it is.
  std::string Result;
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') continue;
    Result += AText[I];
    if (AText[I] == '\n') Result += "    ";
  }
  return Result;
}

int TerminalWidth(FILE* AOut) {
  winsize Size{};
  // The ioctl fails on a pipe or a file, and then 80 columns are used; a reported width of 20 or
  // less also falls back to 80.
  if (ioctl(fileno(AOut), TIOCGWINSZ, &Size) == 0 && Size.ws_col > 20) return Size.ws_col;
  return 80;
}

int Percent(const TFileState& AFile) {
  // -1 means the total is unknown: ProgressLine then shows no percentage and an empty bar. The
  // clamp keeps a DoneMs past the total, or a negative one, within 0 to 100; 30000 of 120000 ms
  // gives 25.
  if (AFile.TotalMs <= 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(AFile.DoneMs * 100 / AFile.TotalMs, 0, 100));
}

// A file's name on the console; a track of a disc image with its label.
std::string ShownName(const TFileState& AFile) {
  const std::string Name = ExtractFileName(AFile.Input);
  return AFile.Track.IsTrack() ? Name + " [" + AFile.Track.Label + "]" : Name;
}

}  // namespace

std::string ProgressLine(const TFileState& AFile, int AWidth) {
  const int Pct = Percent(AFile);
  std::string Tail;
  if (Pct >= 0) Tail += FormatText(" %3d%%", Pct);
  if (AFile.Speed > 0) {
    Tail += FormatText("  %.1fx", AFile.Speed);
    // Remaining time is the milliseconds still to do divided by the speed: 60000 ms left at 2.0x
    // shows 30000 ms. It is left out once done reaches the total.
    if (AFile.TotalMs > AFile.DoneMs)
      Tail += "  " + FormatDuration(static_cast<int64_t>((AFile.TotalMs - AFile.DoneMs) / AFile.Speed)) + " left";
  }
  const int BarWidth = 20;
  std::string Bar = "[";
  // The bar's 20 cells fill in proportion: 25% gives 5 '#' and 15 '-'; an unknown percentage
  // leaves all 20 as '-'.
  const int Filled = Pct >= 0 ? Pct * BarWidth / 100 : 0;
  Bar += std::string(Filled, '#') + std::string(BarWidth - Filled, '-') + "]";
  std::string Name = EscapeControls(ShownName(AFile));
  // The name gets what is left of the width after one spare column, the bar, the tail and the four
  // spaces of the two gaps. For example, width 80, a 22-character bar and the tail " 25%" leave 80
  // - 1 - 26 - 4 = 49.
  const int Room = AWidth - 1 - static_cast<int>(Bar.size() + Tail.size()) - 4;
  // A name that is too long is cut to Room - 3 characters plus "..."; with Room of 3 or less no
  // name is shown at all.
  if (Room < static_cast<int>(Name.size())) Name = Room > 3 ? Name.substr(0, Room - 3) + "..." : "";
  return "  " + Name + "  " + Bar + Tail;
}

std::string BatchLine(const TBatchTotals& ATotals, int AWidth) {
  std::string Line = FormatText("  %d of %d files", ATotals.Ended(), ATotals.Files);
  if (ATotals.Failed > 0) Line += FormatText(" (%d failed)", ATotals.Failed);
  if (ATotals.Damaged > 0) Line += FormatText(" (%d damaged)", ATotals.Damaged);
  if (ATotals.TotalMs > 0)
    Line += "  audio " + FormatDuration(ATotals.DoneMs) + " of " + (ATotals.TotalIsEstimate ? "~" : "") +
            FormatDuration(ATotals.TotalMs);
  if (ATotals.SecondsLeft >= 0)
    Line += "  " + FormatDuration(static_cast<int64_t>(ATotals.SecondsLeft * 1000)) + " left";
  // Cut to one less than the width so the line never wraps; a width of 0 or less yields an empty
  // line through the max.
  if (static_cast<int>(Line.size()) >= AWidth) Line.resize(std::max(AWidth - 1, 0));
  return Line;
}

std::string ResultLine(const TFileState& AFile) {
  const std::string Name = EscapeControls(ShownName(AFile));
  const std::string Output = EscapeControls(AFile.Output);
  const std::string Message = OneMessage(AFile.Message);
  switch (AFile.Outcome) {
    case TFileOutcome::Done: return "Done     " + Name + " -> " + Output;
    case TFileOutcome::Damaged: return "Damaged  " + Name + " -> " + Output + " (damaged input: " + Message + ")";
    case TFileOutcome::Stopped:
      // With no output the message says why, or "not started" when there is none; with a partial
      // output the line shows how much of the audio it holds.
      if (AFile.Output.empty())
        return "Stopped  " + Name + " (" + (Message.empty() ? "not started" : Message) + ", no output)";
      return "Stopped  " + Name + " -> " + Output + " (incomplete: " + FormatDuration(AFile.DoneMs) +
             (AFile.TotalMs > 0 ? " of " + FormatDuration(AFile.TotalMs) : std::string()) + ")";
    // The whole name as given: files of one name from several folders fail apart.
    case TFileOutcome::Failed:
      return "Failed   " + EscapeControls(AFile.Input) + (AFile.Track.IsTrack() ? " [" + AFile.Track.Label + "]" : "") +
             ": " + Message;
    case TFileOutcome::Skipped: return "Skipped  " + Name + ": " + Message;
    // Any other outcome prints just the name, indented to line up with the labelled lines.
    default: return "         " + Name;
  }
}

TConsoleReporter::TConsoleReporter(FILE* AOut, FILE* AErr, bool ATerminal)
    : FOut(AOut), FErr(AErr), FTerminal(ATerminal) {}

void TConsoleReporter::EraseLive() {
  // Each drawn line is removed by moving the cursor up one line, returning to column one and
  // clearing the line. FDrawn ends at zero, so a second call erases nothing.
  for (; FDrawn > 0; --FDrawn) std::fputs("\033[1A\r\033[K", FOut);
}

void TConsoleReporter::DrawLive() {
  auto Draw = [this](const std::string& ALine) {
    std::fputs(ALine.c_str(), FOut);
    std::fputc('\n', FOut);
    ++FDrawn;
  };
  for (const auto& [Id, Line] : FLive) Draw(Line);
  // The batch line is drawn last, beneath the file lines, and is counted in FDrawn like them.
  if (!FBatchLine.empty()) Draw(FBatchLine);
  std::fflush(FOut);
}

// A pipe gets only the result lines: a script reads one line per file.
void TConsoleReporter::FileProgress(const TFileState& AFile, const TBatchTotals& ATotals) {
  if (!FTerminal) return;
  const int Width = TerminalWidth(FOut);
  EraseLive();
  FLive[AFile.Id] = ProgressLine(AFile, Width);
  // The batch line is shown only for batches of more than one file.
  FBatchLine = ATotals.Files > 1 ? BatchLine(ATotals, Width) : std::string();
  DrawLive();
}

void TConsoleReporter::FileEnded(const TFileState& AFile, const TBatchTotals& ATotals) {
  // The block is erased before the result line is printed, so that line takes its place and stays
  // on screen; the block is then drawn again under it.
  if (FTerminal) EraseLive();
  FLive.erase(AFile.Id);
  std::fprintf(FOut, "%s\n", ResultLine(AFile).c_str());
  if (FTerminal) {
    // Once every file has ended, the batch line is dropped and not redrawn.
    FBatchLine = ATotals.Files > 1 && ATotals.Ended() < ATotals.Files ? BatchLine(ATotals, TerminalWidth(FOut))
                                                                      : std::string();
    DrawLive();
  }
  std::fflush(FOut);
}

void TConsoleReporter::Message(const std::string& AText) {
  // The block is erased and redrawn only when the error stream is the same kind of screen;
  // otherwise the message goes elsewhere and the block stays on the output as it is.
  const bool SameScreen = FTerminal && isatty(fileno(FErr));
  if (SameScreen) EraseLive();
  std::fprintf(FErr, "%s\n", OneMessage(AText).c_str());
  std::fflush(FErr);
  if (SameScreen) DrawLive();
}
