/*
 * Shows a frameless dialog with a generated banner picture and a Close button, which is the
 * default button. Clicking the picture runs the caller's callback. When the delay is positive, a
 * single-shot timer closes the dialog after that many milliseconds. The event filter installed on
 * the picture turns its mouse release into the callback.
 */
#include "PictureWindow.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "About.h"

TfrmSplash::TfrmSplash(std::function<void()> AOnPictureClick, int ACloseAfterMs, QWidget* AParent)
    : QDialog(AParent, Qt::FramelessWindowHint | Qt::Dialog), FOnPictureClick(std::move(AOnPictureClick)) {
  setObjectName("frmSplash");
  setWindowTitle(ProductTitle);
  auto* Layout = new QVBoxLayout(this);
  auto* Picture = new QLabel(this);
  Picture->setObjectName("imgPicture");
  const QString Thanks = "Thank you for converting with Pemmet";
  Picture->setPixmap(MakeBanner(BannerSizeFor(160, Thanks), devicePixelRatioF(), Thanks));
  Picture->setCursor(Qt::PointingHandCursor);
  Picture->installEventFilter(this);
  FPicture = Picture;
  auto* Close = new QPushButton("Close", this);
  Close->setObjectName("btnClose");
  Close->setDefault(true);
  connect(Close, &QPushButton::clicked, this, &QDialog::accept);
  Layout->addWidget(Picture);
  Layout->addWidget(Close, 0, Qt::AlignRight);
  // A delay of zero or less keeps the dialog open until it is closed by hand.
  if (ACloseAfterMs > 0) QTimer::singleShot(ACloseAfterMs, this, &QDialog::accept);
}

bool TfrmSplash::eventFilter(QObject* AObject, QEvent* AEvent) {
  // Only a release on the picture, with a callback set, is consumed; every other event goes on to
  // QDialog as usual.
  if (AObject == FPicture && AEvent->type() == QEvent::MouseButtonRelease && FOnPictureClick) {
    FOnPictureClick();
    return true;
  }
  return QDialog::eventFilter(AObject, AEvent);
}
