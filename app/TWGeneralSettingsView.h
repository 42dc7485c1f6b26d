// The general pane's view: a drop target that hands a dropped URL (a PAC
// file or address) to its delegate. Every drag is accepted as a copy.
#pragma once

#include <QUrl>
#include <QWidget>

namespace Tarnwick {

class TWGeneralSettingsViewDelegate {
 public:
  virtual ~TWGeneralSettingsViewDelegate() = default;
  virtual void didAcceptDropOfURL(const QUrl& url) = 0;
};

class TWGeneralSettingsView : public QWidget {
  Q_OBJECT

 public:
  explicit TWGeneralSettingsView(QWidget* parent = nullptr) : QWidget(parent) {}
  void setDelegate(TWGeneralSettingsViewDelegate* delegate) { _delegate = delegate; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  TWGeneralSettingsViewDelegate* _delegate = nullptr;
};

}  // namespace Tarnwick
