#pragma once
// A URL parser following the WHATWG URL Standard for what file transfers need: absolute URLs
// (no base), their scheme and serialization, and the conversion of a "file" URL into a local path.
//
// Hosts of special schemes go through a reduced domain-to-ASCII step: ASCII is lower-cased and
// checked ("xn--" labels must decode), full-width forms and ideographic full stops are folded,
// common letters are lower-cased and other labels are Punycode-encoded as they stand (no Unicode
// normalisation or full UTS 46 mapping table).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox::service {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized: domain, dotted IPv4, [IPv6], opaque, or empty
  std::optional<uint16_t> port;     // absent when default for the scheme
  bool opaque_path = false;
  std::string opaque;             // the path when opaque_path
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The serialization (href).
  std::string href() const;
};

// Parses an absolute URL; nullopt where the standard says failure.
std::optional<Url> parse_url(std::string_view input);

// The local path of a "file" URL: no host (or "localhost", which parsing already empties) and a
// path starting with "/", percent-escapes decoded. nullopt for any other host.
std::optional<std::string> file_url_to_path(const Url& url);

// Punycode (RFC 3492) of a label of code points; exposed for tests.
std::optional<std::string> punycode_encode(const std::u32string& label);
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace sandbox::service
