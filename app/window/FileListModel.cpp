/*
 * Holds the list of files as a flat table model for the window and keeps each file's batch state.
 * Every row carries a Key that never changes. FRowOfKey maps keys to current positions and is
 * rebuilt whenever positions shift, so batch reports addressed by key find their row after sorting
 * or removals. FPaths holds each row's ListKey to refuse duplicates, and is kept in step on
 * append, remove and clear. The Quality and Output cells come from an optional planner, computed
 * lazily on first display and cached in the row's mutable fields until SetPlanner resets them.
 */
#include "FileListModel.h"

#include <QFileInfo>

#include <algorithm>

#include "MyUtils.h"

TFileListModel::TFileListModel(QObject* AParent) : QAbstractTableModel(AParent) {}

// A flat table: only the invisible root has children.
int TFileListModel::rowCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : FRows.size(); }

int TFileListModel::columnCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : ColumnCount; }

QString TFileListModel::StatusText(const TFileRow& ARow) {
  switch (ARow.Status) {
    case TRowStatus::Ready: return QStringLiteral("Ready");
    case TRowStatus::Converting:
      // An unknown length gives the bare prefix; 42 percent gives the prefix followed by "42",
      // which the view draws as a bar.
      return ARow.Percent < 0 ? QString(ProgressPrefix) : QString(ProgressPrefix) + QString::number(ARow.Percent);
    case TRowStatus::Done: return QStringLiteral("Done");
    case TRowStatus::Failed: return QStringLiteral("Failed");
    case TRowStatus::Canceled: return QStringLiteral("Canceled");
    case TRowStatus::Damaged: return QStringLiteral("Done, damaged input");
    case TRowStatus::Skipped:
    case TRowStatus::LeftOut: return "Skipped: " + ARow.Message;
  }
  return QString();
}

QVariant TFileListModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.row() >= FRows.size()) return QVariant();
  const TFileRow& R = FRows[AIndex.row()];
  switch (ARole) {
    case Qt::DisplayRole:
      switch (AIndex.column()) {
        // A disc-image track shows its label here, and the image path goes in the Path column.
        case SourceColumn: return R.Track.IsTrack() ? QString::fromStdString(R.Track.Label) : R.Name;
        case StatusColumn: return StatusText(R);
        case LengthColumn: return R.LengthMs > 0 ? QString::fromStdString(FormatDuration(R.LengthMs)) : QString();
        case QualityColumn:
          if (R.Status == TRowStatus::LeftOut) return QString();
          Plan(R);
          return R.Quality;
        case OutputColumn:
          if (R.Status == TRowStatus::LeftOut) return QString();
          // Once converted, the real output replaces the planned name.
          if (!R.Output.isEmpty()) return R.Output;
          Plan(R);
          return R.PlannedOutput;
        default: return R.Track.IsTrack() ? R.Path() : R.Folder;
      }
    case Qt::ToolTipRole:
      if (R.Status == TRowStatus::Failed) return R.Path() + "\nFailed: " + R.Message;
      if (R.Status == TRowStatus::Skipped || R.Status == TRowStatus::LeftOut)
        return R.Path() + "\nSkipped: " + R.Message;
      if (R.Status == TRowStatus::Damaged)
        return R.Path() + "\nDamaged input: " + R.Message + "\n\u2192 " + R.Output;
      if (R.Status == TRowStatus::Canceled && !R.Message.isEmpty()) {
        const QString Kept = R.Output.isEmpty() ? QStringLiteral(", no output") : "\n\u2192 " + R.Output;
        return R.Path() + "\nCanceled: " + R.Message + Kept;
      }
      if (R.Status == TRowStatus::Done && !R.Output.isEmpty()) return R.Path() + "\n\u2192 " + R.Output;
      return R.Path();
    case PercentRole: return R.Status == TRowStatus::Converting ? R.Percent : QVariant();
    case StatusRole: return static_cast<int>(R.Status);
    default: return QVariant();
  }
}

QVariant TFileListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return QVariant();
  static const char* const Titles[ColumnCount] = {"Source", "Status", "Path", "Length", "Quality", "Output"};
  return ASection >= 0 && ASection < ColumnCount ? QString(Titles[ASection]) : QVariant();
}

// Bare paths: no root, unknown length, no tags or source details, and the whole file rather than a
// track.
static QVector<TListedFile> ListedOf(const QStringList& APaths) {
  QVector<TListedFile> Files;
  for (const QString& Path : APaths) Files.push_back({Path, QString(), 0, {}, {}, {}});
  return Files;
}

int TFileListModel::Append(const QStringList& APaths) { return Append(ListedOf(APaths)); }

