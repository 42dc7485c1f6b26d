// Small helpers for building the panes' controls: every control gets an
// object name (tests, scripts) and an accessible name (screen readers).
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace Tarnwick {

template <class Widget>
Widget* named(Widget* widget, const char* objectName, const QString& accessibleName) {
  widget->setObjectName(objectName);
  widget->setAccessibleName(accessibleName);
  return widget;
}

// How a label lays out its text: wrapped to the pane's width, or on one
// line (a status beside its button).
enum class TWLabelWrap { Wrapped, OneLine };

// A label that shows its text as it stands, never as markup. A screen
// reader names it by its text, or by `accessibleName` when one is given:
// a label filled in later (a status, a problem) is named for what it shows.
inline QLabel* plainLabel(const char* objectName, const QString& text, const QString& accessibleName = QString(),
                          TWLabelWrap wrap = TWLabelWrap::Wrapped) {
  auto* label = named(new QLabel(text), objectName, accessibleName.isEmpty() ? text : accessibleName);
  label->setTextFormat(Qt::PlainText);
  if (wrap == TWLabelWrap::Wrapped) label->setWordWrap(true);
  return label;
}

// Whether the user is typing in `field`: what a reload of the settings shows
// must not replace it before its edit ends (a pane clears the flag when it
// takes the field's value).
inline bool isBeingEdited(const QLineEdit* field) { return field->hasFocus() && field->isModified(); }

// Shows `text` in `field`, unless the user is typing there.
inline void showFieldText(QLineEdit* field, const QString& text) {
  if (!isBeingEdited(field)) field->setText(text);
}

}  // namespace Tarnwick
