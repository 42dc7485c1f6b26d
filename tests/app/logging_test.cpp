// The logging pane: the pings that keep the service posting, the list made
// from each "latest-requests" ring (order, bad payloads, row texts, plain
// text, following the bottom), the dump of the selected row, revealing the
// error log, and real requests through the real service as rows.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <fstream>

#include "app/LatestRequestItem.h"
#include "app/TWLoggingViewController.h"
#include "app/TWWorkspace.h"
#include "shared/Constants.h"
#include "shared/LatestRequestsRing.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/RequestRecords.h"
#include "tests/fixtures/ServiceBehindParent.h"

using namespace Tarnwick;
using namespace Tarnwick::Testing;
using namespace std::chrono_literals;

namespace {

ServiceSession& session() { return *appTestSession(); }

// A ring of `count` records whose slot i holds serial `first` + i.
std::string ringJson(uint32_t count, uint32_t startingIndex, uint32_t first = 0) {
  LatestRequests ring;
  for (uint32_t i = 0; i < count; ++i) *ring.add_circular_buffer() = numberedRequest(first + i);
  ring.set_starting_index(startingIndex);
  return latestRequestsToJson(ring);
}

// The result is empty both before the first update and after an empty ring. A test that has to
// tell these apart asks for latestRequestsArray() itself, which is null until an update has come.
QList<uint32_t> serials(const TWLoggingViewController* pane) {
  QList<uint32_t> list;
  if (const auto* records = pane->latestRequestsArray())
    for (const FinishedRequestInfo& r : *records) list << r.serial_number();
  return list;
}

QList<uint32_t> range(uint32_t from, uint32_t to) {  // [from, to)
  QList<uint32_t> list;
  for (uint32_t i = from; i < to; ++i) list << i;
  return list;
}

// Runs what the loop has queued so far (zero-delay work included).
void runQueuedWork() {
  bool ran = false;
  // A zero timer set now comes due behind the ones already waiting, so once it has fired they have
  // had their turn.
  QTimer::singleShot(0, [&] { ran = true; });
  QTRY_VERIFY(ran);
}

// The serial of the request in the list's top row.
uint32_t topSerial(const TWLoggingViewController* pane, QTreeView* list) {
  const QModelIndex index = list->indexAt(QPoint(0, 0));
  const auto* records = pane->latestRequestsArray();
  if (!index.isValid() || !records) return ~0u;
  return (*records)[static_cast<size_t>(index.row())].serial_number();
}

QString rowText(QTreeView* list, int row, int column) { return list->model()->index(row, column).data().toString(); }

}  // namespace

class LoggingTest : public QObject {
  Q_OBJECT

 private slots:
  // Windows come and go with the tests. By default Qt quits the application when the last one
  // closes, which would disturb the event loop for the tests that follow.
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
  void init() { setAppArguments({}); }
  // The recorder set in showErrorLog() refers to a local list of that test. Clearing it here also
  // covers a check that failed and returned early, so no later call reaches a list that is gone.
  void cleanup() { TWWorkspace::setRecorder(nullptr); }

  // Nothing before the tab is first shown; then "YES" at once and a ping
  // every 2.0 s, also while another tab is shown.
  void pingsFromTheFirstLoad() {
    struct Ping {
      qint64 at;
      std::optional<std::string> object;
    };
    std::vector<Ping> pings;
    QElapsedTimer clock;
    clock.start();
    const unsigned token = DistributedNotificationCenter::defaultCenter().addObserver(
        kKeepPostingLatestRequestsNotification, [&](const std::string&, const std::optional<std::string>& object) {
          pings.push_back({clock.elapsed(), object});
        });

    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    window.select(ExceptionsTab);
    QVERIFY(everythingPostedHasArrived());
    QVERIFY(pings.empty());
    QVERIFY(!window.pane<TWLoggingViewController>(LoggingTab));

    const qint64 loaded = clock.elapsed();
    window.select(LoggingTab);
    QTRY_VERIFY_WITH_TIMEOUT(!pings.empty(), 5000);
    QCOMPARE(pings[0].object, std::optional<std::string>("YES"));
    QVERIFY(pings[0].at - loaded < 1500);
    window.select(GeneralTab);  // shown or not, the pane keeps pinging
    QTRY_VERIFY_WITH_TIMEOUT(pings.size() >= 3, 10000);
    for (size_t i = 1; i < 3; ++i) {
      QCOMPARE(pings[i].object, std::optional<std::string>());
      const qint64 gap = pings[i].at - (i == 1 ? loaded : pings[i - 1].at);
      QVERIFY2(gap >= 1900 && gap < 3000, std::to_string(gap).c_str());
    }
    DistributedNotificationCenter::defaultCenter().removeObserver(token);
  }

