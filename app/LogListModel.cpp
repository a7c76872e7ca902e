// The event log list's rows with their cap.
#include "app/LogListModel.h"

namespace tessera {

void TLogListModel::AppendLines(const QStringList& lines) {
  // Of a batch longer than the cap only its newest lines can stay.
  qsizetype skip = lines.size() > MaxLines ? lines.size() - MaxLines : 0;
  int added = static_cast<int>(lines.size() - skip);
  if (added == 0) return;
  int first = static_cast<int>(lines_.size());
  // The view must be told before the rows change, and the last row is inclusive: 3 lines added to
  // 10 rows announce rows 10 to 12.
  beginInsertRows(QModelIndex(), first, first + added - 1);
  for (qsizetype i = skip; i < lines.size(); ++i) lines_.push_back(lines[i]);
  endInsertRows();
  // The list may exceed the cap between the two steps: 7990 rows plus 20 lines make 8010, so rows
  // 0 to 9 go.
  int over = static_cast<int>(lines_.size()) - MaxLines;
  if (over > 0) {
    beginRemoveRows(QModelIndex(), 0, over - 1);
    lines_.erase(lines_.begin(), lines_.begin() + over);
    endRemoveRows();
  }
}

QStringList TLogListModel::Lines() const { return QStringList(lines_.begin(), lines_.end()); }

int TLogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

// The tooltip repeats the row's text, so a line wider than the list can still be read.
QVariant TLogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(lines_.size())) return {};
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return lines_[static_cast<std::size_t>(index.row())];
  return {};
}

}  // namespace tessera
