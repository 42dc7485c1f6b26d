#include "Core/gss/GSSOIDSet.h"

#include <stdexcept>
#include <utility>

#include "Core/gss/GSSException.h"

namespace Tarnwick {

GSSOIDSet::GSSOIDSet() {
  OM_uint32 minor = 0;
  gss_create_empty_oid_set(&minor, &_set);
}

GSSOIDSet::~GSSOIDSet() {
  OM_uint32 minor = 0;
  if (_set != GSS_C_NO_OID_SET) gss_release_oid_set(&minor, &_set);
}

GSSOIDSet& GSSOIDSet::add(gss_const_OID oid) {
  insert(oid);
  return *this;
}

void GSSOIDSet::insert(gss_const_OID oid) {
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_add_oid_set_member(&minor, const_cast<gss_OID>(oid), &_set);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_add_oid_set_member");
}

bool GSSOIDSet::contains(gss_const_OID oid) const {
  OM_uint32 minor = 0;
  int present = 0;
  return gss_test_oid_set_member(&minor, const_cast<gss_OID>(oid), _set, &present) == GSS_S_COMPLETE && present != 0;
}

const gss_OID_desc& GSSOIDSet::at(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("index out of range");
  return _set->elements[index];
}

void GSSOIDSet::indicateMechs() {
  // Built aside and swapped in, so a failure leaves the set as it was.
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  const OM_uint32 major = gss_indicate_mechs(&minor, &mechanisms);
  if (major != GSS_S_COMPLETE) {
    // The release gets its own minor status, so the one reported in the exception is not
    // overwritten.
    OM_uint32 ignored = 0;
    if (mechanisms != GSS_C_NO_OID_SET) gss_release_oid_set(&ignored, &mechanisms);
    throw GSSException(major, minor, "gss_indicate_mechs");
  }
  std::swap(_set, mechanisms);
  // After the swap this is the former set; handles and element references taken from it end here.
  if (mechanisms != GSS_C_NO_OID_SET) gss_release_oid_set(&minor, &mechanisms);
}

}  // namespace Tarnwick
