/*
 * Writes files so that a reader sees either the old content or the complete new content, and reads
 * regular files up to a size cap, with lookups optionally confined beneath a root directory.
 * AtomicFileWriter::create opens the target's parent and makes a uniquely named temporary file
 * there; write appends and hashes; commit syncs, sets the mode and moves the temporary onto the
 * target name, replacing or refusing an existing file. The destructor closes both descriptors and
 * removes an uncommitted temporary. write_file_atomic hands that whole sequence to
 * runtime::spawn_blocking.
 */
#include "service/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "runtime/blocking_pool.h"
#include "service/paths.h"
#include "service/sha256.h"

namespace sandbox::service {
namespace {

// Set once the kernel has said it has no renameat2; never cleared.
std::atomic<bool> g_no_renameat2{false};

// Six characters from 62 give about 5.7e10 names; the generator is thread_local, so threads never
// share its state.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, 'x');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// Adds a slash only when dir lacks a trailing one: "/a/" and "b" give "/a/b", and an empty dir
// gives "/b".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// RESOLVE_BENEATH refuses any path that leaves dirfd through ".." or an absolute path, and
// RESOLVE_NO_SYMLINKS refuses a symlink in any component. Returns -1 with errno set on failure;
// EINTR is retried without limit.
int openat2_beneath(int dirfd, const std::string& rel, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  // EAGAIN means a rename raced the lookup; retry a bounded number of times.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
    return -1;
  }
}

}  // namespace

// Errors are errno values. Confinement applies only when the normalised root is absolute and path
// starts with it; an empty remainder opens the root itself as ".". ENOSYS falls through to a plain
// open, while any other openat2 failure is returned.
Result<int, int> open_beneath(const std::string& path, std::string_view confine_root, int flags, bool follow_last) {
  if (path.find('\0') != std::string::npos) return unexpected(EINVAL);
  std::string root = normalize_path(confine_root);
  if (!root.empty() && root.front() == '/') {
    if (auto rel = strip_prefix(path, root)) {
      int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (rootfd < 0) return unexpected(errno);
      int fd = openat2_beneath(rootfd, rel->empty() ? "." : *rel, flags);
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(rootfd);
      if (fd >= 0) return fd;
      if (err != ENOSYS) return unexpected(err);
      // Kernels before 5.6: only the last component is protected.
    }
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW));
  if (fd < 0) return unexpected(errno);
  return fd;
}

std::string file_type_debug(unsigned mode) {
  return fmt::format("FileType {{ is_file: {}, is_dir: {}, is_symlink: {}, .. }}", S_ISREG(mode), S_ISDIR(mode),
                     S_ISLNK(mode));
}

// Held through a raw pointer that only the destructor deletes; temp_name and target_name are both
// relative to dirfd, the open parent directory.
struct AtomicFileWriter::State {
  int dirfd = -1;
  int fd = -1;
  std::string temp_name;
  std::string target_name;
  Sha256 hash;
  bool committed = false;
};

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : state_(other.state_),
      target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      bytes_(other.bytes_) {
  // Nulling the source leaves exactly one object to release the descriptors and the temporary
  // file.
  other.state_ = nullptr;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (state_ == nullptr) return;
  if (state_->fd >= 0) ::close(state_->fd);
  // Runs before dirfd is closed, since the unlink is relative to it.
  if (!state_->committed && !state_->temp_name.empty()) ::unlinkat(state_->dirfd, state_->temp_name.c_str(), 0);
  if (state_->dirfd >= 0) ::close(state_->dirfd);
  delete state_;
}

// Any early return destroys w, whose destructor closes the parent descriptor already opened; fail
// adds the parent directory as context to every error after parent_of succeeds.
Result<AtomicFileWriter, Error> AtomicFileWriter::create(const std::string& target, std::string_view confine_root) {
  std::string parent;
  if (!parent_of(target, &parent)) return unexpected(Error(fmt::format("path has no parent: {}", display(target))));
  auto fail = [&](Error cause) {
    return unexpected(std::move(cause).context(fmt::format("tmpfile in {}", display(parent))));
  };

  AtomicFileWriter w;
  w.state_ = new State;
  w.target_ = target;
  w.state_->target_name = std::string(last_component(target));

  auto dirfd = open_beneath(parent, confine_root, O_RDONLY | O_DIRECTORY, /*follow_last=*/true);
  if (!dirfd) {
    if (dirfd.error() == EINVAL && parent.find('\0') != std::string::npos) return fail(nul_in_path_error());
    return fail(Error::from_errno(dirfd.error()));
  }
  w.state_->dirfd = *dirfd;
  if (w.state_->target_name.find('\0') != std::string::npos) return fail(nul_in_path_error());

  // O_EXCL with O_NOFOLLOW never opens an existing file or follows a symlink left at the chosen
  // name; EEXIST draws a fresh name, and an EINTR retry also uses up one of the 65536 attempts.
  // The file stays 0600 until commit.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = std::string(TEMP_FILE_PREFIX) + random_suffix();
    int fd = ::openat(w.state_->dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      w.state_->fd = fd;
      w.state_->temp_name = name;
      w.temp_path_ = join(parent, name);
      return w;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return fail(Error::from_errno(errno));
  }
  return fail(Error("too many temporary files exist"));
}

// Loops over short writes; bytes_ counts bytes actually written. Needs a writer from create that
// has not been moved from.
Status<Error> AtomicFileWriter::write(std::string_view data) {
  state_->hash.update(data);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(state_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error(fmt::format("{} at path {}", os_error_text(errno), quoted(temp_path_))));
    }
    if (n == 0) return unexpected(Error(fmt::format("failed to write whole buffer at path {}", quoted(temp_path_))));
    p += n;
    left -= static_cast<size_t>(n);
    bytes_ += static_cast<uint64_t>(n);
  }
  return Ok{};
}

