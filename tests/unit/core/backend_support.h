/*
 * Each process started here has its two output streams drained by the same poll loop. finish does
 * this for a SpawnedChild from a backend, and run_program does it for a plain posix_spawn. Both
 * return a RunResult holding the raw wait status and everything that was read. shell_spec and
 * python_spec build the ExecSpec that tests hand to a backend, and backend_of picks the backend by
 * kind. ScratchDir, Listener and Victim each tie a host resource to a scope and release it in
 * their destructors.
 */
#pragma once
// Helpers for the backend tests: run a spec to its end and collect what it wrote, temporary
// directories, a loopback listener, and re-running this test binary in a child process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/bubblewrap.h"
#include "core/backend/passthrough.h"
#include "core/backend/selection.h"
#include "core/backend/userns_lite.h"

extern "C" char** environ;

namespace sandbox::core::testing {

// A directory under `parent` (made with mkdtemp), mode 0755 so an unprivileged child can enter
// it, removed at the end of the test.
class ScratchDir {
 public:
  // If mkdtemp fails, path_ stays empty, so path() returns an empty string and the destructor
  // removes nothing. mkdtemp replaces the six X's in place inside tmpl's buffer.
  explicit ScratchDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/sandbox-backend-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) {
      path_ = made;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The outcome of one run. status holds the value from waitpid, or -1 when no status was collected.
struct RunResult {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  // code() is -1 unless the process exited normally, and signal() is 0 unless a signal ended it,
  // so a test can tell a kill apart from a non-zero exit.
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Reads both pipes until they close (bounded by `limit`), then waits for the child.
inline RunResult finish(SpawnedChild& child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  RunResult r;
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  // Both pipes are polled together, so output on either is read as it arrives instead of one pipe
  // filling up while the other is being read.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms poll timeout lets the loop recheck the deadline even when the child writes
    // nothing; timeouts and poll errors just go round again.
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        // A read of 0 (end of file) or an error retires that entry. poll ignores negative
        // descriptors, and the loop stops once both are -1.
        fds[i].fd = -1;
      }
    }
  }
  // Reaching the deadline means a pipe may still be open, so the whole process group is killed
  // before waiting on the child.
  if (std::chrono::steady_clock::now() >= deadline) child.kill_process_group();
  auto st = child.wait();
  r.status = st ? *st : -1;
  return r;
}

// The host directory and the working directory inside start out the same; tests that need another
// path inside override working_dir. The network is blocked and the timeout is 30 seconds with no
// fraction.
inline ExecSpec shell_spec(const std::string& dir, const std::string& script) {
  ExecSpec spec;
  spec.working_dir = dir;
  spec.host_work_dir = dir;
  spec.command.value = ExecCommand::Shell{script};
  spec.network = NetworkPolicy::blocked();
  spec.timeout = {30, 0};
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  return spec;
}

// Starts from shell_spec so every other setting matches, then swaps the command for python3
// running the script.
inline ExecSpec python_spec(const std::string& dir, const std::string& script) {
  ExecSpec spec = shell_spec(dir, "");
  spec.command.value = ExecCommand::Interpreter{"python3", script};
  return spec;
}

// Only the bubblewrap kind gets a tool path, from find_bwrap; every other kind receives nullopt.
inline std::unique_ptr<IsolationBackend> backend_of(BackendKind kind) {
  return make_backend(kind, kind == BackendKind::Bubblewrap ? find_bwrap() : std::nullopt);
}

// A listening TCP socket on 127.0.0.1 at a port the system chose.
class Listener {
 public:
  Listener() {
    // SOCK_CLOEXEC keeps the socket out of processes the test spawns. The address is zero-filled,
    // so port 0 asks bind for any free port, and getsockname reads back which one was chosen.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A process of the test's own, outside any sandbox: `sleep` with a marker argument.
class Victim {
 public:
  explicit Victim(const std::string& seconds) {
    const char* argv[] = {"sleep", seconds.c_str(), nullptr};
    posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), ::environ);
  }
  ~Victim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // waitpid with WNOHANG returns 0 only while the child still runs. Once the child has ended, that
  // call reaps it and later calls fail, so alive() stays false from then on.
  bool alive() const {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Runs argv with the given environment, collecting standard output and error. Bounded by `limit`.
inline RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  RunResult r;
  int out[2], err[2];
  // O_CLOEXEC keeps all four pipe ends out of the child; the dup2 actions below give it fds 1 and
  // 2 without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path. env is the child's whole
  // environment, and nothing is inherited.
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were closed above, so end of file reaches the read ends once the child
  // side closes its copies. If spawning failed, status stays -1 and both strings stay empty.
  if (rc == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
      if (::poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
        }
      }
    }
    // On timeout only the direct child is killed, not its process group as in finish.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// Returns an empty string when the link can't be read, because read_symlink with an error_code
// yields an empty path.
inline std::string self_exe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace sandbox::core::testing
