// Small helpers for building the panes' controls: every control gets an
// object name (tests, scripts). A screen reader names a label, button or
// check box by its text and a field by the label that has it as buddy (the
// label's mnemonic then focuses the field), so a control is given a fixed
// accessible name only where it shows no text of its own (an icon).
#pragma once

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStyle>

namespace Tarnwick {

template <class Widget>
Widget* named(Widget* widget, const char* objectName, const QString& accessibleName = QString()) {
  widget->setObjectName(objectName);
  if (!accessibleName.isEmpty()) widget->setAccessibleName(accessibleName);
  return widget;
}

// How a label lays out its text: wrapped to the pane's width, or on one
// line (a status beside its button).
enum class TWLabelWrap { Wrapped, OneLine };

// A label that shows its text as it stands, never as markup; a screen
// reader names it by that text unless `accessibleName` is given.
inline QLabel* plainLabel(const char* objectName, const QString& text, const QString& accessibleName = QString(),
                          TWLabelWrap wrap = TWLabelWrap::Wrapped) {
  auto* label = named(new QLabel(text), objectName, accessibleName);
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

// The label of `field`, as its buddy: its text (with the mnemonic) is what
// a screen reader names the field.
inline QLabel* fieldLabel(const QString& text, QWidget* field) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(field);
  return label;
}

// A link that opens a page: a flat button that looks like a link, so that
// it is one Tab stop with a focus ring and a press action for a screen
// reader (a link inside a label is two stops, one without a ring).
inline QPushButton* linkButton(const char* objectName, const QString& text) {
  auto* button = named(new QPushButton(text), objectName);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  QFont font = button->font();
  font.setUnderline(true);
  button->setFont(font);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
  button->setPalette(palette);
  return button;
}

// The warning sign beside a field whose text is a problem.
inline QIcon problemIcon(const QWidget* widget) { return widget->style()->standardIcon(QStyle::SP_MessageBoxWarning); }

}  // namespace Tarnwick
