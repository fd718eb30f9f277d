// The window's controls, its settings, its links, and the picture and product windows.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>

#include <filesystem>
#include <fstream>

#include "About.h"
#include "MediaFilter.h"
#include "PictureWindow.h"
#include "ProductList.h"
#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

// Without an installed theme icon (as here) the program's own pictures serve, at
// every size the packages install.
TEST_F(WindowTest, TheProgramHasItsIconWithoutAnInstalledTheme) {
  // The icon is checked at 16, 48 and 256 pixels.
  const QIcon Icon = ApplicationIcon();
  ASSERT_FALSE(Icon.isNull());
  for (int Size : {16, 48, 256}) {
    // A pixmap can come back smaller than asked when no picture of that size exists, so the size
    // is compared exactly.
    const QImage Picture = Icon.pixmap(QSize(Size, Size)).toImage();
    EXPECT_EQ(Picture.size(), QSize(Size, Size)) << Size;
    // Drawn, not blank: some pixel is opaque.
    bool Opaque = false;
    // Both loops stop at the first pixel with alpha 255.
    for (int Y = 0; Y < Picture.height() && !Opaque; ++Y)
      for (int X = 0; X < Picture.width() && !Opaque; ++X) Opaque = qAlpha(Picture.pixel(X, Y)) == 255;
    EXPECT_TRUE(Opaque) << Size;
  }
}

// Checks texts, tooltips, mnemonics, accessibility, the format and rate choices, and the file
// list's columns on a newly opened window.
TEST_F(WindowTest, EveryControlHasItsTextAndHint) {
  Open();
  EXPECT_EQ(Caption(), "Pemmet");
  EXPECT_FALSE(Window->ShowPictureAtClose()) << "by default the program ends with its window";
  // A "&" in a text marks the mnemonic letter.
  const struct {
    const char* Name;
    QString Text, Hint;
  } Buttons[] = {
      {"btnOpen", "&Add...", "Add one or more audio or video files to the list"},
      {"btnConvert", "&Convert!", "Convert all the videos from the list"},
      {"btnFolderChange", "C&hange", "Choose the folder the MP3 files go to"},
      {"btnBrowse", "B&rowse", "Open the output folder in the file manager"},
      {"btnAddFolder", "Add &Folder...", "Add every media file of a folder and its subfolders"},
      {"btnClearFinished", "Clear fi&nished", "Take the converted, failed and skipped files off the list"},
      {"btnSettings", "&Settings...", "Output folder, names from tags, existing outputs, quality, tags and parallel jobs"},
  };
  for (const auto& B : Buttons) {
    EXPECT_EQ(Button(B.Name)->text(), B.Text) << B.Name;
    EXPECT_EQ(Button(B.Name)->toolTip(), B.Hint) << B.Name;
    EXPECT_TRUE(Button(B.Name)->isVisible()) << B.Name;
  }
  // btnOpenOutput is checked for its icon only. It stays hidden until a batch ends, so the
  // visibility loop above leaves it out.
  for (const char* Name : {"btnOpen", "btnAddFolder", "btnConvert", "btnOpenOutput"})
    EXPECT_FALSE(Button(Name)->icon().isNull()) << Name << " has an icon without an installed theme";
  // A label names the control its mnemonic moves to.
  const struct {
    const char* Name;
    QString Text;
    const char* Buddy;
  } Labels[] = {{"StaticText1", "Output Forma&t:", "selFormat"},
                {"lblBitrate", "&Bit rate:", "selBitrate"},
                {"StaticText2", "Output F&older:", "txtOutput"}};
  for (const auto& L : Labels) {
    EXPECT_EQ(Control<QLabel>(L.Name)->text(), L.Text);
    ASSERT_NE(Control<QLabel>(L.Name)->buddy(), nullptr) << L.Name;
    EXPECT_EQ(Control<QLabel>(L.Name)->buddy()->objectName(), L.Buddy);
  }
  EXPECT_TRUE(Control<QLabel>("lnkMore")->text().contains(">More Software<"));
  EXPECT_TRUE(Control<QLabel>("lnkWebsite")->text().contains(">Website<"));
  // Every control tells assistive tools its name and what it does, never only its value.
  for (const char* Name : {"Image1", "btnOpen", "btnAddFolder", "btnConvert", "selFormat", "selBitrate", "btnSettings", "lnkMore",
                           "lnkWebsite", "lvFiles", "txtOutput", "btnFolderChange", "btnBrowse", "chkSameFolder",
                           "btnClearFinished", "pbOverall", "lblTimeLeft", "btnOpenOutput"}) {
    // Both the accessible name and the accessible description must be set.
    auto* Widget = Control<QWidget>(Name);
    EXPECT_FALSE(Widget->accessibleName().isEmpty()) << Name;
    EXPECT_FALSE(Widget->accessibleDescription().isEmpty()) << Name;
  }
  EXPECT_EQ(Control<QWidget>("selBitrate")->accessibleName(), "Bit rate");
  auto* Format = Control<QComboBox>("selFormat");
  EXPECT_EQ(Format->itemText(0), "MP3 MPEG Layer-3 (*.mp3)");
  EXPECT_EQ(Format->currentText(), "MP3 MPEG Layer-3 (*.mp3)");
  auto* Bitrate = Control<QComboBox>("selBitrate");
  QStringList Choices;
  for (int I = 0; I < Bitrate->count(); ++I) Choices << Bitrate->itemText(I);
  // 1 + 7 + 10 + 7 gives 25 entries.
  EXPECT_EQ(Choices.size(), 1 + 7 + 10 + 7) << "Source, 7 constant rates, V0 to V9, 7 average rates";
  for (const char* Choice : {"Source", "96 kbit/s CBR", "320 kbit/s CBR", "VBR V0 (about 245 kbit/s)",
                             "VBR V9 (about 65 kbit/s)", "ABR 192 kbit/s"})
    EXPECT_TRUE(Choices.contains(Choice)) << Choice;
  EXPECT_EQ(Bitrate->currentIndex(), 0) << "Source by default";
  EXPECT_TRUE(Control<QLineEdit>("txtOutput")->isReadOnly());
  EXPECT_EQ(Control<QCheckBox>("chkSameFolder")->text(), "&Use the same directory to the source file");
  EXPECT_TRUE(Control<QCheckBox>("chkSameFolder")->isEnabled());

  auto* List = Control<QTableView>("lvFiles");
  QStringList Columns;
  // Headers are read from the model, so the check holds whatever the view shows.
  for (int C = 0; C < List->model()->columnCount(); ++C) Columns << List->model()->headerData(C, Qt::Horizontal).toString();
  EXPECT_EQ(Columns, (QStringList{"Source", "Status", "Path", "Length", "Quality", "Output"}));
  EXPECT_TRUE(List->showGrid());
  EXPECT_EQ(List->selectionBehavior(), QAbstractItemView::SelectRows);
  // The row height has a floor of 22 pixels.
  EXPECT_GE(List->verticalHeader()->defaultSectionSize(), 22);
}

