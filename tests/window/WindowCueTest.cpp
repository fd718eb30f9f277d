// Disc images in the window: one row per track with its label, the image's path and the
// track's length; each track converts to its own output; the Settings choice lists the
// image whole.
#include <QFileInfo>

#include <filesystem>

#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

// Builds the path a row's output should have under the default MP3 format: the folder, the name
// and the format's suffix. For example, Out with "01 First" gives Out + "/01 First (MP3 MPEG
// Layer-3).mp3".
QString OutputIn(const std::string& AFolder, const QString& AName) {
  return QString::fromStdString(AFolder + "/") + AName + " (MP3 MPEG Layer-3).mp3";
}

const char* const Sheet =
    "PERFORMER \"Band\"\nTITLE \"Album\"\nFILE \"album.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"First\"\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    TITLE \"Second\"\n    PERFORMER \"Guest\"\n    INDEX 01 00:01:30\n"
    "  TRACK 03 AUDIO\n    TITLE \"Third\"\n    INDEX 01 00:02:45\n";

TEST_F(WindowTest, AnImageIsListedAndConvertedAsItsTracks) {
  // The WAV takes the name the sheet's FILE line gives, and the sheet is written beside it, so
  // adding the WAV lists it as an image.
  const QString Image = Tone("disc/album.wav", 4, 44100, 2);
  WriteTextFile(Dir.File("disc/album.cue"), Sheet);
  Open();
  AddFiles({Image});
  ASSERT_EQ(Model().Count(), 3);
  const struct {
    QString Label;
    qint64 LengthMs;
    double Seconds;
    QString Output;
  } Want[] = {
      {"01 First \u2014 Band", 1400, 1.4, "01 First"},
      {"02 Second \u2014 Guest", 1200, 1.2, "02 Second"},
      {"03 Third \u2014 Band", 1400, 4 - 2.6, "03 Third"},
  };
  // Each label is number, title, dash and performer. Every row's path column shows the one image
  // file, and lengths must match the cue times within 1 ms.
  for (int R = 0; R < 3; ++R) {
    EXPECT_EQ(Model().data(Model().index(R, TFileListModel::SourceColumn), Qt::DisplayRole).toString(), Want[R].Label);
    EXPECT_EQ(Model().data(Model().index(R, TFileListModel::PathColumn), Qt::DisplayRole).toString(),
              QFileInfo(Image).absoluteFilePath());
    EXPECT_NEAR(Model().Row(R).LengthMs, Want[R].LengthMs, 1);
  }
  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  for (int R = 0; R < 3; ++R) {
    SCOPED_TRACE(R);
    EXPECT_EQ(StatusOf(R), "Done");
    EXPECT_EQ(Model().Row(R).Output, OutputIn(Out, Want[R].Output));
    // Decoding each output must give its track's length; the last track runs to the image's end (4
    // - 2.6 s).
    EXPECT_NEAR(DecodedSeconds(Model().Row(R).Output), Want[R].Seconds, 0.02);
  }
}

TEST_F(WindowTest, SettingsCanListImagesWhole) {
  // booCueTracks=0 turns off splitting by the sheet, so the same image must come out as one plain
  // row.
  WriteSettings("strOutput=" + Out + "\nbooCueTracks=0\n");
  const QString Image = Tone("disc/album.wav", 4, 44100, 2);
  WriteTextFile(Dir.File("disc/album.cue"), Sheet);
  Open();
  AddFiles({Image});
  ASSERT_EQ(Model().Count(), 1);
  EXPECT_FALSE(Model().Row(0).Track.IsTrack());
  // The whole 4 s tone, with 30 ms of slack since this length comes from the file rather than from
  // cue times.
  EXPECT_NEAR(Model().Row(0).LengthMs, 4000, 30);
}

}  // namespace

namespace {

// A sheet added by hand lists the tracks of the image it names, as the image would; a
// sheet whose file is missing is left out with the reason.
TEST_F(WindowTest, ASheetAddedAloneListsItsImagesTracks) {
  const QString Image = Tone("sheet/recording.wav", 4, 44100, 2);
  std::string Renamed = Sheet;
  // The 9 characters replaced are "album.wav", so disc.cue names the WAV that exists, while
  // lost.cue still names an album.wav this folder lacks.
  Renamed.replace(Renamed.find("album.wav"), 9, "recording.wav");
  WriteTextFile(Dir.File("sheet/disc.cue"), Renamed);
  WriteTextFile(Dir.File("sheet/lost.cue"), Sheet);
  Open();
  AddFiles({QString::fromStdString(Dir.File("sheet/disc.cue"))});
  ASSERT_EQ(Model().Count(), 3);
  const qint64 Lengths[] = {1400, 1200, 1400};
  for (int R = 0; R < 3; ++R) {
    EXPECT_TRUE(Model().Row(R).Track.IsTrack()) << R;
    EXPECT_EQ(Model().data(Model().index(R, TFileListModel::PathColumn), Qt::DisplayRole).toString(),
              QFileInfo(Image).absoluteFilePath());
    EXPECT_NEAR(Model().Row(R).LengthMs, Lengths[R], 1) << R;
  }
  EXPECT_EQ(Model().data(Model().index(1, TFileListModel::SourceColumn), Qt::DisplayRole).toString(),
            "02 Second \u2014 Guest");

  // The sheet whose image is missing still gets a row, fourth after the three tracks, and its
  // status names the missing file.
  AddFiles({QString::fromStdString(Dir.File("sheet/lost.cue"))});
  ASSERT_EQ(Model().Count(), 4);
  EXPECT_TRUE(StatusOf(3).contains("album.wav is missing")) << StatusOf(3).toStdString();

  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  // Only the three track rows are expected to finish; the lost sheet's row is not checked after
  // the batch.
  for (int R = 0; R < 3; ++R) EXPECT_EQ(StatusOf(R), "Done") << R;
  EXPECT_NEAR(DecodedSeconds(Model().Row(1).Output), 1.2, 0.02);
}

}  // namespace
