#pragma once
// RpcError: how every RPC method fails. The protocol layer sends it in the form the client's
// protocol prescribes (Connect JSON error, end-stream message, gRPC trailers).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox::rpc {

// The Connect code set; the numeric values are the gRPC status numbers.
enum class ConnectCode : uint8_t {
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Wire name in the Connect protocol ("invalid_argument", ...).
std::string_view code_name(ConnectCode code);
// Parses a wire name; nullopt for anything else.
std::optional<ConnectCode> code_from_name(std::string_view name);
// HTTP status of a Connect unary error with this code.
int http_status(ConnectCode code);

struct RpcError {
  ConnectCode code;
  std::string message;
  // Error details are always empty in this system, so they are not modelled.
};

inline RpcError invalid_argument(std::string message) {
  return {ConnectCode::InvalidArgument, std::move(message)};
}
inline RpcError internal_error(std::string message) { return {ConnectCode::Internal, std::move(message)}; }

}  // namespace sandbox::rpc
