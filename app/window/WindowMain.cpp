// pemmet: the window. "pemmet FILE..." starts with those files and folders listed.
#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>

#include "About.h"
#include "DemoMedia.h"
#include "MainWindow.h"
#include "PictureWindow.h"
#include "Platform.h"
#include "ShotScript.h"

namespace {

void Usage() {
  std::printf(
      "Usage: pemmet [FILE|FOLDER]...\n"
      "       pemmet --demo              lists a built-in example chord\n"
      "       pemmet --screenshots DIR [dark|screen]\n"
      "                                  pictures of the window at work, as PNG files\n");
}

}  // namespace

int main(int argc, char** argv) {
  Platform::KeepHeapsCompact();
  QApplication App(argc, argv);
  QApplication::setApplicationName(ProductTitle);
  // No display name: the desktop would add it to every caption, which names Pemmet already.
  QApplication::setDesktopFileName("pemmet");
  QApplication::setWindowIcon(ApplicationIcon());

  // Everything after the program name. value(0) gives a default instead of failing when the list
  // is empty.
  QStringList Args = QApplication::arguments().mid(1);
  if (Args.value(0) == "--help" || Args.value(0) == "-h") {
    Usage();
    return 0;
  }
  if (Args.value(0) == "--screenshots") {
    // Accepts either "--screenshots DIR" or "--screenshots DIR VARIANT". Any other count prints
    // the usage and exits with 2. value(2) supplies a default when no variant is given.
    if (Args.size() != 2 && Args.size() != 3) {
      Usage();
      return 2;
    }
    return RunScreenshots(Args[1], Args.value(2));
  }
  // Declared outside the demo branch so the temporary folder and the WAV written into it live as
  // long as the window does. QTemporaryDir removes the folder when main returns.
  QTemporaryDir Example;
  if (Args.value(0) == "--demo") {
    const QString File = Example.filePath("Pemmet example chord.wav");
    if (!Example.isValid() || !WriteDemoWav(File.toStdString(), 8.0)) {
      std::fprintf(stderr, "pemmet: cannot write the example file\n");
      return 1;
    }
    Args = {File};
  }

  TWindowOptions Options;
  Options.Files = Args;
  TDesktopServices Services;
  Options.Services = &Services;
  bool ShowPicture = false;
  {
    TfrmMain Window(Options);
    Window.show();
    App.exec();
    ShowPicture = Window.ShowPictureAtClose();
  }
  if (ShowPicture) {
    // The callback captures Services by reference. That is sound because Services outlives Splash.
    TfrmSplash Splash([&Services] { Services.OpenUrl(DocumentationUrl()); });
    Splash.exec();
  }
  return 0;
}
