// The "Settings" dialog: where outputs go and what they are called (with a preview of
// the first listed files' real output names), what happens to an output that exists,
// the quality and tags, and how a batch runs. It edits a copy of the window's settings.
#pragma once

#include <QDialog>

#include <vector>

#include "OutputPlan.h"
#include "WindowSettings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TWindowServices;

// The quality choices of a combo box for the format named AFormat: "Source", then MP3's
// constant, variable and average rates, or the values of the format's own scale.
void FillQualityChoices(QComboBox* ABox, const std::string& AFormat);
// What the choices mean, for the box's hint.
QString QualityHint(const std::string& AFormat);
void ShowQualityChoice(QComboBox* ABox, const TWindowSettings& ASettings);
void TakeQualityChoice(const QComboBox* ABox, TWindowSettings& ASettings);

// A listed file as the preview names it.
struct TPreviewFile {
  TLibraryFile File;
  TNameTags Tags;
};

class TdlgOutputSettings : public QDialog {
  Q_OBJECT
public:
  // AFiles: the first rows of the list, in the order a batch takes them.
  TdlgOutputSettings(const TWindowSettings& ASettings, std::vector<TPreviewFile> AFiles, TWindowServices& AServices,
                     QWidget* AParent = nullptr);

  // The settings as the dialog shows them now.
  TWindowSettings Settings() const;
  // The pattern's fault, empty when it names files.
  QString PatternError() const;

  static constexpr int PreviewRows = 5;

private:
  QWidget* BuildDestination();
  QWidget* BuildNames();
  QWidget* BuildExisting();
  QWidget* BuildQuality();
  QWidget* BuildRunning();
  QWidget* BuildSources();
  void ConfirmTrash(bool AOn);
  void ShowSettings();
  void UpdatePreview();
  void UpdateState();
  void Accept();

  TWindowSettings FSettings;
  std::vector<TPreviewFile> FFiles;
  TWindowServices& FServices;

  QRadioButton* optFolder = nullptr;
  QRadioButton* optBeside = nullptr;
  QLineEdit* txtFolder = nullptr;
  QPushButton* btnFolder = nullptr;
  QCheckBox* chkKeepStructure = nullptr;
  QCheckBox* chkPattern = nullptr;
  QLineEdit* txtPattern = nullptr;
  QLabel* lblPatternError = nullptr;
  QListWidget* lstPreview = nullptr;
  QButtonGroup* grpExisting = nullptr;
  QComboBox* selQuality = nullptr;
  QCheckBox* chkSourceCbr = nullptr;
  QCheckBox* chkKeepSurround = nullptr;
  QCheckBox* chkReencode = nullptr;
  QComboBox* selId3 = nullptr;
  QCheckBox* chkId3v1 = nullptr;
  QComboBox* selReplayGain = nullptr;
  QCheckBox* chkNormalize = nullptr;
  QSpinBox* spnJobs = nullptr;
  QSpinBox* spnThreadsPerFile = nullptr;
  QCheckBox* chkKeepStopped = nullptr;
  QCheckBox* chkCopyExtras = nullptr;
  QCheckBox* chkExtractCover = nullptr;
  QCheckBox* chkTrashSources = nullptr;
  QCheckBox* chkCueTracks = nullptr;
  QComboBox* selCueCharset = nullptr;
};
