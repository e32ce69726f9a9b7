/*
 * Tests for the RPC protocol helpers: mapping a content type to a protocol and codec, parsing
 * Connect and gRPC timeouts, and rendering errors as JSON, percent-encoded text or gRPC-Web
 * trailers. They also cover splitting length-prefixed envelopes, compressing and negotiating
 * encodings, and deriving size limits. Each test feeds literal inputs to one free function and
 * compares exact outputs, including error texts, so a change to wording or limits shows up here.
 */
#include "rpc/protocol.h"

#include <gtest/gtest.h>

#include "rpc/compression.h"
#include "rpc/server.h"
#include "util/utf8.h"

namespace sandbox::rpc {
namespace {

TEST(ContentType, ChoosesProtocolAndCodec) {
  struct Case {
    const char* value;
    std::optional<Protocol> protocol;
    RequestCodec codec;
  };
  // Matching ignores case and any parameters after a semicolon; an unsupported subtype or the text
  // form gives nullopt, and the codec column is then unused.
  const Case cases[] = {
      {"application/proto", Protocol::ConnectUnary, RequestCodec::Proto},
      {"application/json; charset=utf-8", Protocol::ConnectUnary, RequestCodec::Json},
      {"Application/JSON", Protocol::ConnectUnary, RequestCodec::Json},
      {"application/connect+proto", Protocol::ConnectStream, RequestCodec::Proto},
      {"application/connect+json", Protocol::ConnectStream, RequestCodec::Json},
      {"application/grpc", Protocol::Grpc, RequestCodec::Proto},
      {"application/grpc+proto", Protocol::Grpc, RequestCodec::Proto},
      {"application/grpc+json", Protocol::Grpc, RequestCodec::Json},
      {"application/grpc-web", Protocol::GrpcWeb, RequestCodec::Proto},
      {"application/grpc-web+json", Protocol::GrpcWeb, RequestCodec::Json},
      {"application/grpc-web-text", std::nullopt, RequestCodec::Proto},
      {"application/grpc+xml", std::nullopt, RequestCodec::Proto},
      {"text/plain", std::nullopt, RequestCodec::Proto},
      {"", std::nullopt, RequestCodec::Proto},
  };
  for (const auto& c : cases) {
    auto ct = parse_content_type(c.value);
    ASSERT_EQ(ct.has_value(), c.protocol.has_value()) << c.value;
    if (ct) {
      EXPECT_EQ(ct->protocol, *c.protocol) << c.value;
      EXPECT_EQ(ct->codec, c.codec) << c.value;
    }
  }
}

TEST(Timeouts, ConnectAndGrpcForms) {
  using namespace std::chrono;
  EXPECT_EQ(parse_connect_timeout("250"), milliseconds(250));
  EXPECT_EQ(parse_connect_timeout("9999999999"), milliseconds(9999999999));
  // Refused inputs: empty, zero, a minus sign, a decimal point, eleven digits, a leading space and
  // a unit suffix; ten digits, as above, are accepted.
  for (const char* bad : {"", "0", "-1", "1.5", "12345678901", " 5", "5ms"}) {
    EXPECT_FALSE(parse_connect_timeout(bad)) << bad;
  }
  // gRPC timeouts are at most eight digits followed by a case-sensitive unit: H, M and S for
  // hours, minutes and seconds, and m, u and n for milli-, micro- and nanoseconds.
  EXPECT_EQ(parse_grpc_timeout("2H"), hours(2));
  EXPECT_EQ(parse_grpc_timeout("3M"), minutes(3));
  EXPECT_EQ(parse_grpc_timeout("10S"), seconds(10));
  EXPECT_EQ(parse_grpc_timeout("100m"), milliseconds(100));
  EXPECT_EQ(parse_grpc_timeout("7u"), microseconds(7));
  EXPECT_EQ(parse_grpc_timeout("99999999n"), nanoseconds(99999999));
  // Too far to represent: capped, never wrapped into a deadline in the past.
  EXPECT_EQ(parse_grpc_timeout("99999999H"), kMaxTimeout);
  EXPECT_EQ(parse_grpc_timeout("99999999M"), kMaxTimeout);
  // 9999999 minutes comes back exact while 99999999 minutes was capped, so the cap lies between
  // the two.
  EXPECT_EQ(parse_grpc_timeout("9999999M"), minutes(9999999));
  for (const char* bad : {"", "S", "100", "123456789S", "10s", "1.5S", "-1S"}) {
    EXPECT_FALSE(parse_grpc_timeout(bad)) << bad;
  }
}

TEST(ErrorForms, PercentEncodingJsonAndTrailers) {
  EXPECT_EQ(percent_encode("plain text ~"), "plain text ~");
  // The percent sign, the line feed and each byte at or above 0x80 become % with two uppercase hex
  // digits; space and tilde stay as they are.
  EXPECT_EQ(percent_encode("100%\n\xc3\xa9"), "100%25%0A%C3%A9");
  RpcError e{ConnectCode::InvalidArgument, "bad \"x\"\\\n\x01"};
  EXPECT_EQ(connect_error_json(e), R"({"code":"invalid_argument","message":"bad \"x\"\\\n\u0001"})");
  EXPECT_EQ(connect_error_json({ConnectCode::Internal, ""}), R"({"code":"internal"})");
  EXPECT_EQ(connect_end_stream_json(nullptr), "{}");
  EXPECT_EQ(connect_end_stream_json(&e).rfind(R"({"error":{"code":"invalid_argument",)", 0), 0u);
  // A null error means success: grpc-status 0 and no grpc-message line.
  EXPECT_EQ(grpc_web_trailer_block(nullptr), "grpc-status: 0\r\n");
  RpcError d{ConnectCode::DeadlineExceeded, "late 100%"};
  EXPECT_EQ(grpc_web_trailer_block(&d), "grpc-status: 4\r\ngrpc-message: late 100%25\r\n");
}

TEST(ErrorForms, JsonErrorBodiesAreAlwaysUtf8) {
  // Error texts can carry raw bytes of the request (a path, a header value); JSON cannot, so each
  // byte that does not begin a valid sequence becomes U+FFFD, and valid sequences stay as they are.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\xff\xfe", "a" + r + r},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc3", r},                          // cut short at the end
      {"\xe2\x82x", r + r + "x"},           // cut short before an ASCII byte
      {"\xc0\xaf", r + r},                  // overlong
      {"\xed\xa0\x80", r + r + r},          // a surrogate
  };
  for (const auto& c : cases) {
    std::string json = connect_error_json({ConnectCode::NotFound, c.in});
    EXPECT_TRUE(is_valid_utf8(json)) << json;
    EXPECT_EQ(json, R"({"code":"not_found","message":")" + c.out + R"("})") << c.in;
  }
}