Result<WriteOutcome, Error> AtomicFileWriter::commit(uint32_t mode, bool overwrite, bool sync_parent) {
  State& s = *state_;
  // Data reaches the disk before any name points at it.
  while (::fsync(s.fd) != 0) {
    if (errno != EINTR) return unexpected(Error::from_errno(errno));
  }
  // The descriptor is the file just written, so a name swapped in meanwhile cannot take the mode.
  while (::fchmod(s.fd, static_cast<mode_t>(mode)) != 0) {
    if (errno != EINTR) return unexpected(Error::from_errno(errno));
  }
  const char* tmp = s.temp_name.c_str();
  const char* dst = s.target_name.c_str();
  if (overwrite) {
    if (::renameat(s.dirfd, tmp, s.dirfd, dst) != 0)
      return unexpected(Error(fmt::format("rename to {}: {}", display(target_), os_error_text(errno))));
  } else {
    // Once any call has seen ENOSYS, later commits go straight to linkat.
    bool use_link = g_no_renameat2.load(std::memory_order_relaxed);
    if (!use_link) {
      if (::renameat2(s.dirfd, tmp, s.dirfd, dst, RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == ENOSYS) g_no_renameat2.store(true, std::memory_order_relaxed);
        // EINVAL also falls back to linkat for this call but is not remembered.
        if (err != ENOSYS && err != EINVAL)
          return unexpected(Error(fmt::format("link to {}: {}", display(target_), os_error_text(err))));
        use_link = true;
      }
    }
    if (use_link) {
      // linkat fails with EEXIST when the target exists, which keeps the no-replace rule; the
      // temporary name is then unlinked, its result unchecked.
      if (::linkat(s.dirfd, tmp, s.dirfd, dst, 0) != 0)
        return unexpected(Error(fmt::format("link to {}: {}", display(target_), os_error_text(errno))));
      ::unlinkat(s.dirfd, tmp, 0);
    }
  }
  // Set as soon as the target name holds the file, so a later directory sync failure does not make
  // the destructor unlink it.
  s.committed = true;
  ::close(s.fd);
  s.fd = -1;
  // The new name must reach the disk too; a file system that cannot sync directories says EINVAL.
  if (sync_parent && ::fsync(s.dirfd) != 0 && errno != EINVAL && errno != EROFS)
    return unexpected(Error::from_errno(errno));
  return WriteOutcome{bytes_, s.hash.hex_digest()};
}

// Like commit's directory sync: EINVAL and EROFS count as success.
Status<Error> sync_dir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error::from_errno(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return unexpected(Error::from_errno(err));
  return Ok{};
}

Result<WriteOutcome, Error> write_temp_and_persist(const std::string& target, std::string_view data, uint32_t mode,
                                                   bool overwrite, std::string_view confine_root) {
  auto writer = AtomicFileWriter::create(target, confine_root);
  if (!writer) return unexpected(std::move(writer).error());
  auto written = writer->write(data);
  if (!written) return unexpected(std::move(written).error());
  // The writer is destroyed on return; after a commit it only closes the parent descriptor.
  return writer->commit(mode, overwrite);
}

namespace {

// The job of write_file_atomic as a named type: a lambda with init-captures built inside a
// coroutine body is miscompiled by GCC 12 (its strings arrive corrupted).
struct PersistJob {
  std::string target;
  std::string data;
  uint32_t mode;
  bool overwrite;
  std::string confine_root;
  // Turns any std::exception into an Error, so the result type is the only way a failure leaves
  // the job.
  Result<WriteOutcome, Error> operator()() const {
    try {
      return write_temp_and_persist(target, data, mode, overwrite, confine_root);
    } catch (const std::exception&) {
      return unexpected(Error("background task failed"));
    }
  }
};

}  // namespace

asio::awaitable<Result<WriteOutcome, Error>> write_file_atomic(std::string target, std::string data, uint32_t mode,
                                                               bool overwrite, std::string confine_root) {
  std::string parent;
  // A target without a parent fails here before any job is handed to the pool.
  if (!parent_of(target, &parent)) co_return unexpected(Error(fmt::format("path has no parent: {}", display(target))));
  PersistJob job{std::move(target), std::move(data), mode, overwrite, std::move(confine_root)};
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// Opens without following a final symlink and refuses anything but a regular file. The size comes
// from fstat and is checked against cap unless cap is kNoCap; reading stops at end of file, so a
// file that shrank returns fewer bytes and one that grew returns only the size measured.
Result<std::string, Error> read_file_capped(const std::string& path, uint64_t cap, std::string_view confine_root) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; cleared once the file is known
  // to be regular.
  auto opened = open_beneath(path, confine_root, O_RDONLY | O_NONBLOCK, /*follow_last=*/false);
  if (!opened) {
    Error cause = (opened.error() == EINVAL && path.find('\0') != std::string::npos)
                      ? nul_in_path_error()
                      : Error::from_errno(opened.error());
    return unexpected(std::move(cause).context(fmt::format("open {}", display(path))));
  }
  int fd = *opened;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return unexpected(Error::from_errno(errno).context(fmt::format("fstat {}", display(path))));
  if (!S_ISREG(st.st_mode))
    return unexpected(
        Error(fmt::format("{} is not a regular file (type={})", display(path), file_type_debug(st.st_mode))));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (cap != kNoCap && size > cap)
    return unexpected(Error(fmt::format("{} is {} bytes, exceeds effective cap {}", display(path), size, cap)));
  int fl = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails the flag is left set; the read loop still retries EINTR and returns any other
  // error.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  std::string buf;
  buf.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace sandbox::service
