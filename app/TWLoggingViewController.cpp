#include "app/TWLoggingViewController.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/TWScreenshotSample.h"
#include "app/TWControls.h"
#include "app/TWLatestRequestsModel.h"
#include "app/TWPaneDefaults.h"
#include "app/TWText.h"
#include "app/TWWorkspace.h"
#include "platform/DistributedNotificationCenter.h"
#include "shared/Constants.h"
#include "shared/LatestRequestsRing.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// Above this position of the scroller the list counts as scrolled to the bottom.
constexpr double kFollowingPosition = 0.98;

// `content` below its title, which leads a screen reader to it.
QWidget* titled(const char* titleName, const char* titleKey, QWidget* content) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* title = plainLabel(titleName, TWText::text(titleKey));
  title->setBuddy(content);
  layout->addWidget(title);
  layout->addWidget(content);
  return box;
}

}  // namespace

TWLoggingViewController::TWLoggingViewController(const TWScreenshotSample* sample, QObject* parent)
    : TWPaneViewController(sample, parent), _model(new TWLatestRequestsModel(this)) {}

TWLoggingViewController::~TWLoggingViewController() {
  if (_latestRequestsObserver) DistributedNotificationCenter::defaultCenter().removeObserver(_latestRequestsObserver);
}

const std::vector<FinishedRequestInfo>* TWLoggingViewController::latestRequestsArray() const {
  return _hasLatestRequests ? &_model->records() : nullptr;
}

QWidget* TWLoggingViewController::loadView() {
  auto* view = named(new QWidget, "loggingPane", TWText::text("SettingsTab_Logging"));
  auto* layout = new QVBoxLayout(view);

  auto* logLine = new QHBoxLayout;
  _keepErrorLogCheckBox = named(new QCheckBox(TWText::text("Logging_KeepErrorLog")), "keepErrorLogCheckBox",
                                TWText::text("Logging_KeepErrorLog"));
  logLine->addWidget(_keepErrorLogCheckBox, 1);
  _showErrorLogButton = named(new QPushButton(TWText::text("Logging_ShowErrorLog_Button")), "showErrorLogButton",
                              TWText::text("Logging_ShowErrorLog_Button"));
  logLine->addWidget(_showErrorLogButton);
  layout->addLayout(logLine);

  auto* splitter = named(new QSplitter(Qt::Vertical), "latestRequestsSplitter", TWText::text("Logging_LatestRequests_Accessible"));
  _requestList = named(new QTreeView, "latestRequestsList", TWText::text("Logging_LatestRequests_Accessible"));
  _requestList->setModel(_model);
  _requestList->setRootIsDecorated(false);
  _requestList->setUniformRowHeights(true);
  _requestList->setAllColumnsShowFocus(true);
  _requestList->setSelectionMode(QAbstractItemView::SingleSelection);
  _requestList->setSelectionBehavior(QAbstractItemView::SelectRows);
  _requestList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _requestList->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  _requestList->setTextElideMode(Qt::ElideMiddle);
  QHeaderView* header = _requestList->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(TWLatestRequestsModel::RequestColumn, QHeaderView::Stretch);
  header->resizeSection(TWLatestRequestsModel::ResultColumn, 150);
  header->resizeSection(TWLatestRequestsModel::ParentProxyColumn, 150);
  header->resizeSection(TWLatestRequestsModel::AuthenticationColumn, 180);
  splitter->addWidget(titled("latestRequestsLabel", "Logging_LatestRequests_Label", _requestList));

  _dumpView = named(new QPlainTextEdit, "requestDumpView", TWText::text("Logging_Dump_Accessible"));
  _dumpView->setReadOnly(true);
  _dumpView->setLineWrapMode(QPlainTextEdit::NoWrap);
  _dumpView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  splitter->addWidget(titled("requestDumpLabel", "Logging_Dump_Label", _dumpView));
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  view->setMinimumSize(940, 520);

  connect(_keepErrorLogCheckBox, &QCheckBox::clicked, this, [this](bool on) {
    _keepErrorLog = on;
    handleAppGroupDefaultsChange();
  });
  connect(_showErrorLogButton, &QPushButton::clicked, this, &TWLoggingViewController::handleShowErrorLog);
  connect(_requestList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &TWLoggingViewController::showSelectedDump);
  return view;
}

void TWLoggingViewController::viewDidLoad() {
  if (sample()) {
    // Nothing is read, posted or observed.
    _keepErrorLog = sample()->keepErrorLog;
    updateControls();
    return;
  }
  loadAppGroupDefaults();
  updateCanShowErrorLogFile();
  auto& center = DistributedNotificationCenter::defaultCenter();
  _pingTimer = new QTimer(this);
  _pingTimer->setObjectName("latestRequestsPingTimer");
  _pingTimer->setTimerType(Qt::PreciseTimer);  // the period the service expects, not a coarse one
  connect(_pingTimer, &QTimer::timeout, this,
          [] { DistributedNotificationCenter::defaultCenter().post(kKeepPostingLatestRequestsNotification); });
  _pingTimer->start(kPingIntervalMs);
  _latestRequestsObserver = center.addObserver(
      kLatestRequestsNotification,
      [this](const std::string&, const std::optional<std::string>& object) { appendLatestRequest(object); });
  // "YES": the service sends its current ring at once.
  center.post(kKeepPostingLatestRequestsNotification, std::string("YES"));
}

