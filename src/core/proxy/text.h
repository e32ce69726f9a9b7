#pragma once
// Small UTF-8 text helpers shared by the allow-list parser and the proxy's request reader.

#include <string>
#include <string_view>

#include "util/utf8.h"
#include <vector>

namespace sandbox::proxy {

// Decodes the UTF-8 character that starts at s[i]; returns its length, or 0 when malformed.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);


// Unicode White_Space (what the CONNECT request line and allow-list entries are split and trimmed on).
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends / at the end only.
std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_unicode_space_end(std::string_view s);

// Pieces of `s` between runs of Unicode white space, empty pieces skipped.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// `s` in double quotes with backslash escapes, as error texts show a value.
std::string debug_quoted(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace sandbox::proxy
