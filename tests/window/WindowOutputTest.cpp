// The Settings dialog on the real window: its name preview against the files a batch
// then writes, what happens to outputs that exist, and its choices in the settings file.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>

#include <filesystem>

#include "MediaGenerator.h"
#include "OutputSettings.h"
#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture helpers on top of WindowTest for building tagged FLAC inputs and reaching the Settings
// dialog's controls by object name. A missing control is reported with EXPECT and the helper still
// returns, so each caller ASSERTs on the pointer before it is used.
class OutputSettingsTest : public WindowTest {
protected:
  // A tagged FLAC of ASeconds; no tags when ATitle is empty.
  QString Tagged(const std::string& AName, const std::string& AArtist, const std::string& ATitle, const std::string& ATrack,
                 double ASeconds) {
    // The parent folder is created first, so a name such as "lib/1.flac" can be written into a
    // fresh temporary directory.
    TMediaSpec Spec;
    Spec.FileName = Dir.File(AName);
    fs::create_directories(fs::path(Spec.FileName).parent_path());
    Spec.Format = "flac";
    Spec.Seconds = ASeconds;
    Spec.Audio = {TAudioTrack{}};
    // With an empty title no tag map is set at all. The "lib/3.flac" file in the first test
    // therefore has no artist folder and falls back to its own name "3".
    if (!ATitle.empty()) Spec.Tags = {{"artist", AArtist}, {"title", ATitle}, {"track", ATrack}};
    MakeMedia(Spec);
    return QString::fromStdString(Spec.FileName);
  }

  // gtest's ASSERT macros can only be used in functions that return void, so this function checks
  // with EXPECT and hands back null. The tests then ASSERT_NE on the result.
  TdlgOutputSettings* OpenDialog() {
    Button("btnSettings")->click();
    auto* Dialog = Window->findChild<TdlgOutputSettings*>("dlgOutputSettings");
    EXPECT_NE(Dialog, nullptr);
    if (Dialog) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(Dialog));
    }
    return Dialog;
  }

  // findChild searches the whole widget tree below the dialog. The object name goes into the
  // failure message, so a renamed control shows which name was not found.
  template <class T>
  T* In(QWidget* ADialog, const char* AName) {
    T* Found = ADialog->findChild<T*>(AName);
    EXPECT_NE(Found, nullptr) << AName;
    return Found;
  }

  // After OK, posted DeferredDelete events are flushed so that any pending deleteLater runs now
  // rather than at a later turn of the event loop. Settings needed from the dialog must be read
  // before this call.
  void Accept(TdlgOutputSettings* ADialog) {
    In<QDialogButtonBox>(ADialog, "btnsSettings")->button(QDialogButtonBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Reads the Qt::UserRole data, which holds the full output path. The visible text is shorter: it
  // is relative to the output folder, as one of the checks below shows.
  static QStringList Lines(QListWidget* AList) {
    QStringList Result;
    for (int I = 0; I < AList->count(); ++I) Result << AList->item(I)->data(Qt::UserRole).toString();
    return Result;
  }
};

}  // namespace

