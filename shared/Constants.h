// The names through which the service and the settings application find each
// other: distributed notifications, shared defaults keys, the keychain
// service, status-report keys and the settings application's own keys. Both
// programs compile this one table; the values must never change.
#pragma once

namespace Tarnwick {

#define TW_NOTIFICATION(verb) "org.tarnwick.Tarnwick.distributed-notifications." verb

// Distributed notifications.
inline constexpr char kStopNotification[] = TW_NOTIFICATION("stop");
inline constexpr char kRestartNotification[] = TW_NOTIFICATION("restart");
inline constexpr char kReloadSettingsNotification[] = TW_NOTIFICATION("reload-settings");
inline constexpr char kRequestStatusNotification[] = TW_NOTIFICATION("request-status");
inline constexpr char kStatusReportNotification[] = TW_NOTIFICATION("status-report");
inline constexpr char kKeepPostingLatestRequestsNotification[] = TW_NOTIFICATION("keep-posting-latest-requests");
inline constexpr char kLatestRequestsNotification[] = TW_NOTIFICATION("latest-requests");

#undef TW_NOTIFICATION

// Shared defaults keys ("LocalPort" is also a status-report key).
inline constexpr char kLocalPortKey[] = "LocalPort";                                  // integer, registered 8079
inline constexpr char kRemoteHostKey[] = "RemoteHost";                                // string, empty: none
inline constexpr char kRemotePortKey[] = "RemotePort";                                // integer, registered 8080
inline constexpr char kUseProxyAutoConfigurationKey[] = "UseProxyAutoConfiguration";  // boolean
inline constexpr char kProxyAutoConfigurationURLKey[] = "ProxyAutoConfigurationURL";  // string

// Keychain service of the parent-proxy credentials.
inline constexpr char kKeychainServiceName[] = "Tarnwick (Remote Proxy Credentials)";

inline constexpr char kAllowBasicMethodKey[] = "AllowBasicMethod";    // boolean, registered YES
inline constexpr char kKerberosPrincipalKey[] = "KerberosPrincipal";  // string
inline constexpr char kKerberosHostKey[] = "KerberosHost";            // string
inline constexpr char kKerberosServiceKey[] = "KerberosService";      // string
inline constexpr char kNTLMDomainKey[] = "NTLMDomain";                // string
inline constexpr char kNTLMWorkstationKey[] = "NTLMWorkstation";      // string
inline constexpr char kBypassPatternsKey[] = "BypassPatterns";        // string
inline constexpr char kKeepErrorLogKey[] = "KeepErrorLog";            // boolean, registered YES

// Status-report keys.
inline constexpr char kServerStatusKey[] = "ServerStatus";                          // unsigned
inline constexpr char kLastSuccessfulAuthMethodKey[] = "LastSuccessfulAuthMethod";  // string
inline constexpr char kLastExceptionTextKey[] = "LastExceptionText";                // string

// The settings application's own keys.
inline constexpr char kScreenshotModeKey[] = "TWTarnwickScreenshotMode";  // integer
inline constexpr char kSetUsernameKey[] = "SetUsername";                  // string
inline constexpr char kSetPasswordKey[] = "SetPassword";                  // string
inline constexpr char kSetAutostartKey[] = "SetAutostart";                // boolean

}  // namespace Tarnwick
