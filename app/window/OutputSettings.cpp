/*
 * Builds the settings dialog from six group boxes, loads the copy of the window's settings into
 * their widgets, and reads the widgets back into a new settings value on request. The quality
 * combo box keeps each choice as one integer, a kind in the thousands plus a rate, level or step,
 * which the free quality functions write and decode for any combo box. Changes to destination,
 * naming and quality run UpdateState, which enables or disables dependent widgets, and often
 * UpdatePreview, which plans the first files' output names from what the widgets show now. Accept
 * closes the dialog only while the name pattern passes its check.
 */
#include "OutputSettings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

#include "CueSheet.h"
#include "LibraryWalk.h"
#include "OutputFormats.h"
#include "WindowServices.h"

namespace {

// A quality choice's item data: the kind in the thousands, the rate or level below.
// The other formats' values are on their own scale, in FormatKind's thousands.
enum TQualityKind { SourceKind = 0, CbrKind = 1000, VbrKind = 2000, AbrKind = 3000, FormatKind = 4000 };
// Bit rates offered for MP3's constant and average modes; each also becomes item data, so 192 is
// 1192 as CBR and 3192 as ABR.
constexpr int RateChoices[] = {96, 128, 160, 192, 224, 256, 320};
// LAME's usual average rate of each VBR level.
constexpr int VbrAbout[] = {245, 225, 190, 175, 165, 130, 115, 100, 85, 65};

// Sets both names and hands the widget back, so a widget can be built, named and stored in one
// assignment; the object names are what findChild looks widgets up by.
template <class T>
T* Named(T* AWidget, const char* AName, const QString& AAccessible) {
  AWidget->setObjectName(AName);
  AWidget->setAccessibleName(AAccessible);
  return AWidget;
}

}  // namespace

// Refills the box from scratch, so calling it again drops the old choices. Item 0 is always Source
// with data 0. For MP3 it adds 7 CBR rates, VBR levels 0 to 9 and 7 ABR rates, 25 items in all;
// other formats get one item per quality step, coded FormatKind plus the step, so a step of 5
// becomes 4005.
void FillQualityChoices(QComboBox* ABox, const std::string& AFormat) {
  const TOutputFormat& Format = FormatNamed(AFormat);
  ABox->clear();
  ABox->addItem("Source", SourceKind);
  if (!Format.IsMp3()) {
    for (int Value : Format.QualitySteps) {
      QString Text = QString::fromStdString(QualityValueText(Format, Value));
      // Capitalizes only the first letter of the text QualityValueText gives.
      Text[0] = Text[0].toUpper();
      // The format's default step is marked, except on a bit-depth scale.
      if (Value == Format.QualityDefault && Format.Scale != TQualityScale::BitDepth) Text += " (default)";
      ABox->addItem(Text, FormatKind + Value);
    }
    return;
  }
  // Each rate becomes one item, for example 320 as "320 kbit/s CBR" with data 1320.
  for (int Kbits : RateChoices) ABox->addItem(QString("%1 kbit/s CBR").arg(Kbits), CbrKind + Kbits);
  // Level indexes VbrAbout directly, so the loop's range of 0 to 9 has to match that table's ten
  // entries; V2 becomes data 2002.
  for (int Level = 0; Level <= 9; ++Level)
    ABox->addItem(QString("VBR V%1 (about %2 kbit/s)").arg(Level).arg(VbrAbout[Level]), VbrKind + Level);
  for (int Kbits : RateChoices) ABox->addItem(QString("ABR %1 kbit/s").arg(Kbits), AbrKind + Kbits);
}

