// The service client: base URL, bearer key and the shared HTTP agent; the request operations.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "api/transport.h"
#include "common/json.h"

namespace qel {

struct ApiClient {
  std::string base_url;
  std::string key;
  std::shared_ptr<Transport> agent;
  // Given to every request of this client (HttpRequest): a flag that ends them, and the time
  // each may still take once it is raised. A copy of a client with these set shares its agent.
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::chrono::milliseconds> cancel_grace = std::nullopt;
};

ApiClient make_agent(std::string_view base_url, std::string_view key);

// How a request meets a redirect reply. A GET or HEAD follows redirected_request, and a
// redirect it does not follow is handed over as the reply. Any other request (a DELETE, the
// sign-in's and sign-out's POSTs, the upload's create, chunks and finalisation) must reach
// the service as it was sent, since its success must mean that the service took it: a
// redirect that would change its method or drop its body ends it with RedirectNotFollowed,
// so that a GET's reply is never taken for its answer.

// Where a request goes out. `fresh`: on a new connection, for a request that is not repeated
// when no reply came (the create), so that a kept connection which the server closes just
// as the request is sent cannot fail it.
enum class Connection { any, fresh };

// A prepared request: the holder may add headers, then sends it once.
class ApiRequest {
 public:
  ApiRequest(const ApiClient& client, std::string method, std::string_view path);
  ApiRequest& header(std::string name, std::string value);
  ApiRequest& connection(Connection choice);
  // Sends without a body, or with `body` (its length declared). Redirects are followed here;
  // none from https to plain http.
  HttpOutcome send(std::optional<std::string_view> body = std::nullopt) const;

 private:
  std::shared_ptr<Transport> agent_;
  HttpRequest request_;
};

ApiRequest api_request(const ApiClient& client, std::string method, std::string_view path);
ApiResult<Json> api_get(const ApiClient& client, std::string_view path);
ApiResult<Json> api_post(const ApiClient& client, std::string_view path);
ApiResult<Json> api_post_json(const ApiClient& client, std::string_view path, const Json& body,
                              Connection connection = Connection::any);
ApiResult<Json> api_delete(const ApiClient& client, std::string_view path);

// The proxy decision, made once per client from the environment, and its pieces.
std::optional<ProxySettings> proxy_from_environment(std::string_view base_url);
// The host of a base URL as the NO_PROXY rule sees it: lower-case, without user part, port
// or path, and an IPv6 literal without its brackets.
std::string proxy_host_of(std::string_view base_url);
// Whether an entry of the list names `host` (as proxy_host_of gives it) or a domain it is
// in; an IPv6 literal in an entry may be written with or without its brackets.
bool no_proxy_excludes(std::string_view no_proxy_list, std::string_view host);
// An accepted proxy address (http or SOCKS), or none.
std::optional<ProxySettings> parse_proxy_address(std::string_view address);

// The request to send after a redirect reply, or none when the redirect is not followed.
std::optional<HttpRequest> redirected_request(const HttpRequest& request, std::uint16_t status,
                                              std::string_view location);

// A redirect from https to plain http, which would send the request, and show its reply,
// without the protection that the base URL asked for.
bool leaves_tls(std::string_view from_url, std::string_view to_url);

inline constexpr int MAX_REDIRECT_REPLIES = 5;

}  // namespace qel