// The open dialog offers what the libraries read, and takes several files at once;
// a file without sound is listed as skipped, after the files that convert.
TEST_F(WindowTest, TheOpenDialogOffersEveryReadableExtension) {
  // The text file is added between the two sound files, yet it must end up in row 2, after the
  // files that convert.
  const QString A = Tone("open/a.wav", 0.2), B = Tone("open/b.wav", 0.2);
  const QString Text = QString::fromStdString(Dir.File("open/readme.txt"));
  WriteTextFile(Text.toStdString(), "words\n");
  Open();
  AddFiles({A, Text, B});
  // One filter means one open-dialog call for all three files.
  ASSERT_EQ(Services.Filters.size(), 1);
  const QString Filter = Services.Filters[0];
  // A pattern must follow either a space or the opening parenthesis and be followed by a space, so
  // it is matched as a whole entry of the list.
  for (const char* Pattern : {"*.ogg", "*.flac", "*.wav", "*.mp3", "*.mp2", "*.mkv", "*.m4a", "*.avi", "*.opus"})
    EXPECT_TRUE(Filter.contains(QString(" ") + Pattern + " ") || Filter.contains(QString("(") + Pattern + " "))
        << Pattern;
  EXPECT_TRUE(Filter.startsWith("All Supported Files ("));
  EXPECT_TRUE(Filter.endsWith(";;All files (*)"));
  // The readable-extension list holds each extension only once.
  EXPECT_EQ(ReadableExtensions().count("wav"), 1) << "each extension once";
  ASSERT_EQ(Model().Count(), 3);
  EXPECT_EQ(StatusOf(0), "Ready");
  EXPECT_EQ(StatusOf(1), "Ready");
  EXPECT_EQ(Model().Row(2).Name, "readme.txt");
  EXPECT_EQ(StatusOf(2), "Skipped: no sound") << "a file named by hand and left out is named";
}

