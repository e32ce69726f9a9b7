/*
 * Computes SHA-256 through an OpenSSL EVP digest context kept behind a pimpl, so callers never see
 * OpenSSL types. Impl creates and initialises the context, update feeds it, and hex_digest
 * finalises it and initialises it again. Because of that reset, one Sha256 object can hash several
 * messages one after another.
 */
#include "service/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace sandbox::service {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    // Allocation failure of a digest context leaves nothing sensible to report.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // Initialising again right after finalising lets the same object start a new message; a later
  // update would otherwise go into a finalised context.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two characters, high nibble first: 0xA7 gives 'a' then '7'.
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

}  // namespace sandbox::service