TEST(Envelopes, RoundTripAndFramingFaults) {
  std::string body;
  // Each envelope is a five-byte header, one flag byte and a four-byte length, followed by the
  // payload, so the two envelopes take 8 + 5 = 13 bytes.
  append_envelope(body, 0, "abc");
  append_envelope(body, kFlagCompressed, "");
  ASSERT_EQ(body.size(), 13u);
  auto envs = split_envelopes(body);
  ASSERT_TRUE(envs.ok());
  ASSERT_EQ(envs->size(), 2u);
  EXPECT_EQ((*envs)[0].payload, "abc");
  EXPECT_EQ((*envs)[1].flags, kFlagCompressed);
  EXPECT_TRUE(split_envelopes("")->empty());
  // Three bytes cannot hold a header; in the second case the length field reads 4294967295 while
  // only two payload bytes follow.
  EXPECT_EQ(split_envelopes(std::string("\0\0\0", 3)).error(), "incomplete envelope: 3 of 5 header bytes");
  EXPECT_EQ(split_envelopes(std::string("\0\xff\xff\xff\xff" "ab", 7)).error(),
            "incomplete envelope: 2 of 4294967295 payload bytes");
}

TEST(Compression, RoundTripsAndNegotiation) {
  // The input is highly repetitive, so gzip and zstd must shrink it to under a tenth of its size.
  std::string data(200000, 'q');
  data += "tail";
  for (Encoding e : {Encoding::Gzip, Encoding::Zstd, Encoding::Identity}) {
    std::string z = compress(e, data);
    if (e != Encoding::Identity) {
      EXPECT_LT(z.size(), data.size() / 10);
    }
    auto back = decompress(e, z, data.size());
    ASSERT_TRUE(back.ok()) << encoding_name(e);
    EXPECT_EQ(*back, data);
    // One byte under the real size is too small a limit.
    auto small = decompress(e, z, data.size() - 1);
    ASSERT_FALSE(small.ok());
    EXPECT_TRUE(small.error().too_large);
    EXPECT_GT(small.error().size, data.size() - 1);
  }
  EXPECT_EQ(*decompress(Encoding::Gzip, compress(Encoding::Gzip, ""), 0), "");

  EXPECT_EQ(parse_encoding(" GZIP "), Encoding::Gzip);
  EXPECT_EQ(parse_encoding("identity"), Encoding::Identity);
  EXPECT_FALSE(parse_encoding("br"));
  // The expectations show that the second argument is chosen when the header lists it. Otherwise
  // the first listed encoding that parse_encoding knows wins, q=0 excludes an entry, and an empty
  // header gives Identity.
  EXPECT_EQ(negotiate_encoding("br, zstd, gzip", Encoding::Gzip), Encoding::Gzip);
  EXPECT_EQ(negotiate_encoding("br, zstd, gzip", Encoding::Identity), Encoding::Zstd);
  EXPECT_EQ(negotiate_encoding("identity", Encoding::Gzip), Encoding::Identity);
  EXPECT_EQ(negotiate_encoding("gzip;q=0, zstd;q=0.5", Encoding::Gzip), Encoding::Zstd);
  EXPECT_EQ(negotiate_encoding("", Encoding::Zstd), Encoding::Identity);
}