// The preview names the outputs the batch writes: the pattern's folders, a fallback for
// a file without tags, and the number an existing output makes the batch add. A wrong
// pattern shows its fault and the dialog stays open.
TEST_F(OutputSettingsTest, ThePatternPreviewShowsTheNamesTheBatchWrites) {
  // With the pattern {track:02}, track "1" is written as "01" and track "12" stays "12".
  const QString First = Tagged("lib/1.flac", "Band", "Opening", "1", 0.4);
  // The "/" inside this title must not become a folder: the preview shows it as "Closing_Time".
  const QString Second = Tagged("lib/2.flac", "Band", "Closing/Time", "12", 0.5);
  const QString Plain = Tagged("lib/3.flac", "", "", "", 0.3);
  WriteSettings("strOutput=" + Out + "\n");
  // An output that already exists under the name the first file would get. It makes the preview
  // add " [1]", and the last check proves this file is left as it was.
  fs::create_directories(Out + "/Band");
  WriteTextFile(Out + "/Band/01 Opening (MP3 MPEG Layer-3).mp3", "earlier");
  Open();
  AddFiles({First, Second, Plain});
  ASSERT_EQ(Model().Count(), 3);

  TdlgOutputSettings* Dialog = OpenDialog();
  ASSERT_NE(Dialog, nullptr);
  In<QCheckBox>(Dialog, "chkPattern")->setChecked(true);
  auto* Pattern = In<QLineEdit>(Dialog, "txtPattern");
  auto* Error = In<QLabel>(Dialog, "lblPatternError");
  auto* Preview = In<QListWidget>(Dialog, "lstPreview");
  // The closing brace is missing, so the dialog shows an error and an empty preview.
  Pattern->setText("{artist}/{track:02} {title");
  EXPECT_TRUE(Error->isVisible());
  EXPECT_TRUE(Error->text().contains("without")) << Error->text().toStdString();
  EXPECT_EQ(Preview->count(), 0);
  // OK is clicked directly rather than through Accept. The dialog must stay open, so no deferred
  // deletes are flushed here.
  In<QDialogButtonBox>(Dialog, "btnsSettings")->button(QDialogButtonBox::Ok)->click();
  EXPECT_TRUE(Dialog->isVisible()) << "a wrong pattern is not taken";

  Pattern->setText("{artist}/{track:02} {title}");
  EXPECT_FALSE(Error->isVisible());
  const QStringList Shown = Lines(Preview);
  const QString Folder = QString::fromStdString(Out);
  // The first file is numbered because of the earlier output, the second has its slash replaced,
  // and the untagged third lands at the output root under its source name.
  EXPECT_EQ(Shown, (QStringList{Folder + "/Band/01 Opening (MP3 MPEG Layer-3 [1]).mp3",
                                Folder + "/Band/12 Closing_Time (MP3 MPEG Layer-3).mp3",
                                Folder + "/3 (MP3 MPEG Layer-3).mp3"}));
  EXPECT_EQ(Preview->item(1)->text(), "Band/12 Closing_Time (MP3 MPEG Layer-3).mp3") << "shown below the output folder";
  Accept(Dialog);
  // Row 1 is the second file; its Output cell holds the same full path as the preview's user-role
  // data.
  EXPECT_EQ(Model().data(Model().index(1, TFileListModel::OutputColumn), Qt::DisplayRole).toString(), Shown[1])
      << "the list's Output column names the same file";

  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  QStringList Written;
  // The paths the rows actually got after the run must match the preview entry for entry and in
  // the same order.
  for (int R = 0; R < Model().Count(); ++R) Written << Model().Row(R).Output;
  EXPECT_EQ(Written, Shown);
  for (const QString& Name : Shown) EXPECT_TRUE(fs::is_regular_file(Name.toStdString())) << Name.toStdString();
  EXPECT_EQ(ReadTextFile(Out + "/Band/01 Opening (MP3 MPEG Layer-3).mp3"), "earlier");
}