// Builds the box's tooltip. For a format with no codec, Source keeps the source's depth; for one
// with a codec, Source keeps files already in that format as they are. In both cases every other
// file gets the default quality.
QString QualityHint(const std::string& AFormat) {
  const TOutputFormat& Format = FormatNamed(AFormat);
  if (Format.IsMp3()) return "The MP3's bit rate: the source's, a constant one, or a variable one at a quality level";
  const QString Kept = QString::fromStdString(Format.Codec.empty() ? std::string("the source's depth")
                                                                   : Format.ShortName + " files kept as they are");
  return QString("The %1 quality, %2; \"Source\": %3, others at the default")
      .arg(QString::fromStdString(Format.ShortName), QString::fromStdString(QualityRangeText(Format)), Kept);
}

// Turns the stored settings into an item code and selects that item. For MP3 the modes are checked
// in the order VBR, CBR, ABR, so a VBR level of 2 wins over any bit rate and gives code 2002. When
// no mode is set, the choice stays Source. For other formats, a negative Quality() means Source.
void ShowQualityChoice(QComboBox* ABox, const TWindowSettings& ASettings) {
  int Code = SourceKind;
  if (!FormatNamed(ASettings.Format).IsMp3())
    Code = ASettings.Quality() >= 0 ? FormatKind + ASettings.Quality() : SourceKind;
  else if (ASettings.VbrQuality >= 0)
    Code = VbrKind + ASettings.VbrQuality;
  else if (ASettings.BitrateKbits > 0)
    Code = CbrKind + ASettings.BitrateKbits;
  else if (ASettings.AbrKbits > 0)
    Code = AbrKind + ASettings.AbrKbits;
  // A code the box does not hold, such as a bit rate not among RateChoices, falls back to item 0,
  // Source.
  const int Index = ABox->findData(Code);
  ABox->setCurrentIndex(Index >= 0 ? Index : 0);
}

// The reverse of ShowQualityChoice: it decodes the current item's data into the settings passed
// in.
void TakeQualityChoice(const QComboBox* ABox, TWindowSettings& ASettings) {
  const int Code = ABox->currentData().toInt();
  if (!FormatNamed(ASettings.Format).IsMp3()) {
    // A step is kept per format name, so each format keeps its own choice. Source removes this
    // format's entry instead of storing a value.
    if (Code >= FormatKind)
      ASettings.Qualities[ASettings.Format] = Code - FormatKind;
    else
      ASettings.Qualities.erase(ASettings.Format);
    return;
  }
  // All three MP3 modes are reset to -1 first, so at most one ends up set, and Source (code 0)
  // leaves none set.
  ASettings.BitrateKbits = ASettings.VbrQuality = ASettings.AbrKbits = -1;
  // Splits the code into its kind and its value: 2002 gives Value 2 and kind 2000, VBR V2; 1320
  // gives 320 and CBR.
  const int Value = Code % 1000;
  switch (Code - Value) {
    case CbrKind: ASettings.BitrateKbits = Value; break;
    case VbrKind: ASettings.VbrQuality = Value; break;
    case AbrKind: ASettings.AbrKbits = Value; break;
    default: break;
  }
}

