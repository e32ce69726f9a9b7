/*
 * Serves FetchFile and FetchDir. Each body checks its arguments and resolves the target under
 * fetch_root, then runs the copy as a job on the blocking pool while the coroutine awaits it. File
 * and HTTP(S) sources are streamed through AtomicFileWriter, so a target appears only once it is
 * complete. A directory source is walked depth-first with an explicit stack that recreates
 * directories and copies regular files. The coroutine and its job share one atomic cancel flag,
 * which is set when the coroutine frame goes away and which the jobs poll between chunks and
 * entries.
 */
#include "service/fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/blocking_pool.h"
#include "service/atomic_file.h"
#include "service/file_methods.h"
#include "service/fs_ops.h"
#include "service/http_fetch.h"
#include "service/paths.h"
#include "service/rpc_error.h"
#include "service/url.h"

// GCC 12 reports a mismatched new/delete inside Asio's coroutine frame allocator for fetch_file;
// the frame is allocated and freed by the same awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sandbox::service {
namespace {

// Each copy allocates one buffer of this size and reuses it for every read, so memory per job
// stays fixed whatever the source size.
constexpr size_t kChunk = 256 * 1024;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Lives in the calling coroutine's frame: when the call is abandoned (or ends), the blocking job
// sees the flag and stops at its next step.
struct CancelOnExit {
  // Shared, so that the job on the pool still holds the atomic after the coroutine frame is gone.
  CancelFlag flag;
  // Relaxed order is enough because the flag carries no other data. It is also set on normal
  // completion, after the job has returned, where it has no effect.
  ~CancelOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// The RpcError is built through to_rpc_error, the same mapping used for errors that come back from
// jobs.
rpc::RpcError fail(std::string message) { return to_rpc_error(Error(std::move(message))); }

// Owns one descriptor and closes it on scope exit. A negative value from a failed open is never
// closed, and copying is deleted so that no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Same text as guarded's exception error, so a cancelled job and a job that threw look the same to
// the client.
Error cancelled_error() { return Error("background task failed"); }

// Reads until EOF, EINTR repeated; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, size_t n) {
  // Performs a single read and retries only on EINTR; 0 means end of file, and a short count is
  // normal.
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Streams an open source into a new file at `target`. The first chunk is read before the temporary
// file exists, so a source that cannot be read (a directory) fails before anything is created.
Result<WriteOutcome, Error> copy_fd(int fd, const std::string& target, const std::string& root, uint32_t mode,
                                    bool overwrite, const std::function<Error(int)>& read_error,
                                    const std::atomic<bool>& cancelled, bool sync_parent = true) {
  std::string buf(kChunk, '\0');
  ssize_t n = read_some(fd, buf.data(), buf.size());
  if (n < 0) return unexpected(read_error(errno));
  auto writer = AtomicFileWriter::create(target, root);
  // Any early return after this point destroys the writer uncommitted, which removes its temporary
  // file.
  if (!writer) return unexpected(std::move(writer).error());
  while (n > 0) {
    // Cancellation is checked before each chunk. Once the final read returns 0, the loop exits and
    // the commit goes ahead even if the flag was set in the meantime.
    if (cancelled.load(std::memory_order_relaxed)) return unexpected(cancelled_error());
    auto w = writer->write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) return unexpected(std::move(w).error());
    n = read_some(fd, buf.data(), buf.size());
    if (n < 0) return unexpected(read_error(errno));
  }
  return writer->commit(mode, overwrite, sync_parent);
}

// Jobs must not throw on the blocking pool; an exception (memory exhausted) becomes the error of a
// job that did not finish.
template <class R, class F>
R guarded(F&& body) {
  // Only std::exception is caught; its message is dropped and the job reports the generic text.
  try {
    return body();
  } catch (const std::exception&) {
    return unexpected(Error("background task failed"));
  }
}

struct FileSourceJob {
  std::string source;
  std::string target;
  std::string root;
  uint32_t mode;
  bool overwrite;
  CancelFlag cancel;

  Result<WriteOutcome, Error> operator()() const {
    return guarded<Result<WriteOutcome, Error>>([&] { return run(); });
  }

