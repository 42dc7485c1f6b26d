// A text field for a TCP port. Empty means "no value" (the key is removed
// and the registered default applies); 1 to 65535 is a port; anything else
// is not committed: the field shows the problem and keeps the focus.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <cstdint>
#include <optional>

namespace Tarnwick {

// Shows `field` in the problem colour with `problem` as its tooltip and
// its accessible description (what a screen reader says after its name),
// or normally when `problem` is empty.
void setFieldProblem(QLineEdit* field, const QString& problem);

class TWPortField : public QLineEdit {
  Q_OBJECT

 public:
  explicit TWPortField(QWidget* parent = nullptr);

  // The port of a valid text; nothing for an empty or invalid one.
  std::optional<int64_t> port() const;
  void setPort(std::optional<int64_t> port);
  bool hasValidPort() const;
  void showProblem();
  // The text beside the field that says what is wrong while it is; hidden
  // otherwise. Laid out by the pane.
  void setProblemLabel(QLabel* label);

  // The port text parsed: nothing when it is neither empty nor a port.
  static std::optional<std::optional<int64_t>> parse(const QString& text);

 signals:
  // An edit ended with a valid text (Return, or the focus left the field).
  void portCommitted();

 protected:
  // Tab and Backtab do not leave a field that holds no port: the focus
  // staying put is heard, a focus that goes and comes back is not.
  bool focusNextPrevChild(bool next) override;

 private:
  void handleEditingFinished();
  void showProblemText(const QString& problem);

  QPointer<QLabel> _problemLabel;
};

}  // namespace Tarnwick
