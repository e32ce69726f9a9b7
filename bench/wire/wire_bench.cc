// Codec throughput next to memcpy of the same bytes: decoding an ExecuteRequest with a 1 MiB
// script and 32 environment entries, and encoding a GetBytesResponse with 64 MiB of data.
// Run: build/bench/wire_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "wire/encode.h"
#include "wire/json.h"
#include "wire/views.h"

namespace sandbox::wire {
namespace {

// Builds and encodes the decode input once: 1 MiB of input text plus 32 environment pairs with
// 40-byte values.
std::string big_execute_request() {
  ExecuteRequest r;
  r.input.assign(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) r.env.emplace_back("VARIABLE_" + std::to_string(i), std::string(40, 'v'));
  r.working_dir = "/work/run";
  r.script_type = ScriptType::SCRIPT_TYPE_PYTHON;
  r.resources = Resources{1000, 1ULL << 30, 0, 1ULL << 28, {}};
  r.timeout_s = 30;
  return encode_execute_request(r);
}

void BM_DecodeExecuteRequest(benchmark::State& state) {
  std::string bytes = big_execute_request();
  for (auto _ : state) {
    auto v = decode_execute_request_view(bytes);
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts the whole encoded message, so it compares directly with the memcpy benchmark
  // over the same bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeExecuteRequest);

void BM_MemcpyExecuteRequest(benchmark::State& state) {
  std::string bytes = big_execute_request();
  // The destination is allocated once outside the loop, so only the copy is timed; ClobberMemory
  // keeps the copy from being dropped.
  std::string dst(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyExecuteRequest);

GetBytesResponse big_get_bytes_response() {
  GetBytesResponse r;
  r.source_path = "/work/out.bin";
  r.data.assign(64u << 20, 'd');
  r.bytes_read = r.data.size();
  // 64 characters, the length of a hex-encoded SHA-256 digest.
  r.sha256.assign(64, 'a');
  return r;
}

void BM_EncodeGetBytesResponse(benchmark::State& state) {
  GetBytesResponse r = big_get_bytes_response();
  for (auto _ : state) {
    // A new output string on each iteration, so allocation is part of the encode time, as in
    // BM_MemcpyGetBytesData.
    std::string out = encode_get_bytes_response(r);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes processed counts only the 64 MiB payload, not the other fields or the framing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.data.size()));
}
BENCHMARK(BM_EncodeGetBytesResponse)->Unit(benchmark::kMillisecond);

// The fair comparison: a fresh buffer of the same size, then one copy (what the encoder must do).
void BM_MemcpyGetBytesData(benchmark::State& state) {
  GetBytesResponse r = big_get_bytes_response();
  for (auto _ : state) {
    std::string out;
    // Reserve then append gives one allocation and one copy per iteration.
    out.reserve(r.data.size());
    out.append(r.data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.data.size()));
}
BENCHMARK(BM_MemcpyGetBytesData)->Unit(benchmark::kMillisecond);

void BM_GetBytesResponseJson(benchmark::State& state) {
  GetBytesResponse r = big_get_bytes_response();
  for (auto _ : state) {
    std::string out = get_bytes_response_to_json(r);
    benchmark::DoNotOptimize(out.data());
  }
  // Measured against the raw payload size too, so its rate lines up with the binary encoder's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.data.size()));
}
BENCHMARK(BM_GetBytesResponseJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sandbox::wire

BENCHMARK_MAIN();
