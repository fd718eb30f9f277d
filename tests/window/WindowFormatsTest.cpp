// The window's output formats: the list of those the libraries write, each format's
// quality choices, the plan and the names that follow the format, and a batch to Opus.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>

#include <filesystem>

#include "MediaGenerator.h"
#include "OutputFormats.h"
#include "OutputSettings.h"
#include "WindowFixture.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace fs = std::filesystem;

namespace {

// Gathers a combo box's item texts in list order, for comparisons and for failure messages.
QStringList ItemsOf(const QComboBox* ABox) {
  QStringList Items;
  for (int I = 0; I < ABox->count(); ++I) Items << ABox->itemText(I);
  return Items;
}

// Selects the item whose text matches exactly. A missing item fails with the box's whole list
// shown; the fatal assertion leaves only this helper, so the caller goes on with the old choice.
void Choose(QComboBox* ABox, const QString& AText) {
  const int Index = ABox->findText(AText);
  ASSERT_GE(Index, 0) << AText.toStdString() << " in " << ItemsOf(ABox).join(", ").toStdString();
  ABox->setCurrentIndex(Index);
}

}  // namespace

TEST_F(WindowTest, TheFormatListOffersWhatTheLibrariesWriteAndTheQualityFollowsIt) {
  Open();
  auto* Format = Control<QComboBox>("selFormat");
  auto* Quality = Control<QComboBox>("selBitrate");
  auto* Label = Control<QLabel>("lblBitrate");
  QStringList Expected;
  // The combo must list exactly what AvailableFormats derives from the libraries' parts, in the
  // same order, so no format is offered that cannot be written.
  for (const TOutputFormat* Known : AvailableFormats(LibraryFormatParts()))
    Expected << QString::fromStdString(Known->Text);
  EXPECT_EQ(ItemsOf(Format), Expected);
  EXPECT_TRUE(Expected.contains("Opus (*.opus)")) << "libopus is installed on the test machines";
  EXPECT_EQ(Format->currentText(), "MP3 MPEG Layer-3 (*.mp3)") << "MP3 by default";
  // An MP3 choice is set first so the loop can show it never leaks into another format's list, and
  // later that MP3 gets it back.
  Choose(Quality, "ABR 192 kbit/s");

  struct TCase {
    QString Format;
    QStringList Some;  // among the quality choices
    QString Label;
  } Cases[] = {
      {"Opus (*.opus)", {"Source", "VBR 32 kbit/s", "VBR 128 kbit/s (default)", "VBR 510 kbit/s"}, "&Quality:"},
      {"AAC Advanced Audio Coding (*.m4a)", {"Source", "64 kbit/s", "192 kbit/s (default)", "320 kbit/s"}, "&Quality:"},
      {"Ogg Vorbis (*.ogg)", {"Source", "Quality 0", "Quality 6 (default)", "Quality 10"}, "&Quality:"},
      {"FLAC Free Lossless Audio Codec (*.flac)", {"Source", "Level 0", "Level 5 (default)", "Level 8"}, "&Quality:"},
      {"WAV Waveform Audio (*.wav)", {"Source", "16-bit", "24-bit", "32-bit"}, "&Quality:"},
  };
  // On its first showing each format offers its own scale, shows "Source", and keeps the shared
  // label tied to the box with an accessible name and description.
  for (const TCase& Case : Cases) {
    Choose(Format, Case.Format);
    const QStringList Items = ItemsOf(Quality);
    for (const QString& Item : Case.Some) EXPECT_TRUE(Items.contains(Item)) << Item.toStdString();
    EXPECT_FALSE(Items.contains("ABR 192 kbit/s")) << Case.Format.toStdString();
    EXPECT_EQ(Quality->currentText(), "Source") << Case.Format.toStdString();
    EXPECT_EQ(Label->text(), Case.Label);
    EXPECT_EQ(Label->buddy(), Quality) << "Alt+Q moves to the quality";
    EXPECT_EQ(Quality->accessibleName(), "Quality");
    EXPECT_FALSE(Quality->accessibleDescription().isEmpty());
  }
  // Each format keeps its own choice while another is shown.
  Choose(Format, "Opus (*.opus)");
  // Opus and FLAC each get a choice that is not their default, so switching back proves each
  // format remembers its own.
  Choose(Quality, "VBR 96 kbit/s");
  Choose(Format, "FLAC Free Lossless Audio Codec (*.flac)");
  Choose(Quality, "Level 8");
  Choose(Format, "Opus (*.opus)");
  EXPECT_EQ(Quality->currentText(), "VBR 96 kbit/s");
  Choose(Format, "MP3 MPEG Layer-3 (*.mp3)");
  EXPECT_EQ(Quality->currentText(), "ABR 192 kbit/s");
  // Back on MP3 the label and accessible name change to bit-rate wording.
  EXPECT_EQ(Label->text(), "&Bit rate:");
  EXPECT_EQ(Quality->accessibleName(), "Bit rate");

  // The settings file keeps the format and every format's choice, beside MP3's own keys.
  Choose(Format, "FLAC Free Lossless Audio Codec (*.flac)");
  Close();
  // Closing writes the settings file. FLAC's Level 8 is stored as 8 and Opus's VBR 96 as 96, while
  // AAC, only ever left at "Source", is written as -1; MP3 keeps its own intAbr key.
  const std::string Text = ReadSettings();
  for (const char* Line : {"strFormat=flac", "intQualityflac=8", "intQualityopus=96", "intQualityaac=-1", "intAbr=192"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << " in\n" << Text;
  // A fresh window must restore the format and that format's choice from the file just written.
  Open();
  EXPECT_EQ(Control<QComboBox>("selFormat")->currentText(), "FLAC Free Lossless Audio Codec (*.flac)");
  EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), "Level 8");
}