  Result<WriteOutcome, Error> run() const {
    std::string context = fmt::format("read {}", display(source));
    auto read_error = [&](int err) { return Error::from_errno(err).context(context); };
    // open() would stop at the NUL and open a shorter path, so such a source is refused before any
    // open.
    if (source.find('\0') != std::string::npos) return unexpected(nul_in_path_error().context(context));
    // Non-blocking so that a FIFO cannot hold the job; devices and FIFOs are refused below, as an
    // endless source (/dev/zero) would otherwise fill the disk.
    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return unexpected(read_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(read_error(errno));
    // Directories pass this check; copy_fd's first read on them fails with EISDIR before any
    // temporary file exists.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return unexpected(Error("not a regular file").context(context));
    int fl = ::fcntl(fd.get(), F_GETFL);
    // Clearing O_NONBLOCK restores blocking reads for the regular file; if F_GETFL fails, the
    // descriptor stays non-blocking.
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return copy_fd(fd.get(), target, root, mode, overwrite, read_error, *cancel);
  }
};

struct HttpSourceJob {
  Url url;
  std::string target;
  std::string root;
  uint32_t mode;
  bool overwrite;
  CancelFlag cancel;

  Result<WriteOutcome, Error> operator()() const {
    return guarded<Result<WriteOutcome, Error>>([&] { return run(); });
  }

  Result<WriteOutcome, Error> run() const {
    std::optional<AtomicFileWriter> writer;
    // The writer is created at the first body chunk, so a request that fails before any body
    // arrives leaves no temporary file.
    auto open_writer = [&]() -> Status<Error> {
      if (writer) return Ok{};
      auto w = AtomicFileWriter::create(target, root);
      if (!w) return unexpected(std::move(w).error());
      writer.emplace(std::move(*w));
      return Ok{};
    };
    BodySink sink = [&](std::string_view chunk) -> Status<Error> {
      auto opened = open_writer();
      if (!opened) return opened;
      return writer->write(chunk);
    };
    // fetch_http gets a raw pointer to the flag; the shared_ptr in this job keeps it alive for the
    // call.
    auto got = fetch_http(url, sink, cancel.get());
    if (!got) return unexpected(std::move(got).error());
    // A body that completed after cancellation is still discarded, and the uncommitted writer
    // removes its temporary file.
    if (cancel->load(std::memory_order_relaxed)) return unexpected(cancelled_error());
    auto opened = open_writer();  // an empty body still makes a file
    if (!opened) return unexpected(std::move(opened).error());
    return writer->commit(mode, overwrite);
  }
};

// Resolves what exists of `path` through symbolic links and appends the rest lexically.
std::string real_prefix_path(const std::string& path) {
  // Example: for /a/b/c where only /a exists and resolves to /x, realpath fails on /a/b/c and
  // /a/b, then gives /x for /a, so the result is /x/b/c. With no resolvable ancestor the path
  // comes back unchanged.
  std::string existing = path;
  std::string rest;
  for (;;) {
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real != nullptr) {
      std::string out = real;
      std::free(real);
      // Avoids a double slash when the resolved prefix is the root.
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return out;
    }
    std::string parent;
    if (!parent_of(existing, &parent)) return path;
    std::string name(last_component(existing));
    rest = rest.empty() ? name : name + "/" + rest;
    existing = parent;
  }
}

struct Listed {
  std::string name;
  unsigned char type;
};

// A slash is added only when dir does not already end with one.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirJob {
  std::string source;
  std::string target;
  std::string root;
  CancelFlag cancel;

  Error nested_error() const {
    return Error(fmt::format("target_path {} lies inside the source {}", display(target), display(source)));
  }

  Result<FetchDirReply, Error> operator()() const {
    return guarded<Result<FetchDirReply, Error>>([&] { return run(); });
  }

