// Tarnwick: the settings window of the Tarnwick proxy, and the import of
// settings without a window.
//   Tarnwick [-Key value ...]                 the window (-TWTarnwickScreenshotMode 1: sample values)
//   Tarnwick [settings.json|.plist] [-SetUsername NAME] [-SetPassword PW] [-SetAutostart YES|NO]
//                                             import, then exit (statuses in the README)
#include <QApplication>
#include <iostream>

#include "app/TWAppDefaults.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace Tarnwick;
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  TWAppDefaults::standard().setArguments(words);
  if (!isScreenshotMode() && TWSettingsImport::isRequested(TWAppDefaults::standard())) {
    // No window, so no display needed: an installer or a shell over ssh runs this.
    QCoreApplication app(argc, argv);
    return TWSettingsImport::run(TWAppDefaults::standard(), std::cerr);
  }

  TWTarnwickSettingsAppDelegate::connectToSessionBus();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarnwick");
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
