// The window's style: the desktop's own, except that in a dark palette the
// frame of a check box is drawn in a light colour. Qt's Fusion style draws
// it a little darker than the window, which on a dark window leaves an
// unchecked box all but invisible (grey 36 on 49).
#pragma once

#include <QProxyStyle>

namespace Tarnwick {

class TWStyle : public QProxyStyle {
  Q_OBJECT

 public:
  using QProxyStyle::QProxyStyle;

  // Wraps the application's style in this one; once.
  static void install();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace Tarnwick
