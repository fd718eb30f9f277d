// The window on the keyboard: the Tab chain through every control, the shortcuts, the
// empty list's hint, and closing in one go.
#include <QAbstractItemView>
#include <QLabel>
#include <QHeaderView>
#include <QMessageBox>
#include <QTableView>

#include <functional>

#include "About.h"
#include "WindowFixture.h"

namespace {

QStringList TabChain(QWidget& AWindow, QWidget* AFirst, Qt::KeyboardModifiers AModifiers) {
  AFirst->setFocus(Qt::TabFocusReason);
  QStringList Names{AFirst->objectName()};
  for (int I = 0; I < 40; ++I) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &AWindow, Qt::Key_Tab, AModifiers);
    QWidget* Focus = QApplication::focusWidget();
    if (!Focus || Focus == AFirst) break;
    Names << Focus->objectName();
  }
  return Names;
}

// With twenty rows listed, Tab leaves the list for the next control instead of moving
// from cell to cell, and the chain reaches every control in reading order; Shift+Tab
// walks it back.
TEST_F(WindowTest, TabReachesEveryControlWithTwentyRows) {
  Open();
  QStringList Files;
  for (int I = 0; I < 20; ++I) Files << Tone("tab/t" + std::to_string(I) + ".wav", 0.1);
  AddFiles(Files);
  ASSERT_EQ(Model().Count(), 20);
  Window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  auto* List = Control<QTableView>("lvFiles");
  EXPECT_FALSE(List->tabKeyNavigation());
  List->setCurrentIndex(Model().index(3, 0));

  const QStringList Forward = {"btnOpen",   "btnAddFolder",  "btnConvert", "selFormat", "selBitrate",
                               "lnkMore",   "lnkWebsite",    "lvFiles",    "txtOutput", "btnFolderChange",
                               "btnBrowse", "chkSameFolder", "btnSettings"};
  EXPECT_EQ(TabChain(*Window, Button("btnOpen"), Qt::NoModifier).join(' ').toStdString(), Forward.join(' ').toStdString());
  QStringList Backward = Forward.mid(1);
  std::reverse(Backward.begin(), Backward.end());
  Backward.prepend("btnOpen");
  EXPECT_EQ(TabChain(*Window, Button("btnOpen"), Qt::ShiftModifier).join(' ').toStdString(),
            Backward.join(' ').toStdString());

  // After a batch the two buttons it brings join the chain's end.
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  const QStringList After = TabChain(*Window, Button("btnOpen"), Qt::NoModifier);
  EXPECT_EQ(After.mid(After.size() - 2).join(' ').toStdString(), "btnClearFinished btnOpenOutput");

  // Return on a link follows it.
  Control<QLabel>("lnkWebsite")->setFocus();
  QTest::keyClick(Control<QLabel>("lnkWebsite"), Qt::Key_Return);
  EXPECT_EQ(Services.Opened, QList<QUrl>{DocumentationUrl()});
}

// Each shortcut does its job, from wherever the focus is in the window.
TEST_F(WindowTest, EachShortcutDoesItsJob) {
  const QString A = Tone("keys/a.wav", 0.3), B = Tone("keys/b.wav", 0.3), C = Tone("keys/c.wav", 0.3);
  const QString Long = Tone("keys/long.wav", 30, 44100, 2);
  const struct {
    const char* Keys;
    QKeySequence Sequence;
    QStringList Listed;
    std::function<void()> Check;
  } Cases[] = {
      {"Ctrl+O", QKeySequence(Qt::CTRL | Qt::Key_O), {},
       [this] { EXPECT_EQ(Services.FileCaptions, QStringList{"Add Files"}); }},
      {"Ctrl+Shift+O", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), {},
       [this] { EXPECT_EQ(Services.FolderCaptions, QStringList{"Select a Folder to Add:"}); }},
      {"F1", QKeySequence(Qt::Key_F1), {},
       [this] { EXPECT_EQ(Services.Opened, QList<QUrl>{DocumentationUrl()}); }},
      {"Ctrl+A", QKeySequence::SelectAll, {A, B, C},
       [this] {
         EXPECT_EQ(Control<QTableView>("lvFiles")->selectionModel()->selectedRows().size(), 3);
       }},
      {"Delete", QKeySequence::Delete, {A, B, C},
       [this] {
         ASSERT_EQ(Model().Count(), 2);
         EXPECT_EQ(Model().Row(0).Name, "a.wav");
         EXPECT_EQ(Model().Row(1).Name, "c.wav");
       }},
      {"Ctrl+Return", QKeySequence(Qt::CTRL | Qt::Key_Return), {A},
       [this] {
         EXPECT_TRUE(Window->Converting());
         ASSERT_TRUE(WaitBatchEnd());
         EXPECT_EQ(StatusOf(0), "Done");
       }},
      {"Escape", QKeySequence(Qt::Key_Escape), {Long},
       [this] {
         ASSERT_TRUE(WaitBatchEnd());
         EXPECT_EQ(Caption(), "Pemmet \u2014 Job Canceled");
       }},
      {"Ctrl+Q", QKeySequence(Qt::CTRL | Qt::Key_Q), {},
       [this] { EXPECT_FALSE(Window->isVisible()); }},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Keys);
    Services = TFakeServices();
    Open();
    if (!K.Listed.isEmpty()) AddFiles(K.Listed);
    Window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
    auto* List = Control<QTableView>("lvFiles");
    if (K.Sequence == QKeySequence::Delete) {
      List->setFocus();
      List->selectionModel()->select(Model().index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    } else {
      Button("btnBrowse")->setFocus();
    }
    if (K.Sequence == QKeySequence(Qt::Key_Escape)) {
      ClickConvert();
      ASSERT_TRUE(Window->Converting());
    }
    QTest::keySequence(QApplication::focusWidget(), K.Sequence);
    K.Check();
    Close();
  }
}

// The empty list says what to do; a list with rows does not.
TEST_F(WindowTest, TheEmptyListSaysWhatToDo) {
  Open();
  auto* List = Control<QTableView>("lvFiles");
  auto Marks = [List] {
    const QImage Picture = List->viewport()->grab().toImage();
    const QRgb Ground = Picture.pixel(2, Picture.height() - 3);
    int Count = 0;
    const int Mid = Picture.height() / 2;
    for (int Y = Mid - 10; Y <= Mid + 10; ++Y)
      for (int X = 0; X < Picture.width(); ++X) Count += Picture.pixel(X, Y) != Ground;
    return Count;
  };
  EXPECT_GT(Marks(), 50) << "the hint is drawn in the middle of the empty list";
  AddFiles({Tone("hint/a.wav", 0.2)});
  EXPECT_EQ(Marks(), 0) << "no hint once files are listed";
}

// After a batch with failures, whose box stays open, one close quits: the box goes
// with the window.
TEST_F(WindowTest, OneCloseQuitsWithAFailuresBoxOpen) {
  Open();
  auto* Box = new QMessageBox(QMessageBox::Warning, "Conversion failures", "1 file(s) could not be converted.",
                              QMessageBox::Ok, Window.get());
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Box));
  EXPECT_TRUE(Window->close());
  EXPECT_FALSE(Window->isVisible());
  for (QWidget* Top : QApplication::topLevelWidgets()) EXPECT_FALSE(Top->isVisible()) << Top->objectName().toStdString();
}

}  // namespace
