/*
 * Maps each ConnectCode to its wire name and HTTP status through one table indexed by the code's
 * numeric value, so the table's order must follow the enum's order.
 */
#include "rpc/error.h"

#include <array>

namespace sandbox::rpc {
namespace {

struct CodeInfo {
  std::string_view name;
  int http;
};

// Entry i describes the code whose value is i. For example, value 5 gives "not_found" and 404.
constexpr std::array<CodeInfo, 17> kCodes = {{
    {"ok", 200},
    {"canceled", 499},
    {"unknown", 500},
    {"invalid_argument", 400},
    {"deadline_exceeded", 504},
    {"not_found", 404},
    {"already_exists", 409},
    {"permission_denied", 403},
    {"resource_exhausted", 429},
    {"failed_precondition", 400},
    {"aborted", 409},
    {"out_of_range", 400},
    {"unimplemented", 501},
    {"internal", 500},
    {"unavailable", 503},
    {"data_loss", 500},
    {"unauthenticated", 401},
}};

}  // namespace

std::string_view code_name(ConnectCode code) { return kCodes[static_cast<size_t>(code)].name; }

std::optional<ConnectCode> code_from_name(std::string_view name) {
  // The scan starts at 1, so "ok" never parses into a code; any name not in the table gives
  // nullopt.
  for (size_t i = 1; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<ConnectCode>(i);
  }
  return std::nullopt;
}

int http_status(ConnectCode code) { return kCodes[static_cast<size_t>(code)].http; }

}  // namespace sandbox::rpc
