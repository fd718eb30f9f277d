#include "BatchRun.h"

#include <mutex>
#include <set>

#include "BatchDriver.h"

// The driver calls these under its lock, on whichever thread converts: each call only
// copies what it needs and queues it to the window's thread.
class TBatchRun::TReporter : public TBatchReporter {
public:
  explicit TReporter(TBatchRun& AOwner) : FOwner(AOwner) {}

  void FileProgress(const TFileState& AFile, const TBatchTotals& ATotals) override {
    KeepOutput(AFile.Output);
    TBatchRun* Owner = &FOwner;
    QMetaObject::invokeMethod(
        Owner,
        [Owner, Id = AFile.Id, Done = AFile.DoneMs, Total = AFile.TotalMs, ATotals] {
          Owner->FTotals = ATotals;
          emit Owner->Progress(Id, Done, Total);
          emit Owner->TotalsChanged(ATotals);
        },
        Qt::QueuedConnection);
  }

  void FileEnded(const TFileState& AFile, const TBatchTotals& ATotals) override {
    KeepOutput(AFile.Output);
    TBatchRun* Owner = &FOwner;
    QMetaObject::invokeMethod(
        Owner,
        [Owner, Id = AFile.Id, Outcome = AFile.Outcome, Message = QString::fromStdString(AFile.Message),
         Output = QString::fromStdString(AFile.Output), ATotals] {
          Owner->FTotals = ATotals;
          emit Owner->Ended(Id, Outcome, Message, Output);
          emit Owner->TotalsChanged(ATotals);
        },
        Qt::QueuedConnection);
  }

  // The batch runs at the quiet level: the reasons of failures come with FileEnded.
  void Message(const std::string&) override {}

  bool IsOutput(const std::string& APath) const {
    std::lock_guard<std::mutex> Guard(FOutputsMutex);
    return FOutputs.count(APath) > 0;
  }

private:
  // A watched folder that holds the outputs must not take them for new files: each is
  // known from its first progress on, before it appears under its name.
  void KeepOutput(const std::string& AOutput) {
    if (AOutput.empty()) return;
    std::lock_guard<std::mutex> Guard(FOutputsMutex);
    FOutputs.insert(AOutput);
  }

  TBatchRun& FOwner;
  mutable std::mutex FOutputsMutex;  // guards FOutputs: the driver's threads add, a watcher reads
  std::set<std::string> FOutputs;
};

TBatchRun::TBatchRun(const TBatchSettings& ASettings, QObject* AParent)
    : QObject(AParent), FReporter(std::make_unique<TReporter>(*this)) {
  FDriver = std::make_unique<TBatchDriver>(ASettings, *FReporter);
}

TBatchRun::~TBatchRun() {
  if (FThread.joinable()) {
    FDriver->RequestStop();
    FThread.join();
  }
}

bool TBatchRun::Prepare(const std::vector<TLibraryFile>& AFiles, QString& AError, bool& ALibraries) {
  std::string Error;
  ALibraries = !FDriver->LoadLibraries(Error);
  if (ALibraries || !FDriver->PrepareOutputFolder(Error)) {
    AError = QString::fromStdString(Error);
    return false;
  }
  FDriver->AddLibraryFiles(AFiles);
  FTotals.Files = static_cast<int32_t>(AFiles.size());
  return true;
}

void TBatchRun::Start() {
  FThread = std::thread([this] {
    FDriver->Run();
    QMetaObject::invokeMethod(this, [this] { OnFinished(); }, Qt::QueuedConnection);
  });
}

int TBatchRun::AddFiles(const std::vector<TLibraryFile>& AFiles) { return FDriver->AddLibraryFiles(AFiles); }

bool TBatchRun::Withdraw(int AId) { return FDriver->Withdraw(AId); }

void TBatchRun::Stop() { FDriver->RequestStop(); }

bool TBatchRun::StopRequested() const { return FDriver->StopRequested(); }

QString TBatchRun::OutputFolder() const { return QString::fromStdString(FDriver->OutputFolder()); }

bool TBatchRun::IsOutput(const std::string& APath) const { return FReporter->IsOutput(APath); }

QStringList TBatchRun::TrashedSources() const {
  QStringList Names;
  for (const std::string& Source : FDriver->TrashedSources()) Names << QString::fromStdString(Source);
  return Names;
}

void TBatchRun::OnFinished() {
  // Queued after every report of the batch, so nothing of it is still on its way.
  if (FThread.joinable()) FThread.join();
  emit Finished();
}