TEST(Compression, CorruptAndTruncatedInputFails) {
  std::string z = compress(Encoding::Gzip, std::string(5000, 'x'));
  for (Encoding e : {Encoding::Gzip, Encoding::Zstd}) {
    std::string good = compress(e, std::string(5000, 'x'));
    // There are three corruptions per encoding: bytes that are not a stream, the first half of a
    // valid stream, and a valid stream with bytes appended.
    for (const std::string& bad : {std::string("garbage"), good.substr(0, good.size() / 2), good + "extra"}) {
      auto r = decompress(e, bad, 1 << 20);
      if (e == Encoding::Zstd && bad == good + "extra") continue;  // zstd reads the extra bytes as a new frame
      ASSERT_FALSE(r.ok()) << encoding_name(e) << " " << bad.size();
      EXPECT_FALSE(r.error().too_large);
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(BodyLimit, FollowsThePutCap) {
  // A cap of 0 means no limit. Otherwise the expected limit is the cap plus 4 MiB, in bytes,
  // saturating at UINT64_MAX: 1 gives 5 × 1048576 = 5242880, while 17592186044412 + 4 = 2^44 MiB
  // is 2^64 bytes and saturates.
  EXPECT_EQ(body_limit_for_put_cap(0), UINT64_MAX);
  EXPECT_EQ(body_limit_for_put_cap(1), 5242880u);
  EXPECT_EQ(body_limit_for_put_cap(64), 68u * 1048576);
  EXPECT_EQ(body_limit_for_put_cap(17592186044411ull), UINT64_MAX - 1048576 + 1);
  EXPECT_EQ(body_limit_for_put_cap(17592186044412ull), UINT64_MAX);
  EXPECT_EQ(body_limit_for_put_cap(uint64_t{1} << 44), UINT64_MAX);
  EXPECT_EQ(body_limit_for_put_cap(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace sandbox::rpc

namespace sandbox::rpc {
namespace {

TEST(ResponseSize, RefusedBeyondWhatAnEnvelopeCanCarry) {
  // The bounds are the largest value a four-byte envelope length can hold and one past it.
  EXPECT_FALSE(check_response_size(0).has_value());
  EXPECT_FALSE(check_response_size(0xFFFFFFFFull).has_value());
  auto e = check_response_size(0x100000000ull);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, ConnectCode::ResourceExhausted);
  EXPECT_EQ(e->message, "response message size 4294967296 exceeds limit 4294967295");
}

}  // namespace
}  // namespace sandbox::rpc
