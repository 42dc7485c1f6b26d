#include "Core/gss/GSSContext.h"

#include "Core/gss/GSSException.h"

namespace Tarnwick {

namespace {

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

GSSContext::GSSContext(const GSSBuffer& exported) {
  OM_uint32 minor = 0;
  check(gss_import_sec_context(&minor, const_cast<GSSBuffer*>(&exported), &_ctx), minor, "gss_import_sec_context");
}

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

GSSBuffer GSSContext::exportContext() {
  OM_uint32 minor = 0;
  GSSBuffer token;
  if (gss_export_sec_context(&minor, &_ctx, &token) != GSS_S_COMPLETE) return GSSBuffer();
  return token;
}

GSSBuffer GSSContext::getMic(const GSSBuffer& message, gss_qop_t qop) const {
  OM_uint32 minor = 0;
  GSSBuffer token;
  check(gss_get_mic(&minor, _ctx, qop, const_cast<GSSBuffer*>(&message), &token), minor, "gss_get_mic");
  return token;
}

bool GSSContext::verifyMic(const GSSBuffer& message, const GSSBuffer& token, gss_qop_t* qop) const {
  OM_uint32 minor = 0;
  gss_qop_t state = GSS_C_QOP_DEFAULT;
  const OM_uint32 major = gss_verify_mic(&minor, _ctx, const_cast<GSSBuffer*>(&message), const_cast<GSSBuffer*>(&token),
                                         &state);
  if (major == GSS_S_BAD_SIG) return false;
  check(major, minor, "gss_verify_mic");
  if (qop != nullptr) *qop = state;
  return true;
}

GSSBuffer GSSContext::wrap(const GSSBuffer& message, bool confidential, gss_qop_t qop) const {
  OM_uint32 minor = 0;
  GSSBuffer token;
  check(gss_wrap(&minor, _ctx, confidential ? 1 : 0, qop, const_cast<GSSBuffer*>(&message), nullptr, &token), minor,
        "gss_wrap");
  return token;
}

void GSSContext::wrapInPlace(GSSBuffer& message, bool confidential, gss_qop_t qop) const {
  GSSBuffer token = wrap(message, confidential, qop);
  message.swap(token);
}

GSSBuffer GSSContext::unwrap(const GSSBuffer& message, bool* confidential, gss_qop_t* qop) const {
  OM_uint32 minor = 0;
  GSSBuffer plain;
  int state = 0;
  gss_qop_t qopState = GSS_C_QOP_DEFAULT;
  check(gss_unwrap(&minor, _ctx, const_cast<GSSBuffer*>(&message), &plain, &state, &qopState), minor, "gss_unwrap");
  if (confidential != nullptr) *confidential = state != 0;
  if (qop != nullptr) *qop = qopState;
  return plain;
}

void GSSContext::unwrapInPlace(GSSBuffer& message, bool* confidential, gss_qop_t* qop) const {
  GSSBuffer plain = unwrap(message, confidential, qop);
  message.swap(plain);
}

OM_uint32 GSSContext::wrapSizeLimit(OM_uint32 outputSize, bool confidential, gss_qop_t qop) const {
  OM_uint32 minor = 0, limit = 0;
  check(gss_wrap_size_limit(&minor, _ctx, confidential ? 1 : 0, qop, outputSize, &limit), minor, "gss_wrap_size_limit");
  return limit;
}

GSSName GSSContext::initiatorName() const {
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  check(gss_inquire_context(&minor, _ctx, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), minor,
        "gss_inquire_context");
  return GSSName(name, true);
}

}  // namespace Tarnwick
