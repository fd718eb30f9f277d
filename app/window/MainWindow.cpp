/*
 * The application's main window. It builds the controls and copies settings between them and
 * TWindowSettings. Added paths go to a TFileScanner, whose results arrive in batches and are
 * appended to the TFileListModel. The window drives at most one TBatchRun at a time, either a
 * plain batch or a folder watch, and a non-null FRun marks that one is running. FBatchKeys maps
 * each batch id, by index, to a row key, and FBatchIds maps each key back to its id. After each
 * change ApplyState sets which controls are enabled. OnBatchFinished clears FRun before it
 * reports, so the report sees an idle window.
 */
#include "MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>

#include "About.h"
#include "BatchRun.h"
#include "ConvertWorkflow.h"
#include "FileListModel.h"
#include "FileListView.h"
#include "FileScanner.h"
#include "FolderWatch.h"
#include "MediaFilter.h"
#include "MyUtils.h"
#include "OutputFormats.h"
#include "OutputSettings.h"
#include "ProductList.h"
#include "ProgressDelegate.h"

namespace {

// Shown whenever the libraries cannot be loaded, both when files are added and when a batch or a
// watch fails to prepare for that reason.
const char* const LibraryError = "Error: Lib cannot be loaded.";

// The banner: drawn for its current size, so it follows the window and the scale.
class TBanner : public QWidget {
public:
  // AOnClick runs on a left-button release inside the banner. An empty function makes clicks do
  // nothing.
  TBanner(std::function<void()> AOnClick, QWidget* AParent) : QWidget(AParent), FOnClick(std::move(AOnClick)) {
    setCursor(Qt::PointingHandCursor);
    // On a short screen the banner gives its height to the list first.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
  }
  // The layout asks for 761 by 64. The Maximum vertical policy lets the banner shrink below 64 but
  // never grow past it, and the Ignored horizontal policy lets it take any width.
  QSize sizeHint() const override { return QSize(761, 64); }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
  void paintEvent(QPaintEvent*) override {
    // Below 24 pixels of height nothing is painted, so a squeezed banner leaves a blank strip
    // rather than a cramped picture.
    if (height() < 24) return;
    QPainter P(this);
    const char* const Subtitle = "Audio and video files to MP3, Opus, AAC, Vorbis, FLAC or WAV";
    P.drawPixmap(0, 0, MakeBanner(size(), devicePixelRatioF(), Subtitle));
  }
  void mouseReleaseEvent(QMouseEvent* AEvent) override {
    // Only a release inside the widget counts, so pressing and then dragging off the banner
    // cancels the click.
    if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()) && FOnClick) FOnClick();
  }

private:
  std::function<void()> FOnClick;
};

// The Fixed policy keeps each button at its text's width and leaves the extra width to the format
// and quality boxes.
QPushButton* MainButton(const QString& AText, const QString& AHint, const QString& AName, QWidget* AParent) {
  auto* Button = new QPushButton(AText, AParent);
  Button->setObjectName(AName);
  Button->setToolTip(AHint);
  Button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return Button;
}

// The desktop theme's icon, else one of the style's own.
QIcon ThemeIcon(std::initializer_list<const char*> ANames, QStyle::StandardPixmap AFallback, const QWidget* AWidget) {
  // Names are tried in order and the first one the theme has wins. For example, "document-open" is
  // used only when the theme lacks "list-add"; with neither, the style's standard icon is used.
  for (const char* Name : ANames)
    if (QIcon::hasThemeIcon(Name)) return QIcon::fromTheme(Name);
  return AWidget->style()->standardIcon(AFallback, nullptr, AWidget);
}

void Describe(QWidget* AWidget, const QString& AName, const QString& ADescription) {
  AWidget->setAccessibleName(AName);
  AWidget->setAccessibleDescription(ADescription);
}

// A link that takes the focus as one control: Return or Space follows it. A label's own
// keyboard links take two Tab presses each and hold Shift+Tab.
class TLinkLabel : public QLabel {
public:
  using QLabel::QLabel;

protected:
  void keyPressEvent(QKeyEvent* AEvent) override {
    if (AEvent->key() == Qt::Key_Return || AEvent->key() == Qt::Key_Enter || AEvent->key() == Qt::Key_Space) {
      // Every label made by Link carries the href "#", so a key press sends the same signal as a
      // click. The connected slots ignore the argument.
      emit linkActivated("#");
      return;
    }
    // Other keys, Tab among them, keep the label's own handling.
    QLabel::keyPressEvent(AEvent);
  }
  void paintEvent(QPaintEvent* AEvent) override {
    QLabel::paintEvent(AEvent);
    // The style's focus frame is drawn over the label only while it holds the focus, so keyboard
    // users can see which link Return or Space will follow.
    if (!hasFocus()) return;
    QPainter P(this);
    QStyleOptionFocusRect Focus;
    Focus.initFrom(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &Focus, &P, this);
  }
};

