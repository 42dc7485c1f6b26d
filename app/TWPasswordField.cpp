/*
 * Puts one handler in the path of the whole process's accessibility events and rewrites those that
 * would carry hidden text. The field's constructor installs it, and from then on each event
 * reaches maskedUpdate, which passes the original or a masked copy to deliver. The choice rests on
 * the echo mode at that moment, not on the class, so other line edits that hide their text are
 * covered too.
 */
#include "app/TWPasswordField.h"

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QStyle>

#include "app/TWControls.h"

namespace Tarnwick {

namespace {

// Whoever heard the events before the mask: a handler installed earlier
// (an accessibility test), else the platform's bridge to the bus.
QAccessible::UpdateHandler& previousHandler() {
  static QAccessible::UpdateHandler handler = nullptr;
  return handler;
}

// An installed handler replaces Qt's own route to the platform, so with no earlier handler that
// route has to be taken here or no event would reach the bus.
void deliver(QAccessibleEvent* event) {
  if (QAccessible::UpdateHandler previous = previousHandler()) {
    previous(event);
    return;
  }
  if (QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration())
    if (QPlatformAccessibility* platform = integration->accessibility()) platform->notifyAccessibilityUpdate(event);
}

// The style's own password character, so that the events match what the field paints.
QString bullets(const QLineEdit* field, qsizetype count) {
  const QChar bullet(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
  return QString(count, bullet);
}

void maskedUpdate(QAccessibleEvent* event) {
  auto* field = qobject_cast<QLineEdit*>(event->object());
  // The cast gives null for an event about anything but a line edit; such an event goes on
  // untouched.
  if (!field || field->echoMode() == QLineEdit::Normal) {
    deliver(event);
    return;
  }
  switch (event->type()) {
    case QAccessible::TextInserted: {
      auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
      QAccessibleTextInsertEvent masked(field, inserted->changePosition(),
                                        bullets(field, inserted->textInserted().size()));
      // The event's constructor works out a cursor position of its own, so the original's is
      // copied over it.
      masked.setCursorPosition(inserted->cursorPosition());
      deliver(&masked);
      return;
    }
    case QAccessible::TextRemoved: {
      auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent masked(field, removed->changePosition(),
                                        bullets(field, removed->textRemoved().size()));
      masked.setCursorPosition(removed->cursorPosition());
      deliver(&masked);
      return;
    }
    case QAccessible::TextUpdated: {
      auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
      // Both lengths are kept: "abc" replaced by "hello" goes out as three bullets replaced by
      // five.
      QAccessibleTextUpdateEvent masked(field, updated->changePosition(), bullets(field, updated->textRemoved().size()),
                                        bullets(field, updated->textInserted().size()));
      masked.setCursorPosition(updated->cursorPosition());
      deliver(&masked);
      return;
    }
    case QAccessible::ValueChanged: {
      // Built from the field's current text, not from the value in the event.
      QAccessibleValueChangeEvent masked(field, bullets(field, field->text().size()));
      deliver(&masked);
      return;
    }
    default: deliver(event); return;
  }
}

// Once per process, before the first password field exists.
void installMask() {
  // A second installation would return maskedUpdate as the previous handler, and deliver would
  // then call it without end.
  static const bool installed = [] {
    previousHandler() = QAccessible::installUpdateHandler(maskedUpdate);
    return true;
  }();
  (void)installed;
}

}  // namespace

TWPasswordField::TWPasswordField(QWidget* parent) : QLineEdit(parent) {
  installMask();
  setEchoMode(QLineEdit::Password);
}

void TWPasswordField::showPassword(const QString& password) {
  if (text() != password) showFieldText(this, password);
}

}  // namespace Tarnwick