int TFileListModel::Append(const QVector<TListedFile>& AFiles) { return AppendRows(AFiles, TRowStatus::Ready, QString()); }

int TFileListModel::AppendSkipped(const QStringList& APaths, const QString& AReason) {
  return AppendRows(ListedOf(APaths), TRowStatus::LeftOut, AReason);
}

int TFileListModel::AppendRows(const QVector<TListedFile>& AFiles, TRowStatus AStatus, const QString& AMessage) {
  QVector<TFileRow> New;
  for (const TListedFile& File : AFiles) {
    const QString Absolute = QFileInfo(File.Path).absoluteFilePath();
    const qsizetype Slash = Absolute.lastIndexOf('/');
    TFileRow Row;
    Row.Name = Absolute.mid(Slash + 1);
    Row.Folder = Absolute.left(Slash + 1);
    Row.Track = File.Track;
    // The key is recorded at once, so duplicates within AFiles are dropped as well as those
    // already listed.
    if (FPaths.contains(Row.ListKey())) continue;
    FPaths.insert(Row.ListKey());
    // Keys are handed out only to accepted rows and are never reused, not even after Clear.
    Row.Key = FNextKey++;
    Row.Root = File.Root;
    Row.LengthMs = File.LengthMs;
    Row.Tags = File.Tags;
    Row.Source = File.Source;
    Row.Status = AStatus;
    Row.Message = AMessage;
    New.push_back(std::move(Row));
  }
  if (New.isEmpty()) return 0;
  const int First = FRows.size();
  // All new rows arrive at the end in one insertion, and none is announced when every file was a
  // duplicate.
  beginInsertRows(QModelIndex(), First, First + New.size() - 1);
  for (TFileRow& Row : New) {
    FRowOfKey.insert(Row.Key, FRows.size());
    FRows.push_back(std::move(Row));
  }
  endInsertRows();
  return New.size();
}

void TFileListModel::Clear() {
  if (FRows.isEmpty()) return;
  beginResetModel();
  FRows.clear();
  FRowOfKey.clear();
  FPaths.clear();
  endResetModel();
}

void TFileListModel::Remove(QList<int> ARows) {
  // Descending and deduplicated, so removing a run never moves rows still to be removed. For
  // example {2,5,3,4,9} becomes 9,5,4,3,2 and is removed as rows 9, then 2 to 5.
  std::sort(ARows.begin(), ARows.end(), std::greater<int>());
  ARows.erase(std::unique(ARows.begin(), ARows.end()), ARows.end());
  // Each run of neighbours goes in one step, from the end, so positions still hold.
  for (qsizetype I = 0; I < ARows.size();) {
    qsizetype J = I;
    while (J + 1 < ARows.size() && ARows[J + 1] == ARows[J] - 1) ++J;
    const int Last = ARows[I], First = ARows[J];
    // A run that reaches outside the table is skipped as a whole.
    if (First >= 0 && Last < FRows.size()) {
      beginRemoveRows(QModelIndex(), First, Last);
      for (int R = First; R <= Last; ++R) FPaths.remove(FRows[R].ListKey());
      FRows.erase(FRows.begin() + First, FRows.begin() + Last + 1);
      endRemoveRows();
    }
    I = J + 1;
  }
  // Positions shifted, so every key is mapped anew.
  IndexKeys();
}

void TFileListModel::IndexKeys() {
  FRowOfKey.clear();
  for (int R = 0; R < FRows.size(); ++R) FRowOfKey.insert(FRows[R].Key, R);
}

int TFileListModel::CountOf(TRowStatus AStatus) const {
  return static_cast<int>(
      std::count_if(FRows.begin(), FRows.end(), [AStatus](const TFileRow& R) { return R.Status == AStatus; }));
}

bool TFileListModel::AnyBusy() const {
  // Busy here means converting with no known length, where only an indeterminate bar can be shown.
  return std::any_of(FRows.begin(), FRows.end(),
                     [](const TFileRow& R) { return R.Status == TRowStatus::Converting && R.Percent < 0; });
}

void TFileListModel::RowChanged(int ARow) { emit dataChanged(index(ARow, 0), index(ARow, ColumnCount - 1)); }

void TFileListModel::SetAllReady() {
  if (FRows.isEmpty()) return;
  for (TFileRow& R : FRows) {
    if (R.Status == TRowStatus::LeftOut) continue;
    R.Status = TRowStatus::Ready;
    R.Percent = 0;
    R.Message.clear();
    R.Output.clear();
  }
  // A single change signal covers the whole table, left-out rows included.
  emit dataChanged(index(0, 0), index(FRows.size() - 1, ColumnCount - 1));
}

