// The password field. Qt's line edit tells the accessibility bus every
// character typed into it, and its whole old and new text when it is set,
// whatever its echo mode: any program on the user's accessibility bus could
// read the password. The text events of a field that hides its text go out
// with as many bullets as the text had characters instead; the field's
// accessible texts (Qt's own) already show bullets or nothing. Showing the
// password the field already holds sends nothing at all.
#pragma once

#include <QLineEdit>

namespace Tarnwick {

class TWPasswordField : public QLineEdit {
  Q_OBJECT

 public:
  explicit TWPasswordField(QWidget* parent = nullptr);

  // Shows `password` unless the user is typing here or the field already
  // holds it.
  void showPassword(const QString& password);
};

}  // namespace Tarnwick
