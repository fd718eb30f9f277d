// The picture shown after the main window closes, when the settings ask for it:
// closes on its button, on Escape, or by itself within two seconds; a click on the
// picture opens the documentation.
#pragma once

#include <QDialog>
#include <functional>

class TfrmSplash : public QDialog {
  Q_OBJECT
public:
  static constexpr int MostShownMs = 2000;
  explicit TfrmSplash(std::function<void()> AOnPictureClick, int ACloseAfterMs = MostShownMs, QWidget* AParent = nullptr);

protected:
  bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
  std::function<void()> FOnPictureClick;
  QWidget* FPicture = nullptr;
};
