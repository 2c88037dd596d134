/*
 * Reads a URL into its parts as views into the caller's text, so that text must outlive the
 * returned UrlParts or Authority. read_url cuts off the fragment, the scheme, the server part
 * (handed to read_authority) and the query, in that order; the other functions build on it.
 * resolve_url reads base and reference, takes each part from one or the other, and builds the path
 * with merge_paths and remove_dot_segments.
 */
#include "api/url.h"

#include <cctype>
#include <optional>

#include "common/text.h"

namespace qel {
namespace {

// Worked example: "/a/b/../c" emits "/a" and "/b", then "/../c" becomes "/c" and drops "/b",
// giving "/a/c".
std::string remove_dot_segments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Only two characters go, so the remaining "/" starts the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // Exactly "/.." becomes "/"; otherwise the cut keeps the slash that starts what follows.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto slash = out.rfind('/');
      // Removes the last output segment with its slash; with none left, the erase from 0 empties
      // an already empty or slashless output.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so a segment keeps its own leading slash.
      const auto next = input.find('/', 1);
      out += input.substr(0, next);
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return out;
}

std::string merge_paths(const UrlParts& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  // Everything after the base's last slash is replaced: "/a/b" with "c" gives "/a/c".
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

}  // namespace

Authority read_authority(std::string_view text) {
  Authority authority;
  // The last "@" is taken, so an "@" inside the user part stays there.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    authority.user = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  if (!text.empty() && text.front() == '[') {  // an IPv6 literal keeps its colons
    const auto close = text.find(']');
    const std::string_view after =
        close == std::string_view::npos ? std::string_view() : text.substr(close + 1);
    // After "]" only nothing or ":port" is accepted.
    if (close != std::string_view::npos && (after.empty() || after.front() == ':')) {
      authority.host = text.substr(0, close + 1);
      if (!after.empty()) authority.port = after.substr(1);
    } else {
      authority.host = text;
      authority.well_formed = false;
    }
    return authority;
  }
  // Without brackets the first ":" splits, so "a:b:c" gives host "a" and port "b:c".
  const auto colon = text.find(':');
  authority.host = text.substr(0, colon);
  if (colon != std::string_view::npos) authority.port = text.substr(colon + 1);
  return authority;
}

UrlParts read_url(std::string_view url) {
  UrlParts parts;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-", "." up to the first ":".
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // The scan stops at the first character outside the scheme set; a scheme needs a ":" exactly
  // there and a letter first, so "a/b:c" and "1a:" have none.
  if (i > 0 && i < url.size() && url[i] == ':' &&
      std::isalpha(static_cast<unsigned char>(url[0]))) {
    parts.scheme = url.substr(0, i);
    url.remove_prefix(i + 1);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    // The fragment is already gone, so the server part ends at the first "/" or "?".
    const auto end = url.find_first_of("/?");
    parts.authority = url.substr(0, end);
    parts.server = read_authority(*parts.authority);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    parts.query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  parts.path = url;
  return parts;
}

std::string url_scheme(std::string_view url) {
  return ascii_lower(read_url(url).scheme.value_or(std::string_view()));
}

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_web_url(std::string_view url) {
  const UrlParts parts = read_url(url);
  const std::string scheme = ascii_lower(parts.scheme.value_or(std::string_view()));
  return (scheme == "http" || scheme == "https") && parts.authority &&
         parts.server.well_formed && !bare_host(parts.server.host).empty();
}

std::string escape_url_text(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto byte = static_cast<unsigned char>(ch);
    // "%" is left alone, so escapes already in the text pass unchanged.
    if (byte <= 0x20 || byte >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '`') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string resolve_url(std::string_view base_text, std::string_view reference) {
  const UrlParts base = read_url(base_text);
  const UrlParts ref = read_url(reference);

  std::optional<std::string_view> scheme = base.scheme, authority, query;
  std::string path;
  // A reference with its own scheme supplies every part; one with only a server part keeps the
  // base's scheme.
  if (ref.scheme) {
    scheme = ref.scheme;
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else if (ref.authority) {
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else {
    authority = base.authority;
    if (ref.path.empty()) {
      path = std::string(base.path);
      // A reference with an empty path, such as "?q", keeps the base path and takes the base query
      // only when it has none of its own.
      query = ref.query ? ref.query : base.query;
    } else {
      path = remove_dot_segments(ref.path.front() == '/' ? std::string(ref.path)
                                                         : merge_paths(base, ref.path));
      query = ref.query;
    }
  }

  std::string out;
  if (scheme) out += std::string(*scheme) + ":";
  if (authority) out += "//" + std::string(*authority);
  out += path;
  if (query) out += "?" + std::string(*query);
  return out;
}

}  // namespace qel
