#pragma once
// Small text helpers of the isolation core.

#include <string>
#include <string_view>

namespace sandbox::core {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The value in double quotes with \" \\ \n \r \t \0 escapes and \u{hex} for other control
// characters (C1 controls included); the proxy's error texts quote the same way.
std::string debug_quoted(std::string_view value);

}  // namespace sandbox::core
