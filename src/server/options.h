#pragma once
// Command-line options of sandbox-server and their SANDBOX_* environment fallbacks.
//
// The command line wins over the environment and the environment over the default; a variable that
// is set, even to the empty text, supplies its text. Every text, defaults included, goes through the
// option's value parser.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sandbox::server {

inline constexpr const char* kServerVersion = "0.0.1-beta.0";

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  // Standard text form: 0.0.0.0:50051 or [::1]:50051.
  std::string to_string() const;
};

// Parses "a.b.c.d:port" or "[v6]:port"; host names are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct Args {
  SocketAddress addr;
  uint64_t max_runtime_s = 0;
  uint64_t mem_ceiling_mb = 0;
  uint32_t cpu_ceiling_milli = 0;
  uint64_t fsize_ceiling_mb = 0;
  std::string python;
  std::string work_dir;
  bool force_no_network = false;
  std::optional<std::string> fetch_root;
  uint64_t max_put_bytes_mb = 0;
  uint64_t max_get_bytes_mb = 0;
};

// What a parse that does not yield Args prints, where, and the exit status.
struct ParseExit {
  std::string text;     // complete output, ending in a line end
  bool to_stderr;       // usage errors go to stderr; help and version to stdout
  int status;           // 2 for usage errors, 0 for help and version
};

struct ParseOutcome {
  std::optional<Args> args;
  std::optional<ParseExit> exit;
};

// getenv-like lookup; nullopt when the variable is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses argv (argv[0] is the program path) against the options, reading each option's
// variable through `env` once.
ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env);

// parse_args over the process's own arguments and environment; prints and exits on ParseExit.
Args parse_process_args(int argc, char** argv);

}  // namespace sandbox::server
