// Pictures of the settings window for the README: the window in the
// screenshot mode, drawn offscreen, one PNG per pane and mode.
//   app_screenshot_tool OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QTest>

#include "app/TWAppDefaults.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWText.h"
#include "shared/TarnwickModel.h"

using namespace Tarnwick;

// Takes each shot with a window of its own; the first failure ends the run with 1, and pictures
// already written stay.
int main(int argc, char** argv) {
  // Has to come before QApplication, whose constructor loads the platform plugin; a platform the
  // caller has set wins.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Counted after QApplication has taken Qt's own options out of argv, so "-platform xcb DIR"
  // still leaves argc at 2.
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  TWText::installTranslations();
  TWTarnwickModel::registerAppGroupDefaults();
  struct Shot {
    const char* mode;
    int tab;
    const char* file;
  };
  const Shot shots[] = {{"1", 0, "general.png"}, {"2", 0, "general-pac.png"}};
  for (const Shot& shot : shots) {
    TWAppDefaults::standard().setArguments({"-TWTarnwickScreenshotMode", shot.mode});
    TWMainWindowController controller;
    controller.showWindow();
    if (!QTest::qWaitForWindowExposed(controller.window())) return 1;
    controller.tabViewController()->selectTab(shot.tab);
    // Waits in the event loop, because a plain sleep would hold the animation still.
    QTest::qWait(400);  // the resize animation
    const QString path = out.filePath(shot.file);
    // The format follows the ".png" suffix; a missing output directory isn't created, so save
    // fails.
    if (!controller.window()->grab().save(path)) {
      fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    printf("%s\n", qPrintable(path));
  }
  return 0;
}
