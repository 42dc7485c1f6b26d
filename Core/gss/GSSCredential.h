#pragma once

#include <gssapi/gssapi.h>

#include "Core/gss/GSSBuffer.h"
#include "Core/gss/GSSName.h"
#include "Core/gss/GSSOIDSet.h"

namespace Tarnwick {

// One GSS-API credential, or none (GSS_C_NO_CREDENTIAL: the library's
// default). Not copied.
class GSSCredential {
 public:
  GSSCredential() = default;
  GSSCredential(const GSSCredential&) = delete;
  GSSCredential& operator=(const GSSCredential&) = delete;
  ~GSSCredential();

  // An initiating credential for desired (an empty name: the default
  // principal) over mechanisms (empty: the default mechanisms). A held
  // credential is released first.
  void acquire(const GSSName& desired, const GSSOIDSet& mechanisms);
  void acquireWithPassword(const GSSName& desired, const GSSBuffer& password, const GSSOIDSet& mechanisms);
  GSSName name() const;
  void release();

  bool empty() const { return _cred == GSS_C_NO_CREDENTIAL; }
  gss_cred_id_t handle() const { return _cred; }

 private:
  gss_cred_id_t _cred = GSS_C_NO_CREDENTIAL;
};

}  // namespace Tarnwick
