#include "app/TWStatusImage.h"

#include <QPainter>

namespace Tarnwick {

QPixmap statusPixmap(TWStatusImage image, int size) {
  QColor fill;
  switch (image) {
    case TWStatusImage::Available: fill = QColor(40, 180, 70); break;
    case TWStatusImage::PartiallyAvailable: fill = QColor(240, 190, 20); break;
    case TWStatusImage::Unavailable: fill = QColor(220, 50, 40); break;
    case TWStatusImage::None: fill = QColor(170, 170, 170); break;
  }
  QPixmap pixmap(size, size);
  // A new pixmap's pixels are undefined; this keeps the corners around the dot clear.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(fill.darker(130), 1));
  painter.setBrush(fill);
  // Inset for the outline: size 16 gives a 14-pixel circle.
  painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
  return pixmap;
}

const char* statusImageMeaningKey(TWStatusImage image) {
  switch (image) {
    case TWStatusImage::Available: return "SettingsPage_StatusImage_Available";
    case TWStatusImage::PartiallyAvailable: return "SettingsPage_StatusImage_PartiallyAvailable";
    case TWStatusImage::Unavailable: return "SettingsPage_StatusImage_Unavailable";
    case TWStatusImage::None: return "SettingsPage_StatusImage_None";
  }
  return "";
}

}  // namespace Tarnwick
