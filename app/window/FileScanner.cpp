#include "FileScanner.h"

#include "LibraryWalk.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

#include "AVProbe.h"
#include "ConvertWorkflow.h"
#include "CueImage.h"
#include "ExtraOptions.h"
#include "Mp3Tags.h"
#include "MyUtils.h"

namespace {

// A batch goes to the window at least this often, and at most this large.
constexpr auto FlushEvery = std::chrono::milliseconds(40);
constexpr int MostPerBatch = 400;

// Every file below a folder, each folder's files in name order.
QStringList FilesBelow(const QString& AFolder) {
  QStringList Files;
  QDirIterator It(AFolder, QDir::Files | QDir::NoDotAndDotDot | QDir::Readable, QDirIterator::Subdirectories);
  while (It.hasNext()) Files << It.next();
  std::sort(Files.begin(), Files.end());
  return Files;
}

}  // namespace

TFileScanner::TFileScanner(QObject* AParent) : QObject(AParent) { FThread = std::thread([this] { Work(); }); }

TFileScanner::~TFileScanner() {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FQuit = true;
    FQueue.clear();
  }
  FWake.notify_all();
  FThread.join();
}

void TFileScanner::Scan(const QStringList& APaths, const QString& ARoot) {
  if (APaths.isEmpty()) return;
  FBusy = true;
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    for (const QString& Path : APaths) FQueue.push_back({Path, ARoot});
    FOutstanding += static_cast<int>(APaths.size());
  }
  FWake.notify_all();
}

void TFileScanner::SetCueChoice(const TCueChoice& AChoice) {
  std::lock_guard<std::mutex> Guard(FMutex);
  FCue = AChoice;
}

TCueChoice TFileScanner::CueChoice() {
  std::lock_guard<std::mutex> Guard(FMutex);
  return FCue;
}

void TFileScanner::Cancel() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FOutstanding -= static_cast<int>(FQueue.size());
  FQueue.clear();
  ++FGeneration;
  FBusy = false;
}

void TFileScanner::Work() {
  // Checking files is background work: the window's thread comes first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  QVector<TListedFile> Batch;
  auto LastFlush = std::chrono::steady_clock::now();
  bool HadWork = false;
  for (;;) {
    TQueued Item;
    quint64 Generation;
    {
      std::unique_lock<std::mutex> Guard(FMutex);
      if (FQueue.empty() && HadWork) {
        Generation = FGeneration;
        Guard.unlock();
        Flush(Batch, Generation);
        PostSkipped(FSkipped, Generation);
        PostSheetNotes(Generation);
        PostFinished(Generation);
        HadWork = false;
        continue;
      }
      FWake.wait(Guard, [this] { return FQuit || !FQueue.empty(); });
      if (FQuit) return;
      Item = FQueue.front();
      FQueue.pop_front();
      Generation = FGeneration;
      HadWork = true;
    }
    const QFileInfo Info(Item.Path);
    const QString Root = Info.isDir() ? Info.absoluteFilePath() : Item.Root;
    const QStringList Files = Info.isDir() ? FilesBelow(Root) : QStringList{Item.Path};
    // A folder's cue sheets are read once for all its files.
    TSheetFinder Finder(CueChoice().Charset);
    for (const QString& File : Files) {
      if (Generation != FGeneration || FQuit) {
        FSkipped.clear();
        break;
      }
      // Pictures and texts found in a folder are left out quietly; a file named by hand is told of.
      CheckOne(File, Root, Batch, !Root.isEmpty() && IsPlainlyNotMedia(File.toStdString()), Finder);
      const auto Now = std::chrono::steady_clock::now();
      if (Batch.size() >= MostPerBatch || Now - LastFlush >= FlushEvery) {
        Flush(Batch, Generation);
        LastFlush = Now;
      }
    }
    std::lock_guard<std::mutex> Guard(FMutex);
    --FOutstanding;
  }
}

void TFileScanner::PostFinished(quint64 AGeneration) {
  const int Checked = FChecked, FoundCount = FFound;
  FChecked = FFound = 0;
  QMetaObject::invokeMethod(
      this,
      [this, AGeneration, Checked, FoundCount] {
        {
          // Work queued while this was on its way tells its own end later.
          std::lock_guard<std::mutex> Guard(FMutex);
          if (AGeneration != FGeneration || FOutstanding > 0) return;
        }
        FBusy = false;
        emit Finished(Checked, FoundCount);
      },
      Qt::QueuedConnection);
}

void TFileScanner::CheckOne(const QString& AFile, const QString& ARoot, QVector<TListedFile>& ABatch, bool AQuiet,
                            TSheetFinder& AFinder) {
  ++FChecked;
  // A pipe or a device named by hand could block the probe for good.
  if (!QFileInfo(AFile).isFile()) {
    if (!AQuiet) FSkipped << AFile;
    return;
  }
  // A cue sheet named by hand stands for the tracks it cuts; in a folder the images
  // bring their own sheets.
  if (ARoot.isEmpty() && QFileInfo(AFile).suffix().compare("cue", Qt::CaseInsensitive) == 0 && !CueChoice().Off) {
    ListSheet(AFile, ABatch);
    return;
  }
  TAVProbe Probe;
  Probe.Enable();
  Probe.SetLocalFiles(true);
  // Only files a conversion can make sound from are listed.
  if (Probe.Open(AFile.toStdString()) && Probe.AudioCount() > 0) {
    TListedFile File{AFile, ARoot, 0, Mp3TagsOf(Probe.Context(), Probe.FirstAudio()), SourceAudioOf(Probe), {}};
    if (const int64_t Duration = Probe.Context()->duration; Duration > 0) File.LengthMs = Duration / 1000;
    if (ListTracks(File, ABatch, AFinder)) return;
    ABatch.push_back(std::move(File));
    ++FFound;
  } else if (!AQuiet) {
    FSkipped << AFile;
  }
}

