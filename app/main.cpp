// Tarnwick: the settings window of the Tarnwick proxy.
//   Tarnwick [-Key value ...]   for instance -TWTarnwickScreenshotMode 1
#include <QApplication>

#include "app/TWAppDefaults.h"
#include "app/TWTarnwickSettingsAppDelegate.h"
#include "app/TWText.h"
#include "platform/DistributedNotificationCenter.h"

int main(int argc, char** argv) {
  using namespace Tarnwick;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarnwick");
  // Qt has taken its own options (-platform, ...) out of the arguments.
  const QStringList arguments = QApplication::arguments();
  std::vector<std::string> words;
  for (qsizetype i = 1; i < arguments.size(); ++i) words.push_back(arguments[i].toStdString());
  TWAppDefaults::standard().setArguments(words);
  TWText::installTranslations();

  TWTarnwickSettingsAppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int status = QApplication::exec();
  // What was posted last (the final save's "reload-settings") must leave.
  DistributedNotificationCenter::defaultCenter().flush();
  return status;
}
