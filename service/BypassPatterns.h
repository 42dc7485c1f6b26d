// "BypassPatterns" as the service reads it: the text split into patterns,
// the way users of no_proxy write them (".corp" and "corp" for the domain
// and every name under it) turned into the engine's patterns, and the
// patterns that can never match a request's host named for the log.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Tarnwick {

// "BypassPatterns" split at commas, semicolons and white space, empty pieces dropped.
std::vector<std::string> splitBypassPatterns(const std::string& text);

// The engine's patterns for one written pattern: a domain name without
// wildcards, with or without a leading dot, gives the name and "*." before
// it; every other pattern stays as written. A leading "!" carries over.
std::vector<std::string> enginePatterns(const std::string& written);

// Why `written` can never match a request's host, or nothing when it can:
// a URL or path, a host with a port, a prefix longer than its address.
std::optional<std::string> whyPatternNeverMatches(const std::string& written);

}  // namespace Tarnwick