  Result<FetchDirReply, Error> run() const {
    // A target inside the source would be copied into itself, one level deeper each round, until
    // the file system refuses the path; refuse it before anything is created.
    if (source.find('\0') == std::string::npos) {
      if (char* real = ::realpath(source.c_str(), nullptr)) {
        std::string real_source = real;
        std::free(real);
        // Both a lexical and a resolved comparison are made. The lexical one catches target
        // /data/out for source /data; the resolved one catches a target that reaches into the
        // source through a symbolic link.
        if (is_under(target, source) || is_under(real_prefix_path(target), real_source))
          return unexpected(nested_error());
      }
    }

    auto link = refuse_symlink(target);
    if (!link) return unexpected(std::move(link).error());
    auto made = make_dir_all(target, root);
    if (!made) return unexpected(std::move(made).error());
    struct stat target_st {};
    // stat follows links, so the device and inode identify the directory that actually exists;
    // each directory opened in the walk is compared to it.
    if (::stat(target.c_str(), &target_st) != 0) return unexpected(Error::from_errno(errno));

    FetchDirReply reply;
    reply.target_path = display(target);
    // Directories waiting to be listed, popped from the back, so the walk is depth-first without
    // recursion. Each listing is read in full and closed before its entries are handled, so only
    // one DIR stream is open at a time.
    std::vector<std::string> stack{source};
    bool first = true;
    while (!stack.empty()) {
      if (cancel->load(std::memory_order_relaxed)) return unexpected(cancelled_error());
      std::string dir = std::move(stack.back());
      stack.pop_back();

      // A NUL would silently cut the path short (file:///a%00b names /a to open()).
      if (dir.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
      // The source itself is listed through a link; directories found in the walk never are.
      int dfd = first ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      first = false;
      if (dfd < 0) return unexpected(Error::from_errno(errno));
      struct stat dst {};
      // A directory in the walk that is the target itself, reached by a path the earlier checks
      // did not see, gets the same nested error; if fstat fails, this check is skipped.
      if (::fstat(dfd, &dst) == 0 && dst.st_dev == target_st.st_dev && dst.st_ino == target_st.st_ino) {
        ::close(dfd);
        return unexpected(nested_error());
      }
      // On success the DIR owns dfd and closedir closes it; on failure dfd is still this code's to
      // close.
      DIR* d = ::fdopendir(dfd);
      if (d == nullptr) {
        int err = errno;
        ::close(dfd);
        return unexpected(Error::from_errno(err));
      }
      std::vector<Listed> entries;
      for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (ent == nullptr) {
          int err = errno;
          if (err != 0) {
            ::closedir(d);
            return unexpected(Error::from_errno(err));
          }
          break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), ent->d_type});
      }
      ::closedir(d);

      // Files of this listing all land in one directory of the target.
      std::string dest_dir = target;
      // For the source directory itself rel_dir is empty, and its files go straight into target.
      if (auto rel_dir = strip_prefix(dir, source); rel_dir && !rel_dir->empty()) dest_dir = join(target, *rel_dir);
      bool wrote_here = false;
      for (const Listed& e : entries) {
        if (cancel->load(std::memory_order_relaxed)) return unexpected(cancelled_error());
        std::string src = join(dir, e.name);
        // value_or(src) keeps the full path when src is not under source; the absolute-path case
        // and the is_under check below then decide.
        std::string rel = strip_prefix(src, source).value_or(src);
        if (has_parent_component(rel))
          return unexpected(Error(fmt::format("source contains traversal component: {}", display(rel))));
        // Example: source /data with entry sub/f gives rel "sub/f" and dest target + "/sub/f".
        std::string dest = (!rel.empty() && rel.front() == '/') ? rel : (rel.empty() ? target : join(target, rel));
        if (!is_under(dest, target))
          return unexpected(Error(fmt::format("{} escapes target_path {}", display(dest), display(target))));

        unsigned char type = e.type;
        // When the file system reports no type, lstat decides; anything that is neither a
        // directory nor a regular file is treated as a link and skipped.
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(src.c_str(), &st) != 0) return unexpected(Error::from_errno(errno));
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // Directories are created as soon as they are listed, so empty ones exist in the target
        // too, and each is pushed for its own listing later.
        if (type == DT_DIR) {
          auto l = refuse_symlink(dest);
          if (!l) return unexpected(std::move(l).error());
          auto m = make_dir_all(dest, root);
          if (!m) return unexpected(std::move(m).error());
          stack.push_back(src);
        } else if (type == DT_REG) {
          // If a symbolic link replaced the file after the listing, O_NOFOLLOW makes the open
          // fail, which ends the whole job with that error. O_NONBLOCK keeps a swapped-in FIFO
          // from blocking the open.
          Fd fd(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
          if (fd.get() < 0) return unexpected(Error::from_errno(errno));
          struct stat st {};
          if (::fstat(fd.get(), &st) != 0) return unexpected(Error::from_errno(errno));
          if (!S_ISREG(st.st_mode)) continue;  // replaced by something else since the listing
          int fl = ::fcntl(fd.get(), F_GETFL);
          if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
          // The directory is flushed once after its listing, not after every file.
          auto copied = copy_fd(
              fd.get(), dest, root, DEFAULT_FILE_MODE, true, [](int err) { return Error::from_errno(err); }, *cancel,
              /*sync_parent=*/false);
          // Any failed file ends the walk; files already committed stay in the target.
          if (!copied) return unexpected(std::move(copied).error());
          wrote_here = true;
          // The totals count only regular files copied; directories and skipped entries add
          // nothing.
          reply.bytes_written += copied->bytes_written;
          reply.file_count += 1;
        }
        // Links, FIFOs, sockets and devices are left out.
      }
      if (wrote_here) {
        // dest_dir is the directory that received this listing's files, so one flush covers all of
        // their renames.
        auto synced = sync_dir(dest_dir);
        if (!synced) return unexpected(std::move(synced).error());
      }
    }
    return reply;
  }
};

}  // namespace

