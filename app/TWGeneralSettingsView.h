// The general pane's view: a drop target that says when a URL (a PAC file
// or address) was dropped onto it. Every drag is accepted as a copy.
#pragma once

#include <QUrl>
#include <QWidget>

namespace Tarnwick {

class TWGeneralSettingsView : public QWidget {
  Q_OBJECT

 public:
  explicit TWGeneralSettingsView(QWidget* parent = nullptr) : QWidget(parent) {}

 signals:
  void urlDropped(const QUrl& url);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

}  // namespace Tarnwick
