/*
 * Paints a progress bar in cells whose display text starts with the model's progress prefix and
 * leaves every other cell to the standard delegate. The percent comes from PercentRole. A missing
 * value means the busy bar, whose position is read from the clock at each paint, so it moves only
 * as the cell is repainted.
 */
#include "ProgressDelegate.h"

#include <QDateTime>
#include <algorithm>
#include <QLinearGradient>
#include <QPainter>

#include "FileListModel.h"

void TProgressDelegate::paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
                              const QModelIndex& AIndex) const {
  const QString Text = AIndex.data(Qt::DisplayRole).toString();
  if (!Text.startsWith(TFileListModel::ProgressPrefix)) {
    QStyledItemDelegate::paint(APainter, AOption, AIndex);
    return;
  }
  const QVariant Percent = AIndex.data(TFileListModel::PercentRole);
  PaintBar(APainter, AOption.rect, AOption.palette, Percent.isValid() ? Percent.toInt() : -1);
}

void TProgressDelegate::PaintBar(QPainter* APainter, const QRect& ACell, const QPalette& APalette,
                                 int APercent) const {
  APainter->save();
  const QRect Frame = ACell.adjusted(2, 2, -2, -2);
  APainter->fillRect(Frame, BarGround(APalette));
  QRect Bar = Frame;
  if (APercent >= 0) {
    // The width is in proportion: a 200-pixel frame at 37% gives a bar 74 pixels wide.
    Bar.setWidth(Frame.width() * APercent / 100);
  } else {
    const int Block = std::max(Frame.width() / 4, 1);
    const double Phase = BusyPhase(QDateTime::currentMSecsSinceEpoch());
    // The block starts one block-width left of the frame and travels the frame's width plus its
    // own per sweep, so it enters and leaves wholly. With width 200 and block 50, phase 0.5 puts
    // its left edge at 75; the intersection clips whatever lies outside the frame.
    Bar = QRect(Frame.left() + static_cast<int>(Phase * (Frame.width() + Block)) - Block, Frame.top(), Block,
                Frame.height())
              .intersected(Frame);
  }
  const QColor Fill = BarFill(APalette);
  QLinearGradient Gradient(Bar.topLeft(), Bar.topRight());
  Gradient.setColorAt(0, Fill);
  Gradient.setColorAt(1, Fill.lighter(115));
  APainter->fillRect(Bar, Gradient);
  APainter->setPen(APalette.color(QPalette::Mid));
  // The -1 adjustment keeps the outline's right and bottom edges inside the frame.
  APainter->drawRect(Frame.adjusted(0, 0, -1, -1));

  // The label is drawn twice, clipped: in the highlight's text colour over the bar and
  // in the plain text colour beyond it, so it reads over both in any theme.
  const QString Label = APercent >= 0 ? QString::number(APercent) + "%" : QStringLiteral("converting");
  APainter->setClipRect(Bar);
  APainter->setPen(APalette.color(QPalette::HighlightedText));
  APainter->drawText(Frame, Qt::AlignCenter, Label);
  // The second pass covers the frame minus the bar, so each pixel of the label is drawn once.
  APainter->setClipRegion(QRegion(Frame).subtracted(QRegion(Bar)));
  APainter->setPen(APalette.color(QPalette::Text));
  APainter->drawText(Frame, Qt::AlignCenter, Label);
  APainter->restore();
}
