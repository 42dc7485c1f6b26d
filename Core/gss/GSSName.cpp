#include "Core/gss/GSSName.h"

#include <gssapi/gssapi_krb5.h>

#include <ostream>

#include "Core/gss/GSSException.h"
#include "Core/gss/GSSOid.h"

namespace Tarnwick {

namespace {

// display() looks only at type numbers below this count, so a new name type needs a case in
// nameTypeOid() and a higher value here.
constexpr int kNameTypeCount = 8;

// The returned OIDs are static objects of the library and must not be released.
gss_OID nameTypeOid(GSSNameType type) {
  switch (type) {
    case GSSNameType::None: return GSS_C_NO_OID;
    case GSSNameType::UserName: return GSS_C_NT_USER_NAME;
    case GSSNameType::MachineUidName: return GSS_C_NT_MACHINE_UID_NAME;
    case GSSNameType::StringUidName: return GSS_C_NT_STRING_UID_NAME;
    case GSSNameType::HostbasedService: return GSS_C_NT_HOSTBASED_SERVICE;
    case GSSNameType::Anonymous: return GSS_C_NT_ANONYMOUS;
    case GSSNameType::ExportName: return GSS_C_NT_EXPORT_NAME;
    case GSSNameType::KerberosPrincipal: return GSS_KRB5_NT_PRINCIPAL_NAME;
  }
  return GSS_C_NO_OID;
}

gss_name_t duplicate(gss_name_t name) {
  // The GSS-API refuses to duplicate a missing name, so an empty name is copied as empty without a
  // call.
  if (name == GSS_C_NO_NAME) return GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  gss_name_t copy = GSS_C_NO_NAME;
  const OM_uint32 major = gss_duplicate_name(&minor, name, &copy);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_duplicate_name");
  return copy;
}

}  // namespace

GSSName::GSSName(const GSSName& other) : _name(duplicate(other._name)) {}

GSSName::GSSName(GSSName&& other) noexcept { swap(other); }

// With adopt true this object takes over the handle and releases it later, so the caller must not.
// With false it keeps its own duplicate and the caller's handle stays the caller's.
GSSName::GSSName(gss_name_t name, bool adopt) : _name(adopt ? name : duplicate(name)) {}

GSSName::GSSName(const gss_buffer_desc& text, GSSNameType type) : _name(import(text, type)) {}

// The temporary buffer lives until the delegated constructor has finished, long enough for the
// import.
GSSName::GSSName(const char* text, GSSNameType type) : GSSName(GSSBuffer(text), type) {}

GSSName::GSSName(const std::string& text, GSSNameType type) : GSSName(GSSBuffer(text), type) {}

GSSName::~GSSName() {
  if (_name != GSS_C_NO_NAME) {
    OM_uint32 minor = 0;
    gss_release_name(&minor, &_name);
  }
}

GSSName& GSSName::operator=(const GSSName& other) {
  GSSName fresh(other);
  swap(fresh);
  return *this;
}

GSSName& GSSName::operator=(GSSName&& other) noexcept {
  // As the source is emptied into old first, moving a name onto itself keeps it.
  GSSName old(std::move(other));
  swap(old);
  return *this;
}

GSSName& GSSName::assign(const gss_buffer_desc& text, GSSNameType type) {
  GSSName fresh(text, type);
  swap(fresh);
  return *this;
}

GSSName& GSSName::assign(const std::string& text, GSSNameType type) { return assign(GSSBuffer(text), type); }

void GSSName::swap(GSSName& other) noexcept { std::swap(_name, other._name); }

gss_name_t GSSName::import(const gss_buffer_desc& text, GSSNameType type) {
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  const OM_uint32 major = gss_import_name(&minor, const_cast<gss_buffer_t>(&text), nameTypeOid(type), &name);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_import_name");
  return name;
}

std::string GSSName::display(GSSNameType* type) const {
  OM_uint32 minor = 0;
  GSSBuffer text;
  // Unlike the text, the OID comes back as a pointer to static storage, so nothing frees it.
  gss_OID oid = GSS_C_NO_OID;
  const OM_uint32 major = gss_display_name(&minor, _name, &text, &oid);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_display_name");
  if (type != nullptr) {
    if (oid == GSS_C_NO_OID) {
      *type = GSSNameType::None;
    } else {
      // Starts at 1 because the case without an OID is handled above.
      for (int i = 1; i < kNameTypeCount; ++i) {
        const auto candidate = static_cast<GSSNameType>(i);
        // Compares the contents of the OIDs, since equal ones may be different objects at
        // different addresses.
        if (gss_oid_equal(oid, nameTypeOid(candidate))) {
          *type = candidate;
          break;
        }
      }
    }
  }
  return text.str();
}

GSSName GSSName::canonicalize(gss_const_OID mechanism) const {
  OM_uint32 minor = 0;
  gss_name_t canonical = GSS_C_NO_NAME;
  const OM_uint32 major = gss_canonicalize_name(&minor, _name, const_cast<gss_OID>(mechanism), &canonical);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_canonicalize_name");
  return GSSName(canonical, true);
}

GSSBuffer GSSName::exportName(gss_const_OID mechanism) const {
  // gss_export_name accepts only a name that belongs to a single mechanism, so the name is
  // canonicalized first; the intermediate one is released on return.
  const GSSName canonical = canonicalize(mechanism);
  OM_uint32 minor = 0;
  GSSBuffer exported;
  const OM_uint32 major = gss_export_name(&minor, canonical._name, &exported);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_export_name");
  return exported;
}

bool operator==(const GSSName& a, const GSSName& b) {
  OM_uint32 minor = 0;
  int equal = 0;
  // The call's status and its result must both be good: a comparison that fails counts as unequal
  // and does not throw.
  return gss_compare_name(&minor, a.handle(), b.handle(), &equal) == GSS_S_COMPLETE && equal != 0;
}

bool operator==(const GSSName& a, const std::string& b) {
  try {
    // The string is read as a host-based service, in the form service@host, and not as a user name
    // or principal.
    return a == GSSName(b, GSSNameType::HostbasedService);
  } catch (const GSSException&) {
    // Text that cannot be imported equals no name, so callers of the operator need not handle a
    // GSSException.
    return false;
  }
}

bool operator==(const GSSName& a, const char* b) { return a == std::string(b == nullptr ? "" : b); }

// Unlike the comparisons, this lets an exception from display() reach the caller.
std::ostream& operator<<(std::ostream& out, const GSSName& name) { return out << name.display(); }

}  // namespace Tarnwick
