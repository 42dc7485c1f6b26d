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
  explicit GSSContext(const GSSBuffer& exported);  // gss_import_sec_context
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

  // The interprocess token; empty on failure.
  GSSBuffer exportContext();
  GSSBuffer getMic(const GSSBuffer& message, gss_qop_t qop = GSS_C_QOP_DEFAULT) const;
  // false for a token that does not match (GSS_S_BAD_SIG); any other
  // failure, a replayed token included, throws.
  bool verifyMic(const GSSBuffer& message, const GSSBuffer& token, gss_qop_t* qop = nullptr) const;
  GSSBuffer wrap(const GSSBuffer& message, bool confidential, gss_qop_t qop = GSS_C_QOP_DEFAULT) const;
  void wrapInPlace(GSSBuffer& message, bool confidential, gss_qop_t qop = GSS_C_QOP_DEFAULT) const;
  GSSBuffer unwrap(const GSSBuffer& message, bool* confidential = nullptr, gss_qop_t* qop = nullptr) const;
  void unwrapInPlace(GSSBuffer& message, bool* confidential = nullptr, gss_qop_t* qop = nullptr) const;
  OM_uint32 wrapSizeLimit(OM_uint32 outputSize, bool confidential, gss_qop_t qop = GSS_C_QOP_DEFAULT) const;
  GSSName initiatorName() const;

  gss_ctx_id_t handle() const { return _ctx; }

 private:
  gss_ctx_id_t _ctx = GSS_C_NO_CONTEXT;
};

}  // namespace Tarnwick