// An output that exists: a new number, left alone with the file skipped (and a second
// run converts nothing again), or replaced after the user agrees.
TEST_F(OutputSettingsTest, ExistingOutputsAreNumberedSkippedOrReplaced) {
  // The two inputs have different lengths, 0.6 s and 0.4 s, so decoding an output shows which
  // input wrote it.
  const QString A = Tone("in/a.wav", 0.6), B = Tone("in/b.wav", 0.4);
  const std::string OldA = Out + "/a (MP3 MPEG Layer-3).mp3", NewB = Out + "/b (MP3 MPEG Layer-3).mp3";
  const std::string NumberedA = Out + "/a (MP3 MPEG Layer-3 [1]).mp3";
  // Each case gives the radio button to pick and the expected results: whether OldA holds A's
  // audio, whether a "[1]" file appears, and how many questions were asked.
  const struct {
    const char* Name;
    const char* Option;
    bool Replaced, Numbered;
    int Asked;
  } Cases[] = {
      {"number", "optNumber", false, true, 0},
      {"skip", "optSkip", false, false, 0},
      {"replace", "optReplace", true, false, 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from an empty output folder holding only OldA, with fresh settings, and
    // Close at the end of the loop. This way no case sees the outputs of the one before it.
    fs::remove_all(Out);
    fs::create_directories(Out);
    WriteTextFile(OldA, "an earlier output");
    WriteSettings("strOutput=" + Out + "\n");
    Services.Asked.clear();
    // A single "yes" is queued, which is only used by the replace case.
    Services.Answers = {true};
    Open();
    TdlgOutputSettings* Dialog = OpenDialog();
    ASSERT_NE(Dialog, nullptr);
    In<QRadioButton>(Dialog, C.Option)->click();
    Accept(Dialog);
    AddFiles({A, B});
    ClickConvert();
    ASSERT_TRUE(WaitBatchEnd());
    // Only the replace case asks, and only once, because only A's output exists beforehand.
    EXPECT_EQ(Services.Asked.size(), C.Asked);
    if (C.Replaced)
      EXPECT_NEAR(DecodedSeconds(QString::fromStdString(OldA)), 0.6, 0.01);
    else
      EXPECT_EQ(ReadTextFile(OldA), "an earlier output");
    EXPECT_EQ(fs::exists(NumberedA), C.Numbered);
    EXPECT_NEAR(DecodedSeconds(QString::fromStdString(NewB)), 0.4, 0.01);
    // Under skip, A's row is Skipped because OldA exists. B's output did not exist before, so its
    // row is Done in every case.
    EXPECT_EQ(Model().Row(0).Status, C.Option == std::string("optSkip") ? TRowStatus::Skipped : TRowStatus::Done);
    EXPECT_EQ(Model().Row(1).Status, TRowStatus::Done);

    if (C.Option == std::string("optSkip")) {
      // In the skip case B's output now exists too. A second run must therefore skip both rows,
      // and it must not touch either the write time or the number of files in the folder.
      const auto Before = fs::last_write_time(NewB);
      const size_t Files = std::distance(fs::directory_iterator(Out), fs::directory_iterator());
      Services.Answers = {true};  // "convert again?"
      ClickConvert();
      ASSERT_TRUE(WaitBatchEnd());
      EXPECT_EQ(Model().Row(0).Status, TRowStatus::Skipped);
      EXPECT_EQ(Model().Row(1).Status, TRowStatus::Skipped) << "the second run converts nothing again";
      EXPECT_EQ(fs::last_write_time(NewB), Before);
      EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(Out), fs::directory_iterator())), Files);
      EXPECT_EQ(ReadTextFile(OldA), "an earlier output");
    }
    Close();
  }
}