void TFileListModel::SetPendingReady() {
  for (int R = 0; R < FRows.size(); ++R) {
    TFileRow& Row = FRows[R];
    if (Row.Status != TRowStatus::Canceled && Row.Status != TRowStatus::Failed) continue;
    Row.Status = TRowStatus::Ready;
    Row.Percent = 0;
    Row.Message.clear();
    Row.Output.clear();
    RowChanged(R);
  }
}

void TFileListModel::SetProgress(quint64 AKey, qint64 ADoneMs, qint64 ATotalMs) {
  const int R = RowOfKey(AKey);
  if (R < 0) return;
  TFileRow& Row = FRows[R];
  // Example: 30000 of 120000 ms gives 25. Reports past the total are clamped to 100, and a total
  // of zero or less gives -1.
  const int Percent = ATotalMs > 0 ? static_cast<int>(std::clamp<qint64>(ADoneMs * 100 / ATotalMs, 0, 100)) : -1;
  // Unchanged percentages emit nothing, which spares repaints for frequent reports.
  if (Row.Status == TRowStatus::Converting && Row.Percent == Percent) return;
  Row.Status = TRowStatus::Converting;
  Row.Percent = Percent;
  RowChanged(R);
}

void TFileListModel::SetEnded(quint64 AKey, TRowStatus AStatus, const QString& AMessage, const QString& AOutput) {
  const int R = RowOfKey(AKey);
  // A key with no row belongs to a row removed while its file was converting, so the report is
  // ignored.
  if (R < 0) return;
  TFileRow& Row = FRows[R];
  Row.Status = AStatus;
  Row.Message = AMessage;
  Row.Output = AOutput;
  RowChanged(R);
}

void TFileListModel::CancelUnfinished() {
  for (int R = 0; R < FRows.size(); ++R)
    if (FRows[R].Status == TRowStatus::Ready || FRows[R].Status == TRowStatus::Converting) {
      FRows[R].Status = TRowStatus::Canceled;
      RowChanged(R);
    }
}

void TFileListModel::SetPlanner(TPlanner APlanner) {
  FPlanner = std::move(APlanner);
  // The cache fields are mutable, so they can be reset through const references. Cells are
  // replanned when next shown.
  for (const TFileRow& R : FRows) R.Planned = false;
  if (!FRows.isEmpty()) emit dataChanged(index(0, QualityColumn), index(FRows.size() - 1, OutputColumn));
}

void TFileListModel::Plan(const TFileRow& ARow) const {
  // Without a planner, nothing is computed and the cells keep what they last held.
  if (ARow.Planned || !FPlanner) return;
  std::tie(ARow.Quality, ARow.PlannedOutput) = FPlanner(ARow);
  ARow.Planned = true;
}

QVariant TFileListModel::SortValue(const TFileRow& ARow, int AColumn) const {
  switch (AColumn) {
    case LengthColumn: return ARow.LengthMs;
    case StatusColumn: return static_cast<int>(ARow.Status);
    case PathColumn: return ARow.Folder + ARow.Name;
    case QualityColumn:
    // Goes through data() so rows are planned and sorted by the same text they display; FRowOfKey
    // is still current at this point.
    case OutputColumn: return data(index(FRowOfKey.value(ARow.Key), AColumn), Qt::DisplayRole);
    default: return ARow.Name;
  }
}

void TFileListModel::sort(int AColumn, Qt::SortOrder AOrder) {
  if (AColumn < 0 || AColumn >= ColumnCount || FRows.size() < 2) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Persistent indexes are remembered by key, because positions are about to change.
  const QModelIndexList Before = persistentIndexList();
  QVector<quint64> Keys;
  for (const QModelIndex& Index : Before) Keys.push_back(FRows[Index.row()].Key);
  QVector<QPair<QVariant, int>> Values;
  for (int R = 0; R < FRows.size(); ++R) Values.push_back({SortValue(FRows[R], AColumn), R});
  // Stable, so rows with equal values keep their previous order in either direction.
  std::stable_sort(Values.begin(), Values.end(), [AOrder](const auto& A, const auto& B) {
    const auto Order = QVariant::compare(A.first, B.first);
    return AOrder == Qt::AscendingOrder ? Order < 0 : Order > 0;
  });
  QVector<TFileRow> Sorted;
  Sorted.reserve(FRows.size());
  // Rows are moved out of their old positions into the new order, and FRows is replaced whole.
  for (const auto& Value : Values) Sorted.push_back(std::move(FRows[Value.second]));
  FRows = std::move(Sorted);
  IndexKeys();
  QModelIndexList After;
  // Each persistent index goes to its row's new position and keeps its column.
  for (qsizetype I = 0; I < Before.size(); ++I) After.push_back(index(RowOfKey(Keys[I]), Before[I].column()));
  changePersistentIndexList(Before, After);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
