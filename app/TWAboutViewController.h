// The About pane: the program's name, its version ("1.0.0 (1)": version,
// then build) and copyright, and buttons for the acknowledgements (the
// libraries Tarnwick uses and their licences) and the support page.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace Tarnwick {

class TWAboutViewController : public QObject {
  Q_OBJECT

 public:
  explicit TWAboutViewController(QObject* parent = nullptr);
  ~TWAboutViewController() override;

  QWidget* view();

  QString appName() const { return _appName; }
  QString versionString() const { return _versionString; }
  QString copyrightText() const { return _copyrightText; }

  // "Acknowledgements.html" beside the program; empty when it is missing.
  static QUrl acknowledgementsPageUrl();
  static QUrl supportPageUrl();

  void openAcknowledgementsPage();
  void openSupportPage();

 private:
  void viewDidLoad();

  QPointer<QWidget> _view;
  QString _appName, _versionString, _copyrightText;
};

}  // namespace Tarnwick
