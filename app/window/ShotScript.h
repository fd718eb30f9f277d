// pemmet --screenshots DIR [VARIANT]: the window on generated files, pictured as PNG
// files in DIR. Without a variant: empty, listed, converting, done, cancelled, and a
// list with a damaged and a skipped row; "dark": converting in a dark theme; "screen":
// the window as large as the screen it runs on allows, named after that screen and
// scale. Used by scripts/window-shots.sh.
#pragma once

#include <QString>

int RunScreenshots(const QString& AFolder, const QString& AVariant = QString());
