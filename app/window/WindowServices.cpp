/*
 * Qt versions of the window's desktop services: file and folder dialogs, message boxes, opening a
 * URL, loading the probe's libraries, and a desktop notification over the session bus.
 * Information, error and question boxes all go through Show, which uses the caption "Pemmet" when
 * none is given, widens the box to fit its caption, and blocks until the box is closed.
 * ShowFailures opens its box without blocking, and Notify sends its call without waiting for the
 * answer.
 */
#include "WindowServices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QVariantMap>

#include "AVProbe.h"
#include "Platform.h"

QStringList TDesktopServices::ChooseFiles(QWidget* AParent, const QString& ACaption, const QString& AFilter) {
  return QFileDialog::getOpenFileNames(AParent, ACaption, QString(), AFilter);
}

QString TDesktopServices::ChooseFolder(QWidget* AParent, const QString& ACaption, const QString& AStart) {
  return QFileDialog::getExistingDirectory(AParent, ACaption, AStart, QFileDialog::ShowDirsOnly);
}

namespace {

// A message box is as wide as its text: a short text would cut its caption short.
void WideEnoughForCaption(QMessageBox& ABox) {
  // Only a grid layout gets the spacer; any other layout leaves the box as it is.
  auto* Grid = qobject_cast<QGridLayout*>(ABox.layout());
  if (!Grid) return;
  // The caption's pixel width plus a 160-pixel margin. The spacer fills a new bottom row that
  // spans every column, so the box is at least that wide.
  const int Width = ABox.fontMetrics().horizontalAdvance(ABox.windowTitle()) + 160;
  Grid->addItem(new QSpacerItem(Width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), Grid->rowCount(), 0, 1,
                Grid->columnCount());
}

QMessageBox::StandardButton Show(QMessageBox::Icon AIcon, QWidget* AParent, const QString& ACaption,
                                 const QString& AText, QMessageBox::StandardButtons AButtons) {
  QMessageBox Box(AIcon, ACaption.isEmpty() ? QString("Pemmet") : ACaption, AText, AButtons, AParent);
  WideEnoughForCaption(Box);
  // exec() blocks until the box closes and returns the standard button that was pressed.
  return static_cast<QMessageBox::StandardButton>(Box.exec());
}

}  // namespace

void TDesktopServices::Inform(QWidget* AParent, const QString& ACaption, const QString& AText) {
  Show(QMessageBox::Information, AParent, ACaption, AText, QMessageBox::Ok);
}

void TDesktopServices::ShowError(QWidget* AParent, const QString& AText) {
  Show(QMessageBox::Critical, AParent, QString(), AText, QMessageBox::Ok);
}

bool TDesktopServices::Ask(QWidget* AParent, const QString& ACaption, const QString& AText) {
  return Show(QMessageBox::Question, AParent, ACaption, AText, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void TDesktopServices::ShowFailures(QWidget* AParent, const QString& ACaption, const QString& AText,
                                    const QStringList& ALines) {
  // The box is made on the heap and shown with open() rather than exec(), so this call returns at
  // once. WA_DeleteOnClose frees the box when it is closed. Unlike Show, an empty caption stays
  // empty here.
  auto* Box = new QMessageBox(QMessageBox::Warning, ACaption, AText, QMessageBox::Ok, AParent);
  WideEnoughForCaption(*Box);
  Box->setDetailedText(ALines.join('\n'));
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->open();
}

bool TDesktopServices::OpenUrl(const QUrl& AUrl) { return QDesktopServices::openUrl(AUrl); }

bool TDesktopServices::LoadLibraries(QString& AError) {
  // The probe's four are what checking a file needs; the batch loads the rest.
  TAVProbe Probe;
  // Libraries are looked for in the "lib" folder beside the program. On failure, the probe's last
  // error is handed back through AError.
  if (Probe.LoadLibraries(Platform::ProgramFolder() + "lib", true)) return true;
  AError = QString::fromStdString(Probe.LastError());
  return false;
}

void TDBusNotifier::Notify(const QString& ATitle, const QString& ABody) {
  static const QString Service = QStringLiteral("org.freedesktop.Notifications");
  QDBusConnection Bus = QDBusConnection::sessionBus();
  // With no session bus, or no notification service registered on it, the note is dropped and the
  // user sees no error.
  if (!Bus.isConnected() || !Bus.interface() || !Bus.interface()->isServiceRegistered(Service)) return;
  QDBusMessage Call = QDBusMessage::createMethodCall(Service, QStringLiteral("/org/freedesktop/Notifications"),
                                                     Service, QStringLiteral("Notify"));
  // Arguments follow the freedesktop Notify order: app name, replaces-id 0 (a new note), icon
  // name, summary, body, no actions, no hints, and an expiry of -1, which leaves the timeout to
  // the server.
  Call << QStringLiteral("Pemmet") << quint32(0) << QStringLiteral("audio-x-generic") << ATitle << ABody
       << QStringList() << QVariantMap() << qint32(-1);
  // NoBlock sends without waiting for a reply, so the id the server returns is never read.
  Bus.call(Call, QDBus::NoBlock);
}
