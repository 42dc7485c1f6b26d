#pragma once

#include <gssapi/gssapi.h>

#include "Core/gss/GSSBuffer.h"
#include "Core/gss/GSSCredential.h"
#include "Core/gss/GSSName.h"

namespace Tarnwick {

// One GSS-API security context, none until the first establishment step.
// Deleted (without an output token) when destroyed. Not copied.
class GSSContext {
 public:
  GSSContext() = default;
  GSSContext(const GSSContext&) = delete;
  GSSContext& operator=(const GSSContext&) = delete;
  ~GSSContext();

  // One establishment step. token holds the peer's token (empty on the
  // first step) and, on return, the token to send. Returns true when
  // another step is needed. A failed step throws and leaves the peer's
  // token in the buffer.
  bool init(GSSBuffer& token, const GSSName& target, OM_uint32 flags, const GSSCredential& credential,
            gss_const_OID mechanism, OM_uint32 time, gss_channel_bindings_t bindings = GSS_C_NO_CHANNEL_BINDINGS);
  bool accept(GSSBuffer& token, const GSSCredential& credential,
              gss_channel_bindings_t bindings = GSS_C_NO_CHANNEL_BINDINGS);

  GSSName initiatorName() const;

  gss_ctx_id_t handle() const { return _ctx; }

 private:
  gss_ctx_id_t _ctx = GSS_C_NO_CONTEXT;
};

}  // namespace Tarnwick
