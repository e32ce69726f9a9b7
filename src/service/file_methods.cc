/*
 * Implements PutBytes and GetBytes against the fetch root. Both first resolve the client path with
 * resolve_fetch_target. PutBytes then runs prepare_target, which probes for an existing file and
 * creates parent directories, and finishes with an atomic write. GetBytes reads through a capped
 * ReadJob on the blocking pool and hashes what it got. Each blocking step is a job object run by
 * runtime::spawn_blocking, and each failure leaves as an RpcError.
 */
#include "service/file_methods.h"

#include <fmt/format.h>

#include "runtime/blocking_pool.h"
#include "service/atomic_file.h"
#include "service/fs_ops.h"
#include "service/paths.h"
#include "service/rpc_error.h"
#include "service/sha256.h"

namespace sandbox::service {
namespace {

// Blocking steps are named jobs handed over as named locals (see fs_ops.h on GCC 12).
struct ReadJob {
  // The resolved source, the cap from effective_read_cap and the fetch root are owned copies, so
  // the job does not depend on the caller's views.
  std::string path;
  uint64_t cap;
  std::string root;
  Result<std::string, Error> operator()() const {
    // An exception thrown on the pool becomes an Error value, so the awaiting coroutine still
    // receives a Result.
    try {
      return read_file_capped(path, cap, root);
    } catch (const std::exception&) {
      return unexpected(Error("background task failed"));
    }
  }
};

}  // namespace

uint32_t put_bytes_mode(uint32_t requested) { return requested == 0 ? DEFAULT_FILE_MODE : (requested & 0777); }

uint64_t effective_read_cap(uint64_t max_bytes, uint64_t max_get_bytes) {
  // For example, max_bytes 100 with max_get_bytes 50 gives 50, and 0 with 50 gives 50; 0 with 0
  // falls through to kNoCap.
  if (max_bytes != 0 && max_get_bytes != 0) return std::min(max_bytes, max_get_bytes);
  if (max_bytes != 0) return max_bytes;
  if (max_get_bytes != 0) return max_get_bytes;
  return kNoCap;
}

asio::awaitable<Status<rpc::RpcError>> prepare_target(const ServerConfig& config, const std::string& target,
                                                      bool overwrite) {
  // With overwrite set the probe is skipped, and the write replaces whatever is at the target.
  if (!overwrite) {
    ExistsJob probe{target};
    bool there = co_await runtime::spawn_blocking(std::move(probe));
    if (there) co_return unexpected(to_rpc_error(Error(fmt::format("{} already exists", display(target)))));
  }
  std::string parent;
  // Parent creation is confined to the fetch root and runs only when parent_of finds a parent.
  if (parent_of(target, &parent)) {
    MkdirJob mkdir{parent, config.fetch_root};
    auto made = co_await runtime::spawn_blocking(std::move(mkdir));
    if (!made)
      co_return unexpected(to_rpc_error(std::move(made).error().context(fmt::format("mkdir {}", display(parent)))));
  }
  co_return Ok{};
}

asio::awaitable<Result<PutBytesReply, rpc::RpcError>> put_bytes_body(const ServerConfig& config,
                                                                     std::string_view target_path,
                                                                     std::string_view data, uint32_t mode,
                                                                     bool overwrite) {
  // The size cap is checked before any path check, and it is the one failure sent as
  // invalid_argument; the others go through to_rpc_error. A server cap of 0 means no limit.
  if (config.max_put_bytes != 0 && data.size() > config.max_put_bytes)
    co_return unexpected(rpc::invalid_argument(
        fmt::format("put_bytes payload {} bytes exceeds server cap {}", data.size(), config.max_put_bytes)));
  if (target_path.empty()) co_return unexpected(to_rpc_error(Error("target_path required")));

  auto target = resolve_fetch_target(target_path, config.fetch_root);
  if (!target) co_return unexpected(to_rpc_error(std::move(target).error()));

  auto prepared = co_await prepare_target(config, *target, overwrite);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // The payload and paths are copied into owned strings before the write, because `data` borrows
  // from the request body and the write runs as a separate coroutine.
  std::string payload(data);
  std::string where = *target;
  std::string root = config.fetch_root;
  auto written = co_await write_file_atomic(std::move(where), std::move(payload), put_bytes_mode(mode), overwrite,
                                            std::move(root));
  if (!written) co_return unexpected(to_rpc_error(std::move(written).error()));
  // The reply path is the display form of the resolved target, not the string the client sent.
  co_return PutBytesReply{display(*target), written->bytes_written, std::move(written->sha256)};
}

asio::awaitable<Result<GetBytesReply, rpc::RpcError>> get_bytes_body(const ServerConfig& config,
                                                                     std::string_view source_path, uint64_t max_bytes) {
  if (source_path.empty()) co_return unexpected(to_rpc_error(Error("source_path required")));
  auto source = resolve_fetch_target(source_path, config.fetch_root);
  if (!source) co_return unexpected(to_rpc_error(std::move(source).error()));
  uint64_t cap = effective_read_cap(max_bytes, config.max_get_bytes);
  ReadJob read{*source, cap, config.fetch_root};
  auto bytes = co_await runtime::spawn_blocking(std::move(read));
  if (!bytes) co_return unexpected(to_rpc_error(std::move(bytes).error()));
  GetBytesReply reply;
  reply.source_path = display(*source);
  reply.bytes_read = bytes->size();
  // The hash and bytes_read are taken before the data is moved into the reply, because the move
  // leaves *bytes empty.
  reply.sha256 = sha256_hex(*bytes);
  reply.data = std::move(*bytes);
  co_return reply;
}

}  // namespace sandbox::service
