// The rows of the latest-requests list: one finished request each, in ring
// order, oldest first, with the four texts of LatestRequestItem as columns.
// The rows are only ever replaced whole. Every text is plain: the views show
// URIs and principals as they stand, never as markup.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "settings.pb.h"

namespace Tarnwick {

class TWLatestRequestsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { ResultColumn, RequestColumn, ParentProxyColumn, AuthenticationColumn, ColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  const std::vector<FinishedRequestInfo>& records() const { return _records; }
  void setRecords(std::vector<FinishedRequestInfo> records);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<FinishedRequestInfo> _records;
};

}  // namespace Tarnwick
