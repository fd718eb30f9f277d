// The pictures and booklets that sit beside a library's sources (cover.*, folder.*,
// front.*, back.*, *.pdf, and the Scans/ and Artwork/ folders with all they hold),
// copied into each output folder once, and the first file's embedded cover written out
// as cover.jpg (or .png) where the output folder has no cover. Nothing is ever written
// over an existing file: each copy is made under a part's name and takes its own name
// only when nothing has it.
#pragma once

#include <set>
#include <string>
#include <vector>

// Whether a file beside the sources is one of the extras (by its name, any case).
bool IsFolderExtra(const std::string& AFileName);
// Whether a folder beside the sources is one whose whole content is an extra.
bool IsExtrasFolder(const std::string& AFolderName);

struct TExtrasTally {
  int Copied = 0;   // files copied, covers written out included
  int Covers = 0;   // of them, covers written out of a file's tags
  int Existing = 0; // files left alone: the output folder had one of that name
};

class TFolderExtras {
public:
  TFolderExtras(bool ACopy, bool AExtractCover) : FCopy(ACopy), FExtractCover(AExtractCover) {}

  // After AOutput was made from ASource. What went wrong, a line each; the rest is
  // counted in Tally. The cover needs the libraries loaded.
  std::vector<std::string> OutputMade(const std::string& ASource, const std::string& AOutput);
  const TExtrasTally& Tally() const { return FTally; }

private:
  void CopyExtras(const std::string& ASourceFolder, const std::string& AOutputFolder,
                  std::vector<std::string>& AProblems);
  void CopyOne(const std::string& AFrom, const std::string& ATo, std::vector<std::string>& AProblems);
  void WriteCover(const std::string& ASource, const std::string& AOutputFolder, std::vector<std::string>& AProblems);

  bool FCopy;
  bool FExtractCover;
  std::set<std::string> FCopiedTo;  // output folders the extras went to
  std::set<std::string> FCovered;   // output folders that have a cover now (or had one)
  TExtrasTally FTally;
};

// Writes ABytes as AFinalName through its part, never over an existing file. False with
// the reason; AExisted set when the name was taken.
bool WriteNewFile(const std::string& AFinalName, const std::string& ABytes, bool& AExisted, std::string& AError);
