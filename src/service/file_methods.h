#pragma once
// The bodies of PutBytes and GetBytes, on plain parameters. The handlers decode the request view,
// call these and encode the reply record; every failure is already the RpcError to send.
//
// The string_view arguments must stay valid until the returned awaitable completes (they borrow
// from the request body); `config` must outlive the call (it lives in the shared service).

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/error.h"
#include "runtime/asio.h"
#include "service/config.h"
#include "util/result.h"

namespace sandbox::service {

struct PutBytesReply {
  std::string target_path;  // the normalised target
  uint64_t bytes_written = 0;
  std::string sha256;
};

struct GetBytesReply {
  std::string source_path;  // the normalised source
  std::string data;
  uint64_t bytes_read = 0;
  std::string sha256;
};

// The steps between the path check and the write of PutBytes and FetchFile: without `overwrite`,
// "{} already exists" when anything is at the target (links followed); then the target's parent
// directories, created as needed ("mkdir {}" over the operating-system error).
asio::awaitable<Status<rpc::RpcError>> prepare_target(const ServerConfig& config, const std::string& target,
                                                      bool overwrite);

// Payload cap first ("put_bytes payload {} bytes exceeds server cap {}", invalid_argument), then
// "target_path required", the path checks, "{} already exists" without overwrite, the parent
// directories ("mkdir {}"), and the atomic write with mode 0 -> 0644, else mode & 0777.
asio::awaitable<Result<PutBytesReply, rpc::RpcError>> put_bytes_body(const ServerConfig& config,
                                                                     std::string_view target_path,
                                                                     std::string_view data, uint32_t mode,
                                                                     bool overwrite);

// "source_path required", the path checks, then a capped read: the cap is the smaller of the
// non-zero ones of `max_bytes` and the server's max_get_bytes, none when both are 0.
asio::awaitable<Result<GetBytesReply, rpc::RpcError>> get_bytes_body(const ServerConfig& config,
                                                                     std::string_view source_path, uint64_t max_bytes);

// The mode rule of PutBytes: the test for 0 comes before the mask, so 0o4000 gives 0.
uint32_t put_bytes_mode(uint32_t requested);

// The effective read cap of GetBytes (kNoCap when neither side sets one).
uint64_t effective_read_cap(uint64_t max_bytes, uint64_t max_get_bytes);

}  // namespace sandbox::service
