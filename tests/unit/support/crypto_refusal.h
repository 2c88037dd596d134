// A cryptography library that has failed, for the tests of what qel does then.
#pragma once

namespace qel::test {

// While an instance lives, the library in the process refuses SHA-256 as a library that
// has failed would: every digest, HMAC-SHA256 and HKDF-SHA256 fails, while AES-GCM still
// works. It goes through the library's own algorithm selection (a provider whose SHA-256
// fails, preferred by the default properties), so the code under test is the one that runs
// in the program. One instance at a time, while no other thread uses the library.
class RefusedSha256 {
 public:
  RefusedSha256();
  ~RefusedSha256();
  RefusedSha256(const RefusedSha256&) = delete;
  RefusedSha256& operator=(const RefusedSha256&) = delete;
};

}  // namespace qel::test
