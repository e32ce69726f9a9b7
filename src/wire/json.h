#pragma once
// proto3 JSON for the sandbox.v2 messages.
//
// Readers: one whole request body in, the owned request out, or the error text, which ends in
// " at line L column C" (line from 1, column = bytes of that line read so far, 0 at its start).
// Accepted: an object under JSON names or proto field names (a field named twice in any spelling
// is "duplicate field `jsonName`"), or an array of the fields in field-number order; unknown
// members are skipped (nesting of what is skipped is bounded); null is the default; only whitespace
// may follow the value. The owned request never holds text that is not UTF-8, so it always
// re-encodes and decodes as a view. Memory use is bounded by the size of the decoded values.
//
// Writers: one compact object, members in field-number order under JSON names, defaults left
// out, present sub-messages and the set oneof member always written, 64-bit integers as quoted
// decimals, bytes as padded standard base64. Unknown fields are not written. Never fail.
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

#include "util/result.h"
#include "wire/messages.h"

namespace sandbox::wire {

Result<ExecuteRequest, std::string> read_execute_request_json(std::string_view json);
Result<HealthRequest, std::string> read_health_request_json(std::string_view json);
Result<FetchFileRequest, std::string> read_fetch_file_request_json(std::string_view json);
Result<FetchDirRequest, std::string> read_fetch_dir_request_json(std::string_view json);
Result<PutBytesRequest, std::string> read_put_bytes_request_json(std::string_view json);
Result<GetBytesRequest, std::string> read_get_bytes_request_json(std::string_view json);

// A JSON request straight to the protocol-buffers bytes of the same request.
Result<std::string, std::string> execute_request_json_to_proto(std::string_view json);
Result<std::string, std::string> health_request_json_to_proto(std::string_view json);
Result<std::string, std::string> fetch_file_request_json_to_proto(std::string_view json);
Result<std::string, std::string> fetch_dir_request_json_to_proto(std::string_view json);
Result<std::string, std::string> put_bytes_request_json_to_proto(std::string_view json);
Result<std::string, std::string> get_bytes_request_json_to_proto(std::string_view json);

std::string execute_response_to_json(const ExecuteResponse& m);
std::string health_response_to_json(const HealthResponse& m);
std::string put_bytes_response_to_json(const PutBytesResponse& m);
std::string fetch_file_response_to_json(const FetchFileResponse& m);
std::string get_bytes_response_to_json(const GetBytesResponse& m);
std::string fetch_dir_response_to_json(const FetchDirResponse& m);
// Requests too, for clients and tests (same writing rules; enums by name when known).
std::string execute_request_to_json(const ExecuteRequest& m);

// Appends `s` as a JSON string (quotes included); bytes that are not UTF-8 become U+FFFD, so the
// output always parses.
void append_json_string(std::string& out, std::string_view s);

// Writes `"name":{...}` into an enclosing object whose opening brace is already in `out`,
// preceded by a comma unless `first`.
void write_resources_json(std::string& out, std::string_view name, const Resources& m, bool first);

}  // namespace sandbox::wire
