// HKDF-SHA256 (RFC 5869) over the back end's HMAC, so every back end shares one derivation.
#include <algorithm>
#include <cstring>
#include <vector>

#include "e2ee/crypto.h"

namespace qel::crypto {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                   unsigned char* out, std::size_t length) {
  if (length > 255 * DIGEST_SIZE) return fail("encryption failed");
  // Extract: an absent salt stands for 32 zero bytes; HMAC pads short keys with zeros anyway.
  SecretBytes<DIGEST_SIZE> prk;
  Status status = hmac_sha256(bytes(salt), salt.size(), bytes(ikm), ikm.size(), prk.data());

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), where T(0) is empty. The block holds
  // T(i-1) in front, so it is key material too.
  SecretBytes<DIGEST_SIZE> t;
  std::vector<unsigned char> block(DIGEST_SIZE + info.size() + 1);
  if (!info.empty()) std::memcpy(block.data() + DIGEST_SIZE, info.data(), info.size());
  for (std::size_t done = 0, counter = 1; status && done < length; ++counter) {
    block.back() = static_cast<unsigned char>(counter);
    const std::size_t from = counter == 1 ? DIGEST_SIZE : 0;
    status = hmac_sha256(prk.data(), prk.size(), block.data() + from, block.size() - from,
                         t.data());
    if (!status) break;
    std::memcpy(block.data(), t.data(), t.size());
    const std::size_t piece = std::min(DIGEST_SIZE, length - done);
    std::memcpy(out + done, t.data(), piece);
    done += piece;
  }
  secure_clear(block.data(), block.size());
  if (!status) secure_clear(out, length);
  return status;
}

}  // namespace qel::crypto
