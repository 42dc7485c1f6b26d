// The logging pane: the switch of the service's error log, a button that
// shows the log file in the file manager (or, without one, says where it
// is), and the latest requests that the
// service has handled, with the full dump of the selected one. From its
// first load until the application quits the pane keeps the service
// posting its ring of latest requests (a ping every 2.0 s, the first one
// asking for the ring at once) and shows each ring it receives in ring
// order, oldest first; the list follows new rows only while it is scrolled
// to the bottom, and holds its rows still otherwise. The selected request's
// dump stays shown until another is selected, also once the request has
// left the ring.
#pragma once

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TWPaneViewController.h"
#include "settings.pb.h"

namespace Tarnwick {

class TWLatestRequestsModel;

class TWLoggingViewController : public TWPaneViewController {
  Q_OBJECT

 public:
  // The period of the pings that keep the service posting.
  static constexpr int kPingIntervalMs = 2000;

  explicit TWLoggingViewController(const TWPaneContext& context, QObject* parent = nullptr);
  ~TWLoggingViewController() override;

  bool keepErrorLog() const { return _keepErrorLog; }
  bool canShowErrorLogFile() const { return _canShowErrorLogFile; }
  // The listed records in ring order; nullptr until the first update.
  const std::vector<FinishedRequestInfo>* latestRequestsArray() const;

  void windowDidBecomeMain() override;

  void updateCanShowErrorLogFile();
  void handleShowErrorLog();
  // Takes the object of a "latest-requests" notification: the ring as JSON
  // text. A bad one is logged and leaves the list as it was.
  void appendLatestRequest(const std::optional<std::string>& object);
  void scrollRequestListDown();

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  void readAppGroupDefaults(const DefaultsSuite& suite) override;
  DefaultsChanges appGroupDefaultsValues() const override;
  void showAppGroupDefaults() override;

 private:
  // Where the list's vertical scroller stands: 0 at the top, 1 at the bottom
  // (also when everything fits).
  double scrollerPosition() const;
  void setLatestRequests(std::vector<FinishedRequestInfo> records, bool following);
  void showSelectedDump();
  void updateControls();
  void showErrorLogPath(const QString& path);

  bool _keepErrorLog = false;
  bool _canShowErrorLogFile = false;
  bool _hasLatestRequests = false;
  QPointer<QTimer> _pingTimer;
  unsigned _latestRequestsObserver = 0;

  TWLatestRequestsModel* _model = nullptr;  // owned by this
  QPointer<QCheckBox> _keepErrorLogCheckBox;
  QPointer<QPushButton> _showErrorLogButton;
  QPointer<QTreeView> _requestList;
  QPointer<QPlainTextEdit> _dumpView;
};

}  // namespace Tarnwick
