// The product: its title, its documentation page, its parts, and the banner picture.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <QVector>

inline const char* const ProductTitle = "Pemmet";

// The installed README when the program is installed, else the one of the source tree
// it was built from.
QUrl DocumentationUrl();
// The same for a program in AProgramFolder (with a trailing "/").
QUrl DocumentationUrlFor(const QString& AProgramFolder);

struct TProduct {
  QString Name;
  QString Line;
};
// The window, the console converter and the engine library, one line each.
QVector<TProduct> Products();

// The program's icon: the desktop theme's, as installed with the package, else the one
// built into the program, so a window run from its build folder has it too.
QIcon ApplicationIcon();

// The banner: the title over a band of colour, drawn for any size and scale.
QPixmap MakeBanner(const QSize& ASize, qreal ADevicePixelRatio, const QString& ASubtitle);
// The banner's size at AHeight that is wide enough for its title and ASubtitle.
QSize BannerSizeFor(int AHeight, const QString& ASubtitle);
