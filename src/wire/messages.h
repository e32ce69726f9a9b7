#pragma once
// The sandbox.v2 messages as owned records, and the two enums.
//
// Contract: every record default-constructs to the proto3 defaults (0, false, empty, sub-messages
// absent, oneof unset, no unknown fields). Records own all their data. Fields are in field-number
// order; `unknown_fields` holds the raw bytes (tag and payload) of each field the schema does not
// know, in arrival order, and encoders write them back last. Plain values, no threads involved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sandbox::wire {

enum class ScriptType : int32_t {
  SCRIPT_TYPE_UNSPECIFIED = 0,
  SCRIPT_TYPE_PYTHON = 1,
  SCRIPT_TYPE_SHELL = 2,
};

enum class NetworkMode : int32_t {
  NETWORK_MODE_UNSPECIFIED = 0,
  NETWORK_MODE_BLOCKED = 1,
  NETWORK_MODE_OPEN = 2,
  NETWORK_MODE_ALLOWLIST = 3,
};

template <class E>
struct EnumTraits;
template <>
struct EnumTraits<ScriptType> {
  static constexpr uint32_t kMax = 2;
};
template <>
struct EnumTraits<NetworkMode> {
  static constexpr uint32_t kMax = 3;
};

// An enum field as it came off the wire: a known value of E, or a number outside E's table that is
// kept rather than refused, so the reader of the message decides what it means.
template <class E>
class OpenEnum {
 public:
  constexpr OpenEnum() = default;
  constexpr OpenEnum(E value) : number_(static_cast<int32_t>(value)) {}  // NOLINT: implicit
  static constexpr OpenEnum from_number(int32_t n) {
    OpenEnum e;
    e.number_ = n;
    return e;
  }
  // Unsigned comparison makes every negative number unknown.
  constexpr bool known() const { return static_cast<uint32_t>(number_) <= EnumTraits<E>::kMax; }
  // Meaningful only when known().
  constexpr E value() const { return static_cast<E>(number_); }
  constexpr int32_t number() const { return number_; }
  constexpr bool operator==(const OpenEnum& o) const { return number_ == o.number_; }
  constexpr bool operator==(E v) const { return number_ == static_cast<int32_t>(v); }

 private:
  int32_t number_ = 0;
};

using ScriptTypeValue = OpenEnum<ScriptType>;
using NetworkModeValue = OpenEnum<NetworkMode>;

// Value name to number, exact match ("SCRIPT_TYPE_PYTHON"); nullopt for any other text.
std::optional<ScriptType> script_type_from_name(std::string_view name);
std::optional<NetworkMode> network_mode_from_name(std::string_view name);
// Number to value name; empty for a number outside the table.
std::string_view script_type_name(int32_t number);
std::string_view network_mode_name(int32_t number);

using UnknownFields = std::vector<std::string>;

struct Resources {
  uint32_t cpu_milli = 0;
  uint64_t memory_bytes = 0;
  uint32_t gpu = 0;
  uint64_t ephemeral_storage_bytes = 0;
  UnknownFields unknown_fields;
  bool operator==(const Resources&) const = default;
};

struct ExecuteRequest {
  std::string input;
  // Environment pairs in the order they are encoded. The JSON reader keeps each key once (a later
  // member replaces the earlier value in place), so the order is deterministic.
  std::vector<std::pair<std::string, std::string>> env;
  std::string client_id;
  std::string parent_request_id;
  ScriptTypeValue script_type;
  std::string working_dir;
  bool stream_stdout = false;
  bool stream_stderr = false;
  std::optional<Resources> resources;
  NetworkModeValue network_mode;
  std::vector<std::string> network_allowlist;
  double timeout_s = 0.0;
  UnknownFields unknown_fields;
};

struct HealthRequest {
  UnknownFields unknown_fields;
  bool operator==(const HealthRequest&) const = default;
};

struct FetchFileRequest {
  std::string uri;
  std::string target_path;
  uint32_t mode = 0;
  bool overwrite = false;
  UnknownFields unknown_fields;
  bool operator==(const FetchFileRequest&) const = default;
};

struct FetchDirRequest {
  std::string uri;
  std::string target_path;
  UnknownFields unknown_fields;
  bool operator==(const FetchDirRequest&) const = default;
};

struct PutBytesRequest {
  std::string target_path;
  std::string data;
  uint32_t mode = 0;
  bool overwrite = false;
  UnknownFields unknown_fields;
  bool operator==(const PutBytesRequest&) const = default;
};

struct GetBytesRequest {
  std::string source_path;
  uint64_t max_bytes = 0;
  UnknownFields unknown_fields;
  bool operator==(const GetBytesRequest&) const = default;
};

struct SessionInfo {
  std::string version;
  std::string backend;
  std::optional<Resources> resources;
  UnknownFields unknown_fields;
  bool operator==(const SessionInfo&) const = default;
};

struct Termination {
  int32_t exit_code = 0;
  std::string reason;
  uint64_t runtime_ms = 0;
  UnknownFields unknown_fields;
  bool operator==(const Termination&) const = default;
};

// The two byte-string members of the `event` oneof, as distinct types.
struct StdoutChunk {
  std::string data;
  bool operator==(const StdoutChunk&) const = default;
};
struct StderrChunk {
  std::string data;
  bool operator==(const StderrChunk&) const = default;
};

// The `event` oneof: unset, session_info (1), stdout (2), stderr (3) or termination (4).
using ExecuteEvent = std::variant<std::monostate, SessionInfo, StdoutChunk, StderrChunk, Termination>;

struct ExecuteResponse {
  ExecuteEvent event;
  UnknownFields unknown_fields;
  bool operator==(const ExecuteResponse&) const = default;
};

struct HealthResponse {
  std::string version;
  std::string backend;
  std::optional<Resources> resource_ceiling;
  UnknownFields unknown_fields;
  bool operator==(const HealthResponse&) const = default;
};

struct PutBytesResponse {
  std::string target_path;
  uint64_t bytes_written = 0;
  std::string sha256;
  UnknownFields unknown_fields;
  bool operator==(const PutBytesResponse&) const = default;
};

// Same shape as PutBytesResponse, a distinct message on the wire.
struct FetchFileResponse {
  std::string target_path;
  uint64_t bytes_written = 0;
  std::string sha256;
  UnknownFields unknown_fields;
  bool operator==(const FetchFileResponse&) const = default;
};

struct GetBytesResponse {
  std::string source_path;
  std::string data;
  uint64_t bytes_read = 0;
  std::string sha256;
  UnknownFields unknown_fields;
  bool operator==(const GetBytesResponse&) const = default;
};

struct FetchDirResponse {
  std::string target_path;
  int32_t file_count = 0;
  uint64_t bytes_written = 0;
  UnknownFields unknown_fields;
  bool operator==(const FetchDirResponse&) const = default;
};

}  // namespace sandbox::wire
