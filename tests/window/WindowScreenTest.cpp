// The window on small screens, at the scale this process runs at (QT_SCALE_FACTOR):
// its smallest size and its first size fit the screens it is used on.
#include "WindowFixture.h"

namespace {

struct TScreenCase {
  const char* Screen;
  QSize Pixels;
  qreal Scale;
};

// Room the desktop takes from a screen in device pixels at scale 1: a panel, the
// window's caption and its frame.
const QSize DesktopTakes(16, 80);

const TScreenCase Screens[] = {
    {"1024x600", {1024, 600}, 1},
    {"1366x768", {1366, 768}, 1},
    {"1366x768 at scale 2", {1366, 768}, 2},
    {"2732x1536 at scale 2", {2732, 1536}, 2},
};

QSize RoomOn(const TScreenCase& AScreen) {
  return QSize(static_cast<int>(AScreen.Pixels.width() / AScreen.Scale),
               static_cast<int>(AScreen.Pixels.height() / AScreen.Scale)) -
         DesktopTakes;
}

// The window shrinks to fit each screen of its scale: the list gives up rows and the
// banner its height, every control stays on the screen.
TEST_F(WindowTest, TheSmallestSizeFitsSmallScreens) {
  Open();
  const qreal Scale = Window->devicePixelRatioF();
  Window->resize(1, 1);
  QApplication::processEvents();
  const QSize Smallest = Window->size();
  int Checked = 0;
  for (const TScreenCase& S : Screens) {
    if (!qFuzzyCompare(S.Scale, Scale)) continue;
    ++Checked;
    const QSize Room = RoomOn(S);
    EXPECT_LE(Smallest.width(), Room.width()) << S.Screen;
    EXPECT_LE(Smallest.height(), Room.height()) << S.Screen;
  }
  EXPECT_GT(Checked, 0) << "no screen of scale " << Scale;
  for (const char* Name : {"btnOpen", "btnConvert", "txtOutput", "btnBrowse", "chkSameFolder"}) {
    auto* Control = Window->findChild<QWidget*>(Name);
    ASSERT_NE(Control, nullptr) << Name;
    const QRect InWindow(Control->mapTo(Window.get(), QPoint(0, 0)), Control->size());
    EXPECT_TRUE(Window->rect().contains(InWindow)) << Name << " lies within the smallest window";
  }
}

// The first size, with no size kept, leaves room for the frame and the panel on a
// small screen and is the usual one on a larger screen.
TEST(FirstSize, FitsTheScreen) {
  const QSize Frame(16, 48);
  for (const TScreenCase& S : Screens) {
    const QSize Room(static_cast<int>(S.Pixels.width() / S.Scale), static_cast<int>(S.Pixels.height() / S.Scale));
    const QRect Available(QPoint(0, 0), Room - QSize(0, 32));  // a panel
    const QSize First = TfrmMain::FitToScreen(QSize(TfrmMain::FirstWidth, TfrmMain::FirstHeight), Available, Frame);
    EXPECT_LE(First.width() + Frame.width(), Available.width()) << S.Screen;
    EXPECT_LE(First.height() + Frame.height(), Available.height()) << S.Screen;
    if (Available.width() >= 1000 && Available.height() >= 700) {
      EXPECT_EQ(First, QSize(TfrmMain::FirstWidth, TfrmMain::FirstHeight)) << S.Screen;
    }
  }
}

}  // namespace
