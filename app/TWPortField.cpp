/*
 * Judges the text through parse, on which the port value, the Tab handling and the end of an edit
 * all rest. An edit that ends with a valid text clears the problem and emits portCommitted;
 * otherwise the problem is shown, the focus is asked back and nothing is emitted.
 */
#include "app/TWPortField.h"

#include <QPalette>
#include <QStyle>
#include <QTimer>
#include <QToolTip>

#include "app/TWText.h"
#include "shared/SettingsValues.h"

namespace Tarnwick {

namespace {
// The platform's pink for text that needs the user's attention.
const QColor kProblemColor(255, 45, 85);
}  // namespace

void setFieldProblem(QLineEdit* field, const QString& problem) {
  QPalette palette = field->palette();
  palette.setColor(QPalette::Text,
                   problem.isEmpty() ? field->style()->standardPalette().color(QPalette::Text) : kProblemColor);
  field->setPalette(palette);
  field->setToolTip(problem);
  if (field->accessibleDescription() != problem) field->setAccessibleDescription(problem);
}

TWPortField::TWPortField(QWidget* parent) : QLineEdit(parent) {
  setMaxLength(16);
  connect(this, &QLineEdit::editingFinished, this, &TWPortField::handleEditingFinished);
  // Typing can clear a problem but not raise one, so a half-typed entry is not marked before the
  // edit ends.
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (hasValidPort()) showProblemText(QString());
  });
}

// The outer optional says whether the text is acceptable, the inner one whether it names a port: "
// 8080 " gives 8080, blanks alone give an empty inner value, and "abc" gives no outer value.
std::optional<std::optional<int64_t>> TWPortField::parse(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::optional<int64_t>();
  const std::optional<uint16_t> port = settingPort(DefaultsValue(trimmed.toStdString()));
  if (!port) return std::nullopt;
  return std::optional<int64_t>(*port);
}

std::optional<int64_t> TWPortField::port() const {
  auto parsed = parse(text());
  return parsed ? *parsed : std::nullopt;
}

void TWPortField::setPort(std::optional<int64_t> port) {
  const QString text = port ? QString::number(*port) : QString();
  // Setting even an equal text would move the cursor and drop the undo history.
  if (text != this->text()) setText(text);
  showProblemText(QString());
}

bool TWPortField::hasValidPort() const { return parse(text()).has_value(); }

void TWPortField::showProblem() { showProblemText(TWText::text("SettingsPage_Port_invalid_tooltip")); }

void TWPortField::setProblemLabel(QLabel* label) {
  _problemLabel = label;
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->hide();
  // The tooltip holds the problem now shown, so a label set late still picks it up.
  showProblemText(toolTip());
}

void TWPortField::showProblemText(const QString& problem) {
  setFieldProblem(this, problem);
  if (!_problemLabel) return;
  _problemLabel->setText(problem);
  _problemLabel->setVisible(!problem.isEmpty());
}

bool TWPortField::focusNextPrevChild(bool next) {
  if (hasValidPort()) return QLineEdit::focusNextPrevChild(next);
  showProblem();
  // True tells Qt that the key has been dealt with, so it is not processed further.
  return true;
}

void TWPortField::handleEditingFinished() {
  if (!hasValidPort()) {
    showProblem();
    // Keep the focus here, unless the window itself went to the background.
    QTimer::singleShot(0, this, [this] {
      // Deferred to the event loop because editingFinished can arrive in the middle of a focus
      // change. After Return the field may still have the focus, and nothing is done.
      if (window()->isActiveWindow() && !hasFocus()) setFocus(Qt::OtherFocusReason);
    });
    return;
  }
  showProblemText(QString());
  emit portCommitted();
}

}  // namespace Tarnwick