QLabel* Link(const QString& AText, const QString& AName, QWidget* AParent) {
  auto* Label = new TLinkLabel("<a href=\"#\">" + AText + "</a>", AParent);
  Label->setObjectName(AName);
  // Links respond only to the mouse here; keyboard activation is left to keyPressEvent.
  // StrongFocus lets both Tab and a click give the label the focus.
  Label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  Label->setFocusPolicy(Qt::StrongFocus);
  return Label;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

TfrmMain::TfrmMain(TWindowOptions AOptions, QWidget* AParent)
    : QMainWindow(AParent), FOptions(std::move(AOptions)), FSettings(FOptions.Places) {
  // Services and a notifier passed in the options are used as given. Otherwise the window makes
  // and owns default ones, so FServices and FNotifier are always set once the constructor has run.
  FServices = FOptions.Services;
  if (!FServices) {
    FOwnServices = std::make_unique<TDesktopServices>();
    FServices = FOwnServices.get();
  }
  FNotifier = FOptions.Notifier;
  if (!FNotifier) {
    FOwnNotifier = std::make_unique<TDBusNotifier>();
    FNotifier = FOwnNotifier.get();
  }
  setObjectName("frmMain");
  FModel = new TFileListModel(this);
  FScanner = new TFileScanner(this);
  // The scanner posts its results to its own thread, the window's, so these slots run there and
  // may touch the model directly.
  connect(FScanner, &TFileScanner::Found, this, &TfrmMain::OnFilesFound);
  connect(FScanner, &TFileScanner::Finished, this, &TfrmMain::OnScanFinished);
  connect(FScanner, &TFileScanner::Skipped, this, &TfrmMain::OnFilesSkipped);
  connect(FScanner, &TFileScanner::Warned, this,
          [this](const QStringList& ALines) { statusBar()->showMessage(ALines.join("; "), 10000); });
  // The controls must exist before ReadSettings fills them and before ApplyState enables them.
  BuildControls();
  ReadSettings();
  SetCaption(QString());
  ApplyState();
  if (!FOptions.Files.isEmpty()) {
    const QStringList Files = FOptions.Files;
    // Files named in the options are added only once the event loop runs, after the constructor
    // has returned, so the scan reports to a finished window.
    QTimer::singleShot(0, this, [this, Files] { AddPaths(Files); });
  }
}

TfrmMain::~TfrmMain() {
  // The batch stops and its thread ends before the rows it reports to go; the watcher
  // that feeds it first.
  FWatch.reset();
  // FRun is a raw pointer deleted by hand; clearing it afterwards leaves nothing pointing at the
  // deleted batch.
  delete FRun;
  FRun = nullptr;
}

void TfrmMain::BuildControls() {
  auto* Central = new QWidget(this);
  auto* Layout = new QVBoxLayout(Central);
  Layout->setContentsMargins(5, 5, 5, 5);
  Layout->setSpacing(8);
  // A click on the banner opens the documentation, as the Website link and F1 do.
  Image1 = new TBanner([this] { OpenDocumentation(); }, Central);
  Image1->setObjectName("Image1");
  Image1->setToolTip("Open the Pemmet documentation");
  Layout->addWidget(Image1);
  Layout->addWidget(BuildTopRow());

  lvFiles = new TFileListView(Central);
  lvFiles->setObjectName("lvFiles");
  lvFiles->setModel(FModel);
  lvFiles->setItemDelegateForColumn(TFileListModel::StatusColumn, new TProgressDelegate(lvFiles));
  // Every column shows at the window's first width; the output's takes what is left.
  lvFiles->horizontalHeader()->resizeSection(TFileListModel::SourceColumn, 210);
  lvFiles->horizontalHeader()->resizeSection(TFileListModel::StatusColumn, 150);
  lvFiles->horizontalHeader()->resizeSection(TFileListModel::PathColumn, 110);
  lvFiles->horizontalHeader()->resizeSection(TFileListModel::LengthColumn, 50);
  lvFiles->horizontalHeader()->resizeSection(TFileListModel::QualityColumn, 80);
  // Paths differ at their ends: a cut in the middle keeps both the folder and the name.
  lvFiles->setTextElideMode(Qt::ElideMiddle);
  // Sorting starts at the user's first click on a header, not at once.
  lvFiles->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  lvFiles->setSortingEnabled(true);
  // With Tab navigation off inside the table, Tab leaves the list for the next control in the
  // chain BuildTabOrder sets.
  lvFiles->setTabKeyNavigation(false);
  lvFiles->SetPlaceholder("Drop audio or video files here, or press Add");
  connect(lvFiles, &TFileListView::PathsDropped, this, [this](const QStringList& APaths) { AddPaths(APaths); });
  // A double click opens the message only for failed or damaged rows; on any other row it does
  // nothing.
  connect(lvFiles, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& AIndex) {
    const TRowStatus Status = FModel->Row(AIndex.row()).Status;
    if (Status == TRowStatus::Failed || Status == TRowStatus::Damaged) ShowDetails(AIndex.row());
  });
  // A stretch factor of 1 lets the list take all the height the banner and the two rows of
  // controls leave.
  Layout->addWidget(lvFiles, 1);
  Layout->addWidget(BuildFolderRow());
  setCentralWidget(Central);
  BuildStatusBar();
  // The context menu reads btnClearFinished, so it is built after the folder row.
  BuildContextMenu();

  // A bar of unknown length sweeps: the list is repainted while one is shown.
  FBusyTimer = new QTimer(this);
  // The timer fires every 80 ms while it runs, but the viewport repaints only while some row is
  // busy, so a list of ended rows costs no painting.
  FBusyTimer->setInterval(80);
  connect(FBusyTimer, &QTimer::timeout, this, [this] {
    if (FModel->AnyBusy()) lvFiles->viewport()->update();
  });

  SetButtonIcons();
  BuildShortcuts();
  BuildTabOrder();
  // Icons, shortcuts, tab order and accessible descriptions come after every control exists, since
  // each of them reads the widget pointers.
  DescribeControls();
  const QScreen* Screen = screen() ? screen() : QGuiApplication::primaryScreen();
  // A caption and a frame the window manager adds, in the window's own pixels.
  const QSize Frame(16, 48);
  // A wanted size larger than the screen's free area is cut down to fit it with the frame around
  // it. With no screen at all, the first size is used as it is.
  resize(Screen ? FitToScreen(QSize(FirstWidth, FirstHeight), Screen->availableGeometry(), Frame)
                : QSize(FirstWidth, FirstHeight));
}

// The frame is taken off the free area, and the wanted size is capped at what remains but never
// goes below 1 by 1. For example, 900x700 wanted on a free area of 1366x728 with a 16x48 frame
// gives 900x680. An empty free area returns the wanted size unchanged.
QSize TfrmMain::FitToScreen(const QSize& AWanted, const QRect& AAvailable, const QSize& AFrame) {
  if (AAvailable.isEmpty()) return AWanted;
  return AWanted.boundedTo(AAvailable.size() - AFrame).expandedTo(QSize(1, 1));
}

QWidget* TfrmMain::BuildTopRow() {
  auto* Row = new QWidget(this);
  auto* Layout = new QHBoxLayout(Row);
  Layout->setContentsMargins(0, 0, 0, 0);
  btnOpen = MainButton("&Add...", "Add one or more audio or video files to the list", "btnOpen", Row);
  btnAddFolder =
      MainButton("Add &Folder...", "Add every media file of a folder and its subfolders", "btnAddFolder", Row);
  btnConvert = MainButton("&Convert!", "Convert all the videos from the list", "btnConvert", Row);
  connect(btnOpen, &QPushButton::clicked, this, &TfrmMain::btnOpenClick);
  connect(btnAddFolder, &QPushButton::clicked, this, &TfrmMain::btnAddFolderClick);
  connect(btnConvert, &QPushButton::clicked, this, &TfrmMain::btnConvertClick);
  Layout->addWidget(btnOpen);
  Layout->addWidget(btnAddFolder);
  Layout->addWidget(btnConvert);
  Layout->addSpacing(12);

  auto* Grid = new QGridLayout();
  auto* StaticText1 = new QLabel("Output Forma&t:", Row);
  StaticText1->setObjectName("StaticText1");
  lblFormat = StaticText1;
  selFormat = new QComboBox(Row);
  selFormat->setObjectName("selFormat");
  // The box is filled before its index-changed signal is connected below, so filling it never
  // calls FormatChosen.
  FillFormats();
  selFormat->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  selFormat->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  selFormat->setMinimumContentsLength(10);
  StaticText1->setBuddy(selFormat);
  auto* BitrateLabel = new QLabel("&Bit rate:", Row);
  BitrateLabel->setObjectName("lblBitrate");
  lblBitrate = BitrateLabel;
  selBitrate = new QComboBox(Row);
  selBitrate->setObjectName("selBitrate");
  selBitrate->setToolTip(QualityHint(FSettings.Format));
  // FSettings is not loaded yet at this point. ShowControls refills the box for the saved format
  // once ReadSettings has run.
  FillQualityChoices(selBitrate, FSettings.Format);
  selBitrate->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  selBitrate->setMinimumContentsLength(10);
  selBitrate->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  BitrateLabel->setBuddy(selBitrate);
  // A change in either box rebuilds the planner, so every row's quality and output-name columns
  // follow the current choice.
  connect(selBitrate, &QComboBox::currentIndexChanged, this, &TfrmMain::UpdatePlanner);
  connect(selFormat, &QComboBox::currentIndexChanged, this, &TfrmMain::FormatChosen);
  lnkMore = Link("More Software", "lnkMore", Row);
  lnkWebsite = Link("Website", "lnkWebsite", Row);
  connect(lnkMore, &QLabel::linkActivated, this, &TfrmMain::ShowProducts);
  connect(lnkWebsite, &QLabel::linkActivated, this, &TfrmMain::OpenDocumentation);
  Grid->addWidget(StaticText1, 0, 0);
  Grid->addWidget(selFormat, 0, 1);
  Grid->addWidget(BitrateLabel, 1, 0);
  Grid->addWidget(selBitrate, 1, 1);
  // The links stand one over the other: the row stays narrow enough for a small screen.
  Grid->addWidget(lnkMore, 0, 2);
  Grid->addWidget(lnkWebsite, 1, 2);
  // Column 1, holding the two boxes, takes the extra width, while the labels and links keep their
  // own.
  Grid->setColumnStretch(1, 1);
  Layout->addLayout(Grid, 1);
  return Row;
}

