// Draws a Status cell that reads "{|N" as a bar of N percent, and "{|" alone as a
// busy bar: a block that sweeps across while a file of unknown length converts.
#pragma once

#include <QPalette>
#include <QStyledItemDelegate>

class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override;

  // The bar's colours come from the theme, so it shows in light and dark ones alike:
  // the highlight fills it, the base is the ground beyond it.
  static QColor BarFill(const QPalette& APalette) { return APalette.color(QPalette::Highlight); }
  static QColor BarGround(const QPalette& APalette) { return APalette.color(QPalette::Base); }

  // Where the busy block is at a time, in [0, 1): one sweep in 1.5 s.
  static double BusyPhase(qint64 AMsecs) { return (AMsecs % 1500) / 1500.0; }

private:
  void PaintBar(QPainter* APainter, const QRect& ACell, const QPalette& APalette, int APercent) const;
};
