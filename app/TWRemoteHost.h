// The parent Host field's rule. The service takes the text as a host name
// as it stands, so a URL ("http://proxy.example:3128") or a host with its
// port ("proxy.example:3128") names no host it can reach and its requests
// go direct. Such a text is still saved as typed; the field shows it as a
// problem.
#pragma once

#include <QString>

namespace Tarnwick {

// True for an empty text, a host name or an address (IPv6 without brackets
// included); false for a URL or a host followed by ":" and a port.
bool isBareRemoteHost(const QString& text);

}  // namespace Tarnwick
