// Checks added files off the window's thread: folders are walked (with their
// subfolders), every file is opened by a probe, and the ones with sound come back to
// the window's thread in batches, so rows appear as they are found and the window
// stays responsive however many files arrive.
#pragma once

#include <QObject>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "CueImage.h"
#include "FileListModel.h"

class TFileScanner : public QObject {
  Q_OBJECT
public:
  explicit TFileScanner(QObject* AParent = nullptr);
  ~TFileScanner() override;

  // Queues files and folders; they are checked in the order given. Files named with
  // ARoot (those arriving in a watched folder) keep their place below it in the
  // outputs, as a folder's files do, and those plainly no sound are passed by quietly.
  void Scan(const QStringList& APaths, const QString& ARoot = QString());
  // Forgets what is queued; batches already on their way are dropped.
  void Cancel();
  bool Busy() const { return FBusy; }
  // How files checked from now on treat disc images with a cue sheet.
  void SetCueChoice(const TCueChoice& AChoice);

signals:
  // On the window's thread.
  void Found(const QVector<TListedFile>& AFiles);
  // Files of the scan that hold no sound a conversion can use, and why.
  void Skipped(const QStringList& AFiles, const QString& AReason);
  void Finished(int AChecked, int AFound);
  // What the cue sheets of the scan's disc images told: a sheet read in a legacy
  // charset, a silent pregap left out.
  void Warned(const QStringList& ALines);

private:
  void Work();
  void CheckOne(const QString& AFile, const QString& ARoot, QVector<TListedFile>& ABatch, bool AQuiet,
                TSheetFinder& AFinder);
  void PostSkipped(QStringList& ASkipped, quint64 AGeneration);
  void PostSheetNotes(quint64 AGeneration);
  bool ListTracks(const TListedFile& AImage, QVector<TListedFile>& ABatch, TSheetFinder& AFinder);
  void ListSheet(const QString& ASheet, QVector<TListedFile>& ABatch);
  TCueChoice CueChoice();
  void PostFinished(quint64 AGeneration);
  void Flush(QVector<TListedFile>& ABatch, quint64 AGeneration);

  std::thread FThread;
  std::mutex FMutex;
  std::condition_variable FWake;
  struct TQueued {
    QString Path;
    QString Root;
  };
  std::deque<TQueued> FQueue;
  bool FQuit = false;
  bool FBusy = false;  // window's thread: a scan has not told its end yet
  std::atomic<quint64> FGeneration{0};  // a cancel starts a new one
  int FOutstanding = 0;                  // under FMutex: paths queued or being checked
  int FChecked = 0, FFound = 0;  // worker's, for the scan under way
  QStringList FSkipped;          // worker's: files of the scan under way left out
  TCueChoice FCue;               // under FMutex
  // Worker's: images a sheet could not cut, with the reason, and the sheets' warnings.
  QVector<QPair<QString, QString>> FRefused;
  QStringList FWarnings;
};
