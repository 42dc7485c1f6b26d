// Pictures of the advanced authentication, exceptions and logging panes for
// the README, drawn offscreen. The two small panes show the screenshot
// mode's samples; the logging pane shows real requests that went through a
// real TarnwickService in a private session of this tool (its own bus,
// keyring and home): direct ones, and ones through a squid parent that
// demands NTLM.
//   app_pane_screenshot_tool OUTPUT_DIR
#include "tests/fixtures/ServiceSession.h"  // first: its emit() would clash with Qt's keyword

#include <QApplication>
#include <QDir>
#include <QItemSelectionModel>
#include <QTest>
#include <QTreeView>
#include <cstdio>

#include "app/TWAppDefaults.h"
#include "app/TWLoggingViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWText.h"
#include "shared/TarnwickModel.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/ServiceBehindParent.h"

using namespace Tarnwick;
using namespace Tarnwick::Testing;

namespace {

enum { AdvancedAuthTab = 1, ExceptionsTab = 2, LoggingTab = 3 };

bool save(TWMainWindowController& controller, const QDir& out, const char* file) {
  const QString path = out.filePath(file);
  if (!controller.window()->grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

bool showTab(TWMainWindowController& controller, int tab) {
  controller.showWindow();
  if (!QTest::qWaitForWindowExposed(controller.window())) return false;
  controller.tabViewController()->selectTab(tab);
  return QTest::qWaitFor([&] { return !controller.tabViewController()->isAnimating(); });
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  ServiceSession session({true, true});  // before anything reaches a bus
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  TWText::installTranslations();
  TWTarnwickModel::registerAppGroupDefaults();

  struct Sample {
    int tab;
    const char* file;
  };
  for (const Sample& sample : {Sample{AdvancedAuthTab, "advanced.png"}, Sample{ExceptionsTab, "exceptions.png"}}) {
    TWAppDefaults::standard().setArguments({"-TWTarnwickScreenshotMode", "1"});
    TWMainWindowController controller;
    if (!showTab(controller, sample.tab) || !save(controller, out, sample.file)) return 1;
  }
  TWAppDefaults::standard().setArguments({});

  // A parent that demands NTLM for the intranet's name; the origin answers
  // every name.
  ServiceBehindParent service(session, AuthenticatingSquid::Ntlm, "ada.lindqvist", "intranet.brackwillow.example");
  if (!service.started()) {
    std::fprintf(stderr, "the service did not start: %s\n", service.service().standardError().c_str());
    return 1;
  }
  const uint16_t port = service.port();

  TWMainWindowController controller;
  if (!showTab(controller, LoggingTab)) return 1;
  auto* pane = qobject_cast<TWLoggingViewController*>(controller.tabViewController()->pane(LoggingTab));
  if (!QTest::qWaitFor([&] { return pane->latestRequestsArray() != nullptr; }, 10000)) return 1;
  // What came back does not matter here: each request becomes a row.
  curlStatus(port, service.direct("/status.json"));
  curlStatus(port, service.throughParent("/wiki/Start"));
  curlStatus(port, service.throughParent("/reports/2026/q4.pdf?size=20000"));
  curlStatus(port, service.throughParent("/timesheet"), "-d week=51");
  curlStatus(port, service.throughParent("/old-page?status=404"));
  const ClosedLoopbackPort closed;
  curlStatus(port, "http://127.0.0.1:" + std::to_string(closed.port()) + "/nothing-listens");
  curlStatus(port, service.throughParent("/wiki/Proxy_settings"));
  if (!QTest::qWaitFor([&] { return pane->latestRequestsArray()->size() >= 7; }, 20000)) return 1;
  auto* list = controller.window()->findChild<QTreeView*>("latestRequestsList");
  list->setFocus();
  list->selectionModel()->setCurrentIndex(list->model()->index(1, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QTest::qWait(100);  // the repaint of the selection
  return save(controller, out, "logging.png") ? 0 : 1;
}
