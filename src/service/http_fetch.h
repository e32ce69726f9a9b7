#pragma once
// Downloads of "http" and "https" sources with libcurl. Blocking: run on the blocking pool.
//
// One easy handle per download; GET with only the client's own headers (Accept: */*); TLS
// verified against the embedded public roots; proxies from HTTP_PROXY/http_proxy,
// HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy and NO_PROXY/no_proxy, read per hop for that hop's
// scheme; redirects (301, 302, 303, 307, 308) followed by us, at most 10 and only to http/https;
// no time limit; no content decoding: the body is delivered byte for byte as received.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/url.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

// Receives the body of a final 2xx response, chunk by chunk. An error stops the download and
// becomes its result.
using BodySink = std::function<Status<Error>(std::string_view chunk)>;

struct ProxyChoice {
  std::string proxy;     // "" = direct
  std::string no_proxy;  // handed to CURLOPT_NOPROXY as it stands
};

// The proxy for a request of `scheme` from an environment lookup (upper case before lower case;
// an empty value counts as unset).
ProxyChoice proxy_from_env(std::string_view scheme,
                           const std::function<std::optional<std::string>(const char*)>& getenv_fn);

// Fails with "builder error", "error sending request for url ({})", "error following redirect for
// url ({})", "error decoding response body", "http {}: status {}" (the first {} is `url`'s href,
// also after redirects), or the sink's own error. `cancelled`, when given, ends the download
// early once it turns true (the caller is gone; the result is then discarded).
Status<Error> fetch_http(const Url& url, const BodySink& sink, const std::atomic<bool>* cancelled = nullptr);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string status_text(long code);

}  // namespace sandbox::service
