// Known-answer tests of the cryptographic primitives, fed whole and in pieces, sealing from
// several threads, and what each helper does when the library fails.
#include "e2ee/crypto.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/crypto_refusal.h"
#include "support/hex.h"

namespace {

using qel::crypto::AesGcm;
using qel::test::hex;
using qel::test::unhex;

// Reinterprets the string's storage as bytes without copying; the pointer is valid only while the
// string is alive and unchanged.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Bytes from `from` up to but not including `to`; e.g. range(0, 13) gives the 13 bytes 0x00 to
// 0x0c.
std::string range(int from, int to) {
  std::string s;
  for (int c = from; c < to; ++c) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  const std::string abc = "abc";
  // SHA-256 of "abc", the standard known answer.
  EXPECT_EQ(hex(qel::crypto::sha256(bytes(abc), abc.size()).value().data(), 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer with length zero is the empty message and must give the known empty digest.
  EXPECT_EQ(hex(qel::crypto::sha256(nullptr, 0).value().data(), 32),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  qel::crypto::Digest mac{};
  ASSERT_TRUE(
      qel::crypto::hmac_sha256(bytes(key), key.size(), bytes(data), data.size(), mac.data()));
  EXPECT_EQ(hex(mac.data(), 32),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Sha256InPiecesEqualsOneShot) {
  // 200003 bytes. The i * 31 + 7 pattern, cut to a char, varies along the message, so a piece fed
  // twice or skipped would change the digest.
  std::string message(200 * 1000 + 3, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  const auto whole = qel::crypto::sha256(bytes(message), message.size()).value();
  // Each split sums to the message size. The table covers empty pieces at the start and end, and
  // one byte against the rest. It also has 64 + 64 + 65536 followed by the size minus 65664, so
  // pieces meet both on and off 64-byte block boundaries.
  const std::vector<std::vector<std::size_t>> splits = {
      {message.size()}, {0, message.size()}, {1, message.size() - 1},
      {64, 64, 65536, message.size() - 65664}, {message.size() - 1, 1, 0},
  };
  // One hasher serves every split; this relies on finish() resetting it, which is checked below.
  qel::crypto::Sha256 hash;
  for (const auto& split : splits) {
    // Guards the table: a split that did not cover the message would hash different bytes.
    ASSERT_EQ(std::accumulate(split.begin(), split.end(), std::size_t{0}), message.size());
    std::size_t at = 0;
    for (std::size_t piece : split) {
      hash.update(bytes(message) + at, piece);
      at += piece;
    }
    EXPECT_EQ(hash.finish().value(), whole) << split.size() << " pieces";
  }
  // finish() starts the hasher over: nothing given hashes as the empty message.
  EXPECT_EQ(hex(hash.finish().value().data(), 32),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  // "abc" is fed as one byte then two, after the reset, and must give the same digest as one call.
  hash.update(bytes(abc), 1);
  hash.update(bytes(abc) + 1, 2);
  EXPECT_EQ(hex(hash.finish().value().data(), 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HkdfRfc5869Vectors) {
  struct Case {
    std::string salt, ikm, info;
    std::size_t length;
    std::string okm;
  };
  // The first three RFC 5869 cases for SHA-256: the basic one, long inputs with an 82-byte output,
  // and an empty salt and info.
  const Case cases[] = {
      {range(0, 13), std::string(22, '\x0b'), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"", std::string(22, '\x0b'), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::string okm(c.length, '\0');
    ASSERT_TRUE(qel::crypto::hkdf_sha256(c.salt, c.ikm, c.info,
                                         reinterpret_cast<unsigned char*>(okm.data()), c.length));
    EXPECT_EQ(hex(okm), c.okm);
  }
  // More than 255 blocks cannot be expanded: refused, not cut short.
  std::string okm(255 * 32 + 1, '\x55');
  EXPECT_FALSE(qel::crypto::hkdf_sha256("", "ikm", "", reinterpret_cast<unsigned char*>(okm.data()),
                                        okm.size()));
}

// A failing library gives an error, never a digest or key of its own (a key of zeros would
// be predictable); what the caller's buffer held is cleared. AES-GCM still works meanwhile:
// a failure that a cipher's own check would not catch.
TEST(Crypto, EveryHashHelperReportsALibraryFailure) {
  const std::string abc = "abc", key = "Jefe";
  {
    // While this object lives, the library's SHA-256 is refused; leaving the braces ends that.
    qel::test::RefusedSha256 refused;
    EXPECT_FALSE(qel::crypto::sha256(bytes(abc), abc.size()));

    qel::crypto::Sha256 hash;
    hash.update(bytes(abc), abc.size());
    // update() is called without a check; the failure must still surface when finish() is asked
    // for the digest.
    auto digest = hash.finish();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "hashing failed");

    qel::crypto::Digest mac;
    // Filled with 0x55 so that a cleared buffer can be told from an untouched one.
    mac.fill(0x55);
    auto hmac = qel::crypto::hmac_sha256(bytes(key), key.size(), bytes(abc), abc.size(),
                                         mac.data());
    ASSERT_FALSE(hmac);
    EXPECT_EQ(hmac.error(), "encryption failed");
    // On failure the caller's buffer is zeroed, not left holding its 0x55 bytes or a partial MAC.
    EXPECT_EQ(mac, qel::crypto::Digest{});

    std::string okm(42, '\x55');
    auto derived = qel::crypto::hkdf_sha256("salt", key, "info",
                                            reinterpret_cast<unsigned char*>(okm.data()), 42);
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error(), "encryption failed");
    // The same holds for the HKDF output: all 42 bytes are set to zero.
    EXPECT_EQ(okm, std::string(42, '\0'));

    EXPECT_TRUE(AesGcm::create(bytes(std::string(32, 'k'))));
  }
  // Once the library works again, so does every helper.
  EXPECT_EQ(hex(qel::crypto::sha256(bytes(abc), abc.size()).value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A new hasher, made after the refusal ended, matches the one-shot digest.
  qel::crypto::Sha256 hash;
  hash.update(bytes(abc), abc.size());
  EXPECT_EQ(hash.finish().value(), qel::crypto::sha256(bytes(abc), abc.size()).value());
}

// Test case 16 of the paper that defined GCM: AES-256, 96-bit IV, 60 bytes of plaintext, AAD.
struct Gcm16 {
  // A 32-byte key, so AES-256.
  std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  // A 12-byte, that is 96-bit, IV.
  std::string iv = unhex("cafebabefacedbaddecaf888");
  std::string plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The ciphertext and tag stay as hex and are compared with hex() of the output; the other fields
  // are unhexed to raw bytes.
  std::string ciphertext =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662";
  std::string tag = "76fc6ece0f4e1768cddf8853bb2d551b";
};

// Seals `data` in place in consecutive pieces of the given sizes; the tag, or empty.
std::optional<std::string> seal_in_pieces(const AesGcm& aead, const std::string& iv,
                                          const std::string& aad, std::string& data,
                                          const std::vector<std::size_t>& pieces) {
  // The AAD is given once, at the start; only data passes through update() afterwards.
  auto sealing = aead.start_seal(bytes(iv), bytes(aad), aad.size());
  if (!sealing) return std::nullopt;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    // Encrypts the piece in place at its offset, so `data` ends up holding the ciphertext.
    if (!sealing->update(reinterpret_cast<unsigned char*>(data.data()) + at, piece)) {
      return std::nullopt;
    }
    at += piece;
  }
  unsigned char tag[16];
  // Pieces that do not add up to the whole data give no tag, so a split that sums short cannot
  // pass as a full seal.
  if (at != data.size() || !sealing->finish(tag)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(tag), 16);
}

TEST(Crypto, AesGcmNistVectorSealsAndOpens) {
  const Gcm16 v;
  auto aead = AesGcm::create(bytes(v.key));
  ASSERT_TRUE(aead);
  // Whatever the pieces (empty ones and sizes off the 16-byte block among them), the
  // ciphertext and tag are the vector's.
  const std::vector<std::size_t> splits[] = {
      {60}, {16, 44}, {1, 59}, {0, 7, 13, 0, 40}, {59, 1}, {15, 17, 28},
  };
  // Each split sums to the 60 plaintext bytes, e.g. 0 + 7 + 13 + 0 + 40 and 15 + 17 + 28.
  for (const auto& split : splits) {
    std::string data = v.plaintext;
    const auto tag = seal_in_pieces(*aead, v.iv, v.aad, data, split);
    ASSERT_TRUE(tag) << split.size() << " pieces";
    EXPECT_EQ(hex(data), v.ciphertext) << split.size() << " pieces";
    EXPECT_EQ(hex(*tag), v.tag) << split.size() << " pieces";
  }
  // Sealed again in one piece, keeping the ciphertext in `data` and its tag for the opening
  // checks.
  std::string data = v.plaintext;
  unsigned char tag[16];
  {
    const auto sealed = seal_in_pieces(*aead, v.iv, v.aad, data, {data.size()});
    ASSERT_TRUE(sealed);
    std::copy(sealed->begin(), sealed->end(), tag);
  }

  // Opening gives the plaintext back; a changed tag, byte or associated data does not open.
  std::string opened = data;
  // open() decrypts in place and succeeds only if the tag matches the ciphertext and the AAD.
  ASSERT_TRUE(aead->open(bytes(v.iv), bytes(v.aad), v.aad.size(),
                         reinterpret_cast<unsigned char*>(opened.data()), opened.size(), tag));
  EXPECT_EQ(opened, v.plaintext);

  unsigned char bad_tag[16];
  std::copy(tag, tag + 16, bad_tag);
  // Flips the lowest bit of the tag's last byte.
  bad_tag[15] ^= 1;
  std::string copy = data;
  EXPECT_FALSE(aead->open(bytes(v.iv), bytes(v.aad), v.aad.size(),
                          reinterpret_cast<unsigned char*>(copy.data()), copy.size(), bad_tag));
  copy = data;
  // Flips one bit of the first ciphertext byte, while keeping the right tag.
  copy[0] ^= 1;
  EXPECT_FALSE(aead->open(bytes(v.iv), bytes(v.aad), v.aad.size(),
                          reinterpret_cast<unsigned char*>(copy.data()), copy.size(), tag));
  copy = data;
  // Drops the last byte of the associated data; the ciphertext and tag are unchanged.
  EXPECT_FALSE(aead->open(bytes(v.iv), bytes(v.aad), v.aad.size() - 1,
                          reinterpret_cast<unsigned char*>(copy.data()), copy.size(), tag));
}

TEST(Crypto, EmptyOrSpentSealingRefuses) {
  // A default-constructed AesGcm has no key, so starting a seal fails.
  const AesGcm empty;
  unsigned char nonce[12] = {}, tag[16];
  unsigned char data[1] = {0};
  // A null AAD pointer with length 0.
  const auto sealing = empty.start_seal(nonce, nullptr, 0);
  ASSERT_FALSE(sealing);
  EXPECT_EQ(sealing.error(), "encryption failed");

  // A sealing that gave its tag takes no more data and gives no second tag.
  const Gcm16 v;
  auto aead = AesGcm::create(bytes(v.key));
  ASSERT_TRUE(aead);
  auto spent = aead->start_seal(nonce, nullptr, 0);
  ASSERT_TRUE(spent);
  ASSERT_TRUE(spent->update(data, 1));
  ASSERT_TRUE(spent->finish(tag));
  // After finish(), the sealing refuses more data with the same error text, and a second finish()
  // below gives no tag.
  const auto more = spent->update(data, 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "encryption failed");
  EXPECT_FALSE(spent->finish(tag));
}

TEST(Crypto, OneInstanceSealsFromManyThreadsAsItDoesAlone) {
  const Gcm16 v;
  auto aead = AesGcm::create(bytes(v.key));
  ASSERT_TRUE(aead);
  // Eight threads each seal 50 times through the one shared instance.
  constexpr int THREADS = 8, ROUNDS = 50;
  std::vector<std::string> results(THREADS);
  // char, not bool: std::vector<bool> packs flags into shared words, so threads writing their own
  // flags would still race.
  std::vector<char> consistent(THREADS, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        // The length 65536 + t and the fill byte t differ per thread, so each thread expects its
        // own tag. The input is the same every round, so every round's tag must match.
        std::string data(64 * 1024 + static_cast<std::size_t>(t), static_cast<char>(t));
        // Two pieces: 4096 bytes, then the rest.
        const auto tag = seal_in_pieces(*aead, v.iv, v.aad, data, {4096, data.size() - 4096});
        if (!tag) {
          consistent[t] = 0;
          return;
        }
        const std::string result = hex(*tag);
        // Round 0 only records its tag; later rounds must reproduce it.
        if (r > 0 && result != results[t]) consistent[t] = 0;
        results[t] = result;
      }
    });
  }
  // All threads are joined before any result is read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    // The main thread reseals the same input alone and in one piece, for the reference tag.
    std::string data(64 * 1024 + static_cast<std::size_t>(t), static_cast<char>(t));
    const auto tag = seal_in_pieces(*aead, v.iv, v.aad, data, {data.size()});
    ASSERT_TRUE(tag);
    EXPECT_TRUE(consistent[t]) << "thread " << t;
    EXPECT_EQ(results[t], hex(*tag)) << "thread " << t;
  }
}

}  // namespace
