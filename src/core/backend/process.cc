#include "core/backend/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace sandbox::core {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

BackendError nul_error() { return BackendError::io_text(std::string(NUL_BYTE_TEXT)); }

}  // namespace

Result<CommandLine, BackendError> CommandLine::make(
    std::string_view program, const std::vector<std::string_view>& args,
    const std::vector<std::pair<std::string_view, std::string_view>>& env,
    std::optional<std::string_view> cwd) {
  CommandLine cl;
  if (has_nul(program)) return unexpected(nul_error());
  cl.args_.reserve(args.size());
  for (std::string_view a : args) {
    if (has_nul(a)) return unexpected(nul_error());
    cl.args_.emplace_back(a);
  }
  std::optional<std::string_view> path_var;
  cl.env_.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (has_nul(name) || has_nul(value)) return unexpected(nul_error());
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    cl.env_.push_back(std::move(entry));
    if (name == "PATH") path_var = value;
  }
  if (cwd) {
    if (has_nul(*cwd)) return unexpected(nul_error());
    cl.cwd_ = std::string(*cwd);
  }
  if (program.find('/') != std::string_view::npos || program.empty()) {
    cl.candidates_.emplace_back(program);
  } else {
    std::string_view dirs = path_var ? *path_var : std::string_view("/bin:/usr/bin");
    size_t start = 0;
    while (true) {
      size_t colon = dirs.find(':', start);
      std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? dirs.npos : colon - start);
      std::string cand;
      if (dir.empty()) {
        cand = std::string(program);  // an empty entry means the current directory
      } else {
        cand.reserve(dir.size() + 1 + program.size());
        cand.append(dir);
        if (dir.back() != '/') cand.push_back('/');
        cand.append(program);
      }
      cl.candidates_.push_back(std::move(cand));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  cl.link();
  return cl;
}

void CommandLine::link() {
  argv_ptrs_.clear();
  for (const auto& a : args_) argv_ptrs_.push_back(a.c_str());
  argv_ptrs_.push_back(nullptr);
  envp_ptrs_.clear();
  for (const auto& e : env_) envp_ptrs_.push_back(e.c_str());
  envp_ptrs_.push_back(nullptr);
  candidate_ptrs_.clear();
  for (const auto& c : candidates_) candidate_ptrs_.push_back(c.c_str());
}

std::vector<std::pair<std::string, std::string>> server_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

namespace {

// What the child reads; lives on the calling thread's stack, which stays put until the clone
// has exec'd or exited.
struct ChildArgs {
  const char* const* candidates = nullptr;
  size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};
  int error_pipe = -1;
  ChildHook hook;
};

