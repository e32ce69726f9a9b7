/*
 * Helpers for the Connect, gRPC and gRPC-Web wire formats that keep no state of their own. They
 * map a Content-Type to a protocol and codec, parse the two timeout header formats, and render an
 * RpcError as a Connect JSON error, a Connect end-stream message or gRPC-Web trailer text. They
 * also split and build envelopes, each a flag byte and a four-byte big-endian length followed by
 * the payload.
 */
#include "rpc/protocol.h"

#include "wire/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/utf8.h"

namespace sandbox::rpc {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Drops parameters after ';', trims spaces and tabs, and lowercases. Example: "Application/JSON;
// charset=utf-8" becomes "application/json".
std::string media_type(std::string_view content_type) {
  std::string_view s = content_type.substr(0, content_type.find(';'));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Bare "application/grpc" and "application/grpc-web" mean the proto codec; anything unknown gives
// nullopt.
std::optional<ContentType> parse_content_type(std::string_view value) {
  std::string t = media_type(value);
  using P = Protocol;
  using C = RequestCodec;
  if (t == "application/proto") return ContentType{P::ConnectUnary, C::Proto};
  if (t == "application/json") return ContentType{P::ConnectUnary, C::Json};
  if (t == "application/connect+proto") return ContentType{P::ConnectStream, C::Proto};
  if (t == "application/connect+json") return ContentType{P::ConnectStream, C::Json};
  if (t == "application/grpc" || t == "application/grpc+proto") return ContentType{P::Grpc, C::Proto};
  if (t == "application/grpc+json") return ContentType{P::Grpc, C::Json};
  if (t == "application/grpc-web" || t == "application/grpc-web+proto") return ContentType{P::GrpcWeb, C::Proto};
  if (t == "application/grpc-web+json") return ContentType{P::GrpcWeb, C::Json};
  return std::nullopt;
}

// Decimal milliseconds with at most ten digits. Empty input, signs, spaces and zero are rejected.
std::optional<std::chrono::milliseconds> parse_connect_timeout(std::string_view value) {
  if (!all_digits(value) || value.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
  if (n == 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

// At most eight digits followed by one unit letter. Example: "250m" gives 250 × 1,000,000 ns, that
// is 250 ms. Here "0S" is accepted as a zero duration.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2) return std::nullopt;
  std::string_view digits = value.substr(0, value.size() - 1);
  if (!all_digits(digits) || digits.size() > 8) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H': unit_ns = 3600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  // 99999999 hours does not fit in nanoseconds; such a deadline is "never" for any real call,
  // so it is capped (at about a century) instead of wrapping around into the past.
  if (n > kMaxTimeout.count() / unit_ns) return kMaxTimeout;
  return std::chrono::nanoseconds(n * unit_ns);
}

// Printable ASCII other than '%' is kept; every other byte becomes %XX in upper-case hex. Example:
// a newline becomes "%0A".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  wire::append_json_string(out, text);
  return out;
}

// Example: {"code":"not_found","message":"no such sandbox"}. An empty message leaves the field
// out.
std::string connect_error_json(const RpcError& e) {
  std::string out = "{\"code\":";
  out += json_quote(code_name(e.code));
  if (!e.message.empty()) {
    out += ",\"message\":";
    out += json_quote(e.message);
  }
  out += '}';
  return out;
}

// A null error means success, giving the empty object.
std::string connect_end_stream_json(const RpcError* e) {
  if (e == nullptr) return "{}";
  return "{\"error\":" + connect_error_json(*e) + "}";
}

std::string grpc_web_trailer_block(const RpcError* e) {
  if (e == nullptr) return "grpc-status: 0\r\n";
  // grpc-status is the numeric code, which equals the gRPC status number.
  return fmt::format("grpc-status: {}\r\ngrpc-message: {}\r\n", static_cast<int>(e->code),
                     percent_encode(e->message));
}

// The body must consist of whole envelopes; a short header or payload is an error, and an empty
// body gives an empty vector. The payloads are views into `body`, so `body` must outlive the
// result.
Result<std::vector<Envelope>, std::string> split_envelopes(std::string_view body) {
  std::vector<Envelope> out;
  while (!body.empty()) {
    if (body.size() < kEnvelopeHeader) {
      return unexpected(fmt::format("incomplete envelope: {} of 5 header bytes", body.size()));
    }
    auto b = reinterpret_cast<const unsigned char*>(body.data());
    uint64_t len = (uint64_t{b[1]} << 24) | (uint64_t{b[2]} << 16) | (uint64_t{b[3]} << 8) | b[4];
    // Compares the remaining bytes with `len` instead of adding header and length, so a huge
    // length cannot overflow.
    if (body.size() - kEnvelopeHeader < len) {
      return unexpected(fmt::format("incomplete envelope: {} of {} payload bytes",
                                    body.size() - kEnvelopeHeader, len));
    }
    out.push_back({b[0], body.substr(kEnvelopeHeader, len)});
    body.remove_prefix(kEnvelopeHeader + len);
  }
  return out;
}

// Example: a 300-byte payload gets length bytes 00 00 01 2C after the flag byte.
void append_envelope(std::string& out, uint8_t flags, std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  char head[kEnvelopeHeader] = {static_cast<char>(flags), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(head, kEnvelopeHeader);
  out.append(payload);
}

std::optional<RpcError> check_response_size(uint64_t size) {
  // A size exactly at the limit still passes.
  if (size <= kMaxResponseMessage) return std::nullopt;
  return RpcError{ConnectCode::ResourceExhausted,
                  fmt::format("response message size {} exceeds limit {}", size, kMaxResponseMessage)};
}

}  // namespace sandbox::rpc