// Every choice of the dialog is written to the settings file and shown again by the
// next window; the keys pemmet-convert shares keep their names.
TEST_F(OutputSettingsTest, TheSettingsRoundTripThroughTheFile) {
  WriteSettings("strOutput=" + Out + "\n");
  Open();
  TdlgOutputSettings* Dialog = OpenDialog();
  ASSERT_NE(Dialog, nullptr);
  // Every control is moved off its default, so each one appears as a non-default line in the file.
  In<QLineEdit>(Dialog, "txtFolder")->setText(QString::fromStdString(Dir.File("elsewhere")));
  In<QCheckBox>(Dialog, "chkKeepStructure")->setChecked(true);
  In<QCheckBox>(Dialog, "chkPattern")->setChecked(true);
  In<QLineEdit>(Dialog, "txtPattern")->setText("{album}/{title}");
  In<QRadioButton>(Dialog, "optSkip")->click();
  auto* Quality = In<QComboBox>(Dialog, "selQuality");
  Quality->setCurrentIndex(Quality->findText("ABR 192 kbit/s"));
  In<QCheckBox>(Dialog, "chkSourceCbr")->setChecked(true);
  In<QComboBox>(Dialog, "selId3")->setCurrentIndex(1);
  In<QCheckBox>(Dialog, "chkId3v1")->setChecked(true);
  In<QSpinBox>(Dialog, "spnJobs")->setValue(1);
  In<QSpinBox>(Dialog, "spnThreadsPerFile")->setValue(1);
  In<QCheckBox>(Dialog, "chkKeepStopped")->setChecked(true);
  In<QComboBox>(Dialog, "selReplayGain")->setCurrentIndex(2);
  In<QCheckBox>(Dialog, "chkNormalize")->setChecked(true);
  // Read before Accept, because Accept flushes deferred deletes that may destroy the dialog.
  const TWindowSettings Chosen = Dialog->Settings();
  Accept(Dialog);
  // The main window's bit-rate box follows the quality chosen in the dialog.
  EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), "ABR 192 kbit/s") << "the window shows the dialog's quality";
  Close();

  // Each line is searched for with its trailing "\n", so that "intJobs=1" cannot match a longer
  // value such as "intJobs=12". The dialog's choices map to keys this way: optSkip is
  // intExisting=1, selId3 index 1 is booId3v24=1, and selReplayGain index 2 is intReplayGain=2.
  const std::string Text = ReadSettings();
  for (const std::string& Line :
       {"strOutput=" + Dir.File("elsewhere"), std::string("booKeepStructure=1"), std::string("strNamePattern={album}/{title}"),
        std::string("intExisting=1"), std::string("intAbr=192"), std::string("booSourceCbr=1"), std::string("booId3v24=1"),
        std::string("booId3v1=1"), std::string("intJobs=1"), std::string("intThreadsPerFile=1"),
        std::string("booKeepStopped=1"),
        std::string("intReplayGain=2"), std::string("booNormalize=1")})
    EXPECT_NE(Text.find(Line + "\n"), std::string::npos) << Line << " in\n" << Text;

  // A new window reads the file back, and its dialog must rebuild the same batch settings.
  Open();
  Dialog = OpenDialog();
  ASSERT_NE(Dialog, nullptr);
  const TWindowSettings Again = Dialog->Settings();
  const TBatchSettings Was = Chosen.BatchSettings(), Is = Again.BatchSettings();
  EXPECT_EQ(Is.OutputFolder, Was.OutputFolder);
  EXPECT_EQ(Is.KeepStructure, true);
  EXPECT_EQ(Is.NamePattern, "{album}/{title}");
  EXPECT_TRUE(Is.SkipExisting);
  EXPECT_EQ(Is.AbrKbits, 192);
  // Choosing ABR 192 sets only the average rate; the constant rate and the VBR level both stay at
  // -1.
  EXPECT_EQ(Is.BitrateKbits, -1);
  EXPECT_EQ(Is.VbrQuality, -1);
  EXPECT_TRUE(Is.SourceCbr);
  EXPECT_TRUE(Is.Id3.Version24);
  EXPECT_TRUE(Is.Id3.Version1);
  EXPECT_EQ(Is.Jobs, 1);
  EXPECT_EQ(Is.ThreadsPerFile, 1);
  EXPECT_TRUE(Is.KeepStopped);
  // The replay-gain index 2 saved above comes back as TReplayGain::Album.
  EXPECT_EQ(Is.ReplayGain, TReplayGain::Album);
  EXPECT_TRUE(Is.Normalize);
  // The dialog is rejected, so nothing changes on the way out.
  Dialog->reject();
}

// A folder added while the batch converts keeps its structure like one added before:
// its files join the run with the folder as their root.
TEST_F(OutputSettingsTest, AFolderJoiningARunKeepsItsStructure) {
  // Two jobs, so the folder's file can convert while the long file still runs. Keep-structure is
  // set in the settings file, not through the dialog.
  WriteSettings("strOutput=" + Out + "\nintJobs=2\nbooKeepStructure=1\n");
  // A 30 s stereo file at 44100 Hz keeps the batch busy while the folder is added.
  const QString Long = Tone("first/long.wav", 30, 44100, 2);
  // The file sits two folders below "drop". These are the folders that must reappear under Out.
  Tone("drop/Album/Disc 1/late.wav", 0.4);
  Open();
  AddFiles({Long});
  ClickConvert();
  ASSERT_TRUE(Window->Converting());
  // The folder is added while Converting() is still true, so its file joins the running batch.
  AddFiles({QString::fromStdString(Dir.File("drop"))});
  ASSERT_EQ(Model().Count(), 2);
  ASSERT_TRUE(Window->Converting()) << "the long file still converts";
  EXPECT_TRUE(QTest::qWaitFor([this] { return Model().Row(1).Status == TRowStatus::Done; }, 60000));
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  // "drop" is the root, so only "Album/Disc 1" is kept below the output folder.
  const std::string Late = Out + "/Album/Disc 1/late (MP3 MPEG Layer-3).mp3";
  EXPECT_EQ(Model().Row(1).Output.toStdString(), Late);
  EXPECT_NEAR(DecodedSeconds(QString::fromStdString(Late)), 0.4, 0.02);
}

