// The PAC URL field's rules: the text a user typed made into a URL, and
// whether the URL is usable with PAC switched on.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace Tarnwick {

enum class TWPacURLState {
  Normal,       // nothing to say
  Invalid,      // PAC on and the text is no URL
  FileProblem,  // PAC on and a file outside the group container
};

// Trimmed; a text that is no URL or has no scheme gets "http://" in front
// when that makes a URL. Never refuses: anything else stays as trimmed.
QString normalisedPACURLString(const QString& text);

// With PAC on: an unparsable non-empty text is Invalid; a "file" URL is a
// FileProblem unless its path, canonical (symlinks and ".." resolved), lies
// inside the canonical `containerPath`, and a file URL naming a host
// (file://localhost/...) always is one.
TWPacURLState pacURLState(bool useProxyAutoConfiguration, const QString& text,
                          const std::optional<std::string>& containerPath);

}  // namespace Tarnwick
