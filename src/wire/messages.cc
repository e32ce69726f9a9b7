/*
 * Maps the two enums between their numbers and their value names using name tables indexed by
 * number. A table position therefore equals the enum value. Name to value is an exact-match linear
 * search. Number to name is a bounds-checked index that gives an empty view outside the table.
 */
#include "wire/messages.h"

#include <array>

namespace sandbox::wire {

namespace {
constexpr std::array<std::string_view, 3> kScriptTypeNames = {
    "SCRIPT_TYPE_UNSPECIFIED", "SCRIPT_TYPE_PYTHON", "SCRIPT_TYPE_SHELL"};
constexpr std::array<std::string_view, 4> kNetworkModeNames = {
    "NETWORK_MODE_UNSPECIFIED", "NETWORK_MODE_BLOCKED", "NETWORK_MODE_OPEN", "NETWORK_MODE_ALLOWLIST"};

// The index of the match becomes the enum value, which relies on each table listing names in
// enumerator order starting at 0.
template <class E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ScriptType> script_type_from_name(std::string_view name) {
  return lookup<ScriptType>(kScriptTypeNames, name);
}
std::optional<NetworkMode> network_mode_from_name(std::string_view name) {
  return lookup<NetworkMode>(kNetworkModeNames, name);
}
std::string_view script_type_name(int32_t n) {
  // Checking n >= 0 first keeps the size_t cast from wrapping. For example, -1 and 3 both yield an
  // empty name for script types.
  return n >= 0 && static_cast<size_t>(n) < kScriptTypeNames.size() ? kScriptTypeNames[n] : std::string_view{};
}
std::string_view network_mode_name(int32_t n) {
  return n >= 0 && static_cast<size_t>(n) < kNetworkModeNames.size() ? kNetworkModeNames[n] : std::string_view{};
}

}  // namespace sandbox::wire
