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
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/SquidHosts.h"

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

void curl(uint16_t proxyPort, const std::string& url, const std::string& options = "") {
  const std::string command = "curl -s -o /dev/null -m 20 " + options + " -x http://127.0.0.1:" +
                              std::to_string(proxyPort) + " '" + url + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed (as it may): %s\n", url.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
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

  // A parent that demands NTLM, for the intranet's name; the origin answers
  // every name.
  const std::string intranet = "intranet.brackwillow.example";
  SquidHosts hosts(intranet);
  AuthenticatingSquid::Options options;
  options.schemes = {AuthenticatingSquid::Ntlm};
  options.user = "ada.lindqvist";
  options.extraConfig = {hosts.line()};
  AuthenticatingSquid squid(options);
  OriginServer origin;
  session.storeCredentials(options.user, options.password);
  const uint16_t port = freeLoopbackPort();
  session.writeDefaults("{\"LocalPort\": " + std::to_string(port) + ", \"RemoteHost\": \"127.0.0.1\", " +
                        "\"RemotePort\": " + std::to_string(squid.port()) + "}");
  ServiceProcess service(session);
  if (!eventually([&] { return acceptsConnections(port); })) {
    std::fprintf(stderr, "the service did not start: %s\n", service.standardError().c_str());
    return 1;
  }

  TWMainWindowController controller;
  if (!showTab(controller, LoggingTab)) return 1;
  auto* pane = qobject_cast<TWLoggingViewController*>(controller.tabViewController()->pane(LoggingTab));
  if (!QTest::qWaitFor([&] { return pane->latestRequestsArray() != nullptr; }, 10000)) return 1;
  const std::string site = "http://" + intranet + ":" + std::to_string(origin.port());
  curl(port, origin.url("/status.json"));
  curl(port, site + "/wiki/Start");
  curl(port, site + "/reports/2026/q4.pdf?size=20000");
  curl(port, site + "/timesheet", "-d week=51");
  curl(port, site + "/old-page?status=404");
  curl(port, "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/nothing-listens");
  curl(port, site + "/wiki/Proxy_settings");
  if (!QTest::qWaitFor([&] { return pane->latestRequestsArray()->size() >= 7; }, 20000)) return 1;
  auto* list = controller.window()->findChild<QTreeView*>("latestRequestsList");
  list->setFocus();
  list->selectionModel()->setCurrentIndex(list->model()->index(1, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QTest::qWait(100);  // the repaint of the selection
  return save(controller, out, "logging.png") ? 0 : 1;
}
