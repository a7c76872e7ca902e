// The rows of the event log list (`lbLog`): appended at the end, at most 8000, oldest dropped.
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <deque>

namespace tessera {

class TLogListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int MaxLines = 8000;

  explicit TLogListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  // Called on the window's thread with the lines drained from the queue, oldest first: appends
  // them and then drops the oldest rows beyond 8000.
  void AppendLines(const QStringList& lines);
  // The text of every row, oldest first.
  QStringList Lines() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::deque<QString> lines_;
};

}  // namespace tessera
