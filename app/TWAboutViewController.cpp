#include "app/TWAboutViewController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/TWBundleInfo.h"
#include "app/TWText.h"
#include "app/TWWorkspace.h"

namespace Tarnwick {

TWAboutViewController::TWAboutViewController(QObject* parent) : QObject(parent) {}

TWAboutViewController::~TWAboutViewController() {
  // A view placed in a window belongs to its parent widget, so only one without a parent is
  // deleted here. The QPointer is already null if the parent went first.
  if (_view && !_view->parentWidget()) delete _view;
}

QWidget* TWAboutViewController::view() {
  if (_view) return _view;
  viewDidLoad();
  auto* view = new QWidget;
  view->setObjectName("aboutView");
  auto* layout = new QVBoxLayout(view);
  auto label = [&](const char* name, const QString& text, int pointDelta) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter);
    if (pointDelta) {
      QFont font = l->font();
      font.setPointSize(font.pointSize() + pointDelta);
      font.setBold(true);
      l->setFont(font);
    }
    layout->addWidget(l);
  };
  auto* icon = new QLabel;
  icon->setObjectName("iconLabel");
  icon->setPixmap(TWBundleInfo::icon().pixmap(64, 64));
  icon->setAlignment(Qt::AlignHCenter);
  icon->setAccessibleName(_appName);  // the program's icon: a reader names the program
  layout->addWidget(icon);
  label("appNameLabel", _appName, 4);
  label("versionLabel", TWText::filled("About_Version", {{"{version}", _versionString}}), 0);
  label("copyrightLabel", _copyrightText, 0);
  auto* buttons = new QHBoxLayout;
  auto button = [&](const char* name, const char* key, void (TWAboutViewController::*action)()) {
    auto* b = new QPushButton(TWText::text(key));
    b->setObjectName(name);
    connect(b, &QPushButton::clicked, this, action);
    buttons->addWidget(b);
  };
  button("acknowledgementsButton", "About_Acknowledgements_Button", &TWAboutViewController::openAcknowledgementsPage);
  button("supportButton", "About_Support_Button", &TWAboutViewController::openSupportPage);
  layout->addLayout(buttons);
  _view = view;
  return _view;
}

void TWAboutViewController::viewDidLoad() {
  _appName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  // Both values go into one arg() call, so a "%1" inside a value is not replaced in turn; "1.0.0"
  // and "1" give "1.0.0 (1)".
  _versionString = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(TWBundleInfo::shortVersion()),
                                                 QString::fromUtf8(TWBundleInfo::bundleVersion()));
  _copyrightText = QString::fromUtf8(TWBundleInfo::copyright());
}

QUrl TWAboutViewController::acknowledgementsPageUrl() {
  // Beside the program in the build tree; installed, with the documentation.
  const QDir programs(QCoreApplication::applicationDirPath());
  for (const QString& path :
       {programs.filePath("Acknowledgements.html"), programs.filePath("../share/doc/tarnwick/Acknowledgements.html")})
    if (QFileInfo::exists(path)) return QUrl::fromLocalFile(QFileInfo(path).canonicalFilePath());
  return QUrl();
}

QUrl TWAboutViewController::supportPageUrl() { return QUrl("https://tarnwick.example/support"); }

void TWAboutViewController::openAcknowledgementsPage() {
  // With the page missing the URL is empty and thus invalid, and the click does nothing.
  if (QUrl url = acknowledgementsPageUrl(); url.isValid()) TWWorkspace::openURL(url);
}

void TWAboutViewController::openSupportPage() { TWWorkspace::openURL(supportPageUrl()); }

}  // namespace Tarnwick
