/*
 * Adapts the four file-transfer handlers to their method bodies. Each one passes fields of the
 * decoded view straight through and returns the body's RpcError unchanged on failure. Otherwise it
 * moves the reply record's fields into the matching wire response and encodes that response with
 * the codec the call arrived in.
 */
#include "service/file_rpc.h"

#include "service/fetch.h"
#include "service/file_methods.h"
#include "wire/encode.h"
#include "wire/json.h"

namespace sandbox::service {
namespace {

// Picks one of the two encoders by codec; any codec other than Json gets the protobuf encoder.
template <class Message>
std::string encode(const Message& m, rpc::RequestCodec codec, std::string (*proto)(const Message&),
                   std::string (*json)(const Message&)) {
  return codec == rpc::RequestCodec::Json ? json(m) : proto(m);
}

}  // namespace

// The coroutines below pass only references and scalars to the bodies they await: GCC 12
// miscompiles non-trivial temporaries handed to a coroutine from inside another one.

asio::awaitable<rpc::UnaryResult> put_bytes(const SandboxService& service, const rpc::CallContext&,
                                            const wire::PutBytesRequestView& request, rpc::RequestCodec codec) {
  // request.target_path and request.data are views into the request body, which the handler's
  // frame keeps alive until this await finishes.
  auto reply =
      co_await put_bytes_body(service.config, request.target_path, request.data, request.mode, request.overwrite);
  if (!reply) co_return unexpected(std::move(reply).error());
  // Strings are moved rather than copied out of the reply, which is not read again.
  wire::PutBytesResponse m;
  m.target_path = std::move(reply->target_path);
  m.bytes_written = reply->bytes_written;
  m.sha256 = std::move(reply->sha256);
  co_return encode(m, codec, &wire::encode_put_bytes_response, &wire::put_bytes_response_to_json);
}

asio::awaitable<rpc::UnaryResult> get_bytes(const SandboxService& service, const rpc::CallContext&,
                                            const wire::GetBytesRequestView& request, rpc::RequestCodec codec) {
  auto reply = co_await get_bytes_body(service.config, request.source_path, request.max_bytes);
  if (!reply) co_return unexpected(std::move(reply).error());
  wire::GetBytesResponse m;
  m.source_path = std::move(reply->source_path);
  // The data is moved so that a possibly large payload is not copied a second time before
  // encoding.
  m.data = std::move(reply->data);
  m.bytes_read = reply->bytes_read;
  m.sha256 = std::move(reply->sha256);
  co_return encode(m, codec, &wire::encode_get_bytes_response, &wire::get_bytes_response_to_json);
}

asio::awaitable<rpc::UnaryResult> fetch_file(const SandboxService& service, const rpc::CallContext&,
                                             const wire::FetchFileRequestView& request, rpc::RequestCodec codec) {
  auto reply =
      co_await fetch_file_body(service.config, request.uri, request.target_path, request.mode, request.overwrite);
  if (!reply) co_return unexpected(std::move(reply).error());
  wire::FetchFileResponse m;
  m.target_path = std::move(reply->target_path);
  m.bytes_written = reply->bytes_written;
  m.sha256 = std::move(reply->sha256);
  co_return encode(m, codec, &wire::encode_fetch_file_response, &wire::fetch_file_response_to_json);
}

asio::awaitable<rpc::UnaryResult> fetch_dir(const SandboxService& service, const rpc::CallContext&,
                                            const wire::FetchDirRequestView& request, rpc::RequestCodec codec) {
  // FetchDir has no hash; its reply carries a file count instead.
  auto reply = co_await fetch_dir_body(service.config, request.uri, request.target_path);
  if (!reply) co_return unexpected(std::move(reply).error());
  wire::FetchDirResponse m;
  m.target_path = std::move(reply->target_path);
  m.file_count = reply->file_count;
  m.bytes_written = reply->bytes_written;
  co_return encode(m, codec, &wire::encode_fetch_dir_response, &wire::fetch_dir_response_to_json);
}

}  // namespace sandbox::service
