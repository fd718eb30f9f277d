// The rows of the file list: one file each, with its state in the current batch.
// Changed only on the window's thread; conversions reach it through queued calls.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

#include "OutputPlan.h"
#include "QualityChoice.h"

// Damaged: converted, but its input could not be read whole (Message says what was lost).
// Skipped: the run left it out (Message says why, such as its output existing already);
// the next run looks at it again.
// LeftOut: left out when it was listed (Message says why); never converted.
enum class TRowStatus { Ready, Converting, Done, Failed, Canceled, Damaged, Skipped, LeftOut };

// A file as the background check found it.
struct TListedFile {
  QString Path;
  QString Root;         // the folder it was added with; empty when added itself
  qint64 LengthMs = 0;  // 0 when unknown
  TNameTags Tags;       // what a name pattern takes
  TSourceAudio Source;  // what the quality rule takes
  TImageTrack Track;    // a track of a disc image (Path is the image); none: the file whole
};

struct TFileRow {
  QString Name;    // without folder
  QString Folder;  // with its trailing "/"
  TRowStatus Status = TRowStatus::Ready;
  int Percent = 0;  // while converting; -1 when the length is unknown
  QString Message;  // why it failed
  QString Output;   // the file it became
  quint64 Key = 0;  // stays the row's while rows come and go
  QString Root;
  qint64 LengthMs = 0;
  TNameTags Tags;
  TSourceAudio Source;
  TImageTrack Track;  // a track of the image at Path(): shown as its label, the image's name beside
  // What the current settings make of the row, worked out when first shown.
  mutable bool Planned = false;
  mutable QString Quality;
  mutable QString PlannedOutput;
  QString Path() const { return Folder + Name; }
  // What tells rows apart: the path, and a track's number.
  QString ListKey() const { return Track.IsTrack() ? Path() + "#" + QString::number(Track.Number) : Path(); }
};

class TFileListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { SourceColumn, StatusColumn, PathColumn, LengthColumn, QualityColumn, OutputColumn, ColumnCount };
  // A row's quality text and output name under the window's settings.
  using TPlanner = std::function<std::pair<QString, QString>(const TFileRow& ARow)>;
  // The Status cell's percentage, -1 for a length that is not known.
  static constexpr int PercentRole = Qt::UserRole + 1;
  static constexpr int StatusRole = Qt::UserRole + 2;
  // A Status cell beginning with this is drawn as a bar.
  static constexpr const char* ProgressPrefix = "{|";

  explicit TFileListModel(QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

  // Files already listed are left out; returns how many were added.
  int Append(const QStringList& APaths);
  int Append(const QVector<TListedFile>& AFiles);
  // Rows of files left out at listing, with the reason.
  int AppendSkipped(const QStringList& APaths, const QString& AReason);
  // The rows' quality and output cells follow APlanner from now on.
  void SetPlanner(TPlanner APlanner);
  // Rows in the order of a column's values; keys stay their rows'.
  void sort(int AColumn, Qt::SortOrder AOrder = Qt::AscendingOrder) override;
  void Clear();
  // Rows by position, in any order.
  void Remove(QList<int> ARows);

  const TFileRow& Row(int ARow) const { return FRows[ARow]; }
  int Count() const { return FRows.size(); }
  // -1 when the row is gone.
  int RowOfKey(quint64 AKey) const { return FRowOfKey.value(AKey, -1); }
  int CountOf(TRowStatus AStatus) const;
  bool AnyBusy() const;

  // Every row but those left out at listing waits again.
  void SetAllReady();
  // Canceled and failed rows wait again; the others keep their state.
  void SetPendingReady();
  // ATotalMs not positive: the bar shows that the file converts, not how far.
  void SetProgress(quint64 AKey, qint64 ADoneMs, qint64 ATotalMs);
  void SetEnded(quint64 AKey, TRowStatus AStatus, const QString& AMessage, const QString& AOutput);
  // After a stop: every row still waiting or converting.
  void CancelUnfinished();

  static QString StatusText(const TFileRow& ARow);

private:
  void RowChanged(int ARow);
  void IndexKeys();
  int AppendRows(const QVector<TListedFile>& AFiles, TRowStatus AStatus, const QString& AMessage);
  void Plan(const TFileRow& ARow) const;
  QVariant SortValue(const TFileRow& ARow, int AColumn) const;

  TPlanner FPlanner;

  QVector<TFileRow> FRows;
  QHash<quint64, int> FRowOfKey;
  QSet<QString> FPaths;
  quint64 FNextKey = 1;
};
