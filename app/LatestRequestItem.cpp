#include "app/LatestRequestItem.h"

#include "app/TWText.h"

namespace Tarnwick {

QString LatestRequestItem::resultDescription() const {
  switch (_record.result_type()) {
    case RequestLogLevel::HTTP_OK:
    case RequestLogLevel::HTTP_3xx:
    case RequestLogLevel::HTTP_4xx:
    case RequestLogLevel::HTTP_5xx:
      return TWText::filled("LatestRequests_ResultType_Normal",
                            {{"{httpCode}", QString::number(_record.http_status())}});
    case RequestLogLevel::COMMUNICATION_FAILURE: return TWText::text("LatestRequests_ResultType_NetworkFail");
    case RequestLogLevel::MISUSE: return TWText::text("LatestRequests_ResultType_ConfigFail");
    case RequestLogLevel::BUG:
    case RequestLogLevel::ALWAYS: break;
  }
  // And a value outside the enum.
  return TWText::text("LatestRequests_ResultType_Bug");
}

QString LatestRequestItem::urlDescription() const {
  return QString::fromStdString(_record.method()) + ' ' + QString::fromStdString(_record.uri());
}

QString LatestRequestItem::parentProxyDescription() const {
  const char* key = nullptr;
  switch (_record.parent_proxy_type()) {
    case ProxyType::HTTP: key = "LatestRequests_ProxyType_HTTP"; break;
    case ProxyType::NONE: key = "LatestRequests_ProxyType_None"; break;
  }
  if (!key) return QString();  // a value outside the enum
  // The port first: an address is never searched for placeholders.
  return TWText::filled(key, {{"{port}", QString::number(_record.parent_proxy_port())},
                              {"{address}", QString::fromStdString(_record.parent_proxy_address())}});
}

QString LatestRequestItem::authenticationDescription() const {
  if (_record.parent_proxy_type() == ProxyType::NONE) return QString();
  const char* key = nullptr;
  switch (_record.auth_type()) {
    case AuthType::NONE: key = "LatestRequests_AuthType_None"; break;
    case AuthType::BASIC: key = "LatestRequests_AuthType_Basic"; break;
    case AuthType::DIGEST: key = "LatestRequests_AuthType_Digest"; break;
    case AuthType::NTLM: key = "LatestRequests_AuthType_NTLM"; break;
    case AuthType::KERBEROS: key = "LatestRequests_AuthType_Kerberos"; break;
    case AuthType::UNKNOWN: key = "LatestRequests_AuthType_Unknown"; break;
  }
  if (!key) return QString();  // a value outside the enum
  return TWText::filled(key, {{"{username}", QString::fromStdString(_record.auth_principal())}});
}

}  // namespace Tarnwick
