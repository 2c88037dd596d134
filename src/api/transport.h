// The narrow HTTP layer under the service client. Back end, for both builds: libcurl; the
// redirect rule, headers and error mapping live above it and are shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace qel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t MAX_REPLY_BODY = 10 * 1024 * 1024;
inline constexpr std::size_t MAX_IDLE_CONNECTIONS = 100;

struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  // Absent: no body and no Content-Length. Present (maybe empty): sent with its length.
  // Points into memory that the caller keeps alive for the whole exchange.
  std::optional<std::string_view> body;
  // Sent on a new connection, not on a kept one that the server may be closing just as the
  // request goes out (which then gets no reply); asked for the create (Connection::fresh).
  // Name lookups and TLS sessions are shared, so this costs one handshake.
  bool fresh_connection = false;
  // When given and raised (before or during the exchange), the exchange ends promptly with
  // a failure. The flag outlives the exchange.
  const std::atomic<bool>* cancel = nullptr;
  // With `cancel`, for an exchange whose outcome still matters after it is cancelled: it is
  // not ended at once but may go on this much longer after the flag is first seen raised
  // (from its start when raised before), then fails as timed out.
  std::optional<std::chrono::milliseconds> cancel_grace = std::nullopt;
};

struct HttpReply {
  std::uint16_t status = 0;
  HttpHeaders headers;
  // The body after gzip decoding, at most MAX_REPLY_BODY bytes, or the read failure's text.
  Result<std::string> body = std::string();
};

struct TransportFailure {
  std::string description;
};

// A redirect reply to a request other than a GET or HEAD, which must reach the service as it
// was sent: not followed, and not to be taken for the service's answer.
struct RedirectNotFollowed {
  std::uint16_t status = 0;
  std::string method;    // of the request that was redirected
  std::string location;  // the target, resolved against the request's URL
};

// A back end yields one of the first two; the client's redirect step adds the third.
using HttpOutcome = std::variant<TransportFailure, HttpReply, RedirectNotFollowed>;

// Value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Proxy settings handed to the back end; decided by the client from the environment.
struct ProxySettings {
  enum class Kind { http, socks } kind = Kind::http;
  std::string host;
  std::uint16_t port = 80;
  std::optional<std::string> user;  // Basic credentials for CONNECT, when both are given
  std::optional<std::string> password;
};

struct TransportSettings {
  std::string user_agent;
  std::optional<ProxySettings> proxy;
};

// One exchange per call, no redirects followed, and the request put on the wire at most
// once: a back end never resends it by itself, not even after a reused connection closed
// without a reply, since the retry rules above count every copy that may have reached the
// service. Safe to call from several threads at once. Idle connections are kept across
// calls: at most one per destination (scheme and server part of the URL), and at most
// MAX_IDLE_CONNECTIONS destinations keep one; a connection in use is never counted, and one
// returned beyond these bounds is closed. A request with `fresh_connection` goes out on a
// new connection, which is then the one kept for its destination.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

std::shared_ptr<Transport> make_transport(const TransportSettings& settings);

}  // namespace qel
