#pragma once
// Invariants every fuzz target checks; a broken one aborts so libFuzzer reports it.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/encode.h"
#include "wire/json.h"
#include "wire/views.h"

namespace sandbox::wire::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

inline std::string encode_owned(const ExecuteRequest& m) { return encode_execute_request(m); }
inline std::string encode_owned(const HealthRequest& m) { return encode_health_request(m); }
inline std::string encode_owned(const FetchFileRequest& m) { return encode_fetch_file_request(m); }
inline std::string encode_owned(const FetchDirRequest& m) { return encode_fetch_dir_request(m); }
inline std::string encode_owned(const PutBytesRequest& m) { return encode_put_bytes_request(m); }
inline std::string encode_owned(const GetBytesRequest& m) { return encode_get_bytes_request(m); }

// A decoded view must survive encode-then-decode unchanged, and re-encoding must be stable.
template <class View, class Decode>
void check_round_trip(const View& v, Decode decode) {
  std::string again = encode_owned(to_owned(v));
  auto v2 = decode(again);
  if (!v2) fail("re-encoded view does not decode:", v2.error().message());
  if (!(*v2 == v)) fail("view changed by encode-then-decode");
  if (encode_owned(to_owned(*v2)) != again) fail("re-encoding is not stable");
}

// A JSON request that reads must re-encode to bytes that decode into a view.
template <class Decode>
void check_json(std::string_view input, Result<std::string, std::string> (*to_proto)(std::string_view),
                Decode decode) {
  auto bytes = to_proto(input);
  if (!bytes) {
    if (bytes.error().find(" at line ") == std::string::npos) fail("JSON error without position:", bytes.error());
    return;
  }
  auto v = decode(*bytes);
  if (!v) fail("failed to re-encode for view:", v.error().message());
  check_round_trip(*v, decode);
}

}  // namespace sandbox::wire::fuzz
