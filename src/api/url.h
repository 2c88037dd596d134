// URL text of the service client: the one reader of a URL's parts, resolving a redirect's
// Location, and escaping for the request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The server part of a URL: user part, host and port, as written.
struct Authority {
  std::optional<std::string_view> user;  // before the last "@" (a password included)
  std::string_view host;                 // an IPv6 literal keeps its brackets here
  std::optional<std::string_view> port;  // after the host's ":", maybe empty
  // False for a "[" without its "]", or anything but ":port" after the "]"; the host is then
  // the whole text after the user part.
  bool well_formed = true;
};

// The parts of a URL by the generic syntax, as views into its text; every place that needs
// a scheme, a host or a port reads them here.
struct UrlParts {
  std::optional<std::string_view> scheme;     // as written, without its ":"
  std::optional<std::string_view> authority;  // the text after "//", up to the path
  Authority server;                           // read from `authority` (empty without one)
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UrlParts read_url(std::string_view url);
Authority read_authority(std::string_view authority);

// The scheme in lower case; empty when the URL has none.
std::string url_scheme(std::string_view url);
// A host without the brackets of an IPv6 literal.
std::string_view bare_host(std::string_view host);

// An absolute http or https URL (the scheme in any letter case) with a host: the only kind
// of address that the program hands to the browser for the service.
bool is_web_url(std::string_view url);

// Resolves `reference` (absolute, network-path, absolute-path, relative path or query)
// against the absolute URL `base`, with dot segments removed; fragments are dropped.
std::string resolve_url(std::string_view base, std::string_view reference);

// Percent-encodes the bytes that cannot stand in a request line (controls, blanks, non-ASCII
// and "<>`), as a URL parser does; everything else, "%" included, stays as it is.
std::string escape_url_text(std::string_view url);

}  // namespace qel
