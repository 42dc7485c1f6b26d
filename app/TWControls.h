// Small helpers for building the panes' controls: every control gets an
// object name (tests, scripts) and an accessible name (screen readers).
#pragma once

#include <QLabel>
#include <QString>

namespace Tarnwick {

template <class Widget>
Widget* named(Widget* widget, const char* objectName, const QString& accessibleName) {
  widget->setObjectName(objectName);
  widget->setAccessibleName(accessibleName);
  return widget;
}

// A label that shows its text as it stands, never as markup.
inline QLabel* plainLabel(const char* objectName, const QString& text) {
  auto* label = named(new QLabel(text), objectName, text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace Tarnwick
