// The exceptions pane: the host patterns that bypass the parent proxy, kept
// exactly as typed (the service splits them at commas, semicolons and white
// space, line breaks included). A change is saved when the field's edit ends
// and the service is told to reload.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <optional>

#include "app/TWPaneViewController.h"

namespace Tarnwick {

// A text field of several lines that, like a one-line field, says when its
// edit ends: on losing the focus after a change.
class TWPatternsTextEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TWPatternsTextEdit(QWidget* parent = nullptr);
  // Shows `text` as the unchanged state of the field.
  void setText(const QString& text);

 signals:
  void editingFinished();

 protected:
  void focusOutEvent(QFocusEvent* event) override;
};

class TWExceptionsViewController : public TWPaneViewController {
  Q_OBJECT

 public:
  using TWPaneViewController::TWPaneViewController;

  std::optional<QString> patternsString() const { return _patternsString; }

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  void readAppGroupDefaults(const DefaultsSuite& suite) override;
  DefaultsChanges appGroupDefaultsValues() const override;
  void showAppGroupDefaults() override;

 private:
  std::optional<QString> _patternsString;
  QPointer<TWPatternsTextEdit> _patternsField;
};

}  // namespace Tarnwick
