#include "OutputPlan.h"

#include <filesystem>

#include "ConvertWorkflow.h"
#include "ExtraOptions.h"
#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// A track of a disc image is named "03 Title" (its number and title, "03 album" when it
// has no title), with the image's extension for the label to replace.
std::string TrackOwnName(const TImageTrack& ATrack, const std::string& AImageName) {
  const std::string Ext = ExtractFileExt(AImageName);
  const std::string Stem = AImageName.substr(0, AImageName.size() - Ext.size());
  return NameFromPattern("{track:02} {title}", ATrack.Tags, FormatText("%02d ", ATrack.Number) + Stem) + Ext;
}

}  // namespace

std::string OutputBaseOf(const TBatchSettings& ASettings, const std::string& AOutputFolder, const TLibraryFile& AFile,
                         const std::string& AOwnName, const TNameTags& ATags) {
  // A track's own name and tags stand in for the image's.
  const bool Track = AFile.Track.IsTrack();
  const std::string Own = Track ? TrackOwnName(AFile.Track, AOwnName) : AOwnName;
  TNameTags Tags = ATags;
  if (Track) ApplyUserTags(AFile.Track.Tags, Tags);
  std::string Folder = ASettings.SameFolder ? fs::path(AFile.File).parent_path().string() : AOutputFolder;
  if (Folder.empty()) Folder = ".";
  if (ASettings.KeepStructure && !ASettings.SameFolder) {
    const std::string Sub = SubFolderOf(AFile);
    if (!Sub.empty()) Folder += "/" + Sub;
  }
  if (ASettings.NamePattern.empty()) return Folder + "/" + Own;
  const std::string Stem = Own.substr(0, Own.size() - ExtractFileExt(Own).size());
  const std::string& Text = FormatNamed(ASettings.Format).Text;
  const TNamePartLimits Limits = NamePartLimitsBelow(Folder, FormatExtension(Text), FormatLabel(Text));
  const std::string Named = NameFromPattern(ASettings.NamePattern, Tags, Stem, Limits);
  // The input's extension stands in for the one the label replaces: a title's own
  // dot stays.
  return Folder + "/" + Named + ExtractFileExt(Own);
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