  // Each update replaces the list whole, in ring order; a bad one is logged
  // and leaves the list as it was.
  void latestRequestsList_data() {
    // clang-format off
    QTest::addColumn<bool>("hasObject");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QList<uint32_t>>("listed");  // empty with a warning: unchanged
    QTest::addColumn<QString>("warning");
    const QString json = "WARNING: json deserialization failed";
    QTest::newRow("{}: an empty list") << true << "{}" << QList<uint32_t>{} << "";
    // Slot 37 holds the first record to list, so the order runs from 37 to 99 and then wraps to 0
    // to 36.
    QList<uint32_t> from37 = range(37, 100) + range(0, 37);
    QTest::newRow("full ring starting at 37") << true << QString::fromStdString(ringJson(100, 37)) << from37 << "";
    // The index is taken modulo the ring's size: 5 % 3 is 2, so slot 2 comes first, then 0 and 1.
    QTest::newRow("starting index beyond the ring")
        << true << QString::fromStdString(ringJson(3, 5)) << QList<uint32_t>{2, 0, 1} << "";
    // 4294967295 % 3 is 0, so the list starts at slot 0. Adding the position to the index in 32
    // bits before taking the remainder would wrap to 0 at the second row and list 0, 0, 1 instead.
    QTest::newRow("starting index at the top of the range")
        << true << QString::fromStdString(ringJson(3, 4294967295u)) << QList<uint32_t>{0, 1, 2} << "";
    QTest::newRow("no object") << false << "" << QList<uint32_t>{}
                               << "WARNING: invalid data type for incoming latest requests update";
    // The parser is strict: a member it does not know spoils the whole update, even beside a valid
    // empty ring.
    QTest::newRow("unknown member") << true << R"({"circularBuffer": [], "startedAt": 1})" << QList<uint32_t>{}
                                    << json;
    QTest::newRow("wrong type") << true << R"({"startingIndex": "soon"})" << QList<uint32_t>{} << json;
    QTest::newRow("enum name not in the enum") << true << R"({"circularBuffer": [{"resultType": "SOMETIMES"}]})"
                                               << QList<uint32_t>{} << json;
    QTest::newRow("not an object") << true << "[1, 2]" << QList<uint32_t>{} << json;
    QTest::newRow("not JSON") << true << "latest" << QList<uint32_t>{} << json;
    // clang-format on
  }
  void latestRequestsList() {
    QFETCH(bool, hasObject);
    QFETCH(QString, payload);
    QFETCH(QList<uint32_t>, listed);
    QFETCH(QString, warning);
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    QVERIFY(!pane->latestRequestsArray());  // no list until the first update
    // The list is first filled with serials that no payload uses. An update that was ignored can
    // then be told from one that emptied or replaced the list.
    pane->appendLatestRequest(ringJson(3, 0, 1000));
    QCOMPARE(serials(pane), (QList<uint32_t>{1000, 1001, 1002}));

    // The expected message has to be announced before the call. QtTest also fails the test if the
    // warning does not come, so this checks the logging as well.
    if (!warning.isEmpty()) QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    pane->appendLatestRequest(hasObject ? std::optional<std::string>(payload.toStdString()) : std::nullopt);
    if (warning.isEmpty())
      QCOMPARE(serials(pane), listed);
    else
      QCOMPARE(serials(pane), (QList<uint32_t>{1000, 1001, 1002}));
    // The view's model has to agree with the pane's own array, after a refused update too.
    QCOMPARE(window.control<QTreeView>("latestRequestsList")->model()->rowCount(), serials(pane).size());
  }