// Read at start, written at close: the shared keys, the window's own, and every
// other line of the file as it was.
TEST_F(WindowTest, SettingsRoundTrip) {
  // The file holds a comment line and a foreign section, and both must survive the window's write
  // at close.
  const std::string First = Dir.File("first"), Chosen = Dir.File("chosen");
  WriteTextFile(Program + "/conf.ini",
                "; kept\n[Main]\nstrOutput=" + First + "\nbooSameFolder=0\nintBitrate=192\nbooShowPicture=0\n"
                "[Other]\nkey=value\n");
  Open();
  auto* Output = Control<QLineEdit>("txtOutput");
  EXPECT_EQ(Output->text().toStdString(), First);
  EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), "192 kbit/s CBR");
  EXPECT_FALSE(Window->ShowPictureAtClose());

  // The first chooser is cancelled (empty answer); the second, opened by double-clicking the
  // output field, returns Chosen.
  Services.FolderAnswers = {QString(), QString::fromStdString(Chosen)};
  Button("btnFolderChange")->click();
  EXPECT_EQ(Output->text().toStdString(), First) << "a cancelled chooser changes nothing";
  QTest::mouseDClick(Output, Qt::LeftButton);
  EXPECT_EQ(Services.FolderCaptions, (QStringList{"Select an Output Folder:", "Select an Output Folder:"}));
  // Both choosers start at First, because the cancelled one changed nothing.
  EXPECT_EQ(Services.FolderStarts, (QStringList{QString::fromStdString(First), QString::fromStdString(First)}))
      << "the chooser opens at the output folder";
  EXPECT_EQ(Output->text().toStdString(), Chosen);
  Control<QCheckBox>("chkSameFolder")->click();
  Control<QComboBox>("selBitrate")->setCurrentIndex(Control<QComboBox>("selBitrate")->findText("320 kbit/s CBR"));
  // The size set here must come back as strWindow and be restored by the next window.
  Window->resize(700, 520);
  Close();

  const std::string Text = ReadSettings();
  for (const std::string& Line : {std::string("; kept"), "strOutput=" + Chosen, std::string("booSameFolder=1"),
                                  std::string("intBitrate=320"), std::string("booShowPicture=0"),
                                  std::string("[Other]\nkey=value")})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << " in\n" << Text;
  EXPECT_NE(Text.find("strWindow="), std::string::npos);

  Open();
  EXPECT_EQ(Control<QLineEdit>("txtOutput")->text().toStdString(), Chosen);
  EXPECT_TRUE(Control<QCheckBox>("chkSameFolder")->isChecked());
  EXPECT_EQ(Window->size(), QSize(700, 520)) << "the window's size is remembered";

  // A variable rate is remembered by its level.
  auto* Bitrate = Control<QComboBox>("selBitrate");
  // A VBR choice is stored as its level, here 2, rather than as a rate.
  Bitrate->setCurrentIndex(Bitrate->findText("VBR V2 (about 190 kbit/s)"));
  Close();
  EXPECT_NE(ReadSettings().find("intVbrQuality=2"), std::string::npos) << ReadSettings();
  Open();
  EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), "VBR V2 (about 190 kbit/s)");
}

// Website, the banner, Browse and "More Software" reach the desktop or the product list.
TEST_F(WindowTest, LinksOpenTheirPlaces) {
  Open();
  // The link signal is emitted directly with "#". The result below shows that the page opened does
  // not depend on that argument.
  Control<QLabel>("lnkWebsite")->linkActivated("#");
  auto* Banner = Control<QWidget>("Image1");
  QTest::mouseClick(Banner, Qt::LeftButton, Qt::NoModifier, Banner->rect().center());
  // Two openings: one for the website link and one for the banner click. Both must lead to a
  // README file that exists on disk.
  ASSERT_EQ(Services.Opened.size(), 2);
  for (const QUrl& Url : Services.Opened) {
    EXPECT_EQ(Url, DocumentationUrl());
    EXPECT_TRUE(Url.isLocalFile() && QFileInfo::exists(Url.toLocalFile())) << Url.toString().toStdString();
  }
  Button("btnBrowse")->click();
  EXPECT_EQ(Services.Opened.last(), QUrl::fromLocalFile(QString::fromStdString(Out)));

  Control<QLabel>("lnkMore")->linkActivated("#");
  // The product list is a non-modal child window found by its object name, with one label per
  // product line.
  auto* Products = Window->findChild<TfrmProducts*>("frmProducts");
  ASSERT_NE(Products, nullptr);
  EXPECT_TRUE(Products->isVisible());
  EXPECT_FALSE(Products->isModal());
  QStringList Lines;
  for (QLabel* Label : Products->findChildren<QLabel*>()) Lines << Label->text();
  ASSERT_EQ(Lines.size(), 3);
  EXPECT_TRUE(Lines[0].startsWith("<b>pemmet</b>"));
  EXPECT_TRUE(Lines[1].startsWith("<b>pemmet-convert</b>"));
  EXPECT_TRUE(Lines[2].contains("engine"));
}

