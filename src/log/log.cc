/*
 * Formats each log event as one text line and writes it to standard output; whether to log is
 * decided beforehand through enabled. Two globals hold the configuration: the colour flag, an
 * atomic read on every emit, and the Filter, which starts as the "info" filter and is replaced by
 * configure_from_env. format_line builds the line as timestamp, padded level, message and
 * name=value fields, adding ANSI escape codes when colour is on. emit writes that line and reports
 * a failed write on standard error.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/filter.h"

namespace sandbox::log {
namespace {

std::atomic<bool> g_colour{true};
// Written once by configure_from_env before any other thread exists; read-only afterwards.
Filter g_filter = Filter::parse_env(nullptr);

void append_debug_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_time(std::string& out, bool colour) {
  timespec ts{};
  tm parts{};
  if (colour) out += "\x1b[2m";
  // UTC with microseconds taken from the nanosecond field; if the clock or the conversion fails,
  // the line still gets a placeholder in place of the time.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &parts) == nullptr) {
    out += "<unknown time>";
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min, parts.tm_sec, ts.tv_nsec / 1000);
  }
  if (colour) out += "\x1b[0m";
}

// Every text is five characters wide, shorter names padded on the left, so messages start in the
// same column.
const char* level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

// ANSI foreground colours: red, yellow, green, blue, magenta, each undone by the reset that
// format_line adds.
const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Loops over partial writes and retries EINTR; any other error returns false with errno left for
// the caller.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Numbers and booleans are Plain fields, written without quotes or escaping.
Field num(std::string_view name, int64_t value) { return {name, Field::Kind::Plain, fmt::format("{}", value)}; }
Field num(std::string_view name, uint64_t value) { return {name, Field::Kind::Plain, fmt::format("{}", value)}; }
Field boolean(std::string_view name, bool value) { return {name, Field::Kind::Plain, value ? "true" : "false"}; }

void configure_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  // NO_COLOR disables colour only when set to a non-empty value; an empty value counts as unset.
  g_colour.store(!(no_colour != nullptr && no_colour[0] != '\0'));
  g_filter = Filter::parse_env(std::getenv("SANDBOX_LOG"));
}

bool enabled(Level level, std::string_view target) { return g_filter.enabled(level, target); }

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::string line;
  line.reserve(128 + message.size());
  append_time(line, colour);
  line.push_back(' ');
  if (colour) line += level_colour(level);
  line += level_text(level);
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  line.append(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    if (colour) line += "\x1b[3m";
    line.append(f.name);
    // With colour, names are italic and the '=' dim, each followed by a reset.
    if (colour) line += "\x1b[0m\x1b[2m=\x1b[0m";
    else line.push_back('=');
    // Only Text fields are quoted and escaped; Display and Plain values are appended as given.
    if (f.kind == Field::Kind::Text) append_debug_escaped(line, f.value);
    else line.append(f.value);
  }
  line.push_back('\n');
  return line;
}

void emit(Level level, std::string_view /*target*/, std::string_view message,
          std::initializer_list<Field> fields) {
  // The whole line is built before anything is written, so each emit hands write_all one finished
  // buffer.
  std::string line = format_line(level, message, fields, g_colour.load(std::memory_order_relaxed));
  if (!write_all(STDOUT_FILENO, line.data(), line.size())) {
    // errno is saved at once because formatting the report could change it; a failure to write to
    // standard error is ignored.
    int err = errno;
    std::string report = fmt::format("Unable to write an event to the log: {}\n", std::strerror(err));
    (void)write_all(STDERR_FILENO, report.data(), report.size());
  }
}

}  // namespace sandbox::log