  // The four texts of a row, as the list shows them.
  void rowTexts_data() {
    // clang-format off
    QTest::addColumn<int>("resultType");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<int>("authType");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("auth");
    // Of the result types below, 2 to 5 show the HTTP status. From 6 on a fixed text takes its
    // place, even where a status is set: 7 with 400 is a configuration problem, and 9 with 200 is
    // an internal error.
    const int http = ProxyType::HTTP, none = ProxyType::NONE;
    QTest::newRow("2 ok") << 2 << 200 << http << 0 << "HTTP 200" << "proxy.example:3128" << "None";
    QTest::newRow("3 redirect") << 3 << 301 << http << 0 << "HTTP 301" << "proxy.example:3128" << "None";
    QTest::newRow("4 with 404") << 4 << 404 << http << 0 << "HTTP 404" << "proxy.example:3128" << "None";
    QTest::newRow("5 with 502") << 5 << 502 << http << 0 << "HTTP 502" << "proxy.example:3128" << "None";
    QTest::newRow("6 network") << 6 << 0 << http << 0 << "Network failure" << "proxy.example:3128" << "None";
    QTest::newRow("7 misuse") << 7 << 400 << http << 0 << "Configuration problem" << "proxy.example:3128" << "None";
    QTest::newRow("8 bug") << 8 << 0 << http << 0 << "Internal error" << "proxy.example:3128" << "None";
    QTest::newRow("9 always") << 9 << 200 << http << 0 << "Internal error" << "proxy.example:3128" << "None";
    // The record does carry an authentication type and a principal, but without a parent proxy
    // there is nothing to authenticate to, so the column stays empty.
    QTest::newRow("direct: no auth text") << 2 << 200 << none << 3 << "HTTP 200" << "Direct" << "";
    QTest::newRow("Basic") << 2 << 200 << http << 1 << "HTTP 200" << "proxy.example:3128" << "Basic as ada";
    QTest::newRow("Digest") << 2 << 200 << http << 2 << "HTTP 200" << "proxy.example:3128" << "Digest as ada";
    QTest::newRow("NTLM") << 2 << 200 << http << 3 << "HTTP 200" << "proxy.example:3128" << "NTLM as ada";
    QTest::newRow("Kerberos") << 2 << 200 << http << 4 << "HTTP 200" << "proxy.example:3128" << "Kerberos as ada";
    // 111 matches none of the types in the rows above. The text must still name the principal
    // instead of failing or staying empty.
    QTest::newRow("unknown") << 2 << 200 << http << 111 << "HTTP 200" << "proxy.example:3128"
                             << "Unknown method as ada";
    // clang-format on
  }
  void rowTexts() {
    QFETCH(int, resultType);
    QFETCH(int, httpStatus);
    QFETCH(int, proxyType);
    QFETCH(int, authType);
    QFETCH(QString, result);
    QFETCH(QString, proxy);
    QFETCH(QString, auth);
    // The ring has one record and the default starting index, so the request under test is row 0.
    LatestRequests ring;
    FinishedRequestInfo& info = *ring.add_circular_buffer();
    info.set_result_type(static_cast<RequestLogLevel::Enum>(resultType));
    info.set_http_status(static_cast<uint32_t>(httpStatus));
    info.set_method("GET");
    info.set_uri("http://host.example/a?b=c");
    info.set_parent_proxy_type(static_cast<ProxyType::Enum>(proxyType));
    if (proxyType == ProxyType::HTTP) {
      info.set_parent_proxy_address("proxy.example");
      info.set_parent_proxy_port(3128);
    }
    info.set_auth_type(static_cast<AuthType::Enum>(authType));
    // The principal is set for every row, so the rows that expect "None" or an empty text also
    // show that it is left out there.
    info.set_auth_principal("ada");

    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    window.pane<TWLoggingViewController>(LoggingTab)->appendLatestRequest(latestRequestsToJson(ring));
    auto* list = window.control<QTreeView>("latestRequestsList");
    QCOMPARE(list->model()->rowCount(), 1);
    QCOMPARE(rowText(list, 0, 0), result);
    QCOMPARE(rowText(list, 0, 1), QString("GET http://host.example/a?b=c"));
    QCOMPARE(rowText(list, 0, 2), proxy);
    QCOMPARE(rowText(list, 0, 3), auth);
  }

