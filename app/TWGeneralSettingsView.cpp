/*
 * Turns a drop into at most one urlDropped signal; the handlers set the copy action, so that a
 * source offering a move keeps its file.
 */
#include "app/TWGeneralSettingsView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

namespace Tarnwick {

void TWGeneralSettingsView::dragEnterEvent(QDragEnterEvent* event) {
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void TWGeneralSettingsView::dragMoveEvent(QDragMoveEvent* event) {
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void TWGeneralSettingsView::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  // Further URLs of the same drop are ignored.
  if (data && data->hasUrls() && !data->urls().isEmpty()) emit urlDropped(data->urls().first());
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

}  // namespace Tarnwick
