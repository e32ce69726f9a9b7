// libFuzzer target: one JSON request reader, chosen at build time by SANDBOX_FUZZ_MESSAGE.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"

using namespace sandbox::wire;

#define SANDBOX_DECODER(name) [](std::string_view b) { return decode_##name##_request_view(b); }
#define SANDBOX_TO_PROTO(name) &name##_request_json_to_proto
#define SANDBOX_EXPAND_D(x) SANDBOX_DECODER(x)
#define SANDBOX_EXPAND_J(x) SANDBOX_TO_PROTO(x)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::check_json(in, SANDBOX_EXPAND_J(SANDBOX_FUZZ_MESSAGE), SANDBOX_EXPAND_D(SANDBOX_FUZZ_MESSAGE));
#ifdef SANDBOX_FUZZ_JSON_WRITER
  // What our writer makes of a request, our reader must read back to the same request.
  auto first = read_execute_request_json(in);
  if (first) {
    std::string json = execute_request_to_json(*first);
    auto second = read_execute_request_json(json);
    if (!second) fuzz::fail("written JSON does not read back:", second.error() + " in " + json);
    std::string a = encode_execute_request(*first);
    std::string b = encode_execute_request(*second);
    if (a != b && !std::isnan(first->timeout_s)) fuzz::fail("JSON round trip changed the request:", json);
  }
#endif
  return 0;
}
