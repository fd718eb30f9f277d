// The window's folder watch and its source and extras choices: a watched folder's new
// files are listed and converted as they arrive until "Stop"; turning the trash on is
// asked first, and a converted source is then in the trash with the status saying so.
#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>

#include <cstdlib>
#include <filesystem>

#include "OutputSettings.h"
#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

class WindowWatch : public WindowTest {
protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", Dir.File("data").c_str(), 1);
    WindowTest::SetUp();
  }

  TdlgOutputSettings* OpenDialog() {
    Button("btnSettings")->click();
    auto* Dialog = Window->findChild<TdlgOutputSettings*>("dlgOutputSettings");
    EXPECT_NE(Dialog, nullptr);
    return Dialog;
  }

  QAction* WatchAction() {
    auto* Menu = Window->findChild<QMenu*>("mnuFiles");
    EXPECT_NE(Menu, nullptr);
    return Menu ? Menu->findChild<QAction*>("Watch1") : nullptr;
  }

  std::vector<std::string> Parts(const std::string& AFolder) {
    std::vector<std::string> Found;
    for (const auto& Entry : fs::recursive_directory_iterator(AFolder))
      if (Entry.path().filename().string().find(".pemmet.part") != std::string::npos) Found.push_back(Entry.path());
    return Found;
  }
};

// Ticking the trash asks; "No" leaves it off. "Yes" keeps it on, and it is saved with
// the extras' choices, which a flat output folder cannot take.
TEST_F(WindowWatch, TurningTheTrashOnIsAskedAndTheChoicesAreSaved) {
  Open();
  TdlgOutputSettings* Dialog = OpenDialog();
  ASSERT_NE(Dialog, nullptr);
  auto* Trash = Dialog->findChild<QCheckBox*>("chkTrashSources");
  auto* Extras = Dialog->findChild<QCheckBox*>("chkCopyExtras");
  auto* Cover = Dialog->findChild<QCheckBox*>("chkExtractCover");
  ASSERT_TRUE(Trash && Extras && Cover);
  EXPECT_FALSE(Trash->isChecked());
  EXPECT_FALSE(Extras->isEnabled()) << "extras need a structure or a pattern";
  Services.Answers = {false};
  Trash->click();
  EXPECT_EQ(Services.Asked.size(), 1);
  EXPECT_FALSE(Trash->isChecked());
  Services.Answers = {true};
  Trash->click();
  EXPECT_TRUE(Trash->isChecked());
  Dialog->findChild<QCheckBox*>("chkKeepStructure")->setChecked(true);
  EXPECT_TRUE(Extras->isEnabled());
  Extras->setChecked(true);
  Cover->setChecked(true);
  const TBatchSettings Batch = Dialog->Settings().BatchSettings();
  EXPECT_TRUE(Batch.MoveSourcesToTrash);
  EXPECT_TRUE(Batch.CopyExtras);
  EXPECT_TRUE(Batch.ExtractCover);
  Dialog->findChild<QDialogButtonBox*>("btnsSettings")->button(QDialogButtonBox::Ok)->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Close();
  const std::string Text = ReadSettings();
  for (const char* Line : {"booTrashSources=1\n", "booCopyExtras=1\n", "booExtractCover=1\n"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << " in\n" << Text;
}

// Files that arrive in the watched folder are listed and converted; "Stop" ends the
// watch with no part left; each converted source is in the trash, and the status
// names them.
TEST_F(WindowWatch, ArrivingFilesAreConvertedUntilStop) {
  WriteSettings("strOutput=" + Out + "\nbooTrashSources=1\nbooKeepStructure=1\n");
  const std::string Watched = Dir.File("watched");
  fs::create_directories(Watched);
  const QString First = Tone("src/first.wav", 1.0);
  const QString Second = Tone("src/second.wav", 1.5);
  Open();
  Services.FolderAnswers = {QString::fromStdString(Watched)};
  QAction* Watch = WatchAction();
  ASSERT_NE(Watch, nullptr);
  Watch->trigger();
  ASSERT_TRUE(Window->Converting()) << Services.Errors.join("\n").toStdString();
  EXPECT_EQ(Button("btnConvert")->text(), "&Stop");
  fs::copy_file(First.toStdString(), Watched + "/first.wav");
  // A file arriving below the folder keeps its place below it in the outputs.
  fs::create_directories(Watched + "/live");
  fs::copy_file(Second.toStdString(), Watched + "/live/second.wav");
  const auto BothDone = [&] {
    int Done = 0;
    for (int R = 0; R < Model().Count(); ++R) Done += Model().Row(R).Status == TRowStatus::Done;
    return Done == 2;
  };
  ASSERT_TRUE(QTest::qWaitFor(BothDone, 30000)) << Model().Count();
  EXPECT_TRUE(Window->Converting()) << "the watch goes on after its files are done";
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  EXPECT_TRUE(Parts(Out).empty());
  EXPECT_NEAR(DecodedSeconds(QString::fromStdString(Out + "/first (MP3 MPEG Layer-3).mp3")), 1.0, 0.03);
  EXPECT_NEAR(DecodedSeconds(QString::fromStdString(Out + "/live/second (MP3 MPEG Layer-3).mp3")), 1.5, 0.03);
  EXPECT_FALSE(fs::exists(Watched + "/first.wav"));
  EXPECT_TRUE(fs::exists(Dir.File("data/Trash/files/first.wav")));
  EXPECT_TRUE(fs::exists(Dir.File("data/Trash/files/second.wav")));
  auto* Status = Window->findChild<QLabel*>("lblTimeLeft");
  ASSERT_NE(Status, nullptr);
  EXPECT_TRUE(Status->text().contains("2 source(s) moved to the trash")) << Status->text().toStdString();
}

}  // namespace
