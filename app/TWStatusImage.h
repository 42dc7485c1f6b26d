// The four status images of the service: green, yellow, red and grey
// (not running), drawn as dots.
#pragma once

#include <QPixmap>

namespace Tarnwick {

enum class TWStatusImage { Available, PartiallyAvailable, Unavailable, None };

QPixmap statusPixmap(TWStatusImage image, int size = 16);
// The key of the text that says what the image's colour means: its name
// for screen readers.
const char* statusImageMeaningKey(TWStatusImage image);

}  // namespace Tarnwick