// A row skipped because its output exists and one left out at listing both say why;
// the next run looks at the first again, never at the second, and "Clear finished"
// takes both off.
TEST_F(OutputSettingsTest, RowsSkippedByARunOrAtListingKeepTheirOwnReasons) {
  const QString A = Tone("in/a.wav", 0.3);
  // The name has a .wav extension but the content is plain text, so listing marks it "no sound"
  // before any run.
  const QString Text = QString::fromStdString(Dir.File("in/notes.wav"));
  WriteTextFile(Text.toStdString(), "not sound\n");
  const std::string Existing = Out + "/a (MP3 MPEG Layer-3).mp3";
  fs::create_directories(Out);
  WriteTextFile(Existing, "an earlier output");
  // intExisting=1 is the skip choice, the same key the dialog writes for optSkip.
  WriteSettings("strOutput=" + Out + "\nintExisting=1\n");
  Open();
  AddFiles({A, Text});
  ASSERT_EQ(Model().Count(), 2);
  // A row still waiting has a planned output and quality. A row left out at listing has both cells
  // empty.
  const struct {
    const char* Name;
    int Row;
    QString Status;
    bool Planned;
  } Listed[] = {{"waiting", 0, "Ready", true}, {"no sound", 1, "Skipped: no sound", false}};
  for (const auto& L : Listed) {
    SCOPED_TRACE(L.Name);
    EXPECT_EQ(StatusOf(L.Row), L.Status);
    const QString Output = Model().data(Model().index(L.Row, TFileListModel::OutputColumn), Qt::DisplayRole).toString();
    const QString Quality = Model().data(Model().index(L.Row, TFileListModel::QualityColumn), Qt::DisplayRole).toString();
    EXPECT_EQ(!Output.isEmpty(), L.Planned) << Output.toStdString();
    EXPECT_EQ(!Quality.isEmpty(), L.Planned) << Quality.toStdString();
  }

  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  // Row 0 is skipped by the run because its output exists, and its status text ends with the
  // reason.
  EXPECT_EQ(Model().Row(0).Status, TRowStatus::Skipped);
  EXPECT_TRUE(StatusOf(0).startsWith("Skipped: ")) << StatusOf(0).toStdString();
  EXPECT_TRUE(StatusOf(0).endsWith("exists already")) << StatusOf(0).toStdString();
  EXPECT_EQ(StatusOf(1), "Skipped: no sound");
  EXPECT_EQ(ReadTextFile(Existing), "an earlier output");

  // With the old output gone, the skipped row converts; the one without sound does not.
  fs::remove(Existing);
  Services.Answers = {true};  // "convert again?"
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  // Once the earlier output is gone, the same row that was skipped now converts and writes that
  // path.
  EXPECT_EQ(StatusOf(0), "Done");
  EXPECT_EQ(StatusOf(1), "Skipped: no sound");
  EXPECT_NEAR(DecodedSeconds(QString::fromStdString(Existing)), 0.3, 0.02);

  // The earlier output is written again so row 0 is skipped once more. "Clear finished" must then
  // remove both kinds of skipped row.
  WriteTextFile(Existing, "an earlier output");
  Services.Answers = {true};
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  ASSERT_EQ(Model().Row(0).Status, TRowStatus::Skipped);
  Button("btnClearFinished")->click();
  EXPECT_EQ(Model().Count(), 0) << "skipped rows of both kinds are finished";
}