void report_and_exit(int error_pipe, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof(err);
  while (left > 0) {
    ssize_t n = ::write(error_pipe, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

int mark_cloexec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  // Older kernels: walk the descriptor table up to the soft limit.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
  const long max = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long>(lim.rlim_cur);
  for (long fd = 3; fd < max; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

// Runs on the clone's own stack, sharing memory with the suspended spawner thread.
int child_main(void* raw) {
  const ChildArgs& a = *static_cast<const ChildArgs*>(raw);

  // Handlers are the parent's code; none may run here or survive exec as anything but default.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || old.sa_handler != SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) report_and_exit(a.error_pipe, errno);

  for (int target = 0; target < 3; ++target) {
    if (::dup2(a.stdio[target], target) < 0) report_and_exit(a.error_pipe, errno);
  }
  if (int err = mark_cloexec_from_3()) report_and_exit(a.error_pipe, err);
  if (a.cwd != nullptr && ::chdir(a.cwd) != 0) report_and_exit(a.error_pipe, errno);

  if (a.hook.fn != nullptr) {
    if (int err = a.hook.fn(a.hook.ctx)) report_and_exit(a.error_pipe, err);
  }

  int err = ENOENT;
  bool saw_eacces = false;
  for (size_t i = 0; i < a.candidate_count; ++i) {
    ::execve(a.candidates[i], a.argv, a.envp);
    err = errno;
    if (err == EACCES) {
      saw_eacces = true;
      continue;
    }
    if (err == ENOENT || err == ENOTDIR || err == ENODEV || err == ETIMEDOUT || err == ESTALE) continue;
    break;
  }
  if (saw_eacces && (err == ENOENT || err == ENOTDIR || err == ENODEV || err == ETIMEDOUT || err == ESTALE)) {
    err = EACCES;
  }
  report_and_exit(a.error_pipe, err);
  return 127;
}

// The one thread that makes every clone. It blocks all signals for good, so a child starts with
// nothing pending from a handler and its mask is reset explicitly.
class Spawner {
 public:
  Spawner() {
    stack_size_ = 256 * 1024;
    void* mem = ::mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
    stack_ = mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
    if (stack_ != nullptr) ::mprotect(stack_, 4096, PROT_NONE);  // guard page
    std::thread([this] { run(); }).detach();
  }

  // Clones a child running child_main(args); returns its pid or -errno.
  pid_t clone_child(ChildArgs* args) {
    Request req;
    req.args = args;
    std::unique_lock lock(mu_);
    queue_.push_back(&req);
    cv_.notify_one();
    req.done_cv.wait(lock, [&] { return req.done; });
    return req.result;
  }

 private:
  struct Request {
    ChildArgs* args = nullptr;
    pid_t result = -1;
    bool done = false;
    std::condition_variable done_cv;  // only this request's caller waits on it
  };

  void run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      pid_t pid = -ENOMEM;
      if (stack_ != nullptr) {
        // CLONE_VM | CLONE_VFORK: no page-table copy, and this thread sleeps until the child has
        // exec'd or exited, so the one stack serves every child in turn.
        pid = ::clone(child_main, stack_ + stack_size_, CLONE_VM | CLONE_VFORK | SIGCHLD, req->args);
        if (pid < 0) pid = -errno;
      }
      lock.lock();
      req->result = pid;
      req->done = true;
      req->done_cv.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  char* stack_ = nullptr;
  size_t stack_size_ = 0;
};

// One spawner per process; a process forked without exec (a test helper) gets its own, since
// threads do not survive fork.
Spawner& spawner() {
  static std::atomic<Spawner*> instance{nullptr};
  static std::atomic<pid_t> owner{0};
  static std::mutex init_mu;
  Spawner* s = instance.load(std::memory_order_acquire);
  if (s != nullptr && owner.load(std::memory_order_acquire) == ::getpid()) return *s;
  std::lock_guard lock(init_mu);
  s = instance.load(std::memory_order_acquire);
  if (s == nullptr || owner.load() != ::getpid()) {
    s = new Spawner();  // never freed: the thread lives as long as the process
    owner.store(::getpid(), std::memory_order_release);
    instance.store(s, std::memory_order_release);
  }
  return *s;
}

// Keeps descriptors that the child maps onto 0..2 out of that range, so dup2 never clobbers one
// source with another.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<UniqueFd, int> open_null(int flags) {
  int fd = above_stdio(::open("/dev/null", flags | O_CLOEXEC));
  if (fd < 0) return unexpected(errno);
  return UniqueFd(fd);
}

Result<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
  UniqueFd r(above_stdio(fds[0]));
  UniqueFd w(above_stdio(fds[1]));
  if (!r || !w) return unexpected(errno ? errno : EMFILE);
  return std::make_pair(std::move(r), std::move(w));
}

}  // namespace

Result<StartedProcess, BackendError> start_process(const CommandLine& cmd, Stdio out, Stdio err,
                                                   ChildHook hook) {
  auto in = open_null(O_RDONLY);
  if (!in) return unexpected(BackendError::io(in.error()));

  StartedProcess result;
  UniqueFd child_out, child_err;
  for (int i = 0; i < 2; ++i) {
    Stdio mode = i == 0 ? out : err;
    UniqueFd& child_side = i == 0 ? child_out : child_err;
    UniqueFd& parent_side = i == 0 ? result.stdout_pipe : result.stderr_pipe;
    if (mode == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return unexpected(BackendError::io(p.error()));
      parent_side = std::move(p->first);
      child_side = std::move(p->second);
    } else {
      auto n = open_null(O_WRONLY);
      if (!n) return unexpected(BackendError::io(n.error()));
      child_side = std::move(*n);
    }
  }
  auto errp = make_pipe();
  if (!errp) return unexpected(BackendError::io(errp.error()));

  ChildArgs args;
  args.candidates = cmd.candidate_ptrs().data();
  args.candidate_count = cmd.candidate_ptrs().size();
  args.argv = cmd.argv_ptrs();
  args.envp = cmd.envp_ptrs();
  args.cwd = cmd.cwd() ? cmd.cwd()->c_str() : nullptr;
  args.stdio[0] = in->get();
  args.stdio[1] = child_out.get();
  args.stdio[2] = child_err.get();
  args.error_pipe = errp->second.get();
  args.hook = hook;

  pid_t pid = spawner().clone_child(&args);
  if (pid < 0) return unexpected(BackendError::io(-pid));

  // Our copies of the child's ends go first, so the error pipe reads EOF once the child has exec'd.
  errp->second.reset();
  in->reset();
  child_out.reset();
  child_err.reset();

  int child_errno = 0;
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&child_errno);
  while (got < sizeof(child_errno)) {
    ssize_t n = ::read(errp->first.get(), p + got, sizeof(child_errno) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    result.pid = pid;
    return result;
  }
  // The child ended before exec; reap it so nothing is left behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof(child_errno) || child_errno == 0) child_errno = EIO;
  return unexpected(BackendError::io(child_errno));
}

}  // namespace sandbox::core
