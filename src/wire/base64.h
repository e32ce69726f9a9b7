#pragma once
// Base64 as the JSON mapping uses it: written in the standard alphabet with padding; read in the
// standard alphabet, then the URL-safe one, padding optional, non-zero unused bits tolerated.

#include <string>
#include <string_view>

#include "util/result.h"

namespace sandbox::wire {

// Appends the padded standard encoding of `data` to `out`.
void base64_encode(std::string_view data, std::string& out);
size_t base64_encoded_size(size_t n);

// The decoded bytes, or the decoder's message ("Invalid symbol 33, offset 4.").
Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace sandbox::wire
