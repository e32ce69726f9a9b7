// Process entry: process set-up, the runtime, then the start-up task.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runtime/runtime.h"
#include "server/startup.h"

namespace {

int g_argc = 0;
char** g_argv = nullptr;

// A closed standard stream is reopened on /dev/null, so no later descriptor takes its number.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

sandbox::asio::awaitable<int> start(sandbox::asio::io_context& ctx) {
  co_return co_await sandbox::server::run_server(ctx, g_argc, g_argv);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ensure_standard_streams();
  g_argc = argc;
  g_argv = argv;
  std::string problem;
  auto workers = sandbox::runtime::worker_count_from_env(&problem);
  if (!workers) {
    std::fprintf(stderr, "fatal: Failed building the Runtime: %s\n", problem.c_str());
    return 101;
  }
  return sandbox::runtime::run_on_runtime(*workers, start);
}
