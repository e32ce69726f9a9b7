#pragma once
// Wire details of Connect, gRPC and gRPC-Web that do not depend on a transport: content types,
// timeouts, envelopes, error bodies and trailers. Pure functions, no I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"
#include "rpc/handler.h"
#include "util/result.h"

namespace sandbox::rpc {

enum class Protocol : uint8_t { ConnectUnary, ConnectStream, Grpc, GrpcWeb };

struct ContentType {
  Protocol protocol;
  RequestCodec codec;
};

// The media type of a Content-Type value: parameters after ';' dropped, blanks trimmed, lower case.
std::string media_type(std::string_view content_type);
// Classifies a Content-Type value (parameters after ';' ignored, case-insensitive); nullopt for
// every type this layer does not serve.
std::optional<ContentType> parse_content_type(std::string_view value);

// Connect-Timeout-Ms: a positive integer of at most 10 digits.
std::optional<std::chrono::milliseconds> parse_connect_timeout(std::string_view value);
// grpc-timeout: 1 to 8 digits and a unit (H, M, S, m, u, n); values beyond kMaxTimeout are capped.
inline constexpr std::chrono::nanoseconds kMaxTimeout{int64_t{100} * 365 * 24 * 3600 * 1'000'000'000};
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// grpc-message value: bytes outside 0x20-0x7E and '%' as %XX.
std::string percent_encode(std::string_view text);

// JSON text of a string, with quotes.
std::string json_quote(std::string_view text);
// {"code":"...","message":"..."}: the body of a Connect unary error.
std::string connect_error_json(const RpcError& e);
// The payload of a Connect end-of-stream message: {} or {"error":{...}}.
std::string connect_end_stream_json(const RpcError* e);
// "grpc-status: N\r\ngrpc-message: ...\r\n", the gRPC-Web trailer frame payload.
std::string grpc_web_trailer_block(const RpcError* e);

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;   // Connect
inline constexpr uint8_t kFlagWebTrailer = 0x80;  // gRPC-Web
inline constexpr size_t kEnvelopeHeader = 5;

struct Envelope {
  uint8_t flags;
  std::string_view payload;
};

// Splits a whole request body into envelopes; the text describes the first framing fault.
Result<std::vector<Envelope>, std::string> split_envelopes(std::string_view body);
void append_envelope(std::string& out, uint8_t flags, std::string_view payload);

// Envelope lengths and zlib's input sizes are 32-bit: a larger response message cannot be framed or
// compressed faithfully, so it is refused (resource_exhausted) instead of going out corrupted.
inline constexpr uint64_t kMaxResponseMessage = 0xFFFFFFFFu;
std::optional<RpcError> check_response_size(uint64_t size);

}  // namespace sandbox::rpc