QWidget* TfrmMain::BuildFolderRow() {
  auto* Box = new QWidget(this);
  auto* Grid = new QGridLayout(Box);
  Grid->setContentsMargins(0, 0, 0, 0);
  auto* StaticText2 = new QLabel("Output F&older:", Box);
  StaticText2->setObjectName("StaticText2");
  lblFolder = StaticText2;
  txtOutput = new QLineEdit(Box);
  txtOutput->setObjectName("txtOutput");
  // The field is read-only: the folder changes only through the chooser, opened by the button or
  // by a double click that eventFilter catches.
  txtOutput->setReadOnly(true);
  txtOutput->setToolTip("Double click to choose another folder");
  txtOutput->installEventFilter(this);
  StaticText2->setBuddy(txtOutput);
  btnFolderChange = new QPushButton("C&hange", Box);
  btnFolderChange->setObjectName("btnFolderChange");
  btnFolderChange->setToolTip("Choose the folder the MP3 files go to");
  btnBrowse = new QPushButton("B&rowse", Box);
  btnBrowse->setObjectName("btnBrowse");
  btnBrowse->setToolTip("Open the output folder in the file manager");
  chkSameFolder = new QCheckBox("&Use the same directory to the source file", Box);
  chkSameFolder->setObjectName("chkSameFolder");
  btnClearFinished = new QPushButton("Clear fi&nished", Box);
  btnClearFinished->setObjectName("btnClearFinished");
  btnClearFinished->setToolTip("Take the converted, failed and skipped files off the list");
  connect(btnClearFinished, &QPushButton::clicked, this, &TfrmMain::ClearFinished);
  btnSettings = new QPushButton("&Settings...", Box);
  btnSettings->setObjectName("btnSettings");
  btnSettings->setToolTip("Output folder, names from tags, existing outputs, quality, tags and parallel jobs");
  connect(btnSettings, &QPushButton::clicked, this, &TfrmMain::OpenSettings);
  connect(btnFolderChange, &QPushButton::clicked, this, &TfrmMain::btnFolderChangeClick);
  connect(btnBrowse, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  // Ticking the box disables the folder controls through ApplyState and plans the output names
  // again.
  connect(chkSameFolder, &QCheckBox::toggled, this, &TfrmMain::ApplyState);
  connect(chkSameFolder, &QCheckBox::toggled, this, &TfrmMain::UpdatePlanner);
  connect(txtOutput, &QLineEdit::textChanged, this, &TfrmMain::UpdatePlanner);
  for (QPushButton* Button : {btnFolderChange, btnBrowse}) Button->setMinimumWidth(80);
  Grid->addWidget(StaticText2, 0, 0);
  Grid->addWidget(txtOutput, 0, 1);
  Grid->addWidget(btnFolderChange, 0, 2);
  Grid->addWidget(btnBrowse, 0, 3);
  Grid->addWidget(chkSameFolder, 1, 1);
  // The dialog's button sits below the folder's own: the top row has no room left on a small screen.
  Grid->addWidget(btnSettings, 1, 2);
  Grid->addWidget(btnClearFinished, 1, 3);
  Grid->setColumnStretch(1, 1);
  return Box;
}

void TfrmMain::BuildStatusBar() {
  lblTimeLeft = new QLabel(this);
  lblTimeLeft->setObjectName("lblTimeLeft");
  pbOverall = new QProgressBar(this);
  pbOverall->setObjectName("pbOverall");
  pbOverall->setRange(0, 1000);
  pbOverall->setTextVisible(false);
  pbOverall->setMaximumWidth(220);
  pbOverall->hide();
  // Stays hidden until a batch ends with outputs in a known folder.
  btnOpenOutput = new QPushButton("Open output fo&lder", this);
  btnOpenOutput->setObjectName("btnOpenOutput");
  btnOpenOutput->setToolTip("Open the folder of the converted files in the file manager");
  btnOpenOutput->hide();
  connect(btnOpenOutput, &QPushButton::clicked, this,
          [this] { FServices->OpenUrl(QUrl::fromLocalFile(FLastOutputFolder)); });
  statusBar()->addPermanentWidget(lblTimeLeft);
  statusBar()->addPermanentWidget(pbOverall);
  statusBar()->addPermanentWidget(btnOpenOutput);
}

void TfrmMain::BuildContextMenu() {
  auto* Menu = new QMenu(this);
  Menu->setObjectName("mnuFiles");
  QAction* AddFiles1 = Menu->addAction("Add File(s)", this, &TfrmMain::btnOpenClick);
  AddFiles1->setObjectName("AddFiles1");
  QAction* AddFolder1 = Menu->addAction("Add Folder...", this, &TfrmMain::btnAddFolderClick);
  AddFolder1->setObjectName("AddFolder1");
  QAction* Watch1 = Menu->addAction("Watch Folder...", this, &TfrmMain::StartWatch);
  Watch1->setObjectName("Watch1");
  Menu->addSeparator();
  QAction* Remove1 = Menu->addAction("Remove", this, &TfrmMain::RemoveSelected);
  Remove1->setObjectName("Remove1");
  Remove1->setShortcut(QKeySequence::Delete);
  QAction* ClearFinished1 = Menu->addAction("Clear finished", this, &TfrmMain::ClearFinished);
  ClearFinished1->setObjectName("ClearFinished1");
  QAction* Clear1 = Menu->addAction("Clear list", this, &TfrmMain::ClearList);
  Clear1->setObjectName("Clear1");
  QAction* Details1 = Menu->addAction("Details...");
  Details1->setObjectName("Details1");
  // The items are enabled afresh each time the menu opens, from the state at that moment. The
  // captured actions live as long as the menu, which is a child of the window.
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [=, this](const QPoint& APos) {
    const bool Idle = !FRun;
    const QModelIndex At = lvFiles->indexAt(APos);
    Watch1->setEnabled(Idle);
    Remove1->setEnabled(!lvFiles->SelectedRows().isEmpty());
    // Follows the button, whose state ApplyState and OnEnded keep up to date.
    ClearFinished1->setEnabled(btnClearFinished->isEnabled());
    Clear1->setEnabled(Idle && FModel->Count() > 0);
    Details1->setEnabled(At.isValid() && (FModel->Row(At.row()).Status == TRowStatus::Failed ||
                                          FModel->Row(At.row()).Status == TRowStatus::Damaged));
    // Details has no slot of its own: exec returns the chosen action, and At still holds the row
    // that was under the click.
    if (Menu->exec(lvFiles->viewport()->mapToGlobal(APos)) == Details1) ShowDetails(At.row());
  });
}

// ---------------------------------------------------------------------------
// Keyboard, icons and names for assistive tools

