// Masking of secrets in communication dumps: the dump of every request may
// end up in the request log, so no credential or cookie appears in it.
#pragma once

#include <string>

namespace Tarnwick {

// The masked form of one header field's value: for Authorization and
// Proxy-Authorization the scheme word is kept and the rest replaced by
// "********"; Cookie and Set-Cookie values are replaced whole. Names compare
// without regard to letter case; other fields come back unchanged.
std::string maskHeaderValue(const std::string& name, const std::string& value);

// A URI text with its user-info cut to the first character followed by
// "********"; a CONNECT target (an authority alone) is cut the same way.
// Text without user-info comes back unchanged.
std::string maskUserInfo(const std::string& text);

// The user-info of a URI text that the URI parser refuses, cut textually as
// a parsed one would be: its first character followed by "********". Text
// without an authority holding user-info comes back unchanged.
std::string maskUnparsedUserInfo(const std::string& text);

// The same for one "Name: value" line as a message writer produces it; the
// line end (if any) is kept.
std::string maskHeaderLine(const std::string& line);

}  // namespace Tarnwick
