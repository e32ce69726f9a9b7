/*
 * Downloads one URL over HTTP or HTTPS with a libcurl easy handle and hands a 2xx body to the
 * caller's sink. fetch_http configures the handle once and then loops over hops. Each hop sets the
 * URL and the proxy that proxy_from_env picks for that hop's scheme, runs the transfer, and either
 * follows a redirect itself or turns the final status into a result. A Transfer record reaches the
 * write and progress callbacks through their user pointers. It carries the sink, the cancel flag
 * and the flags that on_body sets for fetch_http to read after curl_easy_perform returns.
 */
#include "service/http_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "service/ca_bundle.h"

namespace sandbox::service {
namespace {

// With hop counting from 0, the redirect met on hop 10 makes hop + 1 = 11 exceed this and fails,
// so ten redirects are followed.
constexpr int kMaxRedirects = 10;

// An empty view for any code not listed, which status_text replaces with a placeholder.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// These codes are followed here and their bodies discarded by on_body; 300, 304 and 305 are
// absent, so they end as non-2xx failures.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::optional<std::string> env_value(const std::function<std::optional<std::string>(const char*)>& getenv_fn,
                                     const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = getenv_fn(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// call_once holds concurrent first callers until libcurl's global setup has finished, before any
// easy handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Lives on fetch_http's stack and outlives every curl_easy_perform on its handle; the callbacks
// set the flags and fetch_http reads them after each perform.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::optional<Error> sink_error;
  bool refused_status = false;  // a non-2xx final response whose body we do not read
  bool body_started = false;
};

// Returning fewer bytes than given makes libcurl abort the transfer with an error, which is how a
// refused status or a sink error stops the download.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  long code = 0;
  // The status of the response now arriving, so each hop's body is judged by its own code.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (is_redirect(code)) return n;  // a redirect's own body is of no interest
  // Example: a 404 page with a body sets refused_status at its first chunk, and fetch_http reports
  // "status 404 Not Found" rather than a send error.
  if (code < 200 || code > 299) {
    t->refused_status = true;
    return 0;
  }
  t->body_started = true;
  auto ok = (*t->sink)(std::string_view(data, n));
  if (!ok) {
    t->sink_error = std::move(ok).error();
    return 0;
  }
  return n;
}

// A nonzero return aborts the transfer, so a cancel is noticed at the next progress call.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancelled != nullptr && t->cancelled->load(std::memory_order_relaxed)) ? 1 : 0;
}

// Errors that, on a 2xx response, mean the body broke even though on_body had not yet been
// reached.
bool body_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The scheme-specific variables are consulted only for "http" and "https", and ALL_PROXY is the
// fallback for every scheme. NO_PROXY is read on its own, so it is set even without a proxy.
ProxyChoice proxy_from_env(std::string_view scheme,
                           const std::function<std::optional<std::string>(const char*)>& getenv_fn) {
  ProxyChoice out;
  std::optional<std::string> p;
  if (scheme == "http") p = env_value(getenv_fn, "HTTP_PROXY", "http_proxy");
  if (scheme == "https") p = env_value(getenv_fn, "HTTPS_PROXY", "https_proxy");
  if (!p) p = env_value(getenv_fn, "ALL_PROXY", "all_proxy");
  if (p) out.proxy = *p;
  if (auto np = env_value(getenv_fn, "NO_PROXY", "no_proxy")) out.no_proxy = *np;
  return out;
}

// {:03} pads to three digits: code 42 gives "042 <unknown status code>".
std::string status_text(long code) {
  std::string_view phrase = reason_phrase(code);
  return fmt::format("{:03} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

Status<Error> fetch_http(const Url& url, const BodySink& sink, const std::atomic<bool>* cancelled) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return unexpected(Error("builder error"));
  CURL* c = easy.get();

  Transfer t;
  t.easy = c;
  t.sink = &sink;
  t.cancelled = cancelled;

  // CURL_BLOB_NOCOPY makes libcurl use these bytes in place, so the bundle's storage must stay
  // valid while the handle is in use.
  std::string_view roots = embedded_ca_bundle();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  // Any failing option becomes a builder error. Redirects are left to the hop loop so each target
  // can be checked and its proxy chosen. Null CAPATHs leave only the embedded roots. NOSIGNAL
  // keeps libcurl from using signals on pool threads. NOPROGRESS 0 is required for on_progress to
  // run.
  bool built = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!built) return unexpected(Error("builder error"));

  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };

  Url current = url;
  // The handle, its options and t carry over between hops; only the URL and proxy settings change.
  for (int hop = 0;; ++hop) {
    std::string href = current.href();
    ProxyChoice proxy = proxy_from_env(current.scheme, env);
    // An empty proxy string makes libcurl connect directly instead of consulting the environment
    // itself.
    if (curl_easy_setopt(c, CURLOPT_URL, href.c_str()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str()) != CURLE_OK)
      return unexpected(Error("builder error"));

    CURLcode rc = curl_easy_perform(c);
    // A sink error wins: the transfer code is then just the abort that on_body caused.
    if (t.sink_error) return unexpected(std::move(*t.sink_error));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // refused_status skips to the status check below. Otherwise a failure after the body started,
    // or a body-level error on a 2xx response, is a decoding error. Anything else, including a
    // cancel before the body, is a send error.
    if (rc != CURLE_OK && !t.refused_status) {
      if (t.body_started || (code >= 200 && code <= 299 && body_failure(rc)))
        return unexpected(Error("error decoding response body"));
      return unexpected(Error(fmt::format("error sending request for url ({})", href)));
    }
    if (is_redirect(code)) {
      char* location = nullptr;
      // Null when the response had no Location header; the redirect code then falls through to the
      // status failure below.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        auto next = parse_url(location);
        if (hop + 1 > kMaxRedirects || !next || (next->scheme != "http" && next->scheme != "https"))
          return unexpected(Error(fmt::format("error following redirect for url ({})", href)));
        current = std::move(*next);
        continue;
      }
    }
    // The message names the original url, not the last hop.
    if (code < 200 || code > 299)
      return unexpected(Error(fmt::format("http {}: status {}", url.href(), status_text(code))));
    return Ok{};
  }
}

}  // namespace sandbox::service