void TfrmMain::BuildShortcuts() {
  // Each entry gives an action's object name, its keys and what it does; the loop below turns
  // every entry into a window action.
  const struct {
    const char* Name;
    QList<QKeySequence> Keys;
    std::function<void()> Act;
  } Shortcuts[] = {
      {"actAddFiles", {QKeySequence(Qt::CTRL | Qt::Key_O)}, [this] { btnOpenClick(); }},
      {"actAddFolder", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)}, [this] { btnAddFolderClick(); }},
      {"actConvert",
       {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
       [this] {
         // Ctrl+Return only starts a batch, and only when the Convert button is enabled. Unlike
         // the button, it never stops one.
         if (!FRun && btnConvert->isEnabled()) btnConvertClick();
       }},
      {"actStop", {QKeySequence(Qt::Key_Escape)}, [this] {
         // Escape stops a running batch once; pressing it again while the batch is stopping does
         // nothing.
         if (FRun && !FRun->StopRequested()) StopBatch();
       }},
      {"actSelectAll", {QKeySequence::SelectAll}, [this] { SelectAll(); }},
      {"actQuit", {QKeySequence(Qt::CTRL | Qt::Key_Q)}, [this] { close(); }},
      {"actHelp", {QKeySequence(Qt::Key_F1)}, [this] { OpenDocumentation(); }},
  };
  // Each action is added to the window with Qt's default window-wide context, so its keys work
  // wherever the focus is in the window.
  for (const auto& S : Shortcuts) {
    auto* Action = new QAction(this);
    Action->setObjectName(S.Name);
    Action->setShortcuts(S.Keys);
    connect(Action, &QAction::triggered, this, S.Act);
    addAction(Action);
  }
  // Delete acts on the list's selection, only while the list has the focus.
  auto* Remove = new QAction(lvFiles);
  Remove->setObjectName("actRemove");
  Remove->setShortcut(QKeySequence::Delete);
  Remove->setShortcutContext(Qt::WidgetShortcut);
  connect(Remove, &QAction::triggered, this, &TfrmMain::RemoveSelected);
  lvFiles->addAction(Remove);
}

// The order the eye reads the window in: top row, list, folder row, status bar.
void TfrmMain::BuildTabOrder() {
  const QList<QWidget*> Chain = {btnOpen,   btnAddFolder,  btnConvert,  selFormat,        selBitrate,
                                 lnkMore,   lnkWebsite,    lvFiles,     txtOutput,        btnFolderChange,
                                 btnBrowse, chkSameFolder, btnSettings, btnClearFinished, btnOpenOutput};
  // Chained pairwise: Tab on each widget moves to the next one in the list, and Shift+Tab goes
  // back.
  for (int I = 0; I + 1 < Chain.size(); ++I) setTabOrder(Chain[I], Chain[I + 1]);
}

void TfrmMain::DescribeControls() {
  Describe(Image1, "Pemmet banner", "Opens the Pemmet documentation");
  Describe(btnOpen, "Add files", btnOpen->toolTip());
  Describe(btnAddFolder, "Add folder", btnAddFolder->toolTip());
  Describe(btnConvert, "Convert", "Converts the listed files, or stops the conversion under way");
  Describe(selFormat, "Output format", "The format the files are converted to");
  Describe(selBitrate, "Bit rate", selBitrate->toolTip());
  Describe(btnSettings, "Settings", btnSettings->toolTip());
  Describe(lnkMore, "More software", "Shows the other programs of Pemmet");
  Describe(lnkWebsite, "Website", "Opens the Pemmet documentation");
  // Accessible names are short labels, and descriptions reuse the tooltips where these already say
  // enough.
  Describe(lvFiles, "Files to convert", "The listed files with their state; Delete removes the selected ones");
  Describe(txtOutput, "Output folder", "The folder the MP3 files go to");
  Describe(btnFolderChange, "Change output folder", btnFolderChange->toolTip());
  Describe(btnBrowse, "Browse output folder", btnBrowse->toolTip());
  Describe(chkSameFolder, "Use the same folder as the source", "Each MP3 goes beside the file it comes from");
  Describe(btnClearFinished, "Clear finished", btnClearFinished->toolTip());
  Describe(pbOverall, "Progress of the batch", "How much of the listed audio is converted");
  Describe(lblTimeLeft, "Batch state", "Files ended and the time left");
  Describe(btnOpenOutput, "Open output folder", btnOpenOutput->toolTip());
}

void TfrmMain::SetButtonIcons() {
  btnOpen->setIcon(ThemeIcon({"list-add", "document-open"}, QStyle::SP_DialogOpenButton, this));
  btnAddFolder->setIcon(ThemeIcon({"folder-new", "folder-add"}, QStyle::SP_FileDialogNewFolder, this));
  btnOpenOutput->setIcon(ThemeIcon({"folder-open"}, QStyle::SP_DirOpenIcon, this));
  btnBrowse->setIcon(ThemeIcon({"folder-open"}, QStyle::SP_DirOpenIcon, this));
  btnClearFinished->setIcon(ThemeIcon({"edit-clear"}, QStyle::SP_DialogResetButton, this));
}

void TfrmMain::ReadSettings() {
  // Load fills FSettings and ShowControls puts it into the controls. The saved window geometry is
  // applied only when one was saved.
  FSettings.Load();
  ShowControls();
  if (!FSettings.Geometry.isEmpty()) restoreGeometry(FSettings.Geometry);
}

// The formats the libraries can write. Before they load, or when they cannot, every
// format the program knows: nothing converts then, and the reason is told on adding files.
void TfrmMain::FillFormats() {
  QString Error;
  // Every reports each part as present, so AvailableFormats lists all formats when the libraries
  // are not loaded.
  const TFormatPartsPresent Every = [](const std::string&, const std::string&) { return true; };
  const TFormatPartsPresent Present = FServices->LoadLibraries(Error) ? LibraryFormatParts() : Every;
  // Filling the box must not fire FormatChosen, which would take a quality from a half-built list.
  const QSignalBlocker Blocker(selFormat);
  selFormat->clear();
  for (const TOutputFormat* Format : AvailableFormats(Present))
    selFormat->addItem(QString::fromStdString(Format->Text), QString::fromStdString(Format->Name));
}

std::string TfrmMain::SelectedFormat() const {
  const std::string Name = selFormat->currentData().toString().toStdString();
  // Empty item data, as when the box has no current item, falls back to MP3.
  return Name.empty() ? Mp3Format().Name : Name;
}

// The quality box shows the chosen format's choices, and the label and hints say what they are.
void TfrmMain::ShowQualityChoices() {
  const QSignalBlocker Blocker(selBitrate);
  FillQualityChoices(selBitrate, FSettings.Format);
  ShowQualityChoice(selBitrate, FSettings);
  // MP3 is chosen by bit rate and the other formats by quality, so the label, tooltip and
  // accessible name all switch with the format.
  const bool Mp3 = FormatNamed(FSettings.Format).IsMp3();
  lblBitrate->setText(Mp3 ? "&Bit rate:" : "&Quality:");
  selBitrate->setToolTip(QualityHint(FSettings.Format));
  Describe(selBitrate, Mp3 ? "Bit rate" : "Quality", selBitrate->toolTip());
}

// The quality chosen for the format left stays with it for a return to it.
void TfrmMain::FormatChosen() {
  // Order matters: the quality box still shows the old format's choice, which is stored for that
  // format before the format changes and the box is refilled.
  TakeQualityChoice(selBitrate, FSettings);
  FSettings.Format = SelectedFormat();
  ShowQualityChoices();
  UpdatePlanner();
}

