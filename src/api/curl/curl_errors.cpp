/*
 * Turns a failed curl exchange into one line of text, "url: Kind: why". kind_of sorts curl result
 * codes into a few labels. describe_curl_failure may replace that label when the caller reports a
 * proxy refusal, or when "unsupported protocol" comes for an http or https URL. It then adds the
 * handle's error text, or curl's generic text for the code.
 */
#include "api/curl/curl_errors.h"

#include "api/url.h"

namespace qel {
namespace {

// Each code not listed here falls to "Network Error".
std::string_view kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unknown Scheme";
    case CURLE_URL_MALFORMAT:
      return "Bad Url";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Dns Failed";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "Proxy Failed";
    case CURLE_COULDNT_CONNECT:
      return "Connection Failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "Timed Out";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "Tls Failed";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return "Bad Reply";
    default:
      return "Network Error";
  }
}

// curl answers a reply it cannot parse (an HTTP/0.9 head, a status that is not three
// digits) with "unsupported protocol"; for an http or https URL that is the reply's fault.
bool is_http_url(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::string describe_curl_failure(std::string_view url, CURLcode code, const char* detail,
                                  bool proxy_refused) {
  std::string_view kind = kind_of(code);
  // A proxy refusal outranks whatever kind the code itself maps to.
  if (proxy_refused) {
    kind = "Proxy Failed";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && is_http_url(url)) {
    kind = "Bad Reply";
  }
  std::string text = std::string(url) + ": " + std::string(kind);
  // An empty or absent error buffer falls back to curl's own wording for the code.
  std::string_view why = (detail != nullptr && detail[0] != '\0') ? std::string_view(detail)
                                                                  : curl_easy_strerror(code);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
  if (!why.empty()) text += ": " + std::string(why);
  return text;
}

}  // namespace qel
