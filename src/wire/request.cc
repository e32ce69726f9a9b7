/*
 * Turns a request body into a decoded view paired with the buffer that view borrows from, one
 * entry point per request type. A shared generic routine picks the path by codec. Proto bytes are
 * decoded in place. JSON is first converted to proto bytes, and the view is then decoded from that
 * new buffer. Each public function only chooses the view decoder and JSON converter for its
 * message.
 */
#include "wire/request.h"

#include "wire/json.h"

namespace sandbox::wire {

namespace {

template <class View, class Decode, class JsonToProto>
Result<DecodedRequest<View>, RequestDecodeError> decode(Body body, Codec codec, Decode decode_view,
                                                        JsonToProto json_to_proto) {
  using E = RequestDecodeError;
  // A null body is read as an empty string, and an empty buffer decodes to the default view, so a
  // missing body is not an error here.
  if (!body) body = std::make_shared<const std::string>();
  if (codec == Codec::Proto) {
    // The view is decoded straight from the caller's bytes, and `body` is stored in the result so
    // the borrowed string_views stay valid as long as the result does.
    auto v = decode_view(*body, kRecursionBudget);
    if (!v) return unexpected(E{E::Code::InvalidArgument, "failed to decode proto request: " + v.error().message()});
    return DecodedRequest<View>{std::move(body), std::move(*v)};
  }
  // The JSON converter yields proto bytes or an error text; its failures are the client's fault
  // and become InvalidArgument.
  auto bytes = json_to_proto(*body);
  if (!bytes) return unexpected(E{E::Code::InvalidArgument, "failed to decode JSON request: " + bytes.error()});
  // The view will never point into the JSON text, so the reference is dropped before the converted
  // buffer is decoded. If this is the last owner, that memory is freed early.
  body.reset();
  // The view must borrow from this heap string, not from the local `bytes`. Moving the shared_ptr
  // into the result leaves the string where it is, so the views stay valid.
  auto owned = std::make_shared<const std::string>(std::move(*bytes));
  auto v = decode_view(*owned, kRecursionBudget);
  // These bytes came from our own converter rather than from the client, so a decode failure here
  // is reported as Internal.
  if (!v) return unexpected(E{E::Code::Internal, "failed to re-encode for view: " + v.error().message()});
  return DecodedRequest<View>{std::move(owned), std::move(*v)};
}

}  // namespace

// Passes the body by move, so the Proto path keeps the caller's buffer without copying it.
Result<DecodedRequest<ExecuteRequestView>, RequestDecodeError> decode_execute_request(Body body, Codec codec) {
  return decode<ExecuteRequestView>(std::move(body), codec, decode_execute_request_view,
                                    execute_request_json_to_proto);
}
Result<DecodedRequest<HealthRequestView>, RequestDecodeError> decode_health_request(Body body, Codec codec) {
  return decode<HealthRequestView>(std::move(body), codec, decode_health_request_view,
                                   health_request_json_to_proto);
}
Result<DecodedRequest<FetchFileRequestView>, RequestDecodeError> decode_fetch_file_request(Body body,
                                                                                         Codec codec) {
  return decode<FetchFileRequestView>(std::move(body), codec, decode_fetch_file_request_view,
                                      fetch_file_request_json_to_proto);
}
Result<DecodedRequest<FetchDirRequestView>, RequestDecodeError> decode_fetch_dir_request(Body body,
                                                                                       Codec codec) {
  return decode<FetchDirRequestView>(std::move(body), codec, decode_fetch_dir_request_view,
                                     fetch_dir_request_json_to_proto);
}
Result<DecodedRequest<PutBytesRequestView>, RequestDecodeError> decode_put_bytes_request(Body body,
                                                                                       Codec codec) {
  return decode<PutBytesRequestView>(std::move(body), codec, decode_put_bytes_request_view,
                                     put_bytes_request_json_to_proto);
}
Result<DecodedRequest<GetBytesRequestView>, RequestDecodeError> decode_get_bytes_request(Body body,
                                                                                       Codec codec) {
  return decode<GetBytesRequestView>(std::move(body), codec, decode_get_bytes_request_view,
                                     get_bytes_request_json_to_proto);
}

}  // namespace sandbox::wire
