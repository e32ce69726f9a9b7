/*
 * Unit tests for the protobuf codec. The decoders return views that borrow from the input buffer,
 * and the encoders write owned records. B, field and hex let each case state its exact wire bytes.
 * The decode tests pin the exact error texts, UTF-8 checks on text fields, open enums, last-wins
 * and merging on repeated fields, unknown fields kept as slices, and the group nesting budget. The
 * encode tests check byte-exact output, lengths precomputed into a LengthCache, and a round trip
 * through to_owned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "wire/encode.h"
#include "wire/views.h"

namespace sandbox::wire {
namespace {

// Taking ints lets bytes above 0x7f be listed without casts; each value is narrowed to char.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Tag byte, varint length, payload.
std::string field(int tag, const std::string& payload) {
  // The tag is one byte, so only field numbers up to 15 fit.
  std::string s(1, static_cast<char>(tag));
  size_t n = payload.size();
  // The length is a base-128 varint, low group first with the high bit marking continuation. For
  // example, 300 is written as ac 02.
  while (n >= 0x80) {
    s.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  s.push_back(static_cast<char>(n));
  return s + payload;
}

// Folding success into "ok" lets a table hold both passing rows and error texts, compared with one
// EXPECT.
std::string decode_error(std::string_view bytes) {
  auto r = decode_execute_request_view(bytes);
  return r ? std::string("ok") : r.error().message();
}

// A zero-length body decodes to the all-default view of every request type. resources stays absent
// rather than present with default values.
TEST(WireDecode, EmptyBodyIsTheDefaultViewOfEveryRequest) {
  auto e = decode_execute_request_view("");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ExecuteRequestView{});
  EXPECT_FALSE(e->resources.has_value());
  EXPECT_TRUE(decode_health_request_view(""));
  EXPECT_EQ(*decode_fetch_file_request_view(""), FetchFileRequestView{});
  EXPECT_EQ(*decode_fetch_dir_request_view(""), FetchDirRequestView{});
  EXPECT_EQ(*decode_put_bytes_request_view(""), PutBytesRequestView{});
  EXPECT_EQ(*decode_get_bytes_request_view(""), GetBytesRequestView{});
}

// A tag byte is field number << 3 | wire type, so 0x3a is field 7 with type 2, and 0x80 0x01 is a
// two-byte tag for field 16 with type 0. A varint of more than ten bytes, or whose tenth byte
// carries more than the one bit left (0x02), is refused. A length prefix beyond the remaining
// bytes reports end of buffer.
TEST(WireDecode, MalformedInputGivesTheFixedTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {B({0x0a, 0x05, 'a', 'b', 'c'}), "unexpected end of buffer"},
      {B({0x32, 0x02, 0xff, 0xfe}), "invalid UTF-8 in string field"},
      {B({0x3a, 0x00}), "wire type mismatch on field 7: expected 0, got 2"},
      {B({0x80, 0x01, 0x00}), "wire type mismatch on field 16: expected 1, got 0"},
      {B({0x81, 0x01, 0, 0, 0, 0, 0, 0, 0x3e}), "unexpected end of buffer"},
      {B({0x0f}), "invalid wire type: 7"},
      {B({0x0e}), "invalid wire type: 6"},
      {B({0x00}), "invalid field number"},
      {B({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid field number"},  // tag 2^32
      {B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "varint exceeded maximum length of 10 bytes"},
      {B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "varint exceeded maximum length of 10 bytes"},
      {B({0x28, 0xff}), "unexpected end of buffer"},
      {B({0x0a}), "unexpected end of buffer"},
      {B({0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f}), "unexpected end of buffer"},  // huge length
      {B({0x4c}), "invalid wire type: 4"},                                  // bare end-group, field 9
      {B({0x4b, 0x54}), "invalid end-group tag: field number 10"},           // group 9 closed as 10
      {B({0x4b}), "unexpected end of buffer"},
      {B({0x4d, 1, 2}), "unexpected end of buffer"},                         // fixed32 cut short
      {B({0x12, 0x03, 0x0a, 0x01, 0xff}), "invalid UTF-8 in string field"},  // env key
      {B({0x12, 0x02, 0x10, 0x00}), "wire type mismatch on field 2: expected 2, got 0"},
      {B({0x12, 0x02, 0x08, 0x00}), "wire type mismatch on field 1: expected 2, got 0"},
      {B({0x52, 0x02, 0x08}), "unexpected end of buffer"},                   // resources cut
      {B({0x52, 0x01, 0x0a}), "wire type mismatch on field 1: expected 0, got 2"},
      {B({0x7a, 0x01, 0xc0}), "invalid UTF-8 in string field"},
      {B({0x0b}), "wire type mismatch on field 1: expected 2, got 3"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the offending bytes when a row fails.
    EXPECT_EQ(decode_error(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

// Field 1 (input) is bytes and takes 0xff 0xfe as is, while field 6 (working_dir) is text and is
// checked. In PutBytesRequest, field 2 carries unchecked bytes and field 1 a checked string.
TEST(WireDecode, Utf8IsCheckedOnTextFieldsOnly) {
  std::string raw = B({0x0a, 0x02, 0xff, 0xfe});
  auto v = decode_execute_request_view(raw);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->input, B({0xff, 0xfe}));
  EXPECT_TRUE(decode_put_bytes_request_view(B({0x12, 0x01, 0x80})));
  EXPECT_FALSE(decode_put_bytes_request_view(B({0x0a, 0x01, 0x80})));
  // Surrogates, overlong forms and code points above U+10FFFF are not UTF-8.
  for (auto bad : {B({0xed, 0xa0, 0x80}), B({0xc0, 0xaf}), B({0xe0, 0x80, 0xaf}), B({0xf4, 0x90, 0x80, 0x80}),
                   B({0xe2, 0x82})}) {
    std::string msg = field(0x32, bad);
    EXPECT_EQ(decode_error(msg), "invalid UTF-8 in string field");
  }
  std::string good = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 plain ascii text";
  std::string good_msg = field(0x32, good);
  auto g = decode_execute_request_view(good_msg);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->working_dir, good);
}

// Open enums keep whatever number arrives. -1, sent as a ten-byte varint, and 7, outside the known
// values, both decode; known() tells them apart from listed values.
TEST(WireDecode, EnumsKeepUnknownNumbers) {
  auto minus_one = decode_execute_request_view(
      B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ASSERT_TRUE(minus_one);
  EXPECT_FALSE(minus_one->script_type.known());
  EXPECT_EQ(minus_one->script_type.number(), -1);

  auto seven = decode_execute_request_view(B({0x28, 0x07, 0x70, 0x03}));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->script_type.known());
  EXPECT_EQ(seven->script_type.number(), 7);
  EXPECT_TRUE(seven->network_mode.known());
  EXPECT_EQ(seven->network_mode.value(), NetworkMode::NETWORK_MODE_ALLOWLIST);

  // 2^32 + 1 keeps its low 32 bits: the known value 1.
  auto wrapped = decode_execute_request_view(B({0x28, 0x81, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->script_type.known());
  EXPECT_EQ(wrapped->script_type.value(), ScriptType::SCRIPT_TYPE_PYTHON);
}

// Repeated scalar and string fields keep the last value: working_dir ends as "b" and stream_stdout
// as 0. Two resources messages merge field by field. env stays a list in arrival order, duplicates
// included. An entry with no value gets "", and inside one entry the last key wins ("y") while the
// unknown field 3 is dropped without reaching unknown_fields. Empty allowlist strings are kept as
// entries.
TEST(WireDecode, RepeatedFieldsLastWinsAndResourcesMerge) {
  std::string bytes = B({0x32, 0x01, 'a', 0x32, 0x01, 'b', 0x38, 0x05, 0x38, 0x00,  // working_dir, stdout
                         0x52, 0x03, 0x08, 0xf4, 0x03,                            // resources cpu 500
                         0x52, 0x02, 0x18, 0x01,                                  // resources gpu 1
                         0x12, 0x06, 0x0a, 0x01, 'K', 0x12, 0x01, '1',            // env K=1
                         0x12, 0x06, 0x0a, 0x01, 'K', 0x12, 0x01, '2',            // env K=2
                         0x12, 0x03, 0x0a, 0x01, 'O',                             // key only
                         0x12, 0x0a, 0x0a, 0x01, 'x', 0x0a, 0x01, 'y', 0x18, 0x01, 0x12, 0x00,
                         0x7a, 0x00, 0x7a, 0x01, 'h'});
  auto v = decode_execute_request_view(bytes);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->working_dir, "b");
  EXPECT_FALSE(v->stream_stdout);
  ASSERT_TRUE(v->resources);
  EXPECT_EQ(v->resources->cpu_milli, 500u);
  EXPECT_EQ(v->resources->gpu, 1u);
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(v->env, (std::vector<P>{{"K", "1"}, {"K", "2"}, {"O", ""}, {"y", ""}}));
  EXPECT_EQ(v->network_allowlist, (std::vector<std::string_view>{"", "h"}));
  EXPECT_TRUE(v->unknown_fields.empty());
}

// Decoded strings point into bytes itself: input starts at offset 2, after its tag and length, and
// client_id at offset 7. bytes must outlive the view.
TEST(WireDecode, ViewsBorrowFromTheBuffer) {
  std::string bytes = B({0x0a, 0x03, 'a', 'b', 'c', 0x1a, 0x02, 'i', 'd'});
  auto v = decode_execute_request_view(bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->input.data(), bytes.data() + 2);
  EXPECT_EQ(v->client_id.data(), bytes.data() + 7);
}

// Unknown fields of every wire type are kept as raw slices, tags included, in wire order, even
// with a known field between them. A group is kept whole through its matching end tag, nested
// groups and all.
TEST(WireDecode, UnknownFieldsAreKeptAsSlicesInArrivalOrder) {
  std::string f9 = B({0x48, 0x96, 0x01});                            // varint
  std::string f11 = B({0x59, 1, 2, 3, 4, 5, 6, 7, 8});               // fixed64
  std::string f12 = B({0x62, 0x02, 'z', 'z'});                       // bytes
  std::string f13 = B({0x6d, 1, 2, 3, 4});                           // fixed32
  std::string f99 = B({0x9b, 0x06, 0x08, 0x01, 0x0b, 0x0c, 0x9c, 0x06});  // group with nested group
  std::string bytes = f9 + B({0x38, 0x01}) + f11 + f12 + f13 + f99;
  auto v = decode_execute_request_view(bytes);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->stream_stdout);
  EXPECT_EQ(v->unknown_fields, (UnknownFieldViews{f9, f11, f12, f13, f99}));
  // Every field of HealthRequest is unknown.
  std::string health = f12 + f9;
  auto h = decode_health_request_view(health);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->unknown_fields, (UnknownFieldViews{f12, f9}));
  // A truncated unknown length-delimited field is still an error, even for a message with no known
  // fields.
  EXPECT_EQ(decode_health_request_view(B({0x62, 0x05})).error().message(), "unexpected end of buffer");
  // Unknown fields inside resources belong to the resources view.
  std::string with_resources = B({0x52, 0x03, 0x48, 0x96, 0x01});
  auto r = decode_execute_request_view(with_resources);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resources->unknown_fields, (UnknownFieldViews{f9}));
}

// depth start tags for field 9 followed by as many end tags give depth levels of group nesting.
std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += B({0x4b});  // start group, field 9
  for (int i = 0; i < depth; ++i) s += B({0x4c});  // end group, field 9
  return s;
}

// One hundred levels decode and one hundred and one do not. Entering a nested message counts
// against the same budget, so 100 groups inside resources reach 101.
TEST(WireDecode, GroupNestingHasABudgetOfOneHundred) {
  EXPECT_TRUE(decode_execute_request_view(nested_groups(100)));
  EXPECT_EQ(decode_error(nested_groups(101)), "recursion limit exceeded");
  EXPECT_EQ(decode_health_request_view(nested_groups(101)).error().message(), "recursion limit exceeded");
  // Inside resources one level is already spent.
  std::string inner = nested_groups(100);
  std::string wrapped = field(0x52, inner);
  EXPECT_EQ(decode_error(wrapped), "recursion limit exceeded");
}

// 0xa4 0x03 is the varint 36 + 3*128 = 420, which is 0644 in octal. The ten-byte all-ones varint
// fills max_bytes with UINT64_MAX. Field 2 of FetchDirRequest must be length-delimited, so a
// varint there fails.
TEST(WireDecode, UnaryRequests) {
  std::string fetch = B({0x0a, 0x01, 'u', 0x12, 0x02, '/', 'p', 0x18, 0xa4, 0x03, 0x20, 0x02});
  auto f = decode_fetch_file_request_view(fetch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uri, "u");
  EXPECT_EQ(f->target_path, "/p");
  EXPECT_EQ(f->mode, 0644u);
  EXPECT_TRUE(f->overwrite);
  auto g = decode_get_bytes_request_view(B({0x0a, 0x01, '/', 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->max_bytes, std::numeric_limits<uint64_t>::max());
  // u32 fields keep the low 32 bits of a wider varint.
  auto p = decode_put_bytes_request_view(B({0x18, 0x81, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, 1u);
  EXPECT_EQ(decode_fetch_dir_request_view(B({0x10, 0x01})).error().message(),
            "wire type mismatch on field 2: expected 2, got 0");
}

// Gives lowercase two-digit hex separated by spaces, so byte-exact expectations read as dumps.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Default values are not written. A timeout of 0.0 encodes to nothing, but -0.0 has its sign bit
// set and is written as fixed64 field 16. 4000 encodes as a0 1f (32 | 0x80, then 31). A set oneof
// member is written even when empty ("12 00", "22 00"), while an unset oneof or a missing
// resource_ceiling gives no bytes. A negative int32 is sign-extended to ten varint bytes, so
// exit_code -1 makes an 11-byte Termination body.
TEST(WireEncode, ByteExactExamples) {
  Resources r;
  r.cpu_milli = 4000;
  r.memory_bytes = 1073741824;
  EXPECT_EQ(hex(encode_resources(r)), "08 a0 1f 10 80 80 80 80 04");
  EXPECT_EQ(resources_encoded_len(r), 9u);

  ExecuteRequest q;
  q.timeout_s = 30.0;
  EXPECT_EQ(hex(encode_execute_request(q)), "81 01 00 00 00 00 00 00 3e 40");
  q.timeout_s = -0.0;
  EXPECT_EQ(hex(encode_execute_request(q)), "81 01 00 00 00 00 00 00 00 80");
  q.timeout_s = 0.0;
  EXPECT_EQ(encode_execute_request(q), "");

  ExecuteResponse empty_stdout;
  empty_stdout.event = StdoutChunk{};
  EXPECT_EQ(hex(encode_execute_response(empty_stdout)), "12 00");
  ExecuteResponse empty_stderr;
  empty_stderr.event = StderrChunk{"x"};
  EXPECT_EQ(hex(encode_execute_response(empty_stderr)), "1a 01 78");

  ExecuteResponse term;
  term.event = Termination{};
  EXPECT_EQ(hex(encode_execute_response(term)), "22 00");
  std::get<Termination>(term.event).exit_code = -1;
  EXPECT_EQ(hex(encode_execute_response(term)), "22 0b 08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(termination_encoded_len(std::get<Termination>(term.event)), 11u);
  Termination ran;
  ran.runtime_ms = 5;
  EXPECT_EQ(hex(encode_termination(ran)), "18 05");

  HealthResponse h;
  h.resource_ceiling = Resources{};
  EXPECT_EQ(hex(encode_health_response(h)), "1a 00");
  EXPECT_EQ(encode_health_response(HealthResponse{}), "");
  EXPECT_EQ(encode_execute_response(ExecuteResponse{}), "");

  ExecuteResponse info;
  info.event = SessionInfo{"0.0.1", "none", Resources{1, 0, 0, 0, {}}, {}};
  EXPECT_EQ(hex(encode_execute_response(info)),
            "0a 11 0a 05 30 2e 30 2e 31 12 04 6e 6f 6e 65 1a 02 08 01");

  FetchDirResponse d;
  d.file_count = -1;
  EXPECT_EQ(fetch_dir_response_encoded_len(d), 11u);
}

// Unknown fields are written after all known fields, in stored order, both at top level and inside
// resource_ceiling. The precomputed length equals the output size, and only the one nested message
// takes a cache entry.
TEST(WireEncode, UnknownFieldsGoLastAndLengthsAreExact) {
  HealthResponse h;
  h.version = "v";
  h.unknown_fields = {B({0x48, 0x01}), B({0x62, 0x00})};
  h.resource_ceiling = Resources{0, 0, 2, 0, {B({0x48, 0x07})}};
  LengthCache cache;
  uint64_t n = health_response_encoded_len(h, cache);
  std::string out = encode_health_response(h);
  EXPECT_EQ(out.size(), n);
  EXPECT_EQ(hex(out), "0a 01 76 1a 04 18 02 48 07 48 01 62 00");
  EXPECT_EQ(cache.size(), 1u);
}

// Nested lengths are stored outer-first, in the order the encoder writes nested headers and reads
// them back with next(). Here SessionInfo takes 8 bytes and its Resources 3 (memory 300 as 10 ac
// 02), so the whole message is 10 bytes.
TEST(WireEncode, NestedLengthsAreCachedInPreOrder) {
  ExecuteResponse m;
  m.event = SessionInfo{"v", "", Resources{0, 300, 0, 0, {}}, {}};
  LengthCache cache;
  EXPECT_EQ(execute_response_encoded_len(m, cache), 10u);
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.next(), 8u);  // SessionInfo
  EXPECT_EQ(cache.next(), 3u);  // its Resources
  EXPECT_EQ(hex(encode_execute_response(m)), "0a 08 0a 01 76 1a 03 10 ac 02");
}

// reserve hands out a slot and set fills it. The 40 values must come back from next() in
// reservation order, well past sixteen entries.
TEST(WireEncode, LengthCacheSpillsPastSixteenEntries) {
  LengthCache c;
  for (int i = 0; i < 40; ++i) c.set(c.reserve(), static_cast<uint64_t>(i) * 3);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c.next(), static_cast<uint64_t>(i) * 3);
}

// The input holds non-UTF-8 bytes, duplicate env keys, enum 7, an empty resources, an unknown
// field and a NaN timeout. After to_owned copies the view and it is encoded again, the decode must
// equal the first view.
TEST(WireRoundTrip, OwnedCopyOfAViewEncodesBackToTheSameView) {
  std::string bytes = B({0x0a, 0x02, 0xff, 0x00, 0x12, 0x06, 0x0a, 0x01, 'K', 0x12, 0x01, '1',
                         0x12, 0x06, 0x0a, 0x01, 'K', 0x12, 0x01, '2', 0x28, 0x07, 0x52, 0x00,
                         0x48, 0x01, 0x7a, 0x00, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f});
  auto v = decode_execute_request_view(bytes);
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(v->timeout_s));
  std::string again = encode_execute_request(to_owned(*v));
  auto v2 = decode_execute_request_view(again);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v, *v2);
}

}  // namespace
}  // namespace sandbox::wire
