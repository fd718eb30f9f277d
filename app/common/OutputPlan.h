// Where each file's output goes and what it is called: the one naming rule the batch
// driver writes by and the window previews by, so a preview shows what a batch writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "BatchTypes.h"
#include "LibraryWalk.h"
#include "OutputNaming.h"

using TNameTags = std::vector<std::pair<std::string, std::string>>;

// The output's path before MakeOutputName adds its label, number and extension:
// AOutputFolder (the input's own folder with SameFolder), the input's sub-folders
// below its root with KeepStructure, then the name from NamePattern and ATags, or
// AOwnName. The result keeps AOwnName's extension for MakeOutputName to replace.
std::string OutputBaseOf(const TBatchSettings& ASettings, const std::string& AOutputFolder, const TLibraryFile& AFile,
                         const std::string& AOwnName, const TNameTags& ATags);

// What a file's output will be, as a batch decides it when files start in order.
struct TPlannedOutput {
  std::string Name;      // the output's full name
  bool Skipped = false;  // SkipExisting and Name exists: the file is skipped
  bool Replaces = false; // ReplaceExisting and Name exists: it is replaced
};

// Plans outputs in a batch's order: numbers names that exist (or that an earlier file of
// the plan takes) as the batch numbers them, or tells that a file is skipped or replaces
// one. Looks at the disk, never writes.
class TOutputPlan {
public:
  TOutputPlan(TBatchSettings ASettings, std::string AOutputFolder);
  TPlannedOutput Next(const TLibraryFile& AFile, const TNameTags& ATags);

private:
  TBatchSettings FSettings;
  std::string FOutputFolder;
  TOutputNameReservations FNames;
};