void TfrmMain::ShowControls() {
  // The scanner takes the cue choice under its own lock, so scans started after a settings change
  // use the new one.
  FScanner->SetCueChoice(FSettings.BatchSettings().Cue);
  txtOutput->setText(QString::fromStdString(FSettings.Common.Output));
  chkSameFolder->setChecked(FSettings.Common.SameFolder);
  {
    const QSignalBlocker Blocker(selFormat);
    const int Index = selFormat->findData(QString::fromStdString(FSettings.Format));
    // A saved format no longer offered falls back to the first item in the box, and
    // FSettings.Format then follows what the box shows.
    selFormat->setCurrentIndex(Index >= 0 ? Index : 0);
  }
  FSettings.Format = SelectedFormat();
  ShowQualityChoices();
  UpdatePlanner();
}

void TfrmMain::TakeControls() {
  FSettings.Common.Output = txtOutput->text().toStdString();
  FSettings.Common.SameFolder = chkSameFolder->isChecked();
  FSettings.Format = SelectedFormat();
  TakeQualityChoice(selBitrate, FSettings);
}

void TfrmMain::WriteSettings() {
  TakeControls();
  FSettings.Geometry = saveGeometry();
  FSettings.Save();  // a settings file that cannot be written loses the changes
}

void TfrmMain::OpenSettings() {
  // Settings cannot change during a batch; ApplyState disables the button then as well.
  if (FRun) return;
  TakeControls();
  std::vector<TPreviewFile> Files;
  // At most PreviewRows rows, taken from the top of the list, go to the dialog for its preview of
  // output names.
  for (int R = 0; R < FModel->Count() && R < TdlgOutputSettings::PreviewRows; ++R) {
    const TFileRow& Row = FModel->Row(R);
    Files.push_back({{Row.Path().toStdString(), Row.Root.toStdString(), Row.Track}, Row.Tags});
  }
  auto* Dialog = new TdlgOutputSettings(FSettings, std::move(Files), *FServices, this);
  Dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(Dialog, &QDialog::accepted, this, [this, Dialog] {
    // The window's own geometry is kept across the swap, so the dialog's copy of the settings
    // cannot replace it.
    const QByteArray Geometry = FSettings.Geometry;
    FSettings = Dialog->Settings();
    FSettings.Geometry = Geometry;
    ShowControls();
    ApplyState();
    WriteSettings();
  });
  Dialog->open();
}

void TfrmMain::UpdatePlanner() {
  // Signals connected to this slot can fire while the controls are still being built; until all
  // three exist it does nothing.
  if (!txtOutput || !chkSameFolder || !selBitrate) return;
  // Works on a copy, so the planner shows what the controls say now without writing anything into
  // FSettings.
  TWindowSettings Shown = FSettings;
  Shown.Common.Output = OutputFolderText().toStdString();
  Shown.Common.SameFolder = chkSameFolder->isChecked();
  Shown.Format = SelectedFormat();
  TakeQualityChoice(selBitrate, Shown);
  const TBatchSettings Batch = Shown.BatchSettings();
  // The settings are captured by value, so a later change of the controls takes effect only
  // through another call here.
  FModel->SetPlanner([Batch](const TFileRow& ARow) {
    // Each row gets a fresh plan, so its output name is planned on its own, without regard to the
    // other rows' names.
    TOutputPlan Plan(Batch, Batch.OutputFolder);
    const TPlannedOutput Output =
        Plan.Next({ARow.Path().toStdString(), ARow.Root.toStdString(), ARow.Track}, ARow.Tags);
    QString Name = QString::fromStdString(Output.Name);
    if (Output.Skipped) Name += "  (exists: skipped)";
    if (Output.Replaces) Name += "  (exists: replaced)";
    return std::pair{QString::fromStdString(QualityText(FormatNamed(Batch.Format), Batch, ARow.Source)), Name};
  });
}

