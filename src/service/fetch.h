#pragma once
// The bodies of FetchFile and FetchDir, on plain parameters. Every failure is already the RpcError
// to send (code internal, outermost message).
//
// Sources are streamed into the target's temporary file, never held whole in memory. Sources are
// not confined (any file the server can read); targets are, to the fetch root.
//
// The string_view arguments must stay valid until the returned awaitable completes; `config` must
// outlive the call. The blocking job holds a stop flag that is raised when the calling coroutine's
// frame goes away; a download or tree walk then stops at its next step and its temporary file is
// removed. (While the coroutine waits for the job its frame stays alive, so today a started job
// runs to its end; the flag is where a cancellation signal of the call would plug in.)

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/error.h"
#include "runtime/asio.h"
#include "service/config.h"
#include "util/result.h"

namespace sandbox::service {

struct FetchFileReply {
  std::string target_path;
  uint64_t bytes_written = 0;
  std::string sha256;
};

struct FetchDirReply {
  std::string target_path;
  int32_t file_count = 0;
  uint64_t bytes_written = 0;
};

// Order: "target_path required", "uri required", the target checks, "{} already exists" (without
// overwrite), "mkdir {}", "parse uri {}", the scheme ("scheme {} not implemented in v2.0; ..." for
// s3/gs/azblob, "unsupported scheme {}"), then the source ("file:// uri has no path", "read {}", or
// the HTTP client's texts), then the write. Mode 0 means 0644; other modes are used unmasked.
asio::awaitable<Result<FetchFileReply, rpc::RpcError>> fetch_file_body(const ServerConfig& config, std::string_view uri,
                                                                       std::string_view target_path, uint32_t mode,
                                                                       bool overwrite);

// Order: "target_path required", "uri required", "parse uri {}", "fetch_dir scheme {} not supported
// in v2.0 (only file:// for now)", "file:// uri has no path", the target checks, a target inside the
// source ("target_path {} lies inside the source {}"), the link check and creation of the target,
// then a depth-first walk copying regular files with mode 0644 (replacing), creating directories,
// skipping everything else.
asio::awaitable<Result<FetchDirReply, rpc::RpcError>> fetch_dir_body(const ServerConfig& config, std::string_view uri,
                                                                     std::string_view target_path);

// The object-storage refusal for "s3", "gs" and "azblob".
std::string object_storage_refusal(std::string_view scheme);

}  // namespace sandbox::service
