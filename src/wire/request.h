#pragma once
// Request decoding for the RPC handlers: one call turns a request body in either codec into the
// view the method body reads, with the buffer that view borrows from.
//
// Contract: `body` is shared and never modified. For Proto the view borrows from `body`; for Json
// the body is read into the owned request, re-encoded into one exactly sized buffer and decoded
// from there, and the body is no longer referenced. Errors carry their code and complete message:
// "failed to decode proto request: {}" and "failed to decode JSON request: {}" are the client's
// fault (invalid_argument); "failed to re-encode for view: {}" is ours (internal).

#include <memory>
#include <string>

#include "util/result.h"
#include "wire/views.h"

namespace sandbox::wire {

enum class Codec { Proto = 0, Json = 1 };

struct RequestDecodeError {
  enum class Code { InvalidArgument, Internal };
  Code code = Code::InvalidArgument;
  std::string message;
};

// A view together with the bytes it borrows; moving it keeps the view valid.
template <class View>
struct DecodedRequest {
  std::shared_ptr<const std::string> bytes;
  View view;
};

using Body = std::shared_ptr<const std::string>;

Result<DecodedRequest<ExecuteRequestView>, RequestDecodeError> decode_execute_request(Body body, Codec codec);
Result<DecodedRequest<HealthRequestView>, RequestDecodeError> decode_health_request(Body body, Codec codec);
Result<DecodedRequest<FetchFileRequestView>, RequestDecodeError> decode_fetch_file_request(Body body,
                                                                                         Codec codec);
Result<DecodedRequest<FetchDirRequestView>, RequestDecodeError> decode_fetch_dir_request(Body body,
                                                                                       Codec codec);
Result<DecodedRequest<PutBytesRequestView>, RequestDecodeError> decode_put_bytes_request(Body body,
                                                                                       Codec codec);
Result<DecodedRequest<GetBytesRequestView>, RequestDecodeError> decode_get_bytes_request(Body body,
                                                                                       Codec codec);

}  // namespace sandbox::wire
