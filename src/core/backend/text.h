#pragma once
// Small text helpers of the isolation core.

#include <string>
#include <string_view>

namespace sandbox::core {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The value in double quotes with \" \\ \n \r \t \0 escapes and \u{hex} for other control
// characters.
std::string debug_quoted(std::string_view value);

// `s` without white space at both ends.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace sandbox::core
