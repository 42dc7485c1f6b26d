#include "Core/gss/GSSCredential.h"

#include <gssapi/gssapi_ext.h>

#include "Core/gss/GSSException.h"

namespace Tarnwick {

namespace {

// An empty set is turned into GSS_C_NO_OID_SET, the value by which the GSS-API selects its default
// mechanisms.
gss_OID_set mechanismsOrDefault(const GSSOIDSet& mechanisms) {
  return mechanisms.size() > 0 ? mechanisms.handle() : GSS_C_NO_OID_SET;
}

}  // namespace

GSSCredential::~GSSCredential() { release(); }

void GSSCredential::acquire(const GSSName& desired, const GSSOIDSet& mechanisms) {
  release();
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_acquire_cred(&minor, desired.handle(), GSS_C_INDEFINITE, mechanismsOrDefault(mechanisms),
                                           GSS_C_INITIATE, &_cred, nullptr, nullptr);
  if (major != GSS_S_COMPLETE) {
    _cred = GSS_C_NO_CREDENTIAL;
    throw GSSException(major, minor, "gss_acquire_cred");
  }
}

void GSSCredential::acquireWithPassword(const GSSName& desired, const GSSBuffer& password,
                                        const GSSOIDSet& mechanisms) {
  release();
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_acquire_cred_with_password(&minor, desired.handle(), const_cast<GSSBuffer*>(&password),
                                                         GSS_C_INDEFINITE, mechanismsOrDefault(mechanisms),
                                                         GSS_C_INITIATE, &_cred, nullptr, nullptr);
  if (major != GSS_S_COMPLETE) {
    _cred = GSS_C_NO_CREDENTIAL;
    throw GSSException(major, minor, "gss_acquire_cred_with_password");
  }
}

GSSName GSSCredential::name() const {
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  // With no credential held, this asks about the library's default one.
  const OM_uint32 major = gss_inquire_cred(&minor, _cred, &name, nullptr, nullptr, nullptr);
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, "gss_inquire_cred");
  return GSSName(name, true);
}

void GSSCredential::release() {
  if (_cred != GSS_C_NO_CREDENTIAL) {
    OM_uint32 minor = 0;
    gss_release_cred(&minor, &_cred);
    // Resetting the handle makes a repeated release() do nothing.
    _cred = GSS_C_NO_CREDENTIAL;
  }
}

}  // namespace Tarnwick