// A settings file of another version, or written by hand, never breaks the window: an
// unknown format is MP3, a quality off the format's scale is "Source".
TEST_F(WindowTest, FormatSettingsThatDoNotFitFallBack) {
  // The unknown "wma" falls back to MP3, which still reads intBitrate=128; 9999 is off Opus's
  // scale and 20 off WAV's, so both give "Source", while 256 is on AAC's scale and is kept.
  const struct {
    std::string Lines;
    QString Format, Quality;
  } Cases[] = {
      {"strFormat=wma\nintBitrate=128\n", "MP3 MPEG Layer-3 (*.mp3)", "128 kbit/s CBR"},
      {"strFormat=opus\nintQualityopus=9999\n", "Opus (*.opus)", "Source"},
      {"strFormat=m4a\nintQualityaac=256\n", "AAC Advanced Audio Coding (*.m4a)", "256 kbit/s"},
      {"strFormat=wav\nintQualitywav=20\n", "WAV Waveform Audio (*.wav)", "Source"},
  };
  for (const auto& Case : Cases) {
    // Settings are written before each Open and the window is closed after each case, so every
    // case starts from its own file.
    WriteSettings(Case.Lines);
    Open();
    EXPECT_EQ(Control<QComboBox>("selFormat")->currentText(), Case.Format) << Case.Lines;
    EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), Case.Quality) << Case.Lines;
    Close();
  }
}

