/*
 * A table view for the list of files to convert. It selects whole rows, allows no editing, keeps
 * every row the same height and paints a centred hint while the model has no rows. Drags and drops
 * all pass through LocalPaths, so a drag with no local file in it is refused as it enters and
 * never reaches dropEvent. An accepted drop turns into one PathsDropped signal carrying every
 * local path of the drag.
 */
#include "FileListView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QPainter>
#include <QMimeData>

#include <algorithm>

namespace {

// Keeps only URLs that name local files, in the order the drag gives them. A null mime payload
// yields an empty list, and every handler below reads an empty list as a refusal.
QStringList LocalPaths(const QMimeData* AData) {
  QStringList Paths;
  if (!AData) return Paths;
  for (const QUrl& Url : AData->urls())
    if (Url.isLocalFile()) Paths << Url.toLocalFile();
  return Paths;
}

}  // namespace

TFileListView::TFileListView(QWidget* AParent) : QTableView(AParent) {
  setSelectionBehavior(SelectRows);
  setSelectionMode(ExtendedSelection);
  setEditTriggers(NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setAcceptDrops(true);
  // Drops land on the viewport rather than on the view itself, so both must accept them.
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  setContextMenuPolicy(Qt::CustomContextMenu);
  verticalHeader()->hide();
  // Rows of one fixed height: the list never measures rows, however many it holds.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The height is the font's plus 8 pixels, but never below 22. For example, a font 18 pixels tall
  // gives rows of 26.
  verticalHeader()->setDefaultSectionSize(std::max(22, fontMetrics().height() + 8));
  horizontalHeader()->setStretchLastSection(true);
  horizontalHeader()->setHighlightSections(false);
}

QList<int> TFileListView::SelectedRows() const {
  QList<int> Rows;
  // Before a model is set there is no selection model, and the result is an empty list.
  if (!selectionModel()) return Rows;
  for (const QModelIndex& Index : selectionModel()->selectedRows()) Rows << Index.row();
  return Rows;
}

void TFileListView::dragEnterEvent(QDragEnterEvent* AEvent) {
  // The proposed action is accepted only when at least one local file is offered, so other drags
  // show the no-drop cursor.
  if (!LocalPaths(AEvent->mimeData()).isEmpty())
    AEvent->acceptProposedAction();
  else
    AEvent->ignore();
}

void TFileListView::dragMoveEvent(QDragMoveEvent* AEvent) {
  if (!LocalPaths(AEvent->mimeData()).isEmpty())
    AEvent->acceptProposedAction();
  else
    AEvent->ignore();
}

void TFileListView::dropEvent(QDropEvent* AEvent) {
  const QStringList Paths = LocalPaths(AEvent->mimeData());
  if (Paths.isEmpty()) {
    AEvent->ignore();
    return;
  }
  AEvent->acceptProposedAction();
  emit PathsDropped(Paths);
}

void TFileListView::SetPlaceholder(const QString& AText) {
  FPlaceholder = AText;
  viewport()->update();
}

void TFileListView::paintEvent(QPaintEvent* AEvent) {
  QTableView::paintEvent(AEvent);
  // The hint needs a non-empty text and no rows. With no model set at all, it is painted too.
  if (FPlaceholder.isEmpty() || (model() && model()->rowCount() > 0)) return;
  QPainter P(viewport());
  P.setPen(palette().color(QPalette::PlaceholderText));
  // A 12-pixel margin on every side keeps the wrapped hint off the frame.
  P.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, FPlaceholder);
}