void TWLoggingViewController::windowDidBecomeMain() {
  TWPaneViewController::windowDidBecomeMain();
  if (!sample()) updateCanShowErrorLogFile();
}

void TWLoggingViewController::readAppGroupDefaults(const DefaultsSuite& suite) {
  _keepErrorLog = suite.boolForKey(kKeepErrorLogKey);
}

DefaultsChanges TWLoggingViewController::appGroupDefaultsValues() const {
  return {{kKeepErrorLogKey, boolValue(_keepErrorLog)}};
}

void TWLoggingViewController::showAppGroupDefaults() { updateControls(); }

void TWLoggingViewController::updateCanShowErrorLogFile() {
  const std::optional<std::string> path = TWTarnwickModel::errorLogFilePath();
  _canShowErrorLogFile = path && QFileInfo(QString::fromStdString(*path)).isFile();
  updateControls();
}

void TWLoggingViewController::handleShowErrorLog() {
  if (const std::optional<std::string> path = TWTarnwickModel::errorLogFilePath())
    TWWorkspace::revealInFileViewer(QString::fromStdString(*path));
}

void TWLoggingViewController::appendLatestRequest(const std::optional<std::string>& object) {
  if (!object) {
    qWarning("WARNING: invalid data type for incoming latest requests update");
    return;
  }
  try {
    LatestRequests ring;
    if (!latestRequestsFromJson(*object, ring)) {
      qWarning("WARNING: json deserialization failed");
      return;
    }
    std::vector<FinishedRequestInfo> records;
    records.reserve(static_cast<size_t>(ring.circular_buffer_size()));
    for (const FinishedRequestInfo* record : ringOrder(ring)) records.push_back(*record);
    // Where the user had the list before the new rows came.
    const bool following = scrollerPosition() > kFollowingPosition;
    setLatestRequests(std::move(records));
    if (following) QTimer::singleShot(0, this, &TWLoggingViewController::scrollRequestListDown);
  } catch (...) {
    qWarning("WARNING: protobuf barfed (in appendLatestRequest:)");
  }
}

void TWLoggingViewController::scrollRequestListDown() {
  if (_requestList) _requestList->scrollToBottom();
}

double TWLoggingViewController::scrollerPosition() const {
  if (!_requestList) return 1.0;
  const QScrollBar* bar = _requestList->verticalScrollBar();
  const int range = bar->maximum() - bar->minimum();
  if (range <= 0) return 1.0;
  return static_cast<double>(bar->value() - bar->minimum()) / range;
}

void TWLoggingViewController::setLatestRequests(std::vector<FinishedRequestInfo> records) {
  // The list is replaced whole; the selected request (the same record in the
  // new ring) and the scroll position stay where the user had them.
  std::optional<std::string> selected;
  const QModelIndex current = _requestList ? _requestList->currentIndex() : QModelIndex();
  if (current.isValid()) selected = _model->records()[static_cast<size_t>(current.row())].SerializeAsString();
  const int scrollValue = _requestList ? _requestList->verticalScrollBar()->value() : 0;

  _model->setRecords(std::move(records));
  _hasLatestRequests = true;
  if (!_requestList) return;

  int row = -1;
  if (selected) {
    const std::vector<FinishedRequestInfo>& list = _model->records();
    for (size_t i = 0; i < list.size() && row < 0; ++i)
      if (list[i].SerializeAsString() == *selected) row = static_cast<int>(i);
  }
  if (row >= 0)
    _requestList->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  else
    showSelectedDump();
  _requestList->verticalScrollBar()->setValue(scrollValue);
}

void TWLoggingViewController::showSelectedDump() {
  if (!_dumpView) return;
  const QModelIndex current = _requestList->currentIndex();
  const std::vector<FinishedRequestInfo>& list = _model->records();
  if (!current.isValid() || current.row() >= static_cast<int>(list.size())) {
    _dumpView->clear();
    return;
  }
  const QString dump = QString::fromStdString(list[static_cast<size_t>(current.row())].communication_dump());
  if (dump != _dumpView->toPlainText()) _dumpView->setPlainText(dump);  // the same request keeps its scroll
}

void TWLoggingViewController::updateControls() {
  if (!_keepErrorLogCheckBox) return;
  _keepErrorLogCheckBox->setChecked(_keepErrorLog);
  _showErrorLogButton->setEnabled(_canShowErrorLogFile);
}

}  // namespace Tarnwick