  // Markup and placeholders that come from a request are shown as they stand,
  // in the row and in the dump of the selected row, which cannot be edited.
  void outsideTextsShownLiterally() {
    LatestRequests ring;
    FinishedRequestInfo& info = *ring.add_circular_buffer() = numberedRequest(1);
    info.set_uri("http://h.example/<b>bold</b>&amp;<img src=x>");
    info.set_parent_proxy_type(ProxyType::HTTP);
    info.set_parent_proxy_address("{port}<i>p</i>");
    info.set_parent_proxy_port(8080);
    info.set_auth_type(AuthType::NTLM);
    info.set_auth_principal("<u>{username}</u>");
    info.set_communication_dump("<html><b>not bold</b>\n < GET / HTTP/1.1");
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    window.pane<TWLoggingViewController>(LoggingTab)->appendLatestRequest(latestRequestsToJson(ring));
    auto* list = window.control<QTreeView>("latestRequestsList");
    QCOMPARE(rowText(list, 0, 1), QString("GET http://h.example/<b>bold</b>&amp;<img src=x>"));
    QCOMPARE(rowText(list, 0, 2), QString("{port}<i>p</i>:8080"));
    QCOMPARE(rowText(list, 0, 3), QString("NTLM as <u>{username}</u>"));

    auto* dump = window.control<QPlainTextEdit>("requestDumpView");
    QVERIFY(dump->isReadOnly());
    QCOMPARE(dump->toPlainText(), QString());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(list->model()->index(0, 1)).center());
    QCOMPARE(dump->toPlainText(), QString("<html><b>not bold</b>\n < GET / HTTP/1.1"));
    QTest::keyClicks(dump, "typed");
    QCOMPARE(dump->toPlainText(), QString("<html><b>not bold</b>\n < GET / HTTP/1.1"));
  }

  // The selected request stays selected (and its dump shown) when the ring
  // moves on under it; once it has left the ring its dump stays shown until
  // another request is selected.
  void selectionFollowsTheRecordAcrossUpdates() {
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    auto* list = window.control<QTreeView>("latestRequestsList");
    auto* dump = window.control<QPlainTextEdit>("requestDumpView");
    pane->appendLatestRequest(ringJson(4, 0, 10));  // 10 11 12 13
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(list->model()->index(1, 0)).center());
    QCOMPARE(dump->toPlainText(), QString("dump of request 11"));
    pane->appendLatestRequest(ringJson(4, 2, 10));  // 12 13 10 11
    QCOMPARE(list->currentIndex().row(), 3);
    QCOMPARE(dump->toPlainText(), QString("dump of request 11"));
    pane->appendLatestRequest(ringJson(4, 0, 20));
    QVERIFY(!list->currentIndex().isValid());
    QCOMPARE(dump->toPlainText(), QString("dump of request 11"));
    pane->appendLatestRequest(ringJson(4, 0, 21));
    QCOMPARE(dump->toPlainText(), QString("dump of request 11"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(list->model()->index(2, 0)).center());
    QCOMPARE(dump->toPlainText(), QString("dump of request 23"));
  }

  // New rows are followed only from the bottom: above 0.98 of the scroller.
  void followsOnlyWhenScrolledToTheBottom_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("follows");
    QTest::newRow("0.99 follows") << 99 << true;
    QTest::newRow("1.0 follows") << 100 << true;
    QTest::newRow("0.98 stays") << 98 << false;
    QTest::newRow("0.5 stays") << 50 << false;
  }
  void followsOnlyWhenScrolledToTheBottom() {
    QFETCH(int, percent);
    QFETCH(bool, follows);
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    auto* list = window.control<QTreeView>("latestRequestsList");
    QScrollBar* bar = list->verticalScrollBar();
    // The list scrolls by rows: with as many rows as fit plus 100 the
    // scroller's range is 0..100, one step a hundredth.
    pane->appendLatestRequest(ringJson(300, 0));
    runQueuedWork();
    const int fitting = 300 - bar->maximum();
    QVERIFY(fitting > 0 && fitting < 300);
    const uint32_t rows = static_cast<uint32_t>(100 + fitting);
    pane->appendLatestRequest(ringJson(rows, 0));
    runQueuedWork();
    QCOMPARE(bar->maximum(), 100);

    bar->setValue(percent);
    pane->appendLatestRequest(ringJson(rows, 1));  // the ring moved on by one
    runQueuedWork();
    if (follows)
      QCOMPARE(bar->value(), 100);
    else
      QCOMPARE(topSerial(pane, list), uint32_t(percent));  // the same request at the top
  }

  // Scrolled up while requests come, the rows hold still: the request at the
  // top stays there as newer ones push older ones out below it; once the
  // top one has left the ring, the oldest is at the top.
  void rowsHoldStillWhileScrolledUp_data() {
    QTest::addColumn<uint32_t>("movedOn");
    QTest::addColumn<uint32_t>("top");
    QTest::newRow("by 21: request 50 stays on top") << 21u << 50u;
    QTest::newRow("by 60: request 50 has left") << 60u << 60u;
  }
  void rowsHoldStillWhileScrolledUp() {
    QFETCH(uint32_t, movedOn);
    QFETCH(uint32_t, top);
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    auto* list = window.control<QTreeView>("latestRequestsList");
    pane->appendLatestRequest(ringJson(300, 0));
    runQueuedWork();
    list->verticalScrollBar()->setValue(50);
    QCOMPARE(topSerial(pane, list), 50u);
    pane->appendLatestRequest(ringJson(300, 0, movedOn));
    runQueuedWork();
    QCOMPARE(topSerial(pane, list), top);
  }

  // The button is there for an existing log only, looked at again whenever
  // the window becomes the active one, and shows the file in the file
  // manager, or its path without one.
  void showErrorLog() {
    std::filesystem::remove(session().errorLogPath());
    QStringList revealed;
    TWWorkspace::setRecorder([&](const QString& action, const QString& target) { revealed << action + " " + target; });
    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    auto* button = window.control<QPushButton>("showErrorLogButton");
    QVERIFY(!pane->canShowErrorLogFile());
    QVERIFY(!button->isEnabled());

    std::filesystem::create_directories(std::filesystem::path(session().errorLogPath()).parent_path());
    std::ofstream(session().errorLogPath()) << "a line\n";
    QVERIFY(window.activateAgain());
    QTRY_VERIFY(pane->canShowErrorLogFile());
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(revealed, QStringList{"reveal " + QString::fromStdString(session().errorLogPath())});

    // No file manager on the bus: the path is shown, as plain text.
    TWWorkspace::setRecorder(nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    QMessageBox* message = nullptr;
    QTRY_VERIFY((message = window.window()->findChild<QMessageBox*>("errorLogPathMessage")));
    QVERIFY(message->text().contains(QString::fromStdString(session().errorLogPath())));
    QCOMPARE(message->textFormat(), Qt::PlainText);
    message->close();
    std::filesystem::remove(session().errorLogPath());
  }

  // Requests through the real service, direct and through an NTLM parent,
  // come into the list with their texts.
  void realRequestsBecomeRows() {
    ServiceBehindParent service(session(), AuthenticatingSquid::Ntlm);
    QVERIFY2(service.started(), service.service().standardError().c_str());
    const uint16_t port = service.port();

    PaneWindow window(LoggingTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWLoggingViewController>(LoggingTab);
    QTRY_VERIFY_WITH_TIMEOUT(pane->latestRequestsArray(), 10000);  // the answer to "YES"
    const std::string direct = service.direct("/direct");
    const std::string parent = service.throughParent("/through-ntlm");
    QCOMPARE(curlStatus(port, direct), 200);
    QCOMPARE(curlStatus(port, parent), 200);
    auto* list = window.control<QTreeView>("latestRequestsList");
    auto rowOf = [&](const std::string& url) {
      for (int row = 0; row < list->model()->rowCount(); ++row)
        if (rowText(list, row, 1) == "GET " + QString::fromStdString(url)) return row;
      return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(direct) >= 0 && rowOf(parent) >= 0, 20000);
    const int d = rowOf(direct), p = rowOf(parent);
    QVERIFY(d < p);  // oldest first
    QCOMPARE(rowText(list, d, 0), QString("HTTP 200"));
    QCOMPARE(rowText(list, d, 2), QString("Direct"));
    QCOMPARE(rowText(list, d, 3), QString());
    QCOMPARE(rowText(list, p, 0), QString("HTTP 200"));
    QCOMPARE(rowText(list, p, 2), QString("127.0.0.1:%1").arg(service.squid().port()));
    QCOMPARE(rowText(list, p, 3), QString("NTLM as alice"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(list->model()->index(p, 0)).center());
    QVERIFY(window.control<QPlainTextEdit>("requestDumpView")->toPlainText().contains("through-ntlm"));
  }
};

TW_APP_TEST_MAIN(LoggingTest)
#include "logging_test.moc"
