/*
 * Tests the RPC handler layer: request bodies encoded in JSON or proto are decoded into views,
 * passed to put_bytes, get_bytes, fetch_file or fetch_dir on a SandboxService, and the returned
 * bytes are compared with the expected response encoded in the same codec. The service config
 * points both work_dir and fetch_root at a temporary root, with 1 MiB put and get caps. Error
 * cases build views directly, skipping decoding, to show that codes and messages from the method
 * layer pass through unchanged.
 */
#include "service/file_rpc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fs_fixture.h"
#include "service/sha256.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/request.h"

namespace sandbox::service {
namespace {

using testing::run_sync;
using testing::TempDir;

// The handler path: a request body in either codec, decoded into its view, the method, and the
// response bytes in the same codec.
class FileRpc : public ::testing::Test {
 protected:
  TempDir tmp;
  SandboxService service;
  rpc::CallContext ctx;
  std::string root;
  void SetUp() override {
    root = tmp / "root";
    std::filesystem::create_directories(root);
    service.config.work_dir = root;
    service.config.fetch_root = root;
    // 1 << 20 is 1,048,576 bytes, so the payload of (1 << 20) + 1 in
    // ErrorsPassThroughWithTheirCodes goes over it by one byte.
    service.config.max_put_bytes = 1 << 20;
    service.config.max_get_bytes = 1 << 20;
  }
  // Wraps the text in a shared const string, the ownership the wire decoders take for a body.
  static wire::Body body(std::string s) { return std::make_shared<const std::string>(std::move(s)); }
};

TEST_F(FileRpc, PutThenGetInJson) {
  // The JSON uses the camelCase key targetPath with a base64 data field, while the get request
  // uses the snake_case key source_path; both decode. The mode 384 is decimal for octal 0600 (6 ×
  // 64), which the mode check confirms.
  std::string put_json = R"({"targetPath":")" + root + R"(/./j.txt","data":"aGVsbG8=","mode":384})";
  auto put_req = wire::decode_put_bytes_request(body(put_json), wire::Codec::Json);
  ASSERT_TRUE(put_req.ok()) << put_req.error().message;
  auto put = run_sync(put_bytes(service, ctx, put_req->view, rpc::RequestCodec::Json));
  ASSERT_TRUE(put.ok()) << put.error().message;
  wire::PutBytesResponse expect_put;
  expect_put.target_path = root + "/j.txt";
  expect_put.bytes_written = 5;
  expect_put.sha256 = sha256_hex("hello");
  // The response is compared byte for byte with the encoder's output, so field order and
  // formatting must match too.
  EXPECT_EQ(*put, wire::put_bytes_response_to_json(expect_put));
  EXPECT_EQ(testing::mode_of(root + "/j.txt"), 0600u);

  std::string get_json = R"({"source_path":")" + root + R"(/j.txt"})";
  auto get_req = wire::decode_get_bytes_request(body(get_json), wire::Codec::Json);
  ASSERT_TRUE(get_req.ok());
  auto get = run_sync(get_bytes(service, ctx, get_req->view, rpc::RequestCodec::Json));
  ASSERT_TRUE(get.ok()) << get.error().message;
  wire::GetBytesResponse expect_get;
  expect_get.source_path = root + "/j.txt";
  expect_get.data = "hello";
  expect_get.bytes_read = 5;
  expect_get.sha256 = sha256_hex("hello");
  EXPECT_EQ(*get, wire::get_bytes_response_to_json(expect_get));
}

// In proto, requests are made with the encoders and fed back through the decoders. file_count is 1
// because the source directory holds only f.
TEST_F(FileRpc, FetchFileAndDirInProto) {
  testing::write_file(tmp / "src/f", "abc");
  wire::FetchFileRequest ff;
  ff.uri = "file://" + tmp.path() + "/src/f";
  ff.target_path = root + "/copy";
  auto ff_req = wire::decode_fetch_file_request(body(wire::encode_fetch_file_request(ff)), wire::Codec::Proto);
  ASSERT_TRUE(ff_req.ok());
  auto fetched = run_sync(fetch_file(service, ctx, ff_req->view, rpc::RequestCodec::Proto));
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  wire::FetchFileResponse expect_ff;
  expect_ff.target_path = root + "/copy";
  expect_ff.bytes_written = 3;
  expect_ff.sha256 = sha256_hex("abc");
  EXPECT_EQ(*fetched, wire::encode_fetch_file_response(expect_ff));

  wire::FetchDirRequest fd;
  fd.uri = "file://" + tmp.path() + "/src";
  fd.target_path = root + "/tree";
  auto fd_req = wire::decode_fetch_dir_request(body(wire::encode_fetch_dir_request(fd)), wire::Codec::Proto);
  ASSERT_TRUE(fd_req.ok());
  auto walked = run_sync(fetch_dir(service, ctx, fd_req->view, rpc::RequestCodec::Proto));
  ASSERT_TRUE(walked.ok()) << walked.error().message;
  wire::FetchDirResponse expect_fd;
  expect_fd.target_path = root + "/tree";
  expect_fd.file_count = 1;
  expect_fd.bytes_written = 3;
  EXPECT_EQ(*walked, wire::encode_fetch_dir_response(expect_fd));
}

// Views are built directly without a decoder. An empty GetBytesRequestView fails the path check,
// and an oversized put keeps its InvalidArgument code.
TEST_F(FileRpc, ErrorsPassThroughWithTheirCodes) {
  wire::PutBytesRequestView big;
  std::string payload((1 << 20) + 1, 'x');
  big.data = payload;
  auto capped = run_sync(put_bytes(service, ctx, big, rpc::RequestCodec::Proto));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().code, rpc::ConnectCode::InvalidArgument);
  wire::GetBytesRequestView none;
  auto missing = run_sync(get_bytes(service, ctx, none, rpc::RequestCodec::Json));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, rpc::ConnectCode::Internal);
  EXPECT_EQ(missing.error().message, "source_path required");
}

}  // namespace
}  // namespace sandbox::service
