#pragma once
// Read-only views of the sandbox.v2 requests, decoded from protocol-buffers bytes in one pass.
//
// Contract: a view borrows every text and byte field (and each unknown field) from the buffer it
// was decoded from; the caller keeps that buffer alive and unchanged as long as the view. Text
// fields are checked UTF-8, `input` and `data` are not checked. Scalars repeated on the wire keep
// the last value, a repeated `resources` is merged, `env` keeps wire order and duplicate keys.
// Bad input never crashes and never allocates beyond what the input itself holds: every malformed
// buffer is a WireDecodeError and the partial view is thrown away. Decoding is pure (thread-safe).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "wire/messages.h"

namespace sandbox::wire {

// The recursion budget callers pass: nesting of messages and unknown groups beyond it is refused.
inline constexpr int kRecursionBudget = 100;

struct WireDecodeError {
  enum class Kind {
    UnexpectedEnd,
    VarintTooLong,
    InvalidWireType,
    InvalidFieldNumber,
    WireTypeMismatch,
    InvalidUtf8,
    RecursionLimit,
    InvalidEndGroup,
  };
  Kind kind = Kind::UnexpectedEnd;
  uint32_t field = 0;     // WireTypeMismatch, InvalidEndGroup
  uint32_t expected = 0;  // WireTypeMismatch
  uint32_t got = 0;       // WireTypeMismatch, InvalidWireType

  // The fixed text, for example "wire type mismatch on field 7: expected 0, got 2".
  std::string message() const;
  bool operator==(const WireDecodeError&) const = default;
};

using UnknownFieldViews = std::vector<std::string_view>;

struct ResourcesView {
  uint32_t cpu_milli = 0;
  uint64_t memory_bytes = 0;
  uint32_t gpu = 0;
  uint64_t ephemeral_storage_bytes = 0;
  UnknownFieldViews unknown_fields;
  bool operator==(const ResourcesView&) const = default;
};

struct ExecuteRequestView {
  std::string_view input;
  std::vector<std::pair<std::string_view, std::string_view>> env;
  std::string_view client_id;
  std::string_view parent_request_id;
  ScriptTypeValue script_type;
  std::string_view working_dir;
  bool stream_stdout = false;
  bool stream_stderr = false;
  std::optional<ResourcesView> resources;
  NetworkModeValue network_mode;
  std::vector<std::string_view> network_allowlist;
  double timeout_s = 0.0;
  UnknownFieldViews unknown_fields;
};

struct HealthRequestView {
  UnknownFieldViews unknown_fields;
  bool operator==(const HealthRequestView&) const = default;
};

struct FetchFileRequestView {
  std::string_view uri;
  std::string_view target_path;
  uint32_t mode = 0;
  bool overwrite = false;
  UnknownFieldViews unknown_fields;
  bool operator==(const FetchFileRequestView&) const = default;
};

struct FetchDirRequestView {
  std::string_view uri;
  std::string_view target_path;
  UnknownFieldViews unknown_fields;
  bool operator==(const FetchDirRequestView&) const = default;
};

struct PutBytesRequestView {
  std::string_view target_path;
  std::string_view data;
  uint32_t mode = 0;
  bool overwrite = false;
  UnknownFieldViews unknown_fields;
  bool operator==(const PutBytesRequestView&) const = default;
};

struct GetBytesRequestView {
  std::string_view source_path;
  uint64_t max_bytes = 0;
  UnknownFieldViews unknown_fields;
  bool operator==(const GetBytesRequestView&) const = default;
};

// Views compare by content; timeout_s compares by bit pattern so NaN equals itself.
bool operator==(const ExecuteRequestView& a, const ExecuteRequestView& b);

// Decoders: a fresh default view filled from `bytes`. An empty buffer is the default view.
Result<ExecuteRequestView, WireDecodeError> decode_execute_request_view(std::string_view bytes,
                                                                        int budget = kRecursionBudget);
Result<HealthRequestView, WireDecodeError> decode_health_request_view(std::string_view bytes,
                                                                      int budget = kRecursionBudget);
Result<FetchFileRequestView, WireDecodeError> decode_fetch_file_request_view(
    std::string_view bytes, int budget = kRecursionBudget);
Result<FetchDirRequestView, WireDecodeError> decode_fetch_dir_request_view(std::string_view bytes,
                                                                           int budget = kRecursionBudget);
Result<PutBytesRequestView, WireDecodeError> decode_put_bytes_request_view(std::string_view bytes,
                                                                           int budget = kRecursionBudget);
Result<GetBytesRequestView, WireDecodeError> decode_get_bytes_request_view(std::string_view bytes,
                                                                           int budget = kRecursionBudget);

// Merge the fields found in `bytes` into an existing view (later values win, resources merge).
// On error the view is left partly filled and must not be used.
Status<WireDecodeError> merge_execute_request_view(ExecuteRequestView& view, std::string_view bytes,
                                                   int budget);
Status<WireDecodeError> merge_resources_view(ResourcesView& view, std::string_view bytes, int budget);

// Owned copies of views (used to re-encode a view, for example in round-trip checks).
Resources to_owned(const ResourcesView& v);
ExecuteRequest to_owned(const ExecuteRequestView& v);
HealthRequest to_owned(const HealthRequestView& v);
FetchFileRequest to_owned(const FetchFileRequestView& v);
FetchDirRequest to_owned(const FetchDirRequestView& v);
PutBytesRequest to_owned(const PutBytesRequestView& v);
GetBytesRequest to_owned(const GetBytesRequestView& v);

}  // namespace sandbox::wire
