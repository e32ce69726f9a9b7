#pragma once
// The start-up sequence: options, configuration, service, start-up line, serving.

#include <cstdint>
#include <string>

#include "runtime/asio.h"
#include "server/options.h"
#include "service/config.h"
#include "util/error.h"

namespace sandbox::server {

// MiB to bytes, saturating at the largest u64 from 2^44 MiB on; 0 stays 0.
uint64_t mib_to_bytes(uint64_t mib);

service::ServerConfig build_config(const Args& args);

// "Error: {message}" and, when there are causes, "Caused by:" with the causes (one indented by four
// blanks, several numbered from 0).
std::string format_error_report(const Error& error);

// The start-up body; returns the process exit status when start-up fails.
asio::awaitable<int> run_server(asio::io_context& ctx, int argc, char** argv);

}  // namespace sandbox::server