// A list converted to Opus: the plan shows each row's quality and its ".opus" name
// before the batch, and the batch writes just those, as long as their sources.
TEST_F(WindowTest, AListConvertsToOpusUnderThePlannedNames) {
  // The two tones have distinct lengths (0.8 and 1.3 s) and the third input is already Opus in Ogg
  // (1.1 s, 48 kHz stereo), so each output can be matched to its source.
  const QStringList Files = {Tone("in/speech.wav", 0.8), Tone("in/music.wav", 1.3, 44100, 2)};
  TMediaSpec Opus;
  Opus.FileName = Dir.File("in/voice.opus");
  Opus.Format = "ogg";
  Opus.Seconds = 1.1;
  Opus.Audio = {TAudioTrack{"libopus", 48000, 2, {440.0}, 64000, ""}};
  MakeMedia(Opus);
  Open();
  AddFiles(Files + QStringList{QString::fromStdString(Opus.FileName)});
  ASSERT_EQ(Model().Count(), 3);
  Choose(Control<QComboBox>("selFormat"), "Opus (*.opus)");
  const QString Planned[] = {QString::fromStdString(Out + "/speech (Opus).opus"),
                             QString::fromStdString(Out + "/music (Opus).opus"),
                             QString::fromStdString(Out + "/voice (Opus).opus")};
  // The Opus input is shown as kept rather than given the VBR quality the WAV rows get.
  const QString Qualities[] = {"VBR 128 kbit/s", "VBR 128 kbit/s", "Opus kept"};
  for (int R = 0; R < 3; ++R) {
    EXPECT_EQ(Model().data(Model().index(R, TFileListModel::OutputColumn), Qt::DisplayRole).toString(), Planned[R]);
    EXPECT_EQ(Model().data(Model().index(R, TFileListModel::QualityColumn), Qt::DisplayRole).toString(), Qualities[R]);
  }

  ClickConvert();
  ASSERT_TRUE(WaitBatchEnd());
  const double Seconds[] = {0.8, 1.3, 1.1};
  // Every output must be 48 kHz, and its frame count over that rate must match its source's length
  // within 0.02 s.
  for (int R = 0; R < 3; ++R) {
    EXPECT_EQ(StatusOf(R), "Done") << R;
    EXPECT_EQ(Model().Row(R).Output, Planned[R]);
    const TDecodedAudio Audio = DecodeAudio(Planned[R].toStdString());
    EXPECT_EQ(Audio.SampleRate, 48000);
    EXPECT_NEAR(static_cast<double>(Audio.Frames()) / Audio.SampleRate, Seconds[R], 0.02) << R;
  }
  // The Opus input kept its packets.
  const TStreamPackets Source = ReadPackets(Opus.FileName, AVMEDIA_TYPE_AUDIO);
  const TStreamPackets Kept = ReadPackets(Planned[2].toStdString(), AVMEDIA_TYPE_AUDIO);
  // The kept file must hold the same number of audio packets as the source, each with the same
  // hash in the same order, so nothing was re-encoded.
  ASSERT_EQ(Kept.Packets.size(), Source.Packets.size());
  for (size_t I = 0; I < Source.Packets.size(); ++I) EXPECT_EQ(Kept.Packets[I].Hash, Source.Packets[I].Hash) << I;
}

// The Settings dialog shows the chosen format's qualities, its preview names by the
// format, and offers only the choices that act on it; what it takes reaches the window
// and the settings file.
TEST_F(WindowTest, TheSettingsDialogFollowsTheChosenFormat) {
  Open();
  AddFiles({Tone("in/song.wav", 0.5)});
  // AAC is chosen before the dialog opens, so the dialog must start on AAC's scale and not MP3's.
  Choose(Control<QComboBox>("selFormat"), "AAC Advanced Audio Coding (*.m4a)");
  Button("btnSettings")->click();
  auto* Dialog = Window->findChild<TdlgOutputSettings*>("dlgOutputSettings");
  ASSERT_NE(Dialog, nullptr);
  auto* Quality = Dialog->findChild<QComboBox*>("selQuality");
  EXPECT_TRUE(ItemsOf(Quality).contains("320 kbit/s"));
  EXPECT_FALSE(ItemsOf(Quality).contains("VBR V0 (about 245 kbit/s)"));
  auto* Preview = Dialog->findChild<QListWidget*>("lstPreview");
  ASSERT_NE(Preview, nullptr);
  ASSERT_GE(Preview->count(), 1);
  // The preview names the single listed file as the output would be named under AAC.
  EXPECT_EQ(Preview->item(0)->text(), "song (AAC Advanced Audio Coding).m4a");
  // These two choices act only on MP3 output, so with AAC they are shown but disabled.
  for (const char* Name : {"chkSourceCbr", "chkId3v1"})
    EXPECT_FALSE(Dialog->findChild<QCheckBox*>(Name)->isEnabled()) << Name << " is MP3's";
  EXPECT_TRUE(Dialog->findChild<QCheckBox*>("chkKeepSurround")->isEnabled());
  Choose(Quality, "256 kbit/s");
  Dialog->findChild<QCheckBox*>("chkKeepSurround")->setChecked(true);
  Dialog->findChild<QCheckBox*>("chkReencode")->setChecked(true);
  Dialog->findChild<QDialogButtonBox*>("btnsSettings")->button(QDialogButtonBox::Ok)->click();
  // Delivers pending deferred deletions before the window is read back.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The dialog's quality reaches both the main window's quality box and the listed row's quality
  // cell.
  EXPECT_EQ(Control<QComboBox>("selBitrate")->currentText(), "256 kbit/s");
  EXPECT_EQ(Model().data(Model().index(0, TFileListModel::QualityColumn), Qt::DisplayRole).toString(), "256 kbit/s");
  Close();
  const std::string Text = ReadSettings();
  for (const char* Line : {"strFormat=aac", "intQualityaac=256", "booKeepSurround=1", "booReencode=1"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << " in\n" << Text;
}
