#pragma once
// Structured logging: one line per event on standard output, written with a single write(2).
//
//   SANDBOX_LOG(sandbox::log::Level::Info, "sandbox_core::proxy", "proxy DENIED",
//               log::text("host", host), log::num("port", port));
//
// Fields are written in the given order: text fields quoted and escaped, display fields as they
// are, numbers and booleans plainly. The target decides filtering only; it is never printed.
// Thread-safe; configure() runs once at start-up before anything logs.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sandbox::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  enum class Kind : uint8_t { Text, Display, Plain };
  std::string_view name;
  Kind kind;
  std::string value;
};

inline Field text(std::string_view name, std::string_view value) {
  return {name, Field::Kind::Text, std::string(value)};
}
inline Field display(std::string_view name, std::string value) {
  return {name, Field::Kind::Display, std::move(value)};
}
Field num(std::string_view name, int64_t value);
Field num(std::string_view name, uint64_t value);
inline Field num(std::string_view name, int value) { return num(name, static_cast<int64_t>(value)); }
inline Field num(std::string_view name, unsigned value) { return num(name, static_cast<uint64_t>(value)); }
Field boolean(std::string_view name, bool value);

// Sets colour and the level filter from the environment (NO_COLOR and SANDBOX_LOG).
void configure_from_env();

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event (no filter check; use SANDBOX_LOG).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace sandbox::log

#define SANDBOX_LOG(level, target, message, ...)                                   \
  do {                                                                             \
    if (::sandbox::log::enabled((level), (target)))                                \
      ::sandbox::log::emit((level), (target), (message), {__VA_ARGS__});           \
  } while (0)
