// Tarnwick: the settings window of the Tarnwick proxy, and the import of
// settings without a window.
//   Tarnwick [-Key value ...]                 the window (-TWTarnwickScreenshotMode 1: sample values)
//   Tarnwick [settings.json|.plist] [-SetUsername NAME] [-SetPassword PW] [-SetAutostart YES|NO]
//                                             import, then exit (statuses in the README)
#include <QApplication>
#include <iostream>

#include "app/TWAppDefaults.h"
#include "app/TWBundleInfo.h"
#include "app/TWKeychainSecrets.h"
#include "app/TWSettingsImport.h"
#include "app/TWTarnwickSettingsAppDelegate.h"
#include "app/TWText.h"
#include "platform/DistributedNotificationCenter.h"

namespace {

std::vector<std::string> argumentsOf(const QStringList& arguments) {
  std::vector<std::string> words;
  for (qsizetype i = 1; i < arguments.size(); ++i) words.push_back(arguments[i].toStdString());
  return words;
}

const char kUsage[] =
    "Usage: Tarnwick [-Key value ...]\n"
    "       Tarnwick [SETTINGS.json|SETTINGS.plist] [-SetUsername NAME] [-SetPassword PASSWORD] [-SetAutostart "
    "YES|NO]\n"
    "\n"
    "Without a settings file or a -Set key, opens the settings window of the Tarnwick proxy.\n"
    "With them, imports the settings without a window (no display needed) and exits:\n"
    "0 imported; 65 the file or a value cannot be used; 66 the file cannot be read;\n"
    "74 the keyring, the login item or the settings file could not be written.\n"
    "Put the password in the file (mode 0600), not on the command line, where every\n"
    "local user can read it.\n"
    "The proxy itself is TarnwickService (TarnwickService --help).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace Tarnwick;
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  TWAppDefaults::standard().setArguments(words);
  if (!isScreenshotMode() && TWSettingsImport::isRequested(TWAppDefaults::standard())) {
    // No window, so no display needed: an installer or a shell over ssh runs this.
    QCoreApplication app(argc, argv);
    return TWSettingsImport::run(TWAppDefaults::standard(), std::cerr);
  }

  TWTarnwickSettingsAppDelegate::connectToSessionBus();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarnwick");
  QApplication::setWindowIcon(TWBundleInfo::icon());
  // Lets the desktop match the window to its entry (and so to its icon).
  QGuiApplication::setDesktopFileName("org.tarnwick.Tarnwick");
  // Without Qt's own options (-platform, ...), which it has taken out.
  TWAppDefaults::standard().setArguments(argumentsOf(QApplication::arguments()));
  TWText::installTranslations();

  TWTarnwickSettingsAppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int status = QApplication::exec();
  // The last saves reach the keyring, and what was posted last (their
  // "reload-settings") leaves.
  TWKeychainSecrets::finishPendingWork();
  DistributedNotificationCenter::defaultCenter().flush();
  return status;
}