// After a batch the status bar offers the output folder.
TEST_F(WindowTest, TheOutputFolderIsOfferedAfterABatch) {
  Open();
  AddFiles({Tone("offer/a.wav", 0.3)});
  // The button stays hidden until a batch has ended.
  auto* OpenOutput = Button("btnOpenOutput");
  EXPECT_FALSE(OpenOutput->isVisible());
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  EXPECT_TRUE(OpenOutput->isVisible());
  OpenOutput->click();
  EXPECT_EQ(Services.Opened.last(), QUrl::fromLocalFile(QString::fromStdString(Out)));
}

// An installed window opens the README installed beside it, found through its own
// folder; a window run from its build folder opens the source tree's.
TEST(Documentation, InstalledProgramOpensTheInstalledReadme) {
  TTempDir Prefix;
  // The trailing "/" marks the path as a folder for DocumentationUrlFor.
  const QString Bin = QString::fromStdString(Prefix.File("bin")) + "/";
  fs::create_directories(Bin.toStdString());
  // With nothing installed, the URL points to a README.md that exists; this is the build's
  // fallback.
  const QUrl Source = DocumentationUrlFor(Bin);  // nothing installed yet
  EXPECT_TRUE(Source.isLocalFile() && QFileInfo::exists(Source.toLocalFile())) << Source.toString().toStdString();
  EXPECT_TRUE(Source.toLocalFile().endsWith("/README.md"));

  fs::create_directories(Prefix.File("share/doc/pemmet"));
  std::ofstream(Prefix.File("share/doc/pemmet/README.md")) << "# Pemmet\n";
  // A bin folder under another prefix still gets the fallback. Only the prefix that holds
  // share/doc/pemmet switches to the installed copy.
  EXPECT_EQ(DocumentationUrlFor(QString::fromStdString(Prefix.File("elsewhere/bin/"))), Source);
  const QUrl Installed = DocumentationUrlFor(Bin);
  EXPECT_NE(Installed, Source);
  // It is compared against the canonical path, so links in the temporary path resolve the same
  // way.
  EXPECT_EQ(Installed, QUrl::fromLocalFile(QFileInfo(QString::fromStdString(Prefix.File("share/doc/pemmet/README.md")))
                                               .canonicalFilePath()));
}

// The goodbye picture holds its whole text, and goes by itself within two seconds.
TEST(PictureWindow, HoldsItsWholeTextAndGoesWithinTwoSeconds) {
  // Built with a null picture callback; only the picture and the timing are checked here.
  TfrmSplash Splash(nullptr);
  const QImage Picture = Splash.findChild<QLabel*>("imgPicture")->pixmap().toImage();
  ASSERT_FALSE(Picture.isNull());
  // The text is the only pure white; the waves behind it are faint.
  int LastWhite = -1;
  for (int Y = 0; Y < Picture.height(); ++Y)
    for (int X = 0; X < Picture.width(); ++X)
      if (qRed(Picture.pixel(X, Y)) > 245 && qGreen(Picture.pixel(X, Y)) > 245 && qBlue(Picture.pixel(X, Y)) > 245)
        LastWhite = std::max(LastWhite, X);
  EXPECT_GT(LastWhite, Picture.width() / 2) << "the text is drawn";
  EXPECT_LT(LastWhite, Picture.width() - 8) << "the text ends before the picture does";

  QElapsedTimer Clock;
  Clock.start();
  Splash.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Splash.isVisible(); }, 5000));
  // This allows 300 ms beyond two seconds for the event loop to hide the window.
  EXPECT_LE(Clock.elapsed(), 2300);
}

// The picture window goes on its button, on Escape, and by itself.
TEST(PictureWindow, ClosesThreeWays) {
  // Button and Escape use 0 as the delay. The "by itself" case does nothing, so only its 150 ms
  // delay can close the window within the 3 s wait.
  const struct {
    const char* Way;
    int CloseAfterMs;
    std::function<void(TfrmSplash&)> Act;
  } Cases[] = {
      {"button", 0, [](TfrmSplash& S) { S.findChild<QPushButton*>("btnClose")->click(); }},
      {"Escape", 0, [](TfrmSplash& S) { QTest::keyClick(&S, Qt::Key_Escape); }},
      {"by itself", 150, [](TfrmSplash&) {}},
  };
  for (const auto& C : Cases) {
    // The constructor's callback counts clicks on the picture, and each case expects exactly one.
    int Clicks = 0;
    TfrmSplash Splash([&] { ++Clicks; }, C.CloseAfterMs);
    Splash.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Splash)) << C.Way;
    auto* Picture = Splash.findChild<QLabel*>("imgPicture");
    QTest::mouseClick(Picture, Qt::LeftButton);
    EXPECT_EQ(Clicks, 1) << "a click on the picture opens the page";
    C.Act(Splash);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Splash.isVisible(); }, 3000)) << C.Way;
  }
}

}  // namespace
