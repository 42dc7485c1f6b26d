#pragma once

#include <gssapi/gssapi.h>

#include <cstddef>

namespace Tarnwick {

// One GSS-API OID set, empty when made; not copied.
class GSSOIDSet {
 public:
  GSSOIDSet();
  GSSOIDSet(const GSSOIDSet&) = delete;
  GSSOIDSet& operator=(const GSSOIDSet&) = delete;
  ~GSSOIDSet();

  GSSOIDSet& add(gss_const_OID oid);  // for chaining
  void insert(gss_const_OID oid);
  // Never throws: a failing call counts as not present.
  bool contains(gss_const_OID oid) const;

  std::size_t size() const { return _set == GSS_C_NO_OID_SET ? 0 : _set->count; }
  // REQUIRES: index < size().
  const gss_OID_desc& operator[](std::size_t index) const { return _set->elements[index]; }
  // Throws std::out_of_range("index out of range") for index >= size().
  const gss_OID_desc& at(std::size_t index) const;

  // Replaces the members by the mechanisms the library supports.
  void indicateMechs();

  gss_OID_set handle() const { return _set; }

 private:
  gss_OID_set _set = GSS_C_NO_OID_SET;
};

}  // namespace Tarnwick
