#include "app/TWRemoteHost.h"

#include <QRegularExpression>

namespace Tarnwick {

bool isBareRemoteHost(const QString& text) {
  const QString host = text.trimmed();
  if (host.contains(QLatin1String("://"))) return false;
  // One colon, or a bracketed address, before the digits of a port: more
  // colons than that are an IPv6 address.
  static const QRegularExpression withPort(QStringLiteral(R"(^(\[[^\]]*\]|[^:\[\]]+):\d*$)"));
  return !withPort.match(host).hasMatch();
}

}  // namespace Tarnwick
