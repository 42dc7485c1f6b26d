// A text field for a TCP port. Empty means "no value" (the key is removed
// and the registered default applies); 1 to 65535 is a port; anything else
// is not committed: the field shows the problem and keeps the focus.
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <optional>

namespace Tarnwick {

// Shows `field` in the problem colour with `tooltip`, or normally when
// `tooltip` is empty.
void setFieldProblem(QLineEdit* field, const QString& tooltip);

class TWPortField : public QLineEdit {
  Q_OBJECT

 public:
  explicit TWPortField(QWidget* parent = nullptr);

  // The port of a valid text; nothing for an empty or invalid one.
  std::optional<int64_t> port() const;
  void setPort(std::optional<int64_t> port);
  bool hasValidPort() const;
  void showProblem();

  // The port text parsed: nothing when it is neither empty nor a port.
  static std::optional<std::optional<int64_t>> parse(const QString& text);

 signals:
  // An edit ended with a valid text (Return, or the focus left the field).
  void portCommitted();

 private:
  void handleEditingFinished();
};

}  // namespace Tarnwick
