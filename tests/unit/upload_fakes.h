// Test doubles for the upload: a scripted HTTP transport that records every request, and
// temporary files.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "platform/platform.h"
#include "support/files.h"
#include "upload/collect.h"

namespace qel::testing {

// Every request URL the client builds starts with this, and FakeTransport strips exactly its
// length.
inline constexpr std::string_view BASE_URL = "http://service.test/api/v1";

// A copy of a request in owned strings, so it outlives the request; `cancel` only points at the
// caller's flag.
struct SeenRequest {
  std::string method;
  std::string path;  // after the base URL
  HttpHeaders headers;
  std::optional<std::string> body;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::chrono::milliseconds> cancel_grace = std::nullopt;

  // Yields the empty string both for a missing header and for an empty one.
  std::string header(std::string_view name) const {
    auto value = find_header(headers, name);
    return value ? std::string(*value) : std::string();
  }
};

inline HttpOutcome reply(std::uint16_t status, std::string body, HttpHeaders headers = {}) {
  HttpReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Tests expect its text in errors as "Network error: connection refused".
inline HttpOutcome no_reply() { return TransportFailure{"connection refused"}; }

// Answers every request with the handler; safe from several threads at once.
class FakeTransport : public Transport {
 public:
  using Handler = std::function<HttpOutcome(const SeenRequest&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // The request is recorded before the handler runs, so one whose handler throws still appears in
  // requests(). The lock covers only the push, so handlers for several threads run at once.
  HttpOutcome send(const HttpRequest& request) override {
    // Takes whatever follows the first BASE_URL.size() characters; a shorter URL gives an empty
    // path instead of throwing.
    SeenRequest seen{request.method, request.url.substr(std::min(request.url.size(), BASE_URL.size())),
                     request.headers, std::nullopt, request.cancel, request.cancel_grace};
    if (request.body) seen.body = std::string(*request.body);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    return handler_(seen);
  }

  // Returns a copy taken under the lock, so callers can iterate while workers keep sending.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Filters that copy, keeping the order in which requests arrived.
  std::vector<SeenRequest> requests(std::string_view method) const {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

inline ApiClient fake_client(std::shared_ptr<FakeTransport> transport) {
  return ApiClient{std::string(BASE_URL), "test-key", std::move(transport)};
}

// The same seed always gives the same bytes; each byte is the low 8 bits of one draw, so any value
// 0 to 255 can occur.
inline std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(generator() & 0xFF);
  return text;
}

using TempFolder = qel::test::TempFolder;

// The file at `path` as collection records it: its present size and identity.
inline FileEntry collected(std::filesystem::path path, std::string name) {
  // Throws when the file cannot be stat'd, so a test fails at setup rather than during the upload.
  auto meta = platform::stat_path(path);
  if (!meta) throw std::runtime_error(meta.error());
  return FileEntry{std::move(path), std::move(name), meta->size, meta->identity};
}

}  // namespace qel::testing
