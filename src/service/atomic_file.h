#pragma once
// The atomic file writer and the capped reader: every file written for a client goes through a
// temporary file in the target's directory that is flushed, given its mode and moved into place in
// one step; every file handed back is read whole within a byte cap.
//
// The blocking operations here must run on the blocking pool; write_file_atomic does that itself.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/asio.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

inline constexpr std::string_view TEMP_FILE_PREFIX = ".fetch-";
inline constexpr uint32_t DEFAULT_FILE_MODE = 0644;
// The read cap that means "no cap".
inline constexpr uint64_t kNoCap = std::numeric_limits<uint64_t>::max();

struct WriteOutcome {
  uint64_t bytes_written = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// One temporary file on its way to a target. Blocking; one thread at a time.
//
// The parent directory is opened once and every later step works relative to that descriptor, so
// a directory swapped in after the checks cannot redirect the rename. With a `confine_root` that
// holds the target, the parent is opened below the root without following any symbolic link.
// Destroying a writer that was not committed closes and removes its temporary file.
class AtomicFileWriter {
 public:
  // Fails with "path has no parent: {}" or "tmpfile in {}" over the cause.
  static Result<AtomicFileWriter, Error> create(const std::string& target, std::string_view confine_root = {});

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  // Appends all of `data`, hashing it. Fails with the error text, " at path " and the quoted
  // temporary path.
  Status<Error> write(std::string_view data);

  // fsync, mode, then the move: a replacing rename ("rename to {}: {}") or, without overwrite, a
  // rename that refuses to replace, falling back to a hard link ("link to {}: {}"). The parent
  // directory is flushed afterwards so that a reported write survives a crash; a caller that
  // writes many files into one directory may pass `sync_parent` false and flush the directory once
  // itself (sync_dir) before it reports anything.
  Result<WriteOutcome, Error> commit(uint32_t mode, bool overwrite, bool sync_parent = true);

  const std::string& temp_path() const { return temp_path_; }
  uint64_t bytes_written() const { return bytes_; }

 private:
  AtomicFileWriter() = default;
  struct State;
  State* state_ = nullptr;
  std::string target_;
  std::string temp_path_;
  uint64_t bytes_ = 0;
};

// fsync of a directory, so that names moved into it reach the disk; file systems that cannot sync
// directories (EINVAL) count as done.
Status<Error> sync_dir(const std::string& dir);

// The blocking job of write_file_atomic.
Result<WriteOutcome, Error> write_temp_and_persist(const std::string& target, std::string_view data, uint32_t mode,
                                                   bool overwrite, std::string_view confine_root = {});

// Writes `data` to `target` (absolute, normalised, parent existing) on the blocking pool.
// Fails with "path has no parent: {}" before any work, or with the writer's messages.
asio::awaitable<Result<WriteOutcome, Error>> write_file_atomic(std::string target, std::string data, uint32_t mode,
                                                               bool overwrite, std::string confine_root = {});

// Reads a whole regular file whose size is within `cap` (kNoCap: none). Blocking.
// Never follows a symbolic link in the last component, and refuses a FIFO without waiting for a
// writer. Fails with "open {}" / "fstat {}" over the cause, "{} is not a regular file (type=...)",
// "{} is {} bytes, exceeds effective cap {}", or a read's operating-system error.
Result<std::string, Error> read_file_capped(const std::string& path, uint64_t cap, std::string_view confine_root = {});

// Opens `path` beneath `confine_root` without following symbolic links anywhere below the root.
// Without a root that holds it, the path is opened as usual, with O_NOFOLLOW on the last component
// unless `follow_last`. Returns the descriptor (close-on-exec) or errno.
Result<int, int> open_beneath(const std::string& path, std::string_view confine_root, int flags, bool follow_last);

// "FileType { is_file: F, is_dir: D, is_symlink: S, .. }" of a stat mode.
std::string file_type_debug(unsigned mode);

}  // namespace sandbox::service
