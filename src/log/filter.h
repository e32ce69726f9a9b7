#pragma once
// The level filter: comma-separated directives, each "level", "target" or "target=level".
// A target directive covers every target whose name begins with its text; the longest matching
// target wins, else the bare level applies, else nothing passes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace sandbox::log {

class Filter {
 public:
  // From the variable's value: nullptr (unset) or any malformed directive gives "info";
  // the empty text gives a filter that lets nothing through.
  static Filter parse_env(const char* value);
  // Parses a directive list; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (nullopt: none).
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        bool colour);

}  // namespace sandbox::log
