#include "app/TWStyle.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace Tarnwick {

void TWStyle::install() {
  if (qobject_cast<TWStyle*>(QApplication::style())) return;
  QApplication::setStyle(new TWStyle(QStyleFactory::create(QApplication::style()->name())));
}

void TWStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const {
  QProxyStyle::drawPrimitive(element, option, painter, widget);
  if (element != PE_IndicatorCheckBox || option->palette.color(QPalette::Window).lightness() >= 128) return;
  // The text's colour, softened: well over the 3:1 that a control's edge needs.
  QColor edge = option->palette.color(QPalette::WindowText);
  edge.setAlphaF(0.6);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(edge, 1));
  painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -1.5, -1.5));
  painter->restore();
}

}  // namespace Tarnwick