// A disc image with a cue sheet comes as its tracks, each with its length and its own
// tags over the image's; a sheet that cannot cut it leaves it out with the reason.
// False when the file is no image.
bool TFileScanner::ListTracks(const TListedFile& AImage, QVector<TListedFile>& ABatch, TSheetFinder& AFinder) {
  const TImageListing Listing = ListImageTracks(AImage.Path.toStdString(), CueChoice(), &AFinder);
  for (const std::string& Warning : Listing.Warnings) FWarnings << QString::fromStdString(Warning);
  if (Listing.Tracks.empty()) return false;
  if (!Listing.Tracks.front().Refusal.empty()) {
    FRefused.push_back({AImage.Path, QString::fromStdString(Listing.Tracks.front().Refusal)});
    return true;
  }
  for (const TImageTrack& Track : Listing.Tracks) {
    TListedFile File = AImage;
    File.Track = Track;
    if (Track.Samples >= 0)
      File.LengthMs = Track.LengthMs();
    else if (AImage.LengthMs > 0)
      File.LengthMs = std::max<qint64>(AImage.LengthMs - Track.FirstSample * 1000 / Track.SampleRate, 0);
    ApplyUserTags(Track.Tags, File.Tags);
    ABatch.push_back(std::move(File));
    ++FFound;
  }
  return true;
}

// The tracks of the files a sheet names, each image read once for its tags and sound;
// a sheet that cannot cut them is left out with the reason.
void TFileScanner::ListSheet(const QString& ASheet, QVector<TListedFile>& ABatch) {
  std::vector<std::string> Warnings;
  const std::vector<TLibraryFile> Tracks = ExpandImages({TLibraryFile(ASheet.toStdString())}, CueChoice(), Warnings);
  for (const std::string& Warning : Warnings) FWarnings << QString::fromStdString(Warning);
  if (Tracks.empty()) return;
  if (!Tracks.front().Track.Refusal.empty()) {
    FRefused.push_back({ASheet, QString::fromStdString(Tracks.front().Track.Refusal)});
    return;
  }
  std::string Image;
  TListedFile Listed;
  for (const TLibraryFile& Track : Tracks) {
    if (Track.File != Image) {
      Image = Track.File;
      TAVProbe Probe;
      Probe.Enable();
      Probe.SetLocalFiles(true);
      if (!Probe.Open(Image) || Probe.AudioCount() <= 0) {
        FRefused.push_back({ASheet, QString::fromStdString(ExtractFileName(Image) + " holds no sound that can be read")});
        return;
      }
      Listed = TListedFile{QString::fromStdString(Image), QString(), 0, Mp3TagsOf(Probe.Context(), Probe.FirstAudio()),
                           SourceAudioOf(Probe), {}};
      if (const int64_t Duration = Probe.Context()->duration; Duration > 0) Listed.LengthMs = Duration / 1000;
    }
    TListedFile File = Listed;
    File.Track = Track.Track;
    if (Track.Track.Samples >= 0)
      File.LengthMs = Track.Track.LengthMs();
    else if (Listed.LengthMs > 0 && Track.Track.SampleRate > 0)
      File.LengthMs = std::max<qint64>(Listed.LengthMs - Track.Track.FirstSample * 1000 / Track.Track.SampleRate, 0);
    ApplyUserTags(Track.Track.Tags, File.Tags);
    ABatch.push_back(std::move(File));
    ++FFound;
  }
}

// Told once the scan's files with sound are all on their way, so skipped rows follow them.
void TFileScanner::PostSkipped(QStringList& ASkipped, quint64 AGeneration) {
  if (ASkipped.isEmpty()) return;
  QMetaObject::invokeMethod(
      this,
      [this, Files = std::move(ASkipped), AGeneration] {
        if (AGeneration == FGeneration) emit Skipped(Files, QStringLiteral("no sound"));
      },
      Qt::QueuedConnection);
  ASkipped = QStringList();
}

void TFileScanner::PostSheetNotes(quint64 AGeneration) {
  if (FRefused.isEmpty() && FWarnings.isEmpty()) return;
  QMetaObject::invokeMethod(
      this,
      [this, Refused = std::move(FRefused), Warnings = std::move(FWarnings), AGeneration] {
        if (AGeneration != FGeneration) return;
        for (const auto& [File, Reason] : Refused) emit Skipped({File}, Reason);
        if (!Warnings.isEmpty()) emit Warned(Warnings);
      },
      Qt::QueuedConnection);
  FRefused.clear();
  FWarnings.clear();
}

void TFileScanner::Flush(QVector<TListedFile>& ABatch, quint64 AGeneration) {
  if (ABatch.isEmpty()) return;
  QMetaObject::invokeMethod(
      this,
      [this, Files = std::move(ABatch), AGeneration] {
        if (AGeneration == FGeneration) emit Found(Files);
      },
      Qt::QueuedConnection);
  ABatch = QVector<TListedFile>();
}
