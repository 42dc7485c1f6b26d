/*
 * Carries the bypass patterns between a text field and the shared defaults by way of
 * _patternsString. Values from the defaults or a sample go into the member first and then into the
 * field; a finished edit goes from the field into the member and on to
 * handleAppGroupDefaultsChange(). The document's modified flag tells the user's typing from text
 * set by the code, which is why setText() clears it.
 */
#include "app/TWExceptionsViewController.h"

#include <QFontDatabase>
#include <QVBoxLayout>

#include "app/TWControls.h"
#include "app/TWPaneDefaults.h"
#include "app/TWScreenshotSample.h"
#include "app/TWText.h"
#include "shared/Constants.h"

namespace Tarnwick {

TWPatternsTextEdit::TWPatternsTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);  // Tab leaves the field, as in every other one
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void TWPatternsTextEdit::setText(const QString& text) {
  setPlainText(text);
  document()->setModified(false);
}

void TWPatternsTextEdit::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  if (!document()->isModified()) return;
  // Cleared before the signal, so that receivers find the edit ended and a second focus loss
  // without typing emits nothing.
  document()->setModified(false);
  emit editingFinished();
}

QWidget* TWExceptionsViewController::loadView() {
  auto* view = named(new QWidget, "exceptionsPane", TWText::withoutMnemonic(TWText::text("SettingsTab_Exceptions")));
  auto* layout = new QVBoxLayout(view);
  auto* title = plainLabel("bypassPatternsLabel", TWText::text("Exceptions_Patterns_Label"));
  layout->addWidget(title);
  _patternsField = named(new TWPatternsTextEdit, "bypassPatternsField");  // named by its title, the buddy
  _patternsField->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  _patternsField->setMinimumSize(420, 140);
  title->setBuddy(_patternsField);
  layout->addWidget(_patternsField, 1);
  layout->addWidget(plainLabel("bypassPatternsNote", TWText::text("Exceptions_Patterns_Note")));
  connect(_patternsField, &TWPatternsTextEdit::editingFinished, this, [this] {
    const QString text = _patternsField->toPlainText();
    // An emptied field counts as no value, not as an empty text; a field with just a space in it
    // is still kept as typed.
    _patternsString = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    handleAppGroupDefaultsChange();
  });
  return view;
}

void TWExceptionsViewController::viewDidLoad() {
  if (sample())
    _patternsString = sample()->bypassPatterns;
  else
    loadAppGroupDefaults();
  showAppGroupDefaults();
}

void TWExceptionsViewController::readAppGroupDefaults(const DefaultsSuite& suite) {
  _patternsString = readText(suite, kBypassPatternsKey);
}

DefaultsChanges TWExceptionsViewController::appGroupDefaultsValues() const {
  return {{kBypassPatternsKey, textValue(_patternsString)}};
}

// What is being typed stays until its edit ends.
void TWExceptionsViewController::showAppGroupDefaults() {
  // Both conditions count: a field that has the focus but no typing in it still takes a new value.
  if (!(_patternsField->hasFocus() && _patternsField->document()->isModified()))
    _patternsField->setText(_patternsString.value_or(QString()));
}

}  // namespace Tarnwick