// Every group is built before ShowSettings runs, because the signals that restoring fires call
// UpdateState and UpdatePreview, and these read all the widgets.
TdlgOutputSettings::TdlgOutputSettings(const TWindowSettings& ASettings, std::vector<TPreviewFile> AFiles,
                                       TWindowServices& AServices, QWidget* AParent)
    : QDialog(AParent), FSettings(ASettings), FFiles(std::move(AFiles)), FServices(AServices) {
  setObjectName("dlgOutputSettings");
  setWindowTitle("Settings");
  auto* Layout = new QVBoxLayout(this);
  auto* Columns = new QHBoxLayout();
  auto* Left = new QVBoxLayout();
  auto* Right = new QVBoxLayout();
  Left->addWidget(BuildDestination());
  // Only the names group takes a stretch factor in the left column, so extra height goes to its
  // preview list.
  Left->addWidget(BuildNames(), 1);
  // Under the names, whose preview gives up rows first: the dialog fits a small screen.
  Left->addWidget(BuildSources());
  Right->addWidget(BuildExisting());
  Right->addWidget(BuildQuality());
  Right->addWidget(BuildRunning());
  Right->addStretch(1);
  // The left column gets three parts of the width and the right column two.
  Columns->addLayout(Left, 3);
  Columns->addLayout(Right, 2);
  Layout->addLayout(Columns, 1);
  auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  Buttons->setObjectName("btnsSettings");
  connect(Buttons, &QDialogButtonBox::accepted, this, &TdlgOutputSettings::Accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  Layout->addWidget(Buttons);
  // ShowSettings can fire the update slots while only some widgets hold their restored values.
  // Running both once more here leaves the state and the preview matching the whole restored
  // settings.
  ShowSettings();
  UpdateState();
  UpdatePreview();
}

QWidget* TdlgOutputSettings::BuildDestination() {
  auto* Box = new QGroupBox("Destination", this);
  auto* Grid = new QGridLayout(Box);
  optFolder = Named(new QRadioButton("Into the &folder:", Box), "optFolder", "Into the folder");
  optBeside = Named(new QRadioButton("&Beside each source file", Box), "optBeside", "Beside each source file");
  txtFolder = Named(new QLineEdit(Box), "txtFolder", "Output folder");
  btnFolder = Named(new QPushButton("C&hoose...", Box), "btnFolder", "Choose the output folder");
  chkKeepStructure = Named(new QCheckBox("&Keep the folder structure below each added folder", Box),
                           "chkKeepStructure", "Keep the folder structure");
  Grid->addWidget(optFolder, 0, 0);
  Grid->addWidget(txtFolder, 0, 1);
  Grid->addWidget(btnFolder, 0, 2);
  Grid->addWidget(chkKeepStructure, 1, 0, 1, 3);
  Grid->addWidget(optBeside, 2, 0, 1, 3);
  Grid->setColumnStretch(1, 1);
  // The two radio buttons share a parent and so exclude each other. optFolder's toggled signal
  // fires for either change, which is why only optFolder is connected.
  connect(optFolder, &QRadioButton::toggled, this, [this] {
    UpdateState();
    UpdatePreview();
  });
  // The folder text changes names but not which widgets are enabled, so it skips UpdateState.
  connect(txtFolder, &QLineEdit::textChanged, this, &TdlgOutputSettings::UpdatePreview);
  connect(chkKeepStructure, &QCheckBox::toggled, this, [this] {
    UpdateState();
    UpdatePreview();
  });
  connect(btnFolder, &QPushButton::clicked, this, [this] {
    // An empty answer, as from a cancelled chooser, leaves the typed folder unchanged.
    const QString Folder = FServices.ChooseFolder(this, "Select an Output Folder:", txtFolder->text());
    if (!Folder.isEmpty()) txtFolder->setText(Folder);
  });
  return Box;
}

QWidget* TdlgOutputSettings::BuildNames() {
  auto* Box = new QGroupBox("Names", this);
  auto* Layout = new QVBoxLayout(Box);
  auto* Row = new QHBoxLayout();
  chkPattern = Named(new QCheckBox("Name from &tags:", Box), "chkPattern", "Name outputs from tags");
  txtPattern = Named(new QLineEdit(Box), "txtPattern", "Name pattern");
  txtPattern->setPlaceholderText("{albumartist}/{album}/{track:02} {title}");
  txtPattern->setToolTip("Tags in braces: {artist}, {albumartist}, {album}, {title}, {track:02}, {disc}, {year}, {genre} ...;\n"
                         "\"/\" makes folders. A file missing a tag keeps its own name.");
  Row->addWidget(chkPattern);
  Row->addWidget(txtPattern, 1);
  Layout->addLayout(Row);
  // UpdatePreview keeps this label empty and hidden while the pattern passes its check.
  lblPatternError = Named(new QLabel(Box), "lblPatternError", "Name pattern problem");
  lblPatternError->setStyleSheet("color: #b00020");
  lblPatternError->setWordWrap(true);
  Layout->addWidget(lblPatternError);
  auto* PreviewLabel = new QLabel("Output names of the first &listed files:", Box);
  lstPreview = Named(new QListWidget(Box), "lstPreview", "Output names of the first listed files");
  lstPreview->setMinimumHeight(90);
  // The buddy lets the label's &l shortcut move focus to the list.
  PreviewLabel->setBuddy(lstPreview);
  Layout->addWidget(PreviewLabel);
  Layout->addWidget(lstPreview, 1);
  connect(chkPattern, &QCheckBox::toggled, this, [this] {
    UpdateState();
    UpdatePreview();
  });
  // Editing the pattern text only changes names; whether the field is enabled depends on the
  // checkbox alone.
  connect(txtPattern, &QLineEdit::textChanged, this, &TdlgOutputSettings::UpdatePreview);
  return Box;
}

QWidget* TdlgOutputSettings::BuildExisting() {
  auto* Box = new QGroupBox("When the output exists", this);
  auto* Layout = new QVBoxLayout(Box);
  grpExisting = new QButtonGroup(Box);
  const struct {
    const char* Text;
    const char* Name;
    const char* Accessible;
    TWindowSettings::TExisting Choice;
  } Choices[] = {{"Add a &number to the new name", "optNumber", "Add a number", TWindowSettings::TExisting::Number},
                 {"&Skip the file", "optSkip", "Skip the file", TWindowSettings::TExisting::Skip},
                 {"&Replace it (asks first)", "optReplace", "Replace it", TWindowSettings::TExisting::Replace}};
  for (const auto& C : Choices) {
    auto* Option = Named(new QRadioButton(C.Text, Box), C.Name, C.Accessible);
    // Each button's id is its TExisting value, so ShowSettings and Settings convert between button
    // and setting by a cast alone.
    grpExisting->addButton(Option, static_cast<int>(C.Choice));
    Layout->addWidget(Option);
  }
  // idToggled fires both for the button turned off and for the one turned on. Only the second
  // refreshes, so one choice updates the preview once.
  connect(grpExisting, &QButtonGroup::idToggled, this, [this](int, bool AOn) {
    if (AOn) UpdatePreview();
  });
  return Box;
}

QWidget* TdlgOutputSettings::BuildQuality() {
  auto* Box = new QGroupBox("Quality and tags", this);
  auto* Form = new QFormLayout(Box);
  selQuality = Named(new QComboBox(Box), "selQuality", "Quality");
  // The box is filled for the format the dialog was opened with, FSettings.Format.
  FillQualityChoices(selQuality, FSettings.Format);
  selQuality->setToolTip(FormatNamed(FSettings.Format).IsMp3()
                             ? QString("\"Source\" keeps a lossy file's bit rate and gives a lossless one the best MP3")
                             : QualityHint(FSettings.Format));
  chkSourceCbr = Named(new QCheckBox("Lossless sources: 320 kbit/s &CBR, not VBR V0", Box), "chkSourceCbr",
                       "Lossless sources get 320 kbit/s CBR");
  chkSourceCbr->setToolTip("What \"Source\" gives a lossless file (FLAC, WAV ...) or one that states no bit rate");
  selId3 = Named(new QComboBox(Box), "selId3", "ID3 version");
  // ShowSettings and Settings use the item index directly: 0 is ID3v2.3 and 1 is ID3v2.4.
  selId3->addItem("ID3v2.3 (most players)");
  selId3->addItem("ID3v2.4");
  chkId3v1 = Named(new QCheckBox("Also write an ID3v&1 tag", Box), "chkId3v1", "Also write an ID3v1 tag");
  auto* QualityLabel = new QLabel("&Quality:", Box);
  QualityLabel->setBuddy(selQuality);
  auto* Id3Label = new QLabel("ID3 &version:", Box);
  Id3Label->setBuddy(selId3);
  Form->addRow(QualityLabel, selQuality);
  Form->addRow(chkSourceCbr);
  Form->addRow(Id3Label, selId3);
  Form->addRow(chkId3v1);
  chkKeepSurround = Named(new QCheckBox("Keep 5.1 s&urround (FLAC, WAV, Opus, AAC)", Box), "chkKeepSurround",
                          "Keep surround channels");
  chkKeepSurround->setToolTip("Files of more than two channels keep them; otherwise every output is stereo at most");
  chkReencode = Named(new QCheckBox("&Encode again files already in the output's format", Box), "chkReencode",
                      "Encode again files already in the output's format");
  chkReencode->setToolTip("By default a file already in the output's codec keeps its audio unchanged under \"Source\"");
  Form->addRow(chkKeepSurround);
  Form->addRow(chkReencode);
  selReplayGain = Named(new QComboBox(Box), "selReplayGain", "ReplayGain tags");
  // Indexes are cast to TReplayGain in ShowSettings and Settings, so this item order must follow
  // that enum's order.
  selReplayGain->addItem("None");
  selReplayGain->addItem("Track gain");
  selReplayGain->addItem("Track and album gain");
  selReplayGain->setToolTip("Loudness measured as each file is encoded, written as ReplayGain 2.0 tags; an album is "
                            "the files of one folder with the same album and album artist");
  auto* GainLabel = new QLabel("Replay&Gain:", Box);
  GainLabel->setBuddy(selReplayGain);
  chkNormalize = Named(new QCheckBox("Normali&ze the loudness (true peak at most -1 dBTP)", Box), "chkNormalize",
                       "Normalize the loudness");
  chkNormalize->setToolTip("Applies each track's gain (with album gain, its album's) to the sound itself, measured "
                           "by a decoding pass first");
  Form->addRow(GainLabel, selReplayGain);
  Form->addRow(chkNormalize);
  // Whether the Source preference box is enabled depends on the current quality item, so each
  // change of item reruns UpdateState.
  connect(selQuality, &QComboBox::currentIndexChanged, this, &TdlgOutputSettings::UpdateState);
  return Box;
}

QWidget* TdlgOutputSettings::BuildRunning() {
  auto* Box = new QGroupBox("Running", this);
  auto* Form = new QFormLayout(Box);
  spnJobs = Named(new QSpinBox(Box), "spnJobs", "Parallel jobs");
  // Both spin box limits come from the machine's core count, raised to at least 1.
  spnJobs->setRange(1, std::max(1, QThread::idealThreadCount()));
  auto* JobsLabel = new QLabel("Parallel &jobs:", Box);
  JobsLabel->setBuddy(spnJobs);
  spnThreadsPerFile = Named(new QSpinBox(Box), "spnThreadsPerFile", "MP3 encoders per file");
  spnThreadsPerFile->setRange(0, std::max(1, QThread::idealThreadCount()));
  // A value of 0 shows as "Automatic" instead of a number.
  spnThreadsPerFile->setSpecialValueText("Automatic");
  spnThreadsPerFile->setToolTip("A file may be encoded in blocks on several cores when fewer files than jobs are "
                                "left; Automatic gives it the cores the other files leave");
  auto* ThreadsLabel = new QLabel("MP3 &encoders per file:", Box);
  ThreadsLabel->setBuddy(spnThreadsPerFile);
  chkKeepStopped = Named(new QCheckBox("Keep the shorter output of a st&opped file", Box), "chkKeepStopped",
                         "Keep the output of a stopped file");
  chkCueTracks = Named(new QCheckBox("Split disc &images by their cue sheets, one output per track", Box),
                       "chkCueTracks", "Split disc images by their cue sheets");
  chkCueTracks->setToolTip("An audio file with a cue sheet beside it or inside it is listed as its tracks");
  selCueCharset = Named(new QComboBox(Box), "selCueCharset", "Cue sheets not in UTF-8 are read as");
  // The first item's data is an empty string and stands for the system's charset. Each listed
  // charset's data is its name, which Settings stores.
  selCueCharset->addItem(QString("The system's (%1)").arg(QString::fromStdString(DefaultCueCharset())), QString());
  for (const std::string& Name : CueCharsetChoices())
    selCueCharset->addItem(QString::fromStdString(CharsetShownName(Name)), QString::fromStdString(Name));
  auto* CharsetLabel = new QLabel("C&ue sheets not in UTF-8:", Box);
  CharsetLabel->setBuddy(selCueCharset);
  Form->addRow(JobsLabel, spnJobs);
  Form->addRow(ThreadsLabel, spnThreadsPerFile);
  Form->addRow(chkKeepStopped);
  Form->addRow(chkCueTracks);
  Form->addRow(CharsetLabel, selCueCharset);
  // The charset choice only matters while splitting is on, so its enabled state follows the
  // checkbox.
  connect(chkCueTracks, &QCheckBox::toggled, selCueCharset, &QWidget::setEnabled);
  return Box;
}

QWidget* TdlgOutputSettings::BuildSources() {
  auto* Box = new QGroupBox("Sources and extras", this);
  auto* Layout = new QVBoxLayout(Box);
  chkCopyExtras = Named(new QCheckBox("Copy covers, booklets and sc&ans into each output folder", Box),
                        "chkCopyExtras", "Copy covers, booklets and scans");
  chkCopyExtras->setToolTip("cover.*, folder.*, front.*, back.*, *.pdf and the Scans and Artwork folders; with a "
                            "folder structure or a name pattern, never over an existing file");
  chkExtractCover = Named(new QCheckBox("Write the &embedded cover where a folder has none", Box), "chkExtractCover",
                          "Write the embedded cover");
  chkTrashSources = Named(new QCheckBox("&Move converted sources to the trash", Box), "chkTrashSources",
                          "Move converted sources to the trash");
  chkTrashSources->setToolTip("Only once the output is whole and plays as long as the source");
  Layout->addWidget(chkCopyExtras);
  Layout->addWidget(chkExtractCover);
  Layout->addWidget(chkTrashSources);
  // Every toggle reaches ConfirmTrash, which decides whether to ask.
  connect(chkTrashSources, &QCheckBox::toggled, this, &TdlgOutputSettings::ConfirmTrash);
  return Box;
}

// Turning the trash on is asked once, when it was off: it takes the user's files away.
void TdlgOutputSettings::ConfirmTrash(bool AOn) {
  // FSettings holds the values the dialog opened with. So if trashing was already on at opening,
  // turning it back on asks nothing, and turning it off never asks.
  if (!AOn || FSettings.TrashSources) return;
  // A Yes answer leaves the box checked.
  if (FServices.Ask(this, "Move sources to the trash",
                    "Each source file will be moved to the trash once its MP3 is whole and plays as long as the "
                    "source. Files that fail, stop or come from damaged input stay. Turn this on?"))
    return;
  // Signals are blocked so that unchecking here does not call this slot again.
  const QSignalBlocker Quiet(chkTrashSources);
  chkTrashSources->setChecked(false);
}

void TdlgOutputSettings::ShowSettings() {
  (FSettings.Common.SameFolder ? optBeside : optFolder)->setChecked(true);
  txtFolder->setText(QString::fromStdString(FSettings.Common.Output));
  chkKeepStructure->setChecked(FSettings.KeepStructure);
  chkPattern->setChecked(!FSettings.NamePattern.empty());
  txtPattern->setText(QString::fromStdString(FSettings.NamePattern));
  // The saved TExisting value is the button id assigned in BuildExisting.
  grpExisting->button(static_cast<int>(FSettings.Existing))->setChecked(true);
  ShowQualityChoice(selQuality, FSettings);
  chkSourceCbr->setChecked(FSettings.Common.SourceCbr);
  selId3->setCurrentIndex(FSettings.Id3v24 ? 1 : 0);
  chkId3v1->setChecked(FSettings.Id3v1);
  chkKeepSurround->setChecked(FSettings.KeepSurround);
  chkReencode->setChecked(FSettings.Reencode);
  selReplayGain->setCurrentIndex(static_cast<int>(FSettings.ReplayGain));
  chkNormalize->setChecked(FSettings.Normalize);
  // A Jobs value of 0 or less shows the largest count the box allows, the core count.
  spnJobs->setValue(FSettings.Jobs > 0 ? FSettings.Jobs : spnJobs->maximum());
  // A stored count above this machine's core count is cut down to it; 0 shows as Automatic.
  spnThreadsPerFile->setValue(std::min(FSettings.ThreadsPerFile, spnThreadsPerFile->maximum()));
  chkKeepStopped->setChecked(FSettings.KeepStopped);
  chkCueTracks->setChecked(FSettings.CueTracks);
  selCueCharset->setEnabled(FSettings.CueTracks);
  // A saved charset that is not in the list is appended as its own item and selected, so Settings
  // gives it back unchanged.
  const int Charset = selCueCharset->findData(QString::fromStdString(FSettings.CueCharset));
  if (Charset < 0) selCueCharset->addItem(QString::fromStdString(FSettings.CueCharset), QString::fromStdString(FSettings.CueCharset));
  selCueCharset->setCurrentIndex(Charset >= 0 ? Charset : selCueCharset->count() - 1);
  chkCopyExtras->setChecked(FSettings.CopyExtras);
  chkExtractCover->setChecked(FSettings.ExtractCover);
  // Signals are blocked so that restoring a checked box does not reach ConfirmTrash.
  const QSignalBlocker Quiet(chkTrashSources);
  chkTrashSources->setChecked(FSettings.TrashSources);
}

TWindowSettings TdlgOutputSettings::Settings() const {
  // The result starts from the opening copy, so any field with no widget here, such as Format,
  // passes through unchanged. The widgets then overwrite the rest.
  TWindowSettings S = FSettings;
  S.Common.SameFolder = optBeside->isChecked();
  S.Common.Output = txtFolder->text().toStdString();
  S.KeepStructure = chkKeepStructure->isChecked();
  // An unchecked pattern box stores an empty pattern, whatever text the field holds, and
  // ShowSettings reads an empty pattern back as unchecked.
  S.NamePattern = chkPattern->isChecked() ? txtPattern->text().toStdString() : std::string();
  // checkedId gives -1 when no button is checked; it is clamped to 0, the TExisting value of
  // button id 0.
  S.Existing = static_cast<TWindowSettings::TExisting>(std::max(grpExisting->checkedId(), 0));
  TakeQualityChoice(selQuality, S);
  S.Common.SourceCbr = chkSourceCbr->isChecked();
  S.Id3v24 = selId3->currentIndex() == 1;
  S.Id3v1 = chkId3v1->isChecked();
  S.KeepSurround = chkKeepSurround->isChecked();
  S.Reencode = chkReencode->isChecked();
  // An index of -1, meaning no item is current, is clamped to 0, the first item.
  S.ReplayGain = static_cast<TReplayGain>(std::max(selReplayGain->currentIndex(), 0));
  S.Normalize = chkNormalize->isChecked();
  S.Jobs = spnJobs->value();
  S.ThreadsPerFile = spnThreadsPerFile->value();
  S.KeepStopped = chkKeepStopped->isChecked();
  S.CopyExtras = chkCopyExtras->isChecked();
  S.ExtractCover = chkExtractCover->isChecked();
  S.TrashSources = chkTrashSources->isChecked();
  S.CueTracks = chkCueTracks->isChecked();
  // Gives the item's data, not its shown text: a charset name, or an empty string for the
  // system's.
  S.CueCharset = selCueCharset->currentData().toString().toStdString();
  return S;
}

QString TdlgOutputSettings::PatternError() const {
  // Only a checked pattern is validated. CheckNamePattern fills Why with the reason when it fails.
  if (!chkPattern->isChecked()) return QString();
  std::string Why;
  return CheckNamePattern(txtPattern->text().toStdString(), Why) ? QString() : QString::fromStdString(Why);
}

void TdlgOutputSettings::UpdateState() {
  // The folder field, its chooser and the structure option only apply when writing into one
  // folder.
  const bool Folder = optFolder->isChecked();
  txtFolder->setEnabled(Folder);
  btnFolder->setEnabled(Folder);
  chkKeepStructure->setEnabled(Folder);
  // Extras go into each album's own folder, which only a structure or a pattern makes.
  const bool AlbumFolders = Folder && (chkKeepStructure->isChecked() || chkPattern->isChecked());
  chkCopyExtras->setEnabled(AlbumFolders);
  chkExtractCover->setEnabled(AlbumFolders);
  // The pattern field can be edited only while its checkbox is on.
  txtPattern->setEnabled(chkPattern->isChecked());
  // The preference only decides for "Source" of an MP3; tags of ID3 are MP3's alone.
  const TOutputFormat& Format = FormatNamed(FSettings.Format);
  // Enabled only for MP3 with the Source item (data 0) current.
  chkSourceCbr->setEnabled(Format.IsMp3() && selQuality->currentData().toInt() == SourceKind);
  selId3->setEnabled(Format.IsMp3());
  chkId3v1->setEnabled(Format.IsMp3());
  // Surround is offered only for formats whose MaySurround flag is set.
  chkKeepSurround->setEnabled(Format.MaySurround);
}

// Rebuilds the list from the widgets' current values. With a bad pattern it shows only the error,
// and with no files it shows a placeholder line.
void TdlgOutputSettings::UpdatePreview() {
  lstPreview->clear();
  const QString Error = PatternError();
  lblPatternError->setText(Error);
  lblPatternError->setVisible(!Error.isEmpty());
  if (!Error.isEmpty()) return;
  if (FFiles.empty()) {
    lstPreview->addItem("(add files to see their output names)");
    return;
  }
  // Settings() reads the live widgets, so the preview reflects edits not yet accepted. One plan
  // then takes the files in their listed order.
  const TBatchSettings Batch = Settings().BatchSettings();
  TOutputPlan Plan(Batch, Batch.OutputFolder);
  for (const TPreviewFile& File : FFiles) {
    const TPlannedOutput Output = Plan.Next(File.File, File.Tags);
    const QString Name = QString::fromStdString(Output.Name);
    // Below the output folder the folder itself goes without saying.
    const QString Folder = QString::fromStdString(Batch.OutputFolder) + "/";
    // With output folder "/out", the name "/out/Artist/Title.mp3" is shown as "Artist/Title.mp3".
    // When outputs go beside their sources, or the name does not start with the folder, the name
    // stays whole.
    QString Line = !Batch.SameFolder && Name.startsWith(Folder) ? Name.mid(Folder.size()) : Name;
    // The plan's flags show what the chosen existing-output rule does to this file.
    if (Output.Skipped) Line += "  (exists: skipped)";
    if (Output.Replaces) Line += "  (exists: replaced)";
    auto* Item = new QListWidgetItem(Line, lstPreview);
    // The full name is kept in the item's data and tooltip even when the shown line is shortened.
    Item->setData(Qt::UserRole, Name);
    Item->setToolTip(Name);
  }
}

void TdlgOutputSettings::Accept() {
  // With a bad pattern the dialog stays open and puts the cursor in the pattern field, where
  // UpdatePreview already shows the reason.
  if (!PatternError().isEmpty()) {
    txtPattern->setFocus();
    return;
  }
  accept();
}