void TfrmMain::closeEvent(QCloseEvent* AEvent) {
  // While a batch runs, the user is asked first; answering no keeps the window open and the batch
  // going.
  if (FRun && !FServices->Ask(this, "Information", "Files are being converted.\r\nStop converting and quit?")) {
    AEvent->ignore();
    return;
  }
  // Settings are written before the scanner and the batch stop, while the controls still show the
  // last choices.
  WriteSettings();
  FScanner->Cancel();
  // Conversions still running stop in order and leave what a Stop leaves.
  FWatch.reset();
  delete FRun;
  FRun = nullptr;
  if (FProducts) FProducts->close();
  // Boxes still open (a batch's failures) go with the window: one click quits.
  for (QWidget* Child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (Child->isWindow() && Child->isVisible()) Child->close();
  AEvent->accept();
}

bool TfrmMain::eventFilter(QObject* AObject, QEvent* AEvent) {
  // The double click is consumed even when the field is disabled, so it never selects text; only
  // an enabled field opens the chooser.
  if (AObject == txtOutput && AEvent->type() == QEvent::MouseButtonDblClick) {
    if (txtOutput->isEnabled()) btnFolderChangeClick();
    return true;
  }
  return QMainWindow::eventFilter(AObject, AEvent);
}

// ---------------------------------------------------------------------------
// State

void TfrmMain::SetCaption(const QString& AState) {
  // For example, the state "Ready" gives the product title, an em dash and then Ready.
  setWindowTitle(AState.isEmpty() ? QString(ProductTitle) : QString(ProductTitle) + " \u2014 " + AState);
}

// Loading lasts from a Scan call until the scanner tells its end.
bool TfrmMain::Loading() const { return FScanner->Busy(); }

QString TfrmMain::FormatText() const { return selFormat->currentText(); }

QString TfrmMain::OutputFolderText() const {
  const QString Text = txtOutput->text();
  // An empty field stands for the settings' default output folder, so planning, browsing and the
  // chooser always have a folder to use.
  return Text.isEmpty() ? QString::fromStdString(FSettings.Common.DefaultOutput()) : Text;
}

void TfrmMain::ApplyState() {
  const bool Converting = FRun != nullptr;
  const bool Same = chkSameFolder->isChecked();
  for (QWidget* W : std::initializer_list<QWidget*>{selFormat, selBitrate, chkSameFolder, btnSettings})
    W->setEnabled(!Converting);
  txtOutput->setEnabled(!Converting && !Same);
  btnFolderChange->setEnabled(!Converting && !Same);
  // Browse stays usable during a batch, so outputs can be looked at while they are written; only
  // the same-folder option turns it off.
  btnBrowse->setEnabled(!Same);
  btnConvert->setText(Converting ? "&Stop" : "&Convert!");
  btnConvert->setIcon(Converting ? ThemeIcon({"media-playback-stop"}, QStyle::SP_MediaStop, this)
                                 : ThemeIcon({"media-playback-start"}, QStyle::SP_MediaPlay, this));
  // A stop is asked once; the batch ends as soon as its running files have.
  btnConvert->setEnabled(Converting ? !FRun->StopRequested() : !Loading());
  // Every row in one of the five ended states counts, so the button is enabled while any such row
  // is listed.
  const int Finished = FModel->CountOf(TRowStatus::Done) + FModel->CountOf(TRowStatus::Damaged) +
                       FModel->CountOf(TRowStatus::Failed) + FModel->CountOf(TRowStatus::Skipped) +
                       FModel->CountOf(TRowStatus::LeftOut);
  btnClearFinished->setEnabled(Finished > 0);
}

// ---------------------------------------------------------------------------
// Adding files

bool TfrmMain::LibrariesReady() {
  QString Error;
  if (FServices->LoadLibraries(Error)) return true;
  // The detailed error text is dropped; the user sees the fixed library message.
  FServices->ShowError(this, LibraryError);
  return false;
}

void TfrmMain::btnOpenClick() {
  if (!LibrariesReady()) return;
  // The filter is built on the first use, after the libraries have loaded, and then kept.
  if (FOpenFilter.isEmpty()) FOpenFilter = OpenDialogFilter(ReadableExtensions());
  AddPaths(FServices->ChooseFiles(this, "Add Files", FOpenFilter));
}

void TfrmMain::btnAddFolderClick() {
  if (!LibrariesReady()) return;
  const QString Folder = FServices->ChooseFolder(this, "Select a Folder to Add:", QString());
  if (!Folder.isEmpty()) AddPaths({Folder});
}

// Files are added at any time: before a batch, while one converts (they join it) and
// after one (the old rows stay).
void TfrmMain::AddPaths(const QStringList& APaths, const QString& ARoot) {
  if (APaths.isEmpty() || !LibrariesReady()) return;
  // A new scan on an idle window clears the status-bar report of the last batch.
  if (!FRun) ForgetLastResult();
  FScanner->Scan(APaths, ARoot);
  // The caption counts from the next row; for example, with 3 rows listed it reads Loading File
  // 4....
  if (!FRun) SetCaption(QString("Loading File %1...").arg(FModel->Count() + 1));
  ApplyState();
}

void TfrmMain::ForgetLastResult() {
  // There is something to forget only after a batch or a watch has run.
  if (!FListBatched) return;
  FListBatched = false;
  FMissing.clear();
  btnOpenOutput->hide();
  pbOverall->hide();
  lblTimeLeft->clear();
}

void TfrmMain::OnFilesFound(const QVector<TListedFile>& AFiles) {
  const int First = FModel->Count();
  // When Append lists nothing, neither the caption nor the running batch changes.
  if (FModel->Append(AFiles) == 0) return;
  if (FRun) {
    // Rows found during a batch, whether added by hand or arriving from a watched folder, go
    // straight into that batch.
    JoinRunningBatch(First);
    return;
  }
  SetCaption(QString("Loading File %1...").arg(FModel->Count()));
}

void TfrmMain::JoinRunningBatch(int AFirstRow) {
  std::vector<TLibraryFile> Files;
  for (int R = AFirstRow; R < FModel->Count(); ++R) Files.push_back(BatchFileOf(FModel->Row(R)));
  // A batch that is stopping takes nothing: the rows wait for the next press of Convert.
  const int First = FRun->AddFiles(Files);
  // A negative first id means the batch took none of the files.
  if (First < 0) return;
  for (int R = AFirstRow; R < FModel->Count(); ++R) {
    const quint64 Key = FModel->Row(R).Key;
    // Each new row's batch id is its index in FBatchKeys, in the same order the files went to
    // AddFiles.
    FBatchIds.insert(Key, static_cast<int>(FBatchKeys.size()));
    FBatchKeys.push_back(Key);
  }
  lblTimeLeft->setText(QString("%1 of %2 file(s)").arg(FRun->Totals().Ended()).arg(FBatchKeys.size()));
}

void TfrmMain::OnFilesSkipped(const QStringList& AFiles, const QString& AReason) {
  FModel->AppendSkipped(AFiles, AReason);
  ApplyState();
}

void TfrmMain::OnScanFinished(int AChecked, int AFound) {
  if (!FRun) SetCaption(FModel->Count() > 0 ? "Ready" : "");
  // For example, 10 files checked and 7 found report that 3 of 10 were left out.
  if (AFound < AChecked)
    statusBar()->showMessage(
        QString("%1 of %2 file(s) hold no sound that can be converted and were left out.").arg(AChecked - AFound).arg(AChecked),
        8000);
  ApplyState();
  // Outside a batch, the focus moves to the format box, ready for the next choice.
  if (!FRun) selFormat->setFocus();
}

// Rows of files converting now stay; a waiting row of the batch leaves it.
void TfrmMain::RemoveSelected() {
  QList<int> Rows;
  for (int R : lvFiles->SelectedRows()) {
    const TFileRow& Row = FModel->Row(R);
    if (Row.Status == TRowStatus::Converting) continue;
    // A waiting row of a running batch is withdrawn from the batch first; if Withdraw refuses, the
    // row stays listed.
    if (FRun && Row.Status == TRowStatus::Ready && FBatchIds.contains(Row.Key) &&
        !FRun->Withdraw(FBatchIds.value(Row.Key)))
      continue;
    Rows << R;
  }
  FModel->Remove(Rows);
  if (FModel->Count() == 0 && !Loading() && !FRun) SetCaption(QString());
  ApplyState();
}

void TfrmMain::SelectAll() {
  lvFiles->setFocus();
  lvFiles->selectAll();
}

// The list is cleared only while no batch runs. A scan still under way is cancelled, so its late
// results are dropped.
void TfrmMain::ClearList() {
  if (FRun) return;
  FScanner->Cancel();
  FModel->Clear();
  ForgetLastResult();
  // With the converted format forgotten, the next Convert asks no repeat question.
  FConvertedFormat.clear();
  SetCaption(QString());
  ApplyState();
}

void TfrmMain::ClearFinished() {
  QList<int> Rows;
  for (int R = 0; R < FModel->Count(); ++R) {
    const TRowStatus Status = FModel->Row(R).Status;
    if (Status == TRowStatus::Done || Status == TRowStatus::Damaged || Status == TRowStatus::Failed ||
        Status == TRowStatus::Skipped || Status == TRowStatus::LeftOut)
      Rows << R;
  }
  FModel->Remove(Rows);
  if (!FRun) ForgetLastResult();
  if (FModel->Count() == 0 && !Loading() && !FRun) SetCaption(QString());
  ApplyState();
}

// Rows that a press of Convert would take: ready, cancelled and failed ones.
int TfrmMain::PendingRows() const {
  return FModel->CountOf(TRowStatus::Ready) + FModel->CountOf(TRowStatus::Canceled) +
         FModel->CountOf(TRowStatus::Failed);
}

TLibraryFile TfrmMain::BatchFileOf(const TFileRow& ARow) const {
  // The driver takes a file with a root as one found in a folder, which may be anything;
  // the list's files were checked, so the root goes only where the structure needs it.
  const bool Structure = FSettings.BatchSettings().KeepStructure;
  // For example, with KeepStructure off, a file found below a folder goes to the batch with an
  // empty root.
  return {ARow.Path().toStdString(), Structure ? ARow.Root.toStdString() : std::string(), ARow.Track};
}

void TfrmMain::ShowDetails(int ARow) {
  if (ARow < 0 || ARow >= FModel->Count()) return;
  const TFileRow& Row = FModel->Row(ARow);
  FServices->Inform(this, Row.Status == TRowStatus::Damaged ? "Damaged input" : "Failed",
                    Row.Path() + "\n\n" + Row.Message);
}

// ---------------------------------------------------------------------------
// Converting

void TfrmMain::btnConvertClick() {
  if (FRun) {
    StopBatch();
    return;
  }
  // A list holding only left-out rows, or no rows at all, counts as empty.
  if (FModel->Count() == FModel->CountOf(TRowStatus::LeftOut)) {
    FServices->Inform(this, "Information", "Please choose a file.");
    btnOpen->setFocus();
    return;
  }
  // Asks only when nothing is pending and the format matches the one the last finished batch used;
  // answering no ends the press here.
  if (PendingRows() == 0 && FConvertedFormat == FormatText() &&
      !FServices->Ask(this, "Information",
                      "File(s) from the list was already converted to this format\r\n" + FConvertedFormat +
                          "\r\nDo you wish to convert again?"))
    return;
  if (!LibrariesReady()) return;
  if (FSettings.Existing == TWindowSettings::TExisting::Replace &&
      !FServices->Ask(this, "Replace existing outputs",
                      "Outputs that exist already will be replaced by the new ones once those are whole.\r\n"
                      "Replace them?"))
    return;
  StartBatch();
}

// Converts the rows still to convert; when every row is converted, all of them again.
void TfrmMain::StartBatch() {
  // With nothing pending, every row is made ready again; otherwise only the pending rows are, so
  // rows already done are not converted again.
  if (PendingRows() == 0)
    FModel->SetAllReady();
  else
    FModel->SetPendingReady();
  // Ids are rebuilt from zero: the first file sent becomes id 0, matching index 0 of FBatchKeys.
  FBatchKeys.clear();
  FBatchIds.clear();
  FMissing.clear();
  TakeControls();
  TBatchSettings Settings = FSettings.BatchSettings();
  // The shown output folder is used, with the default standing in for an empty field, rather than
  // the raw text of the field.
  if (!Settings.SameFolder) Settings.OutputFolder = OutputFolderText().toStdString();
  std::vector<TLibraryFile> Files;
  for (int R = 0; R < FModel->Count(); ++R) {
    const TFileRow& Row = FModel->Row(R);
    if (Row.Status != TRowStatus::Ready) continue;
    if (!QFileInfo::exists(Row.Path())) {
      // Gone since it was listed: its row says so and the others keep their own files.
      FModel->SetEnded(Row.Key, TRowStatus::Failed, "the file is no longer there", QString());
      FMissing << Row.Path();
      continue;
    }
    FBatchIds.insert(Row.Key, static_cast<int>(FBatchKeys.size()));
    FBatchKeys.push_back(Row.Key);
    Files.push_back(BatchFileOf(Row));
  }
  FListBatched = true;
  // The repeat question is cleared now and set again only when a batch ends without being
  // cancelled.
  FConvertedFormat.clear();
  if (Files.empty()) {
    SetCaption("Ready");
    FServices->Inform(this, "Information", "None of the listed files can be found any more.");
    return;
  }

  // The unique_ptr owns the batch until Prepare succeeds, so a failed Prepare frees it.
  auto Run = std::make_unique<TBatchRun>(Settings);
  QString Error;
  bool LibrariesFailed = false;
  if (!Run->Prepare(Files, Error, LibrariesFailed)) {
    SetCaption("Ready");
    FServices->ShowError(this, LibrariesFailed ? QString(LibraryError) : "Error: " + Error);
    return;
  }
  // Released into the raw FRun; from here until OnBatchFinished, a non-null FRun means a batch is
  // converting.
  FRun = Run.release();
  connect(FRun, &TBatchRun::Progress, this, &TfrmMain::OnProgress);
  connect(FRun, &TBatchRun::Ended, this, &TfrmMain::OnEnded);
  connect(FRun, &TBatchRun::TotalsChanged, this, &TfrmMain::OnTotals);
  connect(FRun, &TBatchRun::Finished, this, &TfrmMain::OnBatchFinished);
  FCancelled = false;
  FLastOutputFolder = Settings.SameFolder ? QString() : FRun->OutputFolder();
  btnOpenOutput->hide();
  pbOverall->setValue(0);
  pbOverall->show();
  lblTimeLeft->setText(QString("0 of %1 file(s)").arg(Files.size()));
  SetCaption("Converting...");
  ApplyState();
  FBusyTimer->start();
  // Start comes after every connection, so no signal from the batch goes unheard.
  FRun->Start();
}

void TfrmMain::StartWatch() {
  if (FRun || !LibrariesReady()) return;
  const QString Folder = FServices->ChooseFolder(this, "Select a Folder to Watch:", QString());
  if (Folder.isEmpty()) return;
  TakeControls();
  TBatchSettings Settings = FSettings.BatchSettings();
  if (!Settings.SameFolder) Settings.OutputFolder = OutputFolderText().toStdString();
  // KeepRunning keeps the batch open for the files the watcher adds.
  Settings.KeepRunning = true;
  auto Run = std::make_unique<TBatchRun>(Settings);
  QString Error;
  bool LibrariesFailed = false;
  // The batch is prepared with no files; arrivals join it later through AddPaths and
  // JoinRunningBatch.
  if (!Run->Prepare({}, Error, LibrariesFailed)) {
    FServices->ShowError(this, LibrariesFailed ? QString(LibraryError) : "Error: " + Error);
    return;
  }
  const std::string Outputs = Settings.SameFolder ? std::string() : Run->OutputFolder().toStdString();
  TBatchRun* Batch = Run.get();
  TWatchSettings Watched;
  Watched.Folder = Folder.toStdString();
  // Arrivals reach the list as files added by hand do: checked, listed, then joined to
  // the running batch. The watcher goes before the batch, so Batch outlives its calls.
  auto Watch = std::make_unique<TFolderWatch>(
      Watched,
      [this, Root = QFileInfo(Folder).absoluteFilePath()](const std::string& APath) {
        // The watcher's callback is posted to the window's thread. A path that arrives after the
        // watch or the batch has ended is dropped there.
        QMetaObject::invokeMethod(
            this, [this, Root, Path = QString::fromStdString(APath)] { if (FWatch && FRun) AddPaths({Path}, Root); },
            Qt::QueuedConnection);
      },
      [](const std::string&) {},
      [Batch, Outputs](const std::string& APath) {
        // This batch's outputs, and anything inside the output folder, are not taken as arrivals,
        // so converted files are not converted again. The trailing slash keeps a sibling folder
        // whose name merely starts the same from matching.
        return Batch->IsOutput(APath) ||
               (!Outputs.empty() && QFileInfo(QString::fromStdString(APath)).absoluteFilePath().startsWith(
                                        QDir(QString::fromStdString(Outputs)).absolutePath() + "/"));
      });
  std::string WatchError;
  // On a failed start, both the watcher and the batch are freed here and the window stays as it
  // was.
  if (!Watch->Start(WatchError)) {
    FServices->ShowError(this, "Error: " + QString::fromStdString(WatchError));
    return;
  }
  FBatchKeys.clear();
  FBatchIds.clear();
  FMissing.clear();
  FListBatched = true;
  FRun = Run.release();
  FWatch = std::move(Watch);
  connect(FRun, &TBatchRun::Progress, this, &TfrmMain::OnProgress);
  connect(FRun, &TBatchRun::Ended, this, &TfrmMain::OnEnded);
  connect(FRun, &TBatchRun::TotalsChanged, this, &TfrmMain::OnTotals);
  connect(FRun, &TBatchRun::Finished, this, &TfrmMain::OnBatchFinished);
  FCancelled = false;
  FLastOutputFolder = Settings.SameFolder ? QString() : FRun->OutputFolder();
  btnOpenOutput->hide();
  // A watch has no known total, so the progress bar stays hidden.
  pbOverall->hide();
  lblTimeLeft->setText("Watching " + Folder);
  SetCaption("Watching " + QFileInfo(Folder).fileName() + "...");
  ApplyState();
  FBusyTimer->start();
  FRun->Start();
}

void TfrmMain::StopBatch() {
  FCancelled = true;
  // The watcher stops first, so no new file joins the stopping batch.
  if (FWatch) FWatch->Stop();
  FRun->Stop();
  ApplyState();
}

void TfrmMain::OnProgress(int AId, qint64 ADoneMs, qint64 ATotalMs) {
  // Ids outside the batch's range are ignored.
  if (AId >= 0 && static_cast<size_t>(AId) < FBatchKeys.size()) FModel->SetProgress(FBatchKeys[AId], ADoneMs, ATotalMs);
}

void TfrmMain::OnEnded(int AId, TFileOutcome AOutcome, const QString& AMessage, const QString& AOutput) {
  if (AId < 0 || static_cast<size_t>(AId) >= FBatchKeys.size()) return;
  const quint64 Key = FBatchKeys[AId];
  switch (AOutcome) {
    case TFileOutcome::Done: FModel->SetEnded(Key, TRowStatus::Done, QString(), AOutput); break;
    case TFileOutcome::Damaged: FModel->SetEnded(Key, TRowStatus::Damaged, AMessage, AOutput); break;
    case TFileOutcome::Failed: FModel->SetEnded(Key, TRowStatus::Failed, AMessage, QString()); break;
    case TFileOutcome::Skipped: FModel->SetEnded(Key, TRowStatus::Skipped, AMessage, QString()); break;
    // Any other outcome marks the row as cancelled.
    default: FModel->SetEnded(Key, TRowStatus::Canceled, AMessage, AOutput); break;
  }
  // When files go beside their sources, the folder is unknown at the start, so the folder of the
  // first output becomes the one Open output folder shows.
  if ((AOutcome == TFileOutcome::Done || AOutcome == TFileOutcome::Damaged) && FLastOutputFolder.isEmpty())
    FLastOutputFolder = QFileInfo(AOutput).absolutePath();
  btnClearFinished->setEnabled(true);
}

void TfrmMain::OnTotals(const TBatchTotals& ATotals) {
  if (ATotals.TotalMs > 0)
    pbOverall->setValue(static_cast<int>(std::min<int64_t>(1000, ATotals.DoneMs * 1000 / ATotals.TotalMs)));
  QString Text = QString("%1 of %2 file(s)").arg(ATotals.Ended()).arg(ATotals.Files);
  if (ATotals.SecondsLeft >= 0) Text += ", about " + QString::fromStdString(FormatDuration(static_cast<int64_t>(ATotals.SecondsLeft * 1000))) + " left";
  lblTimeLeft->setText(Text);
}

void TfrmMain::OnBatchFinished() {
  // The watcher goes first, while the batch its callbacks use still exists.
  FWatch.reset();
  TBatchRun* Run = FRun;
  FRun = nullptr;
  const TBatchTotals Totals = Run->Totals();
  const QStringList Trashed = Run->TrashedSources();
  // Deleted later rather than now, because this slot runs from the batch's own Finished signal.
  Run->deleteLater();
  FBusyTimer->stop();
  const bool Cancelled = FCancelled;
  if (Cancelled) {
    FModel->CancelUnfinished();
  } else {
    // Only a batch that was not cancelled records its format for the repeat question.
    FConvertedFormat = FormatText();
  }
  ReportBatchEnd(Cancelled, Totals, Trashed);
  ApplyState();
  emit BatchFinished();
}

void TfrmMain::ReportBatchEnd(bool ACancelled, const TBatchTotals& ATotals, const QStringList& ATrashed) {
  const int Done = ATotals.Done, Damaged = ATotals.Damaged;
  // Files missing at the start count as failures, though they never reached the batch.
  const int AFailed = ATotals.Failed + static_cast<int>(FMissing.size());
  QStringList Troubles;
  if (AFailed > 0) Troubles << QString("%1 failed").arg(AFailed);
  if (Damaged > 0) Troubles << QString("%1 damaged").arg(Damaged);
  QString State = ACancelled ? "Job Canceled" : "Done";
  if (!ACancelled && !Troubles.isEmpty()) State = "Done, " + Troubles.join(", ");
  SetCaption(State);
  // Stopped files count as ended in the batch's audio; the bar shows what was converted.
  const int Files = ATotals.Files + static_cast<int>(FMissing.size());
  // A cancelled batch shows the share of files converted; for example, 3 done and 1 damaged of 8
  // files gives 500, half the bar.
  pbOverall->setValue(ACancelled ? (Files > 0 ? (Done + Damaged) * 1000 / Files : 0) : 1000);
  QString Status = QString("%1 converted").arg(Done);
  if (Damaged > 0) Status += QString(", %1 from damaged input").arg(Damaged);
  Status += QString(", %1 failed").arg(AFailed);
  if (ATotals.Stopped > 0)
    Status += QString(FSettings.KeepStopped ? ", %1 canceled" : ", %1 canceled (no output)").arg(ATotals.Stopped);
  QStringList TrashedNames;
  for (const QString& Source : ATrashed) TrashedNames << QFileInfo(Source).fileName();
  if (!ATrashed.isEmpty()) Status += QString(", %1 source(s) moved to the trash").arg(ATrashed.size());
  lblTimeLeft->setText(Status);
  lblTimeLeft->setToolTip(ATrashed.isEmpty() ? QString() : "Moved to the trash: " + TrashedNames.join(", "));
  // Shown only when something was written and its folder is known.
  btnOpenOutput->setVisible(Done + Damaged > 0 && !FLastOutputFolder.isEmpty());

  QString Body = QString("%1 file(s) converted").arg(Done);
  if (!Troubles.isEmpty()) Body += ", " + Troubles.join(", ");
  if (!ATrashed.isEmpty()) Body += "\nMoved to the trash: " + TrashedNames.join(", ");
  FNotifier->Notify(ACancelled ? "Pemmet: conversion stopped" : "Pemmet: conversion done", Body);

  // The failures box opens only when something failed, and it lists the failed rows with their
  // messages.
  if (AFailed == 0) return;
  QStringList Lines;
  for (int R = 0; R < FModel->Count(); ++R) {
    const TFileRow& Row = FModel->Row(R);
    if (Row.Status == TRowStatus::Failed) Lines << Row.Path() + ": " + Row.Message;
  }
  FServices->ShowFailures(this, "Conversion failures", QString("%1 file(s) could not be converted.").arg(AFailed),
                          Lines);
}

// ---------------------------------------------------------------------------
// Folders and links

void TfrmMain::btnFolderChangeClick() {
  const QString Folder = FServices->ChooseFolder(this, "Select an Output Folder:", OutputFolderText());
  // Cancelling the chooser leaves the folder as it was.
  if (!Folder.isEmpty()) txtOutput->setText(Folder);
}

void TfrmMain::btnBrowseClick() { FServices->OpenUrl(QUrl::fromLocalFile(OutputFolderText())); }

void TfrmMain::OpenDocumentation() { FServices->OpenUrl(DocumentationUrl()); }

void TfrmMain::ShowProducts() {
  // An open products window is shown and raised again; a new one is made only when none is held.
  if (!FProducts) {
    FProducts = new TfrmProducts(this);
    FProducts->setAttribute(Qt::WA_DeleteOnClose);
  }
  FProducts->show();
  FProducts->raise();
}
