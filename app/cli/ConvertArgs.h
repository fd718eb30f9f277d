// The command line of pemmet-convert.
#pragma once

#include <string>
#include <vector>

#include "BatchDriver.h"
#include "Shards.h"

struct TConvertArgs {
  std::vector<std::string> Files;
  std::vector<std::string> Urls;  // inputs named by --url, taken as URLs
  TBatchSettings Batch;  // the folder, the same-folder choice, -j, -b, --opt and --log-level
  TShard Shard;  // --shard K/N: only the files of share K
  bool SourceRateGiven = false;  // --source-cbr or --source-vbr: the settings file's choice does not apply
  std::string WatchFolder;  // --watch: files that arrive there are converted until a stop
  bool Demo = false;
  bool Help = false;
  bool Version = false;
};

// False with the reason in AError for a usage error.
bool ParseConvertArgs(const std::vector<std::string>& AArgs, TConvertArgs& AResult, std::string& AError);
std::string ConvertUsage();
