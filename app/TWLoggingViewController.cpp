#include "app/TWLoggingViewController.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/TWControls.h"
#include "app/TWLatestRequestsModel.h"
#include "app/TWPaneDefaults.h"
#include "app/TWScreenshotSample.h"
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

// `content` below its title, its buddy: the title names it for a screen
// reader and its mnemonic focuses it.
QWidget* titled(const char* titleName, const char* titleKey, QWidget* content) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* title = plainLabel(titleName, TWText::text(titleKey));
  title->setBuddy(content);
  // A list takes no name from its buddy in Qt: it is given the title's.
  if (qobject_cast<QAbstractItemView*>(content)) content->setAccessibleName(TWText::withoutMnemonic(title->text()));
  layout->addWidget(title);
  layout->addWidget(content);
  return box;
}

}  // namespace

TWLoggingViewController::TWLoggingViewController(const TWPaneContext& context, QObject* parent)
    : TWPaneViewController(context, parent), _model(new TWLatestRequestsModel(this)) {}

TWLoggingViewController::~TWLoggingViewController() {
  if (_latestRequestsObserver) DistributedNotificationCenter::defaultCenter().removeObserver(_latestRequestsObserver);
}

const std::vector<FinishedRequestInfo>* TWLoggingViewController::latestRequestsArray() const {
  // Points into the model, so the contents change with the next update. After an empty ring has
  // arrived the result is an empty list, not nullptr.
  return _hasLatestRequests ? &_model->records() : nullptr;
}

QWidget* TWLoggingViewController::loadView() {
  auto* view = named(new QWidget, "loggingPane", TWText::withoutMnemonic(TWText::text("SettingsTab_Logging")));
  auto* layout = new QVBoxLayout(view);

  auto* logLine = new QHBoxLayout;
  _keepErrorLogCheckBox = named(new QCheckBox(TWText::text("Logging_KeepErrorLog")), "keepErrorLogCheckBox");
  logLine->addWidget(_keepErrorLogCheckBox, 1);
  _showErrorLogButton = named(new QPushButton(TWText::text("Logging_ShowErrorLog_Button")), "showErrorLogButton");
  logLine->addWidget(_showErrorLogButton);
  layout->addLayout(logLine);

  auto* splitter = named(new QSplitter(Qt::Vertical), "latestRequestsSplitter");
  _requestList = named(new QTreeView, "latestRequestsList");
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

  _dumpView = named(new QPlainTextEdit, "requestDumpView");
  _dumpView->setReadOnly(true);
  _dumpView->setLineWrapMode(QPlainTextEdit::NoWrap);
  _dumpView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  splitter->addWidget(titled("requestDumpLabel", "Logging_Dump_Label", _dumpView));
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  // Room for the list and the dump; wider requests and dumps scroll. The
  // window asks for more where the screen has it.
  view->setMinimumSize(480, 360);
  setPreferredContentSize(QSize(940, 520));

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
  // A missing file or a folder at the path leaves the button disabled. The result is a snapshot
  // that holds until the next call.
  _canShowErrorLogFile = path && QFileInfo(QString::fromStdString(*path)).isFile();
  updateControls();
}

void TWLoggingViewController::handleShowErrorLog() {
  const std::optional<std::string> path = TWTarnwickModel::errorLogFilePath();
  if (!path) return;
  const QString file = QString::fromStdString(*path);
  TWWorkspace::revealInFileViewer(file, [pane = QPointer<TWLoggingViewController>(this), file](bool shown) {
    if (!shown && pane) pane->showErrorLogPath(file);
  });
}

// Without a file manager the user is told where the log is, to open it.
void TWLoggingViewController::showErrorLogPath(const QString& path) {
  if (!_showErrorLogButton) return;
  auto* message = new QMessageBox(QMessageBox::Information, TWText::text("Logging_ErrorLogPath_Title"),
                                  TWText::filled("Logging_ErrorLogPath_Message", {{"{path}", path}}), QMessageBox::Ok,
                                  _showErrorLogButton->window());
  message->setObjectName("errorLogPathMessage");
  message->setTextFormat(Qt::PlainText);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  message->setWindowModality(Qt::WindowModal);
  message->setAttribute(Qt::WA_DeleteOnClose);
  message->open();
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
    setLatestRequests(std::move(records), following);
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
  // Avoids a division by zero when everything fits. Counting this as the bottom also makes a short
  // list start following when it outgrows the view.
  if (range <= 0) return 1.0;
  // With a range of 200, a value of 197 gives 0.985, which is above kFollowingPosition, so the
  // list follows; 190 gives 0.95 and it stays put.
  return static_cast<double>(bar->value() - bar->minimum()) / range;
}

void TWLoggingViewController::setLatestRequests(std::vector<FinishedRequestInfo> records, bool following) {
  // The list is replaced whole. The selected request (the same record in the
  // new ring) stays selected; once it has left the ring its dump stays shown
  // until another is selected. Unless the list follows the bottom, the
  // request at its top stays there, so that the rows hold still to be read.
  const std::vector<FinishedRequestInfo>& shown = _model->records();
  auto identity = [&](const QModelIndex& index) -> std::optional<std::string> {
    if (!index.isValid() || index.row() >= static_cast<int>(shown.size())) return std::nullopt;
    return shown[static_cast<size_t>(index.row())].SerializeAsString();
  };
  const std::optional<std::string> selected = _requestList ? identity(_requestList->currentIndex()) : std::nullopt;
  const std::optional<std::string> top = _requestList && !following ? identity(_requestList->indexAt(QPoint(0, 0)))
                                                                    : std::nullopt;

  _model->setRecords(std::move(records));
  _hasLatestRequests = true;
  if (!_requestList) return;

  auto rowOf = [this](const std::optional<std::string>& record) {
    const std::vector<FinishedRequestInfo>& list = _model->records();
    for (size_t i = 0; record && i < list.size(); ++i)
      if (list[i].SerializeAsString() == *record) return static_cast<int>(i);
    return -1;
  };
  if (const int row = rowOf(selected); row >= 0)
    _requestList->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (following) return;
  // A top request that has left the ring leaves the oldest at the top.
  _requestList->verticalScrollBar()->setValue(std::max(rowOf(top), 0));
}

void TWLoggingViewController::showSelectedDump() {
  if (!_dumpView) return;
  const QModelIndex current = _requestList->currentIndex();
  const std::vector<FinishedRequestInfo>& list = _model->records();
  if (!current.isValid() || current.row() >= static_cast<int>(list.size())) return;  // the last one stays
  const QString dump = QString::fromStdString(list[static_cast<size_t>(current.row())].communication_dump());
  if (dump != _dumpView->toPlainText()) _dumpView->setPlainText(dump);  // the same request keeps its scroll
}

void TWLoggingViewController::updateControls() {
  // The public load and update methods can run before loadView; the fields then keep the state
  // until a later call shows it.
  if (!_keepErrorLogCheckBox) return;
  _keepErrorLogCheckBox->setChecked(_keepErrorLog);
  _showErrorLogButton->setEnabled(_canShowErrorLogFile);
}

}  // namespace Tarnwick
