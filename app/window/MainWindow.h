// TfrmMain: the list of files, the output folder and format, and the add, convert and
// stop workflows. Conversions run through a batch driver on a thread of their own;
// everything they report reaches the window through queued calls.
#pragma once

#include <QMainWindow>
#include <QHash>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <vector>

#include "BatchTypes.h"
#include "FileListModel.h"
#include "LibraryWalk.h"
#include "WindowServices.h"
#include "WindowSettings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TBatchRun;
class TFolderWatch;
class TFileListModel;
class TFileListView;
class TFileScanner;
class TfrmProducts;

struct TWindowOptions {
  TWindowServices* Services = nullptr;  // not owned; null: the desktop's
  TNotifier* Notifier = nullptr;        // not owned; null: freedesktop notifications
  TSettingsPlaces Places = TSettingsPlaces::OfThisProgram();
  QStringList Files;  // listed at start
};

class TfrmMain : public QMainWindow {
  Q_OBJECT
public:
  // The first size when no size was kept; it shrinks to fit a smaller screen.
  static constexpr int FirstWidth = 771;
  static constexpr int FirstHeight = 571;

  explicit TfrmMain(TWindowOptions AOptions = TWindowOptions(), QWidget* AParent = nullptr);
  ~TfrmMain() override;

  // Files and folders (walked with their subfolders), checked off the window's thread.
  void AddPaths(const QStringList& APaths, const QString& ARoot = QString());
  TFileListModel& Model() const { return *FModel; }
  bool Converting() const { return FRun != nullptr; }
  bool Loading() const;
  bool ShowPictureAtClose() const { return FSettings.ShowPicture; }
  // The output folder of the last batch ("Open output folder").
  QString LastOutputFolder() const { return FLastOutputFolder; }
  // AWanted brought within AAvailable, a screen's free area, leaving AFrame for the
  // window's frame and caption.
  static QSize FitToScreen(const QSize& AWanted, const QRect& AAvailable, const QSize& AFrame);

signals:
  // A batch has ended and the window shows its outcome.
  void BatchFinished();

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
  void BuildControls();
  QWidget* BuildTopRow();
  QWidget* BuildFolderRow();
  void BuildStatusBar();
  void BuildContextMenu();
  void BuildShortcuts();
  void BuildTabOrder();
  void DescribeControls();
  void SetButtonIcons();
  void ReadSettings();
  void WriteSettings();
  // The settings shown on the window's own controls, taken into FSettings and back.
  void TakeControls();
  void ShowControls();
  void FillFormats();
  std::string SelectedFormat() const;
  void ShowQualityChoices();
  void FormatChosen();
  // Opens the settings dialog (window-modal); its choices apply once it is accepted.
  void OpenSettings();
  // The list's quality and output cells follow the settings.
  void UpdatePlanner();

  void btnOpenClick();
  void btnAddFolderClick();
  void btnConvertClick();
  void btnFolderChangeClick();
  void btnBrowseClick();
  void OpenDocumentation();
  void ShowProducts();
  void RemoveSelected();
  void ClearList();
  void ClearFinished();
  void SelectAll();
  void ShowDetails(int ARow);

  bool LibrariesReady();
  void StartBatch();
  // "Watch Folder...": a batch that runs until "Stop", fed with the files that arrive in
  // a folder the user picks.
  void StartWatch();
  void StopBatch();
  void OnFilesFound(const QVector<TListedFile>& AFiles);
  void OnFilesSkipped(const QStringList& AFiles, const QString& AReason);
  // Rows from AFirstRow on join the batch converting now, when it takes them.
  void JoinRunningBatch(int AFirstRow);
  // The old batch's result line goes once the list changes.
  void ForgetLastResult();
  // Rows that a press of "Convert!" converts: waiting, canceled or failed ones.
  int PendingRows() const;
  // A row as the batch takes it, with its root when the settings keep the structure.
  TLibraryFile BatchFileOf(const TFileRow& ARow) const;
  void OnScanFinished(int AChecked, int AFound);
  void OnProgress(int AId, qint64 ADoneMs, qint64 ATotalMs);
  void OnEnded(int AId, TFileOutcome AOutcome, const QString& AMessage, const QString& AOutput);
  void OnTotals(const TBatchTotals& ATotals);
  void OnBatchFinished();
  void ReportBatchEnd(bool ACancelled, const TBatchTotals& ATotals, const QStringList& ATrashed);

  void SetCaption(const QString& ASuffix);
  void ApplyState();
  QString FormatText() const;
  QString OutputFolderText() const;

  TWindowOptions FOptions;
  std::unique_ptr<TWindowServices> FOwnServices;
  std::unique_ptr<TNotifier> FOwnNotifier;
  TWindowServices* FServices = nullptr;
  TNotifier* FNotifier = nullptr;
  TWindowSettings FSettings;

  TFileListModel* FModel = nullptr;
  TFileScanner* FScanner = nullptr;
  TBatchRun* FRun = nullptr;          // the batch converting now
  std::unique_ptr<TFolderWatch> FWatch;  // the folder feeding FRun, in watch mode
  std::vector<quint64> FBatchKeys;    // a driver file's Id -> its row's key
  QHash<quint64, int> FBatchIds;      // a row's key -> its driver file's Id
  QStringList FMissing;               // rows whose file was gone when the batch began
  bool FCancelled = false;            // "Stop" was pressed in this batch
  bool FListBatched = false;          // the rows have been through a batch
  QString FConvertedFormat;           // the format the rows were last converted to
  QString FLastOutputFolder;
  QString FOpenFilter;                // built once the libraries are loaded

  QWidget* Image1 = nullptr;
  QPushButton* btnOpen = nullptr;
  QPushButton* btnAddFolder = nullptr;
  QPushButton* btnConvert = nullptr;
  QComboBox* selFormat = nullptr;
  QComboBox* selBitrate = nullptr;
  QLabel* lnkMore = nullptr;
  QLabel* lnkWebsite = nullptr;
  TFileListView* lvFiles = nullptr;
  QLineEdit* txtOutput = nullptr;
  QPushButton* btnFolderChange = nullptr;
  QPushButton* btnBrowse = nullptr;
  QCheckBox* chkSameFolder = nullptr;
  QProgressBar* pbOverall = nullptr;
  QLabel* lblTimeLeft = nullptr;
  QPushButton* btnOpenOutput = nullptr;
  QPushButton* btnSettings = nullptr;
  QPushButton* btnClearFinished = nullptr;
  QLabel* lblFormat = nullptr;
  QLabel* lblBitrate = nullptr;
  QLabel* lblFolder = nullptr;
  QTimer* FBusyTimer = nullptr;
  QPointer<TfrmProducts> FProducts;
};
