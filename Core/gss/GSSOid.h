#pragma once

#include <gssapi/gssapi.h>

#include <iosfwd>
#include <string>

// Exported by the GSS-API library but missing from its public headers.
extern "C" int KRB5_CALLCONV gss_oid_equal(gss_const_OID first, gss_const_OID second);

namespace Tarnwick {

// The bytes of the OID's encoding in decimal, separated by points (not the
// arcs): the Kerberos 5 mechanism gives "42.134.72.134.247.18.1.2.2".
std::string oidToString(gss_const_OID oid);
std::ostream& operator<<(std::ostream& out, const gss_OID_desc& oid);

}  // namespace Tarnwick
