#pragma once
// Protocol-buffers writers of the sandbox.v2 messages.
//
// Contract: each encode_* returns the complete encoding in a string allocated once at its exact
// size (no allocation for an empty message). Fields go out in field-number order; scalars, texts
// and bytes only when not the default (timeout_s when its bit pattern is not zero, so -0.0 is
// written); present sub-messages and the set member of ExecuteResponse.event always; unknown fields
// last, unchanged. Encoding never fails. Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace sandbox::wire {

// Lengths of nested messages for one encoding: the size pass reserves an entry before sizing a
// nested message (pre-order) and fills it in; the write pass reads them back in the same order.
// Sixteen entries live in place, more spill into an owned list.
class LengthCache {
 public:
  size_t reserve() {
    size_t i = count_++;
    if (i >= kInline) overflow_.push_back(0);
    return i;
  }
  void set(size_t i, uint64_t len) { slot(i) = len; }
  // The next entry in pre-order; reading more than was reserved is a fault of the writer.
  uint64_t next() { return slot(cursor_++); }
  size_t size() const { return count_; }

 private:
  static constexpr size_t kInline = 16;
  uint64_t& slot(size_t i) { return i < kInline ? inline_[i] : overflow_.at(i - kInline); }
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> overflow_;
  size_t count_ = 0;
  size_t cursor_ = 0;
};

// Exact encoded lengths, without any enclosing tag or length. Lengths are 64-bit so that a large
// payload can never wrap; the RPC framing decides what it can carry.
uint64_t resources_encoded_len(const Resources& m);
uint64_t get_bytes_response_encoded_len(const GetBytesResponse& m);
uint64_t session_info_encoded_len(const SessionInfo& m, LengthCache& cache);
uint64_t health_response_encoded_len(const HealthResponse& m, LengthCache& cache);
uint64_t execute_response_encoded_len(const ExecuteResponse& m, LengthCache& cache);
uint64_t execute_request_encoded_len(const ExecuteRequest& m, LengthCache& cache);
uint64_t termination_encoded_len(const Termination& m);
uint64_t put_bytes_response_encoded_len(const PutBytesResponse& m);
uint64_t fetch_file_response_encoded_len(const FetchFileResponse& m);
uint64_t fetch_dir_response_encoded_len(const FetchDirResponse& m);

// Appends the fields of a Resources (no enclosing tag or length) to `out`.
void encode_resources(const Resources& m, std::string& out);

// Whole messages.
std::string encode_resources(const Resources& m);
std::string encode_execute_response(const ExecuteResponse& m);
std::string encode_session_info(const SessionInfo& m);
std::string encode_termination(const Termination& m);
std::string encode_health_response(const HealthResponse& m);
std::string encode_put_bytes_response(const PutBytesResponse& m);
std::string encode_fetch_file_response(const FetchFileResponse& m);
std::string encode_get_bytes_response(const GetBytesResponse& m);
std::string encode_fetch_dir_response(const FetchDirResponse& m);

// Requests: used to re-encode a JSON request for its view, and by clients and tests.
std::string encode_execute_request(const ExecuteRequest& m);
std::string encode_health_request(const HealthRequest& m);
std::string encode_fetch_file_request(const FetchFileRequest& m);
std::string encode_fetch_dir_request(const FetchDirRequest& m);
std::string encode_put_bytes_request(const PutBytesRequest& m);
std::string encode_get_bytes_request(const GetBytesRequest& m);

}  // namespace sandbox::wire
