/*
 * Turns the encoded bytes of an OID into decimal text, which the stream operator prints;
 * GSS_C_NO_OID gives an empty string.
 */
#include "Core/gss/GSSOid.h"

#include <ostream>

namespace Tarnwick {

std::string oidToString(gss_const_OID oid) {
  std::string text;
  if (oid == GSS_C_NO_OID) return text;
  const auto* bytes = static_cast<const unsigned char*>(oid->elements);
  for (OM_uint32 i = 0; i < oid->length; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const gss_OID_desc& oid) { return out << oidToString(&oid); }

}  // namespace Tarnwick
