/*
 * Tests for the chunk upload worker: the chunk and retry arithmetic, the retry loop, the
 * block-by-block chunk preparation and the worker that drains a shared job queue. The preparation
 * is checked against a one-shot reference that seals and hashes the whole chunk at once, in plain
 * and sealed modes. Worker tests build a WorkerFixture of real temporary files and a FakeTransport
 * whose handler scripts each reply. They then run run_chunk_worker over a WorkerContext and
 * inspect the recorded PUTs, the context's first_error, abort_flag and leftover jobs, and the
 * progress bar's position.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "e2ee/crypto.h"
#include "e2ee/e2ee.h"
#include "platform/platform.h"
#include "collect_fixture.h"
#include "support/hex.h"
#include "upload/worker.h"
#include "upload_fakes.h"

namespace qel {
namespace {

using testing::FakeTransport;
using testing::SeenRequest;
using testing::TempFolder;
using testing::fake_client;
using testing::no_reply;
using testing::random_text;
using testing::reply;

// Hex of the SHA-256 of a string; the worker tests compare it with each PUT's X-Chunk-SHA256
// header, so the header must be this digest of the exact body sent.
std::string hex_sha256(const std::string& bytes) {
  return test::hex(
      crypto::sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).value());
}

// An empty file still counts as one chunk, and a size one past a multiple of CHUNK_SIZE adds a
// chunk. 20 MiB giving 3 and the largest 64-bit size giving 2^41 both fit a CHUNK_SIZE of 8 MiB.
TEST(ChunkArithmetic, CountsAndRetryDelays) {
  const std::pair<std::uint64_t, std::uint64_t> counts[] = {
      {0, 1}, {1, 1}, {CHUNK_SIZE - 1, 1}, {CHUNK_SIZE, 1}, {CHUNK_SIZE + 1, 2},
      {20 * 1024 * 1024, 3}, {3 * CHUNK_SIZE, 3}, {~std::uint64_t{0}, (std::uint64_t{1} << 41)},
  };
  for (const auto& [size, count] : counts) EXPECT_EQ(chunk_count(size), count) << size;

  ApiError plain;
  for (std::size_t attempt = 0; attempt < 5; ++attempt) {
    // Without a server hint the delay doubles from 2 seconds: attempts 0 to 4 wait 2, 4, 8, 16 and
    // 32.
    EXPECT_EQ(retry_delay(plain, attempt), std::uint64_t{2} << attempt);
  }
  // 2 << 6 would be 128, so the delay is capped at 120. Attempt 63 must give the same cap even
  // though the shift would run past 64 bits.
  EXPECT_EQ(retry_delay(plain, 6), 120u);
  EXPECT_EQ(retry_delay(plain, 63), 120u);
  // A server's retry_after replaces the backoff, which would be 16 at attempt 3: 0 and 7 are taken
  // as they are and 600 is cut to the same 120 cap.
  const std::pair<std::uint64_t, std::uint64_t> asked[] = {{0, 0}, {7, 7}, {120, 120}, {600, 120}};
  for (const auto& [after, wait] : asked) {
    ApiError e;
    e.retry_after = after;
    EXPECT_EQ(retry_delay(e, 3), wait) << after;
  }
  EXPECT_EQ(chunk_path(57, 2, 3), "/transfers/57/files/2/chunks/3");
  // A negative transfer id is printed with its sign, not rejected.
  EXPECT_EQ(chunk_path(-4, 0, 0), "/transfers/-4/files/0/chunks/0");
}

// Builds a failure with only a status and a code; status 0 is how these tests mark an exchange
// that got no reply.
ApiError error_of(std::uint16_t status, std::string code) {
  ApiError e;
  e.code = std::move(code);
  e.message = "m";
  e.http_status = status;
  return e;
}

// Each case feeds scripted failures to with_upload_retries and records the attempts and the
// sleeps. Six 503s give six attempts but only five waits, so there is no sleep after the last
// attempt. A 404 or a 429 ip_blocked ends the loop at once, and 409 checksum_mismatch is retried.
TEST(RetryLoop, AttemptsAndWaits) {
  struct Case {
    const char* what;
    std::vector<ApiError> failures;  // answers before a success (all of them when too many)
    // When set, the retry predicate refuses status 0, showing that the loop obeys the caller's
    // predicate rather than its own list.
    bool reply_test_rejects_no_reply;
    std::size_t attempts;
    std::vector<std::uint64_t> waits;
    bool ok;
  };
  const Case cases[] = {
      {"503 six times", std::vector<ApiError>(6, error_of(503, "http_error")), false, 6,
       {2, 4, 8, 16, 32}, false},
      {"404 at once", {error_of(404, "not_found")}, false, 1, {}, false},
      {"two checksum errors, then accepted",
       {error_of(409, "checksum_mismatch"), error_of(409, "checksum_mismatch")}, false, 3, {2, 4}, true},
      {"no reply is retried", {error_of(0, "network")}, false, 2, {2}, true},
      {"no reply, caller refuses", {error_of(0, "network")}, true, 1, {}, false},
      {"429 ip_blocked", {error_of(429, "ip_blocked")}, false, 1, {}, false},
  };
  for (const auto& c : cases) {
    std::size_t attempts = 0;
    std::vector<std::uint64_t> waits;
    auto result = with_upload_retries(
        [&]() -> ApiResult<Json> {
          // The attempt counter doubles as the index of the next scripted failure; once they run
          // out, the call succeeds.
          const std::size_t i = attempts++;
          if (i < c.failures.size()) return fail(c.failures[i]);
          return Json{{"ok", true}};
        },
        [&](const ApiError& e) {
          return is_retryable(e) && !(c.reply_test_rejects_no_reply && e.http_status == 0);
        },
        [&](std::uint64_t s) { waits.push_back(s); });
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;
    EXPECT_EQ(result.ok(), c.ok) << c.what;
  }
}

// A retry_after of 0 must lead to an immediate retry with the sleep callback never called, not
// called with 0.
TEST(RetryLoop, RetryAfterZeroGoesOnWithoutSleeping) {
  std::size_t attempts = 0;
  std::vector<std::uint64_t> waits;
  auto result = with_upload_retries(
      [&]() -> ApiResult<Json> {
        ApiError e = error_of(503, "http_error");
        e.retry_after = 0;
        if (attempts++ < 2) return fail(e);
        return Json(nullptr);
      },
      is_retryable, [&](std::uint64_t s) { waits.push_back(s); });
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(attempts, 3u);
  EXPECT_TRUE(waits.empty());
}

// A chunk's body and digest made the plain way, as the reference for the one-pass
// preparation: the whole plaintext at once, sealed in one piece, hashed in one go, with
// the record's layout written out here.
std::pair<std::string, crypto::Digest> one_shot_chunk(const FileCipher* cipher,
                                                      std::uint64_t index, bool is_last,
                                                      const Nonce& nonce,
                                                      const std::string& plaintext) {
  std::string body;
  if (!cipher) {
    body = plaintext;
  } else {
    // Chunk 0 alone starts with the "QEL3" marker and the file's salt, 20 bytes in all as the
    // sealed-layout test reads it.
    if (index == 0) body += "QEL3" + std::string(cipher->salt.begin(), cipher->salt.end());
    // The record length covers nonce, ciphertext and tag: a 1000-byte plaintext gives 12 + 1000 +
    // 16 = 1028.
    const std::size_t length = 12 + plaintext.size() + 16;
    // The length is written as four bytes, most significant first.
    for (int shift : {24, 16, 8, 0}) body += static_cast<char>((length >> shift) & 0xFF);
    body += std::string(nonce.begin(), nonce.end());
    std::string data = plaintext;
    unsigned char tag[16];
    // The associated data ties the seal to this file's salt, the chunk's index and whether it is
    // the last, so a chunk moved or cut short fails to open.
    const auto aad = associated_data(cipher->salt, index, is_last);
    auto sealing = cipher->aead.start_seal(nonce.data(), aad.data(), aad.size());
    // EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(sealing &&
                sealing->update(reinterpret_cast<unsigned char*>(data.data()), data.size()) &&
                sealing->finish(tag));
    body += data + std::string(reinterpret_cast<char*>(tag), 16);
  }
  // The digest covers the whole body, header and tag included, not just the plaintext.
  return {body,
          crypto::sha256(reinterpret_cast<const unsigned char*>(body.data()), body.size()).value()};
}

// prepare_chunk reads the plaintext through a callback in blocks of at most PREPARE_BLOCK_SIZE,
// sealing and hashing as it goes. Its body and digest must match one_shot_chunk byte for byte.
TEST(ChunkPreparation, InBlocksEqualsTheOneShotSealAndHash) {
  constexpr std::size_t BLOCK = PREPARE_BLOCK_SIZE;
  TransferKey key{};
  key.fill(9);
  const FileCipher cipher = file_cipher_with_salt(key, Salt{1, 2, 3}).value();
  // A fixed nonce makes the sealed output deterministic, so the two ways of building it can be
  // compared directly.
  const Nonce nonce{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
  // Chunks of files of 1 byte, one block, one block + 1, 8 MiB and 8 MiB + 1 byte: each
  // one as chunk 0 and as a later chunk (the last of a longer file, or its full middle).
  struct Case {
    std::size_t length;
    std::uint64_t index;
    bool is_last;
  };
  const Case cases[] = {
      {1, 0, true},           {1, 3, true},           // 1 byte
      {BLOCK, 0, true},       {BLOCK, 3, true},       // one block
      {BLOCK + 1, 0, true},   {BLOCK + 1, 3, true},   // one block + 1
      {CHUNK_SIZE, 0, true},  {CHUNK_SIZE, 3, false}, // 8 MiB
      {CHUNK_SIZE, 0, false}, {1, 1, true},           // 8 MiB + 1: its two chunks
  };
  const std::string source = random_text(CHUNK_SIZE, 14);
  for (const Case& c : cases) {
    for (bool sealed : {false, true}) {
      const std::string what = std::to_string(c.length) + " bytes, chunk " +
                               std::to_string(c.index) + (sealed ? ", e2ee" : ", plain");
      const std::string plaintext = source.substr(0, c.length);
      const auto [expected_body, expected_digest] =
          one_shot_chunk(sealed ? &cipher : nullptr, c.index, c.is_last, nonce, plaintext);

      // Exactly the body's size, so that a write past it is caught by the sanitizers.
      std::vector<unsigned char> body(sealed ? chunk_body_size(c.index, c.length) : c.length);
      // Offset into the plaintext that the read callback has handed out so far; each call copies
      // the next size bytes into out.
      std::size_t read_so_far = 0;
      std::vector<std::size_t> blocks;
      // The seal bundles the cipher with the chunk's index, last flag and nonce; passing nullptr
      // instead selects plain mode.
      const ChunkSeal seal{cipher, c.index, c.is_last, nonce};
      const auto digest = prepare_chunk(
          [&](unsigned char* out, std::size_t size) -> Status {
            std::memcpy(out, plaintext.data() + read_so_far, size);
            read_so_far += size;
            blocks.push_back(size);
            return {};
          },
          sealed ? &seal : nullptr, body.data(), c.length);
      ASSERT_TRUE(digest) << what << ": " << digest.error();
      EXPECT_TRUE(std::string(body.begin(), body.end()) == expected_body) << what;
      EXPECT_EQ(*digest, expected_digest) << what;
      EXPECT_EQ(read_so_far, c.length) << what;
      // Reads must be ceil(length / BLOCK): one block + 1 byte takes two reads, 1 byte takes one.
      EXPECT_EQ(blocks.size(), (c.length + BLOCK - 1) / BLOCK) << what;
      for (std::size_t size : blocks) EXPECT_LE(size, BLOCK) << what;
    }
  }
}

// A failing read stops preparation at once and its error text comes back unchanged, in both plain
// and sealed modes.
TEST(ChunkPreparation, AFailedReadEndsItWithTheReadersText) {
  TransferKey key{};
  const FileCipher cipher = file_cipher_with_salt(key, Salt{}).value();
  const ChunkSeal seal{cipher, 0, true, Nonce{}};
  for (const ChunkSeal* mode : {static_cast<const ChunkSeal*>(nullptr), &seal}) {
    // Sized for a sealed chunk 0, which is larger than the plaintext, so the same buffer serves
    // the plain mode.
    std::vector<unsigned char> body(chunk_body_size(0, 3 * PREPARE_BLOCK_SIZE));
    int reads = 0;
    const auto digest = prepare_chunk(
        [&](unsigned char*, std::size_t) -> Status {
          // Only the second read fails, so one block has already been taken in before the failure.
          if (++reads == 2) return fail("f: failed to fill whole buffer (was the file changed?)");
          return {};
        },
        mode, body.data(), 3 * PREPARE_BLOCK_SIZE);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "f: failed to fill whole buffer (was the file changed?)");
    // The message after ASSERT/EXPECT is only shown on failure; the check is that no third read
    // happens.
    EXPECT_EQ(reads, 2) << "no read after the failed one";
  }
}

// A worker context over real files and a scripted service.
struct WorkerFixture {
  // Holds the real files the worker opens and reads.
  TempFolder folder;
  std::vector<FileEntry> files;
  // Empty until encrypt() runs; after that it holds one cipher per file, in the files' order.
  std::optional<std::vector<FileCipher>> ciphers;
  std::shared_ptr<FakeTransport> transport;
  ApiClient client;
  // The bar's text is dropped and its clock is fixed, so position() is the only thing the tests
  // read from it.
  ProgressBar progress{1 << 30, [](std::string_view) {}, [] { return std::chrono::nanoseconds(0); }};
  std::vector<std::uint64_t> waits;
  // Guards waits, because many worker threads can call the sleep callback at once.
  std::mutex waits_mutex;

  // The handler decides every reply; the client is built over the same transport, so its record of
  // requests shows exactly what the worker sent.
  explicit WorkerFixture(FakeTransport::Handler handler)
      : transport(std::make_shared<FakeTransport>(std::move(handler))),
        client(fake_client(transport)) {}

  void add(const std::string& name, const std::string& bytes) {
    // Writes the bytes to the temporary folder and records the entry as collection would, size and
    // timestamps included.
    files.push_back(testing::collected(folder.write(name, bytes), name));
  }

  // Gives each file already added its own cipher under one fixed key, so call it after the last
  // add().
  void encrypt() {
    TransferKey key{};
    key.fill(7);
    ciphers.emplace();
    for (std::size_t i = 0; i < files.size(); ++i) ciphers->push_back(next_file_cipher(key).value());
  }

  // Default transfer id 57. The sleep callback records each wait instead of sleeping. Jobs are
  // queued file by file and chunk by chunk, so a single worker sends them in that order.
  std::unique_ptr<WorkerContext> context(std::int64_t transfer_id = 57) {
    auto c = std::make_unique<WorkerContext>(files, ciphers ? &*ciphers : nullptr, client,
                                             transfer_id, progress, [this](std::uint64_t s) {
                                               std::lock_guard l(waits_mutex);
                                               waits.push_back(s);
                                             });
    for (std::size_t f = 0; f < files.size(); ++f) {
      for (std::uint64_t k = 0; k < chunk_count(files[f].size); ++k) c->job_queue.push_back({f, k});
    }
    return c;
  }
};

HttpOutcome accept(const SeenRequest&) { return reply(200, R"({"received":1})"); }

// A file of CHUNK_SIZE + 5 bytes goes out as a full chunk and a 5-byte chunk, followed by the
// one-byte file, with plain bodies equal to the file's bytes.
TEST(ChunkWorker, SendsEachChunkOfThePlainFileInOrder) {
  WorkerFixture fx(accept);
  const std::string big = random_text(CHUNK_SIZE + 5, 1);
  fx.add("big.bin", big);
  fx.add("one.txt", "x");
  auto ctx = fx.context(-3);
  run_chunk_worker(*ctx);

  EXPECT_FALSE(ctx->first_error);
  const auto puts = fx.transport->requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"/transfers/-3/files/0/chunks/0", big.substr(0, CHUNK_SIZE)},
      {"/transfers/-3/files/0/chunks/1", big.substr(CHUNK_SIZE)},
      {"/transfers/-3/files/1/chunks/0", "x"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].path, expected[i].first);
    ASSERT_TRUE(puts[i].body);
    EXPECT_TRUE(*puts[i].body == expected[i].second) << i;
    EXPECT_EQ(puts[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(puts[i].header("X-Chunk-SHA256"), hex_sha256(*puts[i].body));
  }
  // The bar counts every plaintext byte sent: the big file plus one.
  EXPECT_EQ(fx.progress.position(), big.size() + 1);
}

// Parses each sealed body by hand. Chunk 0 has the 20-byte prefix, then each record is 4 length
// bytes, a 12-byte nonce, the ciphertext and a 16-byte tag, which is 32 + p bytes. Each body must
// open under its file's cipher with the matching associated data.
TEST(ChunkWorker, SealsChunksInTheStreamLayout) {
  WorkerFixture fx(accept);
  const std::string plain = random_text(CHUNK_SIZE + 1, 2);
  fx.add("a.bin", plain);
  fx.add("b.txt", std::string(4096, 'b'));
  fx.encrypt();
  auto ctx = fx.context();
  run_chunk_worker(*ctx);
  ASSERT_FALSE(ctx->first_error) << *ctx->first_error;

  const auto puts = fx.transport->requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  struct Expect {
    std::size_t file;
    std::uint64_t chunk;
    bool last;
    std::string plaintext;
  };
  const Expect expected[] = {{0, 0, false, plain.substr(0, CHUNK_SIZE)},
                             {0, 1, true, plain.substr(CHUNK_SIZE)},
                             {1, 0, true, std::string(4096, 'b')}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = expected[i];
    const FileCipher& cipher = (*fx.ciphers)[e.file];
    std::string body = *puts[i].body;
    EXPECT_EQ(puts[i].header("X-Chunk-SHA256"), hex_sha256(body)) << "digest covers the whole body";
    std::size_t at = 0;
    if (e.chunk == 0) {
      ASSERT_EQ(body.substr(0, 4), "QEL3");
      EXPECT_EQ(std::memcmp(body.data() + 4, cipher.salt.data(), 16), 0);
      at = 20;
    }
    const std::size_t p = e.plaintext.size();
    ASSERT_EQ(body.size(), at + 32 + p) << i;
    const auto* rec = reinterpret_cast<unsigned char*>(body.data() + at);
    // Reads the record length back as big-endian.
    const std::uint32_t length = (rec[0] << 24) | (rec[1] << 16) | (rec[2] << 8) | rec[3];
    EXPECT_EQ(length, 12 + p + 16);
    const auto aad = associated_data(cipher.salt, e.chunk, e.last);
    unsigned char* data = reinterpret_cast<unsigned char*>(body.data() + at + 16);
    // The nonce starts after the length field, the ciphertext 16 bytes into the record, and the
    // tag follows the p ciphertext bytes; the text is decrypted in place.
    ASSERT_TRUE(cipher.aead.open(rec + 4, aad.data(), aad.size(), data, p, data + p)) << i;
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(data), p) == e.plaintext) << i;
  }
  EXPECT_EQ(fx.progress.position(), plain.size() + 4096) << "plaintext bytes, not body bytes";
}

// Two runs of the same single-chunk file must differ from the nonce onward. The offsets are 20
// prefix bytes plus 4 length bytes = 24 bytes of header, a 12-byte nonce up to 36, 1000 bytes of
// ciphertext up to 1036, and the tag after that.
TEST(ChunkWorker, EachSealDrawsAFreshNonce) {
  // The same chunk of the same file, under the same cipher, uploaded twice.
  WorkerFixture fx(accept);
  fx.add("a.bin", random_text(1000, 4));
  fx.encrypt();
  run_chunk_worker(*fx.context());
  run_chunk_worker(*fx.context());
  const auto puts = fx.transport->requests("PUT");
  ASSERT_EQ(puts.size(), 2u);
  const std::string& one = *puts[0].body;
  const std::string& two = *puts[1].body;
  ASSERT_EQ(one.size(), two.size());
  EXPECT_EQ(one.substr(0, 24), two.substr(0, 24)) << "header and length";
  EXPECT_NE(one.substr(24, 12), two.substr(24, 12)) << "nonce";
  EXPECT_NE(one.substr(36, 1000), two.substr(36, 1000)) << "ciphertext";
  EXPECT_NE(one.substr(1036), two.substr(1036)) << "tag";
  EXPECT_NE(puts[0].header("X-Chunk-SHA256"), puts[1].header("X-Chunk-SHA256"));
}

TEST(ChunkWorker, RetriesResendTheSameSealedBodyAndDigest) {
  // Each refusal twice, then the chunk is accepted; a lost exchange is retried like a 503.
  const std::pair<const char*, HttpOutcome (*)()> refusals[] = {
      {"checksum_mismatch",
       [] { return reply(409, R"({"error":{"code":"checksum_mismatch","message":"bad"}})"); }},
      {"invalid_chunk",
       [] { return reply(400, R"({"error":{"code":"invalid_chunk","message":"bad"}})"); }},
      {"no reply", [] { return no_reply(); }},
  };
  // For each kind of refusal, the first two PUTs are refused and the third is accepted. The bodies
  // must be identical, so the chunk is sealed once and that body is reused on every attempt. The
  // waits come out as 2 then 4.
  for (const auto& [what, refuse] : refusals) {
    std::atomic<int> left{2};
    // The binding is copied into an init-capture because structured bindings cannot be captured by
    // lambdas before C++20; left is atomic because the handler may run on a worker's thread.
    WorkerFixture fx([&, refuse = refuse](const SeenRequest& r) {
      return r.method == "PUT" && left-- > 0 ? refuse() : accept(r);
    });
    fx.add("a.bin", random_text(1000, 3));
    fx.encrypt();
    auto ctx = fx.context();
    run_chunk_worker(*ctx);
    EXPECT_FALSE(ctx->first_error) << what;
    const auto puts = fx.transport->requests("PUT");
    ASSERT_EQ(puts.size(), 3u) << what;
    for (const auto& p : puts) {
      EXPECT_TRUE(p.body == puts[0].body) << what << ": one seal, one nonce for every attempt";
      EXPECT_EQ(p.header("X-Chunk-SHA256"), puts[0].header("X-Chunk-SHA256")) << what;
    }
    EXPECT_EQ(fx.waits, (std::vector<std::uint64_t>{2, 4})) << what;
  }
}

// Each case makes the first file fail. The expected text is either a read error prefixed with the
// file's path, or the server's message, code and status prefixed with the file's listed name. Each
// failure sets the abort flag, leaves the second file's job in the queue and adds nothing to the
// bar.
TEST(ChunkWorker, FailureTexts) {
  struct Case {
    const char* what;
    std::string bytes;          // written to the file
    std::uint64_t listed_size;  // as collected
    bool remove_file;
    HttpOutcome (*answer)(const SeenRequest&);
    std::string expected;  // "{path}" stands for the file's path
    std::size_t puts;
    bool sealed;
  };
  auto refuse = [](const SeenRequest&) {
    return reply(404, R"({"error":{"code":"not_found","message":"Transfer not found."}})");
  };
  auto empty = [](const SeenRequest&) { return reply(200, ""); };
  const Case cases[] = {
      {"shrunk", "abc", 10, false, accept,
       "{path}: failed to fill whole buffer (was the file changed during upload?)", 0, false},
      {"shrunk within a later block, sealed", random_text(PREPARE_BLOCK_SIZE + 3, 5),
       PREPARE_BLOCK_SIZE + 10, false, accept,
       "{path}: failed to fill whole buffer (was the file changed during upload?)", 0, true},
      {"missing", "abc", 3, true, accept, "{path}: " + platform::system_error_text(2), 0,
       false},
      {"refused", "abc", 3, false, refuse, "f.txt: Transfer not found. (not_found, HTTP 404)", 1,
       false},
      {"empty reply", "abc", 3, false, empty,
       "f.txt: The server returned an unexpected response. (invalid_response, HTTP 200)", 1, true},
  };
  for (const auto& c : cases) {
    WorkerFixture fx(c.answer);
    fx.add("f.txt", c.bytes);
    // The listed size is changed after the file is written, so the worker expects more bytes than
    // the file holds.
    fx.files[0].size = c.listed_size;
    fx.add("g.txt", "later");
    // Removed after collection, so the entry exists but opening it fails.
    if (c.remove_file) std::filesystem::remove(fx.files[0].path);
    if (c.sealed) fx.encrypt();
    auto ctx = fx.context();
    run_chunk_worker(*ctx);

    std::string expected = c.expected;
    // The real path is known only once the folder exists, so it is put in place of the placeholder
    // here.
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, platform::path_text(fx.files[0].path));
    }
    ASSERT_TRUE(ctx->first_error) << c.what;
    EXPECT_EQ(*ctx->first_error, expected) << c.what;
    EXPECT_TRUE(ctx->abort_flag.load()) << c.what;
    EXPECT_EQ(fx.transport->requests("PUT").size(), c.puts) << c.what;
    EXPECT_EQ(ctx->job_queue.size(), 1u) << c.what << ": the next file's job is never run";
    EXPECT_EQ(fx.progress.position(), 0u) << c.what;
  }
}

// Chunk 0 is sent from the file as collected; the change lands while that request is out. Checking
// the file before chunk 1 must then fail the whole upload with the "changed while it was being
// sent" text.
TEST(ChunkWorker, AFileChangedBetweenItsChunksFailsTheUpload) {
  // The change is made while chunk 0's request is out, so chunk 0 was read from the file as
  // collected and chunk 1 would come from another.
  const std::pair<const char*, void (*)(const std::filesystem::path&)> changes[] = {
      {"replaced by a file of the same size", test::replace_with_same_size},
      {"rewritten in place with a new modification time", test::rewrite_in_place},
  };
  for (const auto& [what, change] : changes) {
    std::function<void()> between;
    WorkerFixture fx([&](const SeenRequest& r) {
      // exchange clears the hook as it is called, so the change is made on the first request only.
      if (between) std::exchange(between, nullptr)();
      return accept(r);
    });
    fx.add("f.bin", random_text(CHUNK_SIZE + 5, 6));
    fx.add("g.txt", "later");
    between = [&, change = change] { change(fx.files[0].path); };
    auto ctx = fx.context();
    run_chunk_worker(*ctx);

    ASSERT_TRUE(ctx->first_error) << what;
    EXPECT_EQ(*ctx->first_error, platform::path_text(fx.files[0].path) +
                                     ": the file changed while it was being sent")
        << what;
    EXPECT_TRUE(ctx->abort_flag.load()) << what;
    EXPECT_EQ(fx.transport->requests("PUT").size(), 1u) << what << ": nothing after chunk 0";
    EXPECT_EQ(ctx->job_queue.size(), 1u) << what << ": the next file's job is never run";
  }
}

// A file whose times are whole seconds, left untouched, must not be mistaken for a changed one:
// both chunks go out and all bytes count on the bar.
TEST(ChunkWorker, AnUnchangedFileWithWholeSecondTimesIsSent) {
  WorkerFixture fx(accept);
  const std::string bytes = random_text(CHUNK_SIZE + 5, 7);
  const auto path = fx.folder.write("coarse.bin", bytes);
  test::whole_second_times(path);
  fx.files.push_back(testing::collected(path, "coarse.bin"));
  auto ctx = fx.context();
  run_chunk_worker(*ctx);
  EXPECT_FALSE(ctx->first_error) << *ctx->first_error;
  EXPECT_EQ(fx.transport->requests("PUT").size(), 2u);
  EXPECT_EQ(fx.progress.position(), bytes.size());
}

// The listed size of 4 bounds the read even though the file on disk has 6 bytes.
TEST(ChunkWorker, NoMoreThanTheEntrysSizeIsRead) {
  WorkerFixture fx(accept);
  fx.add("f.txt", "abcdef");
  fx.files[0].size = 4;
  auto ctx = fx.context();
  run_chunk_worker(*ctx);
  ASSERT_EQ(fx.transport->requests("PUT").size(), 1u);
  EXPECT_EQ(*fx.transport->requests("PUT")[0].body, "abcd");
}

// An abort flag set beforehand stops the worker before any request. An earlier first_error does
// not stop it, but the later 400 failure must not overwrite that text.
TEST(ChunkWorker, AbortFlagAndFirstErrorAreRespected) {
  WorkerFixture fx([](const SeenRequest&) {
    return reply(400, R"({"error":{"code":"bad","message":"later failure"}})");
  });
  fx.add("f.txt", "abc");
  auto aborted = fx.context();
  aborted->abort_flag = true;
  run_chunk_worker(*aborted);
  EXPECT_TRUE(fx.transport->requests().empty()) << "the flag is read before the first job";

  auto taken = fx.context();
  taken->first_error = "earlier failure";
  run_chunk_worker(*taken);
  EXPECT_EQ(fx.transport->requests().size(), 1u);
  EXPECT_EQ(*taken->first_error, "earlier failure");
}

// ctx is filled in before the worker runs, so the handler can raise the abort flag during the
// first attempt. The 503 with Retry-After 0 is retried and accepted, the chunk's 3 bytes count on
// the bar, and only then is the flag seen, leaving g.txt's job in the queue.
TEST(ChunkWorker, AChunkUnderWayWhenAnotherFailsRunsToItsEnd) {
  // Another worker fails while this one's first attempt is out: the chunk still gets its
  // retry and counts on the bar, and only then is the flag seen and the next job left.
  WorkerContext* ctx = nullptr;
  std::atomic<int> attempts{0};
  WorkerFixture fx([&](const SeenRequest& r) {
    if (attempts++ == 0) {
      ctx->abort_flag = true;
      return reply(503, "", {{"Retry-After", "0"}});
    }
    return accept(r);
  });
  fx.add("f.txt", "abc");
  fx.add("g.txt", "later");
  auto context = fx.context();
  ctx = context.get();
  run_chunk_worker(*context);
  EXPECT_EQ(fx.transport->requests("PUT").size(), 2u);
  EXPECT_FALSE(context->first_error);
  EXPECT_EQ(fx.progress.position(), 3u);
  EXPECT_EQ(context->job_queue.size(), 1u);
}

// Eight threads drain one context. Counting PUTs per path shows each of the 24 chunks was sent
// exactly once, and the bar's total equals the sum of the files' sizes.
TEST(ChunkWorker, ManyWorkersShareOneContext) {
  // 24 chunks over 8 threads; every chunk is sent exactly once, whatever the interleaving.
  WorkerFixture fx(accept);
  for (int i = 0; i < 24; ++i) fx.add("f" + std::to_string(i), random_text(100 + i, i));
  fx.encrypt();
  auto ctx = fx.context();
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back(run_chunk_worker, std::ref(*ctx));
  for (auto& w : workers) w.join();
  EXPECT_FALSE(ctx->first_error);
  std::map<std::string, int> seen;
  for (const auto& r : fx.transport->requests("PUT")) ++seen[r.path];
  EXPECT_EQ(seen.size(), 24u);
  for (const auto& [path, times] : seen) EXPECT_EQ(times, 1) << path;
  std::uint64_t total = 0;
  for (const auto& f : fx.files) total += f.size;
  EXPECT_EQ(fx.progress.position(), total);
}

}  // namespace
}  // namespace qel