// Builds the refusal text for object storage schemes, with the scheme quoted.
std::string object_storage_refusal(std::string_view scheme) {
  return fmt::format("scheme {} not implemented in v2.0; object storage sources are planned for v2.1", quoted(scheme));
}

asio::awaitable<Result<FetchFileReply, rpc::RpcError>> fetch_file_body(const ServerConfig& config, std::string_view uri,
                                                                       std::string_view target_path, uint32_t mode,
                                                                       bool overwrite) {
  // The target is checked first, then the URI, both before any path or URL work.
  if (target_path.empty()) co_return unexpected(fail("target_path required"));
  if (uri.empty()) co_return unexpected(fail("uri required"));
  auto target = resolve_fetch_target(target_path, config.fetch_root);
  if (!target) co_return unexpected(to_rpc_error(std::move(target).error()));

  // prepare_target runs before the URI is parsed, so a target problem is reported even when the
  // URI is unusable.
  auto prepared = co_await prepare_target(config, *target, overwrite);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // A mode of 0 in the request means DEFAULT_FILE_MODE.
  uint32_t effective_mode = mode != 0 ? mode : DEFAULT_FILE_MODE;

  auto url = parse_url(uri);
  if (!url) co_return unexpected(fail(fmt::format("parse uri {}", uri)));
  const std::string& scheme = url->scheme;
  // Object storage schemes get their own refusal text; any other scheme that is not file or
  // http(s) gets the generic one.
  if (scheme == "s3" || scheme == "gs" || scheme == "azblob")
    co_return unexpected(fail(object_storage_refusal(scheme)));
  if (scheme != "file" && scheme != "http" && scheme != "https")
    co_return unexpected(fail(fmt::format("unsupported scheme {}", quoted(scheme))));

  // Declared in the frame before either job starts, so abandoning the await destroys the guard and
  // sets the flag that the job polls.
  CancelOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  // Only a placeholder; each branch below assigns the job's result.
  Result<WriteOutcome, Error> written = unexpected(Error("background task failed"));
  if (scheme == "file") {
    auto source = file_url_to_path(*url);
    if (!source) co_return unexpected(fail("file:// uri has no path"));
    FileSourceJob job{*source, *target, config.fetch_root, effective_mode, overwrite, guard.flag};
    written = co_await runtime::spawn_blocking(std::move(job));
  } else {
    HttpSourceJob job{*url, *target, config.fetch_root, effective_mode, overwrite, guard.flag};
    written = co_await runtime::spawn_blocking(std::move(job));
  }
  if (!written) co_return unexpected(to_rpc_error(std::move(written).error()));
  co_return FetchFileReply{display(*target), written->bytes_written, std::move(written->sha256)};
}

// Unlike fetch_file_body, this parses the URI before resolving the target and calls no
// prepare_target; the walk's own checks and make_dir_all handle the target.
asio::awaitable<Result<FetchDirReply, rpc::RpcError>> fetch_dir_body(const ServerConfig& config, std::string_view uri,
                                                                     std::string_view target_path) {
  if (target_path.empty()) co_return unexpected(fail("target_path required"));
  if (uri.empty()) co_return unexpected(fail("uri required"));
  auto url = parse_url(uri);
  if (!url) co_return unexpected(fail(fmt::format("parse uri {}", uri)));
  if (url->scheme != "file")
    co_return unexpected(
        fail(fmt::format("fetch_dir scheme {} not supported in v2.0 (only file:// for now)", quoted(url->scheme))));
  auto source = file_url_to_path(*url);
  if (!source) co_return unexpected(fail("file:// uri has no path"));
  auto target = resolve_fetch_target(target_path, config.fetch_root);
  if (!target) co_return unexpected(to_rpc_error(std::move(target).error()));

  CancelOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  DirJob job{*source, *target, config.fetch_root, guard.flag};
  auto walked = co_await runtime::spawn_blocking(std::move(job));
  if (!walked) co_return unexpected(to_rpc_error(std::move(walked).error()));
  // The reply's counts come from the walk, and its target_path is already in display form.
  co_return std::move(*walked);
}

}  // namespace sandbox::service
