// libFuzzer target: one request decoder, chosen at build time by SANDBOX_FUZZ_MESSAGE.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"

using namespace sandbox::wire;

#define SANDBOX_DECODER(name) [](std::string_view b) { return decode_##name##_request_view(b); }
#define SANDBOX_EXPAND(x) SANDBOX_DECODER(x)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decode = SANDBOX_EXPAND(SANDBOX_FUZZ_MESSAGE);
  auto v = decode(in);
  if (v) fuzz::check_round_trip(*v, decode);
  return 0;
}
