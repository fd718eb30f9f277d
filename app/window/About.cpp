/*
 * Builds the product's documentation link, icon and banner picture. BannerSizeFor and MakeBanner
 * share TitleFont, SubtitleFont and the same 0.3-height text margin, so a size from the first fits
 * what the second draws. The icon prefers the desktop theme and falls back to PNGs built in as
 * resources.
 */
#include "About.h"

#include <QFontMetrics>
#include <QGuiApplication>

#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Platform.h"

// AProgramFolder must end in "/", since the relative part is appended directly. Without an
// installed README, the link names the source tree's copy, whether or not that file exists.
QUrl DocumentationUrlFor(const QString& AProgramFolder) {
  // The package puts the programs in PREFIX/bin and the README in PREFIX/share/doc/pemmet.
  const QString Installed = AProgramFolder + "../share/doc/pemmet/README.md";
  if (QFileInfo::exists(Installed)) return QUrl::fromLocalFile(QFileInfo(Installed).canonicalFilePath());
  return QUrl::fromLocalFile(QStringLiteral(PEMMET_SOURCE_README));
}

QUrl DocumentationUrl() { return DocumentationUrlFor(QString::fromStdString(Platform::ProgramFolder())); }

QVector<TProduct> Products() {
  return {
      {"pemmet", "The window: list files, pick a folder, press Convert! and watch each file become an MP3."},
      {"pemmet-convert", "The console converter: the same conversions from a terminal or a script."},
      {"Pemmet engine", "The conversion library underneath both: the FFmpeg libraries' transcoder as an object."},
  };
}

namespace {

QFont TitleFont(QFont AFont, int AHeight) {
  AFont.setBold(true);
  // 42% of the height, at least 12 px: a 100 px banner gets 42 px, while anything below 29 px
  // stays at 12.
  AFont.setPixelSize(std::max(12, static_cast<int>(AHeight * 0.42)));
  return AFont;
}

QFont SubtitleFont(QFont AFont, int AHeight) {
  AFont.setBold(false);
  // 16% of the height, at least 9 px, which applies below 57 px.
  AFont.setPixelSize(std::max(9, static_cast<int>(AHeight * 0.16)));
  return AFont;
}

}  // namespace

QSize BannerSizeFor(int AHeight, const QString& ASubtitle) {
  const QFont Base = QGuiApplication::font();
  const int Text = std::max(QFontMetrics(TitleFont(Base, AHeight)).horizontalAdvance(ProductTitle),
                            QFontMetrics(SubtitleFont(Base, AHeight)).horizontalAdvance(ASubtitle));
  // The margin before the text, and as much after it.
  return QSize(Text + static_cast<int>(AHeight * 0.6) + 1, AHeight);
}

QPixmap MakeBanner(const QSize& ASize, qreal ADevicePixelRatio, const QString& ASubtitle) {
  // The pixmap is sized in device pixels, but with its ratio set the painter keeps drawing in
  // logical units.
  QPixmap Picture(ASize * ADevicePixelRatio);
  Picture.setDevicePixelRatio(ADevicePixelRatio);
  QPainter P(&Picture);
  P.setRenderHint(QPainter::Antialiasing);
  const QRectF Area(QPointF(0, 0), QSizeF(ASize));
  QLinearGradient Band(Area.topLeft(), Area.topRight());
  Band.setColorAt(0, QColor(0x12, 0x3a, 0x6b));
  Band.setColorAt(1, QColor(0x3f, 0x9c, 0xd6));
  P.fillRect(Area, Band);
  // A few sound waves behind the title.
  P.setPen(QPen(QColor(255, 255, 255, 60), 2));
  for (int Wave = 0; Wave < 3; ++Wave) {
    QPainterPath Path;
    // Three curves centred at 35%, 50% and 65% of the height, each with a longer wavelength than
    // the last and an amplitude of 12% of the height.
    const qreal Mid = Area.height() * (0.35 + 0.15 * Wave);
    Path.moveTo(0, Mid);
    for (qreal X = 0; X <= Area.width(); X += 4)
      Path.lineTo(X, Mid + std::sin(X / (30.0 + 12 * Wave)) * Area.height() * 0.12);
    P.drawPath(Path);
  }
  P.setFont(TitleFont(P.font(), ASize.height()));
  P.setPen(Qt::white);
  // The title fills the top 62% of the height, and the subtitle starts below that line.
  const QRectF Text = Area.adjusted(Area.height() * 0.3, 0, 0, -Area.height() * 0.38);
  P.drawText(Text, Qt::AlignLeft | Qt::AlignVCenter, ProductTitle);
  P.setFont(SubtitleFont(P.font(), ASize.height()));
  P.drawText(Area.adjusted(Area.height() * 0.3, Area.height() * 0.62, 0, 0), Qt::AlignLeft | Qt::AlignTop,
             ASubtitle);
  return Picture;
}

QIcon ApplicationIcon() {
  // The pictures rendered from the drawing: Qt reads PNG without a plugin.
  QIcon BuiltIn;
  for (int Size : {16, 24, 32, 48, 64, 128, 256})
    BuiltIn.addFile(QString(":/pemmet/icons/pemmet-%1.png").arg(Size), QSize(Size, Size));
  // The name the desktop entry and the icon theme use.
  return QIcon::fromTheme("pemmet", BuiltIn);
}
