#include "Core/gss/GSSContext.h"

#include "Core/gss/GSSException.h"

namespace Tarnwick {

namespace {

// Only the exact value GSS_S_COMPLETE passes. Supplementary bits, such as those for a duplicate or
// old token, make the status nonzero and therefore throw too.
void check(OM_uint32 major, OM_uint32 minor, const char* function) {
  if (major != GSS_S_COMPLETE) throw GSSException(major, minor, function);
}

// After one establishment step: on success the output token replaces the
// input in the caller's buffer; on failure the input stays there.
bool finishStep(OM_uint32 major, OM_uint32 minor, gss_ctx_id_t context, GSSBuffer& token, GSSBuffer& output,
                const char* function) {
  if ((major == GSS_S_COMPLETE || major == GSS_S_CONTINUE_NEEDED) && context != GSS_C_NO_CONTEXT) {
    token.swap(output);  // the old input token goes with output
    return major == GSS_S_CONTINUE_NEEDED;
  }
  throw GSSException(major, minor, function);
}

}  // namespace

GSSContext::~GSSContext() {
  if (_ctx != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    gss_delete_sec_context(&minor, &_ctx, GSS_C_NO_BUFFER);
  }
}

bool GSSContext::init(GSSBuffer& token, const GSSName& target, OM_uint32 flags, const GSSCredential& credential,
                      gss_const_OID mechanism, OM_uint32 time, gss_channel_bindings_t bindings) {
  OM_uint32 minor = 0;
  GSSBuffer output;
  const OM_uint32 major = gss_init_sec_context(&minor, credential.handle(), &_ctx, target.handle(),
                                               const_cast<gss_OID>(mechanism), flags, time, bindings, &token, nullptr,
                                               &output, nullptr, nullptr);
  return finishStep(major, minor, _ctx, token, output, "gss_init_sec_context");
}

bool GSSContext::accept(GSSBuffer& token, const GSSCredential& credential, gss_channel_bindings_t bindings) {
  OM_uint32 minor = 0;
  GSSBuffer output;
  const OM_uint32 major = gss_accept_sec_context(&minor, &_ctx, credential.handle(), &token, bindings, nullptr, nullptr,
                                                 &output, nullptr, nullptr, nullptr);
  return finishStep(major, minor, _ctx, token, output, "gss_accept_sec_context");
}

GSSName GSSContext::initiatorName() const {
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  check(gss_inquire_context(&minor, _ctx, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), minor,
        "gss_inquire_context");
  return GSSName(name, true);
}

}  // namespace Tarnwick
