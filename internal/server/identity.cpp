// Who this server is: ping and the identity proof.
#include "internal/server/auth.h"
#include "internal/server/server.h"
#include "internal/tlsutil/tlsutil.h"

namespace corvane::server {

namespace {

// Answers two identity requests: ping describes the server, and the proof request turns a caller's
// nonce into proofs over that nonce and the server's fingerprint. Both replies carry the same
// fingerprint_, and each reply struct is written out by its own ToJSON overload.
struct PingReply {
  std::string product, name, version;
  bool secured = false;
  std::string fingerprint;
};

void ToJSON(core::json::Writer& w, const PingReply& p) {
  w.beginObject()
      .field("product", p.product)
      .field("name", p.name)
      .field("version", p.version)
      .field("secured", p.secured)
      .fieldOmit("fingerprint", p.fingerprint)
      .endObject();
}

struct KelmProofReply {
  int64_t version = 1;
  std::string fingerprint;
  std::vector<std::string> proofs;
};

void ToJSON(core::json::Writer& w, const KelmProofReply& p) {
  w.beginObject().field("version", p.version).field("fingerprint", p.fingerprint).field("proofs", p.proofs).endObject();
}

}  // namespace

void Server::handlePing(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, PingReply{"corvane", cfg_.Name, cfg_.Version, !auth_->setupRequired(), fingerprint_});
}

// A body that is too long, is not JSON, has an unknown key or gives the nonce a wrong type leaves
// ok false, and all of these end in one 400.
void Server::handleKelmProof(httpd::ResponseWriter& w, httpd::Request& r) {
  constexpr int64_t kLimit = 4096;
  auto body = r.ReadBody(kLimit);
  std::string nonce;
  bool ok = false;
  if (body) {
    auto v = core::json::Parse(*body, {.rejectTrailing = true});
    if (v && v->is_object() && core::json::CheckKnownFields(v->get_object(), {"nonce"})) {
      auto n = core::json::RequireString(v->get_object(), "nonce");
      if (n) {
        // An absent nonce gets this far as an empty string and is left to the decoder.
        nonce = n->value_or("");
        ok = true;
      }
    }
  }
  if (!ok) return writeErr(w, 400, "invalid Kelm identity-proof request");
  auto raw = tlsutil::DecodeKelmProofNonce(nonce);
  if (!raw) return writeErr(w, 400, raw.error().message());
  // The decoded bytes serve only as a check of the nonce's form; the proofs are made from its text
  // as received.
  auto proofs = auth_->kelmTLSProofs(nonce, fingerprint_);
  if (proofs.empty()) {
    return writeErr(w, 409, "this Kelm has no technician access code available for automatic identity verification");
  }
  writeJSON(w, 200, KelmProofReply{1, fingerprint_, std::move(proofs)});
}

}  // namespace corvane::server
