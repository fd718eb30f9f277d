// One press of "Convert!": a batch driver run on a thread of its own, its reports
// carried over to the window's thread as signals of this object.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BatchTypes.h"
#include "LibraryWalk.h"

class TBatchDriver;

class TBatchRun : public QObject {
  Q_OBJECT
public:
  TBatchRun(const TBatchSettings& ASettings, QObject* AParent = nullptr);
  // Stops a batch still converting and waits for it: outputs end complete.
  ~TBatchRun() override;

  // Loads the libraries, makes the output folder and lists the files (a file's Id in
  // the signals is its place in AFiles). False with the reason; ALibraries tells
  // whether the libraries were at fault.
  bool Prepare(const std::vector<TLibraryFile>& AFiles, QString& AError, bool& ALibraries);
  void Start();
  // Files that join the batch while it converts; the Id of the first (the others
  // follow), or -1 when the batch takes no more (it has ended or is stopping).
  int AddFiles(const std::vector<TLibraryFile>& AFiles);
  // A file of the batch that has not started is taken out of it; false when it has.
  bool Withdraw(int AId);
  void Stop();
  bool StopRequested() const;
  const TBatchTotals& Totals() const { return FTotals; }
  QString OutputFolder() const;
  // Whether APath is an output of this batch (written or being written); from any thread.
  bool IsOutput(const std::string& APath) const;
  // The sources moved to the trash so far; from any thread.
  QStringList TrashedSources() const;

signals:
  // All on the window's thread.
  void Progress(int AId, qint64 ADoneMs, qint64 ATotalMs);
  void Ended(int AId, TFileOutcome AOutcome, const QString& AMessage, const QString& AOutput);
  void TotalsChanged(const TBatchTotals& ATotals);
  void Finished();

private:
  class TReporter;
  void OnFinished();

  std::unique_ptr<TReporter> FReporter;
  std::unique_ptr<TBatchDriver> FDriver;
  std::thread FThread;
  TBatchTotals FTotals;  // the last the driver told
};
