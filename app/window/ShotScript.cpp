/*
 * Drives the main window through scripted scenes and saves each one as a PNG. It writes demo WAV
 * files and a settings file into a temporary folder, starts the window with services that answer
 * Yes and show nothing, and finds buttons and dialogs by object name. Each step waits, while
 * processing events, until the window reaches a state, then shoots it; any failed wait or save
 * makes the run return 1. The variant picks the scenes: the screen-sized window, the Opus format,
 * a dark theme while converting, or the full sequence from an empty list to damaged rows.
 */
#include "ShotScript.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QPainter>
#include <QAction>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "DemoMedia.h"
#include "FileListModel.h"
#include "MainWindow.h"

namespace {

// Answers every question with Yes and keeps every message box off the pictures.
class TScriptServices : public TDesktopServices {
public:
  // Messages and failure lists are dropped; only errors reach stderr.
  void Inform(QWidget*, const QString&, const QString&) override {}
  void ShowError(QWidget*, const QString& AText) override { std::fprintf(stderr, "%s\n", qPrintable(AText)); }
  bool Ask(QWidget*, const QString&, const QString&) override { return true; }
  void ShowFailures(QWidget*, const QString&, const QString&, const QStringList&) override {}
  bool OpenUrl(const QUrl&) override { return true; }
};

class TNoNotifier : public TNotifier {
public:
  void Notify(const QString&, const QString&) override {}
};

// Polls ADone, handing the event loop up to 20 ms each turn so the window keeps working. It
// returns false once ATimeoutMs has passed without the condition holding.
bool WaitFor(const std::function<bool()>& ADone, int ATimeoutMs) {
  QElapsedTimer Clock;
  Clock.start();
  while (!ADone()) {
    if (Clock.elapsed() > ATimeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Counts rows that are converting with a percent between AFrom and ATo inclusive, so a shot can
// wait for bars that are visibly part done.
int RowsConverting(const TFileListModel& AModel, int AFrom, int ATo) {
  int Count = 0;
  for (int R = 0; R < AModel.Count(); ++R) {
    const TFileRow& Row = AModel.Row(R);
    Count += Row.Status == TRowStatus::Converting && Row.Percent >= AFrom && Row.Percent <= ATo;
  }
  return Count;
}

// The screen where the window is, cut to its frame; the widget's own drawing when
// the platform cannot read the screen.
bool Shoot(QWidget& AWindow, const QString& AFileName) {
  // A condition that never holds makes this a 300 ms pause with events processed, so pending
  // painting happens first.
  WaitFor([] { return false; }, 300);
  QPixmap Picture;
  // A scaled screen's pixels do not match the window's own: the widget draws itself then.
  if (QScreen* Screen = AWindow.screen(); Screen && AWindow.devicePixelRatioF() == 1.0)
    Picture = Screen->grabWindow(0).copy(AWindow.frameGeometry());
  // Also covers a failed or empty screen grab.
  if (Picture.isNull() || Picture.size().isEmpty()) Picture = AWindow.grab();
  // The virtual display has no window manager to draw the caption: a strip above
  // the picture shows it.
  const int Strip = AWindow.fontMetrics().height() + 10;
  QImage Shot(Picture.width(), Picture.height() + Strip * static_cast<int>(Picture.devicePixelRatio()),
              QImage::Format_RGB32);
  // With a ratio of 1 the pixmap is drawn at its pixel size, under the strip.
  Picture.setDevicePixelRatio(1.0);
  Shot.fill(QColor(0x2b, 0x2b, 0x2b));
  {
    QPainter P(&Shot);
    P.setPen(Qt::white);
    // The strip's height in image pixels: whatever the picture leaves of the image's height.
    const int Scaled = Shot.height() - Picture.height();
    P.drawText(QRect(8, 0, Shot.width() - 16, Scaled), Qt::AlignVCenter | Qt::AlignLeft, AWindow.windowTitle());
    P.drawPixmap(0, Scaled, Picture);
  }
  Shot.setDevicePixelRatio(1.0);
  const bool Saved = Shot.save(AFileName, "PNG");
  std::printf("%s %s\n", Saved ? "wrote" : "could not write", qPrintable(AFileName));
  return Saved;
}

QPalette DarkPalette() {
  QPalette P;
  P.setColor(QPalette::Window, QColor(0x2a, 0x2e, 0x32));
  P.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
  P.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
  P.setColor(QPalette::AlternateBase, QColor(0x23, 0x26, 0x29));
  P.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
  P.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
  P.setColor(QPalette::ButtonText, QColor(0xfc, 0xfc, 0xfc));
  P.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
  P.setColor(QPalette::HighlightedText, QColor(0xfc, 0xfc, 0xfc));
  P.setColor(QPalette::Link, QColor(0x1d, 0x99, 0xf3));
  P.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
  P.setColor(QPalette::Mid, QColor(0x60, 0x60, 0x60));
  return P;
}

// A WAV whose header promises twice the samples it holds: it converts as damaged.
bool WriteCutWav(const QString& AFileName) {
  // A 20 s demo WAV is written, then half of the file is cut away while the header's stated length
  // stays as written.
  if (!WriteDemoWav(AFileName.toStdString(), 20.0)) return false;
  QFile File(AFileName);
  return File.resize(File.size() / 2);
}

}  // namespace

int RunScreenshots(const QString& AFolder, const QString& AVariant) {
  QDir().mkpath(AFolder);
  QTemporaryDir Work;
  if (!Work.isValid()) return 1;
  const QString Media = Work.filePath("media");
  QDir().mkpath(Media);
  QStringList Files;
  // Six files, named for their title tags; Files[3] is the short one reused in the damaged scene.
  const char* const Names[] = {"Morning chord", "Evening chord", "Long chord", "Short chord", "Quiet chord", "Last chord"};
  for (const char* Name : Names) {
    const QString File = Media + "/" + Name + ".wav";
    if (!WriteDemoWav(File.toStdString(), 90.0, Name, "Pemmet Ensemble")) return 1;
    Files << File;
  }
  // The window keeps its settings in the work folder: the user's stay as they are.
  TSettingsPlaces Places{Work.filePath("program").toStdString(), Work.filePath("user").toStdString(),
                         Work.path().toStdString()};
  QDir().mkpath(Work.filePath("program"));
  {
    QFile Ini(Work.filePath("program/conf.ini"));
    if (!Ini.open(QIODevice::WriteOnly)) return 1;
    // With two jobs, two rows convert at once, which the converting shots wait for; strOutput
    // points into the work folder.
    Ini.write(("[Main]\nstrOutput=" + Work.filePath("Converted") + "\nintJobs=2\n").toUtf8());
  }
  TScriptServices Services;
  TNoNotifier Notifier;
  TWindowOptions Options;
  Options.Services = &Services;
  Options.Notifier = &Notifier;
  Options.Places = Places;
  if (AVariant == "dark") {
    QApplication::setStyle("Fusion");
    QApplication::setPalette(DarkPalette());
  }
  TfrmMain Window(Options);
  Window.show();
  if (AVariant == "screen") {
    // The first size the window takes on this screen, with its list filled.
    const QScreen* Screen = Window.screen();
    // The screen's logical size times its ratio names the file: a logical 1280x720 at ratio 1.5
    // gives screen-1920x1080-scale1.5.png.
    const QSize Pixels = Screen->size() * Screen->devicePixelRatio();
    Window.AddPaths(Files);
    const bool Shot = WaitFor([&] { return !Window.Loading() && Window.Model().Count() == Files.size(); }, 20000) &&
                      Shoot(Window, AFolder + QString("/screen-%1x%2-scale%3.png")
                                                  .arg(Pixels.width())
                                                  .arg(Pixels.height())
                                                  .arg(Screen->devicePixelRatio()));
    Window.close();
    return Shot ? 0 : 1;
  }
  auto* Convert = Window.findChild<QPushButton*>("btnConvert");
  TFileListModel& Model = Window.Model();
  if (AVariant == "formats") {
    // Opus chosen: its quality choices, the rows' qualities and names, and the dialog's.
    Window.AddPaths(Files);
    bool Good = WaitFor([&] { return !Window.Loading() && Model.Count() == Files.size(); }, 20000);
    auto* Format = Window.findChild<QComboBox*>("selFormat");
    // The format is chosen by its item data "opus".
    Format->setCurrentIndex(Format->findData(QString("opus")));
    Good = Good && Shoot(Window, AFolder + "/formats.png");
    Window.findChild<QPushButton*>("btnSettings")->click();
    auto* Settings = Window.findChild<QDialog*>("dlgOutputSettings");
    Good = Good && Settings && WaitFor([&] { return Settings->isVisible(); }, 5000) &&
           Shoot(*Settings, AFolder + "/settings-opus.png");
    // The dialog is closed even when a wait or a shot failed.
    if (Settings) Settings->reject();
    Window.close();
    return Good ? 0 : 1;
  }
  if (AVariant == "dark") {
    Window.AddPaths(Files);
    bool Good = WaitFor([&] { return !Window.Loading() && Model.Count() == Files.size(); }, 20000);
    Convert->click();
    Good = Good && WaitFor([&] { return RowsConverting(Model, 15, 85) >= 2; }, 60000) &&
           Shoot(Window, AFolder + "/converting-dark.png");
    Window.close();
    return Good ? 0 : 1;
  }
  // The full sequence, for any other variant.
  bool Good = WaitFor([&] { return Window.isVisible(); }, 5000) && Shoot(Window, AFolder + "/empty.png");

  Window.AddPaths(Files);
  Good = Good && WaitFor([&] { return !Window.Loading() && Model.Count() == Files.size(); }, 20000) &&
         Shoot(Window, AFolder + "/listed.png");

  // The settings with names from a pattern: the preview shows the first files' outputs.
  Window.findChild<QPushButton*>("btnSettings")->click();
  auto* Settings = Window.findChild<QDialog*>("dlgOutputSettings");
  Good = Good && Settings && WaitFor([&] { return Settings->isVisible(); }, 5000);
  if (Good) {
    // A pattern is set so the preview shows the names it makes.
    Settings->findChild<QCheckBox*>("chkPattern")->setChecked(true);
    Settings->findChild<QLineEdit*>("txtPattern")->setText("{artist}/{title}");
    Good = Shoot(*Settings, AFolder + "/settings.png");
    Settings->reject();
  }

  Convert->click();
  Good = Good && WaitFor([&] { return RowsConverting(Model, 15, 85) >= 2; }, 60000) &&
         Shoot(Window, AFolder + "/converting.png");
  Good = Good && WaitFor([&] { return !Window.Converting(); }, 300000) && Shoot(Window, AFolder + "/done.png");

  Convert->click();  // the already-converted question is answered Yes
  Good = Good && WaitFor([&] { return RowsConverting(Model, 20, 90) >= 1; }, 60000);
  // The second click is made while a row is between 20 and 90 percent; the run it ends is shot as
  // cancelled.png.
  if (Good) Convert->click();
  Good = Good && WaitFor([&] { return !Window.Converting(); }, 60000) && Shoot(Window, AFolder + "/cancelled.png");

  // A damaged input and a file with no sound, beside a good one.
  const QString Cut = Media + "/Cut chord.wav", Notes = Media + "/Notes.wav";
  QFile NotesFile(Notes);
  // The notes file is plain text under a .wav name.
  Good = Good && WriteCutWav(Cut) && NotesFile.open(QIODevice::WriteOnly) && NotesFile.write("not sound\n") > 0;
  NotesFile.close();
  auto* ClearList = Window.findChild<QAction*>("Clear1");
  // The list is cleared when the window has that action, so that the count of 3 below counts only
  // the new rows.
  if (ClearList) ClearList->trigger();
  Window.AddPaths({Files[3], Cut, Notes});
  Good = Good && WaitFor([&] { return !Window.Loading() && Model.Count() == 3; }, 20000);
  if (Good) Convert->click();
  Good = Good && WaitFor([&] { return !Window.Converting(); }, 120000) && Shoot(Window, AFolder + "/rows.png");
  Window.close();
  return Good ? 0 : 1;
}
