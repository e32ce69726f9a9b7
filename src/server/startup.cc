/*
 * Runs start-up in order: logging, options, configuration built from the options, service
 * creation, the seccomp filter, a start-up log line, then serving. Failures are rendered by
 * format_error_report onto stderr and become exit status 1. Option errors, help and version end
 * the process inside parse_process_args.
 */
#include "server/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/backend/seccomp.h"
#include "log/log.h"
#include "server/serve.h"
#include "service/service.h"

namespace sandbox::server {

uint64_t mib_to_bytes(uint64_t mib) {
  // Saturates where the shift would overflow: 2^44 MiB is 2^64 bytes, while 2^44-1 MiB gives
  // 2^64-2^20 and still fits.
  constexpr uint64_t kSaturateFrom = uint64_t{1} << 44;
  if (mib >= kSaturateFrom) return UINT64_MAX;
  return mib << 20;
}

service::ServerConfig build_config(const Args& args) {
  service::ServerConfig c;
  c.python = args.python;
  c.work_dir = args.work_dir;
  // When fetch_root is absent, work_dir is used in its place.
  c.fetch_root = args.fetch_root ? *args.fetch_root : args.work_dir;
  c.max_runtime = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      args.max_runtime_s > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : args.max_runtime_s));
  c.resource_ceiling.memory_bytes = mib_to_bytes(args.mem_ceiling_mb);
  c.resource_ceiling.ephemeral_storage_bytes = mib_to_bytes(args.fsize_ceiling_mb);
  c.resource_ceiling.cpu_milli = args.cpu_ceiling_milli;
  c.resource_ceiling.gpu = 0;
  c.max_put_bytes = mib_to_bytes(args.max_put_bytes_mb);
  c.max_get_bytes = mib_to_bytes(args.max_get_bytes_mb);
  c.force_no_network = args.force_no_network;
  return c;
}

namespace {

// Continues a multi-line cause message at the column where it started.
void append_indented(std::string& out, const std::string& msg, size_t indent) {
  size_t start = 0;
  bool first = true;
  // The <= lets an empty message still produce one line, and a trailing newline adds one indented
  // empty line; "a\nb" at indent 7 gives "a", then seven blanks and "b", each ending in a newline.
  while (start <= msg.size()) {
    size_t nl = msg.find('\n', start);
    std::string_view line(msg.data() + start, (nl == std::string::npos ? msg.size() : nl) - start);
    if (!first) out.append(indent, ' ');
    out.append(line);
    out.push_back('\n');
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 7);
  std::vector<std::string> causes = error.cause_messages();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], 4);
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    // Right-aligns the index in five columns, so "    0: " is seven wide like "Error: " and
    // continuation lines line up.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], 7);
  }
  return out;
}

namespace {

int report_failure(const Error& error) {
  std::string text = format_error_report(error);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return 1;
}

}  // namespace

asio::awaitable<int> run_server(asio::io_context& ctx, int argc, char** argv) {
  log::configure_from_env();
  // Help, version and usage errors print and exit the process here, after logging is configured.
  Args args = parse_process_args(argc, argv);
  service::ServerConfig config = build_config(args);
  auto svc = service::init_service(std::move(config));
  if (!svc) co_return report_failure(std::move(svc).error().context("init service"));

  // Built before serving, so no request ever waits for it; a failure shows when a child needs it.
  (void)core::seccomp_filter();

  SANDBOX_LOG(log::Level::Info, "sandbox_server", "sandbox-server listening", log::text("version", kServerVersion),
              log::text("backend", svc->backend_name()), log::display("addr", args.addr.to_string()),
              log::display("work_dir", args.work_dir));

  std::error_code ec = co_await serve_routes(ctx, std::move(*svc), args.addr, args.max_put_bytes_mb);
  // Whatever serve_routes returns is reported as an errno error with exit status 1.
  co_return report_failure(Error::from_errno(ec.value()));
}

}  // namespace sandbox::server
