// The report list: whole rows selected, grid lines, rows of one height, files and
// folders dropped onto it, and a hint of what to do while it is empty.
#pragma once

#include <QStringList>
#include <QTableView>

class TFileListView : public QTableView {
  Q_OBJECT
public:
  explicit TFileListView(QWidget* AParent = nullptr);
  QList<int> SelectedRows() const;
  // Shown in the middle of the empty list.
  void SetPlaceholder(const QString& AText);
  QString Placeholder() const { return FPlaceholder; }

signals:
  void PathsDropped(const QStringList& APaths);

protected:
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dragMoveEvent(QDragMoveEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  QString FPlaceholder;
};
