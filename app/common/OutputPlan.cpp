#include "OutputPlan.h"

#include <filesystem>

#include "ConvertWorkflow.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

std::string OutputBaseOf(const TBatchSettings& ASettings, const std::string& AOutputFolder, const TLibraryFile& AFile,
                         const std::string& AOwnName, const TNameTags& ATags) {
  std::string Folder = ASettings.SameFolder ? fs::path(AFile.File).parent_path().string() : AOutputFolder;
  if (Folder.empty()) Folder = ".";
  if (ASettings.KeepStructure && !ASettings.SameFolder) {
    const std::string Sub = SubFolderOf(AFile);
    if (!Sub.empty()) Folder += "/" + Sub;
  }
  if (ASettings.NamePattern.empty()) return Folder + "/" + AOwnName;
  const std::string Stem = AOwnName.substr(0, AOwnName.size() - ExtractFileExt(AOwnName).size());
  const std::string& Text = FormatNamed(ASettings.Format).Text;
  const TNamePartLimits Limits = NamePartLimitsBelow(Folder, FormatExtension(Text), FormatLabel(Text));
  const std::string Named = NameFromPattern(ASettings.NamePattern, ATags, Stem, Limits);
  // The input's extension stands in for the one the label replaces: a title's own
  // dot stays.
  return Folder + "/" + Named + ExtractFileExt(AOwnName);
}

TOutputPlan::TOutputPlan(TBatchSettings ASettings, std::string AOutputFolder)
    : FSettings(std::move(ASettings)), FOutputFolder(std::move(AOutputFolder)) {}

TPlannedOutput TOutputPlan::Next(const TLibraryFile& AFile, const TNameTags& ATags) {
  const std::string Base = OutputBaseOf(FSettings, FOutputFolder, AFile, ExtractFileName(AFile.File), ATags);
  const std::string& Text = FormatNamed(FSettings.Format).Text;
  const std::string Ext = FormatExtension(Text), Label = FormatLabel(Text);
  TPlannedOutput Plan;
  const std::string First = MakeOutputName(Base, Ext, Label, [](const std::string&) { return false; });
  const bool Exists = OutputNameTaken(First) && !FNames.IsReserved(First);
  if (Exists && FSettings.SkipExisting) {
    Plan.Name = First;
    Plan.Skipped = true;
    return Plan;
  }
  if (Exists && FSettings.ReplaceExisting) {
    FNames.Reserve(First);
    Plan.Name = First;
    Plan.Replaces = true;
    return Plan;
  }
  Plan.Name = FNames.MakeOutputName(Base, Ext, Label);
  return Plan;
}
