// SHA-256 and HMAC-SHA256 from OpenSSL libcrypto, and its clearing of secrets.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "e2ee/crypto.h"

namespace qel::crypto {

// OPENSSL_cleanse wipes the bytes in a way the optimiser is not allowed to drop, unlike a plain
// memset on memory that is about to die.
void secure_clear(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

Result<Digest> sha256(const unsigned char* data, std::size_t size) {
  Digest out{};
  unsigned int length = 0;
  // Fails also when the reported length differs from the Digest size, so a returned digest is
  // always completely filled.
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    return fail("hashing failed");
  }
  return out;
}

// No context means that a step of the present message failed.
struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;

  // Creates the context on first use and re-initialises it for each message. Any failure leaves
  // ctx empty, and update and finish read an empty ctx as a failed message.
  void start() {
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->start(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const unsigned char* data, std::size_t size) {
  // Zero-length updates are skipped. A failed update drops the context, so the rest of the message
  // is ignored and finish reports the failure.
  if (state_->ctx && size > 0 && EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) {
    state_->ctx.reset();
  }
}

Result<Digest> Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  const bool ok = state_->ctx &&
                  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) == 1 &&
                  length == out.size();
  // Restarts after every finish, good or bad, so the same object hashes the next message from a
  // fresh state.
  state_->start();
  if (!ok) return fail("hashing failed");
  return out;
}

Status hmac_sha256(const unsigned char* key, std::size_t key_size, const unsigned char* data,
                   std::size_t size, unsigned char* out) {
  // The library wants a key pointer even for an empty key.
  static const unsigned char empty = 0;
  if (key_size == 0) key = &empty;
  if (size == 0) data = &empty;
  unsigned int length = 0;
  // Key sizes above INT_MAX are refused before the int cast. On any failure out is wiped, so no
  // partial MAC is left behind.
  if (key_size > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), key, static_cast<int>(key_size), data, size, out, &length) ==
          nullptr ||
      length != DIGEST_SIZE) {
    secure_clear(out, DIGEST_SIZE);
    return fail("encryption failed");
  }
  return {};
}

}  // namespace qel::crypto
