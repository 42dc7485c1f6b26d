#include "app/TWLatestRequestsModel.h"

#include "app/LatestRequestItem.h"
#include "app/TWText.h"

namespace Tarnwick {

void TWLatestRequestsModel::setRecords(std::vector<FinishedRequestInfo> records) {
  // The reset makes attached views drop their current row and selection, so a caller that wants to
  // keep them must save them before this call.
  beginResetModel();
  _records = std::move(records);
  endResetModel();
}

int TWLatestRequestsModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent gets 0; otherwise a tree view would nest the table in
  // itself.
  return parent.isValid() ? 0 : static_cast<int>(_records.size());
}

int TWLatestRequestsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TWLatestRequestsModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return QVariant();
  const LatestRequestItem item(_records[static_cast<size_t>(index.row())]);
  switch (index.column()) {
    case ResultColumn: return item.resultDescription();
    case RequestColumn: return item.urlDescription();
    case ParentProxyColumn: return item.parentProxyDescription();
    case AuthenticationColumn: return item.authenticationDescription();
    default: return QVariant();
  }
}

QVariant TWLatestRequestsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
  static const char* const kTitles[ColumnCount] = {"LatestRequests_Column_Result", "LatestRequests_Column_Request",
                                                   "LatestRequests_Column_ParentProxy",
                                                   "LatestRequests_Column_Authentication"};
  // Tested before the array is read.
  if (section < 0 || section >= ColumnCount) return QVariant();
  return TWText::text(kTitles[section]);
}

}  // namespace Tarnwick
