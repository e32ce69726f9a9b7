/*
 * Exercises the wire layer's JSON readers and writers and the codec-neutral request decoders with
 * gtest. Readers are checked against exact error strings that carry a line and column, against
 * camelCase and snake_case spellings of one field, against scalars given as numbers or strings,
 * and against a positional array form. Writers are checked for compact output in field order, with
 * default-valued members left out. The decode_* tests check that JSON and proto bodies for the
 * same request give equal views, and that failures carry a code and a codec-prefixed message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/encode.h"
#include "wire/json.h"
#include "wire/request.h"

namespace sandbox::wire {
namespace {

// Maps success to the literal "ok" so that each table row compares a single string, whether or not
// parsing fails.
std::string exec_error(std::string_view json) {
  auto r = read_execute_request_json(json);
  return r ? std::string("ok") : r.error();
}

// Each position is where the parser stood when it failed. In the first row it counts to column 25,
// the closing quote of the second key. So a duplicate is reported once its key is read, and it is
// named by the camelCase spelling even when the snake_case spelling comes second.
TEST(JsonRead, ErrorTable) {
  struct Case {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"timeoutS":5,"timeout_s":6})", "duplicate field `timeoutS` at line 1 column 25"},
      {R"({"clientId":null,"client_id":"x"})", "duplicate field `clientId` at line 1 column 28"},
      {R"({"resources":{"gpu":1,"gpu":2}})", "duplicate field `gpu` at line 1 column 27"},
      {R"({"scriptType":"PYTHON"})",
       "invalid value: string \"PYTHON\", expected a known enum variant name at line 1 column 22"},
      {R"({"scriptType":3000000000})",
       "invalid value: integer `3000000000`, expected an integer in i32 range at line 1 column 24"},
      {R"({"scriptType":-2147483649})",
       "invalid value: integer `-2147483649`, expected an integer in i32 range at line 1 column 25"},
      {R"({"scriptType":1.0})",
       "invalid type: floating point `1.0`, expected a protobuf enum name string, integer value, or null at line 1 column 17"},
      {R"({"networkMode":true})",
       "invalid type: boolean `true`, expected a protobuf enum name string, integer value, or null at line 1 column 19"},
      {R"({"clientId":5})", "invalid type: integer `5`, expected a string or null at line 1 column 13"},
      {R"({"streamStdout":"yes"})",
       "invalid type: string \"yes\", expected a boolean or null at line 1 column 21"},
      {R"({"resources":{"memoryBytes":-1}})",
       "invalid value: integer `-1`, expected a u64 value at line 1 column 30"},
      {R"({"resources":{"memoryBytes":1.5}})",
       "invalid value: floating point `1.5`, expected a u64 as a quoted decimal string, integer, float, or null at line 1 column 31"},
      {R"({"resources":{"cpuMilli":4294967296}})",
       "invalid value: integer `4294967296`, expected a u32 as integer, string, float, or null at line 1 column 35"},
      {R"({"resources":{"cpuMilli":"x"}})",
       "invalid value: string \"x\", expected a u32 as integer, string, float, or null at line 1 column 28"},
      {R"({"resources":{"cpuMilli":[]}})",
       "invalid type: sequence, expected a u32 as integer, string, float, or null at line 1 column 26"},
      {R"({"resources":"x"})", "invalid type: string \"x\", expected struct Resources at line 1 column 16"},
      {R"({"timeoutS":"fast"})",
       "invalid value: string \"fast\", expected a double, or \"NaN\", \"Infinity\", \"-Infinity\" at line 1 column 18"},
      {R"({"timeoutS":false})",
       "invalid type: boolean `false`, expected a double, \"NaN\", \"Infinity\", \"-Infinity\", or null at line 1 column 17"},
      {R"({"timeoutS":"0x10"})",
       "invalid value: string \"0x10\", expected a double, or \"NaN\", \"Infinity\", \"-Infinity\" at line 1 column 18"},
      {R"({"env":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"env":{"A":null}})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"networkAllowlist":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 23"},
      {R"({"networkAllowlist":[1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"input":"!!!!"})", "Invalid symbol 33, offset 0. at line 1 column 15"},
      {R"({"input":"QUJDR"})", "Invalid input length. at line 1 column 16"},
      {R"("just a string")",
       "invalid type: string \"just a string\", expected struct ExecuteRequest at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct ExecuteRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct ExecuteRequest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"[\"\",{},\"\",\"\",0,\"\",false,false,null,0,[],0,1]", "trailing characters at line 1 column 43"},
      {"[\"\",]", "trailing comma at line 1 column 5"},
      {"{\"clientId\":\"a\",}", "trailing comma at line 1 column 17"},
      {"{\"clientId\":", "EOF while parsing a value at line 1 column 12"},
      {"{\"clientId\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"clientId\":\"abc", "EOF while parsing a string at line 1 column 16"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"clientId\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"clientId\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"clientId\":\"\\udc00\"}", "invalid unicode code point at line 1 column 20"},
      {"{\"timeoutS\":1e400}", "number out of range at line 1 column 13"},
      {"{\n  \"workingDir\": \"/w\",\n  \"streamStdout\": 1\n}", "invalid type: integer `1`, expected a boolean or null at line 3 column 19"},
  };
  // Streaming the input makes a failing row name its own JSON.
  for (const auto& c : cases) EXPECT_EQ(exec_error(c.json), c.error) << c.json;
}

// "WorkingDir" is not an accepted spelling, so it is skipped as an unknown member, like "other".
// It therefore neither clashes with working_dir nor overrides "/w". Enums are accepted either as a
// full name or as a number (network_mode 3).
TEST(JsonRead, BothSpellingsAndUnknownMembers) {
  auto r = read_execute_request_json(
      R"({"working_dir":"/w","scriptType":"SCRIPT_TYPE_PYTHON","WorkingDir":"/x","other":{"deep":[1,{"a":[]}]},)"
      R"("stream_stdout":true,"networkAllowlist":["a.example","*.b"],"network_mode":3})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->working_dir, "/w");
  EXPECT_EQ(r->script_type, ScriptType::SCRIPT_TYPE_PYTHON);
  EXPECT_TRUE(r->stream_stdout);
  EXPECT_EQ(r->network_allowlist, (std::vector<std::string>{"a.example", "*.b"}));
  EXPECT_EQ(r->network_mode, NetworkMode::NETWORK_MODE_ALLOWLIST);
}

// maxBytes is a u64 and may arrive as a quoted decimal, a number, or an exponent form, as long as
// the value is integral. Each of these five bodies must give exactly 1024.
TEST(JsonRead, ScalarForms) {
  for (std::string_view body : {R"({"maxBytes":"1024"})", R"({"maxBytes":1024})", R"({"max_bytes":1.024e3})",
                                R"({"maxBytes":"+1024"})", R"({"maxBytes":"1.024e3"})"}) {
    auto r = read_get_bytes_request_json(body);
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_EQ(r->max_bytes, 1024u) << body;
  }
  auto max = read_get_bytes_request_json(R"({"maxBytes":"18446744073709551615"})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->max_bytes, std::numeric_limits<uint64_t>::max());
  // One past the u64 maximum is rejected, as are a non-integral string and a negative string.
  // "+1024" above shows that a leading plus sign is accepted.
  EXPECT_FALSE(read_get_bytes_request_json(R"({"maxBytes":"18446744073709551616"})"));
  EXPECT_FALSE(read_get_bytes_request_json(R"({"maxBytes":"1.5"})"));
  EXPECT_FALSE(read_get_bytes_request_json(R"({"maxBytes":"-1"})"));
  // Duplicate detection covers both spellings of one field. The error names the camelCase
  // spelling, at column 25 where the second key ends.
  EXPECT_EQ(read_get_bytes_request_json(R"({"maxBytes":1,"max_bytes":2})").error(),
            "duplicate field `maxBytes` at line 1 column 25");

  struct D {
    std::string_view json;
    double value;
  } doubles[] = {{R"({"timeoutS":"Infinity"})", std::numeric_limits<double>::infinity()},
                 {R"({"timeoutS":"-Infinity"})", -std::numeric_limits<double>::infinity()},
                 {R"({"timeoutS":"inf"})", std::numeric_limits<double>::infinity()},
                 {R"({"timeoutS":"2.5e1"})", 25.0},
                 {R"({"timeoutS":-0.0})", -0.0},
                 {R"({"timeoutS":30})", 30.0}};
  // Bit patterns are compared so that -0.0 differs from 0.0 and the infinities must match exactly.
  // "inf" is accepted even though the error text lists only "NaN", "Infinity" and "-Infinity".
  for (const auto& d : doubles) {
    auto r = read_execute_request_json(d.json);
    ASSERT_TRUE(r) << d.json;
    EXPECT_EQ(std::bit_cast<uint64_t>(r->timeout_s), std::bit_cast<uint64_t>(d.value)) << d.json;
  }
  // NaN is checked with isnan instead of by bits, since more than one NaN bit pattern exists.
  auto nan = read_execute_request_json(R"({"timeoutS":"NaN"})");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->timeout_s));

  // An integer that no enum variant names is kept rather than rejected. known() becomes false and
  // number() keeps the raw value, 7 or -1.
  auto seven = read_execute_request_json(R"({"scriptType":7,"networkMode":-1})");
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->script_type.known());
  EXPECT_EQ(seven->script_type.number(), 7);
  EXPECT_EQ(seven->network_mode.number(), -1);
}

TEST(JsonRead, Base64AndEnvAndNulls) {
  // The two bodies differ only in using the standard and the URL-safe base64 alphabets. Both must
  // decode to the same bytes.
  for (std::string_view body : {R"({"input":"YWI/Pz8+"})", R"({"input":"YWI_Pz8-"})"}) {
    auto r = read_execute_request_json(body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->input, "ab\x3f\x3f\x3f>");
  }
  // Padding is optional: "YQ==" and "YQ" both give "a".
  auto padded = read_execute_request_json(R"({"input":"YQ=="})");
  auto bare = read_execute_request_json(R"({"input":"YQ"})");
  ASSERT_TRUE(padded && bare);
  EXPECT_EQ(padded->input, "a");
  EXPECT_EQ(bare->input, "a");
  auto loose = read_execute_request_json(R"({"input":"YR"})");  // unused bits set
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->input, "a");

  // A repeated env key keeps its first position but takes the last value, so A becomes "3" and
  // stays ahead of B.
  auto env = read_execute_request_json(R"({"env":{"A":"1","B":"2","A":"3"}})");
  ASSERT_TRUE(env);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(env->env, (std::vector<P>{{"A", "3"}, {"B", "2"}}));

  // null for a message field leaves it absent, while {} below makes it present with every member
  // at its default.
  auto none = read_execute_request_json(R"({"resources":null,"env":null,"input":null,"scriptType":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->resources);
  auto empty = read_execute_request_json(R"({"resources":{}})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->resources);
  EXPECT_EQ(*empty->resources, Resources{});
}

// Without member names the array is read by position. Index 0 is input and index 1 is env, and the
// fields that are left out keep their defaults.
TEST(JsonRead, ArrayForm) {
  auto r = read_execute_request_json(R"(["aGk=",{"K":"V"}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->input, "hi");
  ASSERT_EQ(r->env.size(), 1u);
  EXPECT_EQ(r->env[0].first, "K");
  EXPECT_TRUE(r->client_id.empty());
  // In this layout, index 8 holds resources as a nested array in the order cpu_milli,
  // memory_bytes, a third value, ephemeral_storage_bytes, and the final element is timeout_s. That
  // same field count is why the thirteen-element array in the error table fails at column 43, its
  // extra element.
  auto full = read_execute_request_json(
      R"(["","{}","c","p","SCRIPT_TYPE_SHELL","/w",true,false,[5,"6",1,2],2,["h"],1.5])");
  EXPECT_FALSE(full);  // env given as a string
  auto ok = read_execute_request_json(
      R"(["",{},"c","p","SCRIPT_TYPE_SHELL","/w",true,false,[5,"6",1,2],2,["h"],1.5])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->resources);
  EXPECT_EQ(ok->resources->cpu_milli, 5u);
  EXPECT_EQ(ok->resources->memory_bytes, 6u);
  EXPECT_EQ(ok->resources->ephemeral_storage_bytes, 2u);
  EXPECT_EQ(ok->timeout_s, 1.5);
  // A health request has no positional fields, so "[]" is accepted, "[1]" fails at its first
  // element, and any object's members are skipped.
  EXPECT_TRUE(read_health_request_json("[]"));
  EXPECT_EQ(read_health_request_json("[1]").error(), "trailing characters at line 1 column 2");
  EXPECT_TRUE(read_health_request_json(R"({"anything":[1,2,{"x":null}]})"));
}

// Unknown members are skipped, but their nesting is still counted. 100000 brackets must give an
// error starting with "recursion limit exceeded", while 100 brackets pass.
TEST(JsonRead, DeepSkippedNestingIsBounded) {
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = read_health_request_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u) << r.error();
  std::string fine = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_health_request_json(fine));
}

// Zero and empty members are omitted. u64 values such as memoryBytes and runtimeMs are written as
// quoted strings, while u32 and i32 values stay bare numbers.
TEST(JsonWrite, ResponsesAreCompactInFieldOrder) {
  HealthResponse h;
  h.resource_ceiling = Resources{4000, 1073741824, 0, 0, {}};
  EXPECT_EQ(health_response_to_json(h), R"({"resourceCeiling":{"cpuMilli":4000,"memoryBytes":"1073741824"}})");
  h.version = "0.0.1-beta.0";
  h.backend = "none";
  EXPECT_EQ(health_response_to_json(h),
            R"({"version":"0.0.1-beta.0","backend":"none","resourceCeiling":{"cpuMilli":4000,"memoryBytes":"1073741824"}})");
  EXPECT_EQ(fetch_dir_response_to_json(FetchDirResponse{"/t", 0, 5, {}}), R"({"targetPath":"/t","bytesWritten":"5"})");
  EXPECT_EQ(fetch_dir_response_to_json(FetchDirResponse{}), "{}");
  EXPECT_EQ(put_bytes_response_to_json(PutBytesResponse{"/a\"b\\\n\x01", 3, "ab", {}}),
            R"({"targetPath":"/a\"b\\\n\u0001","bytesWritten":"3","sha256":"ab"})");
  // Byte fields are written as padded standard base64: ff 00 01 becomes "/wAB".
  EXPECT_EQ(get_bytes_response_to_json(GetBytesResponse{"/s", std::string("\xff\x00\x01", 3), 3, "", {}}),
            std::string(R"({"sourcePath":"/s","data":"/wAB","bytesRead":"3"})"));

  ExecuteResponse e;
  // With no event set, nothing is written. Once an event alternative is chosen, its key is written
  // even when its content is empty, as with "stdout":"" and "termination":{}.
  EXPECT_EQ(execute_response_to_json(e), "{}");
  e.event = StdoutChunk{};
  EXPECT_EQ(execute_response_to_json(e), R"({"stdout":""})");
  e.event = StderrChunk{"ab"};
  EXPECT_EQ(execute_response_to_json(e), R"({"stderr":"YWI="})");
  e.event = Termination{};
  EXPECT_EQ(execute_response_to_json(e), R"({"termination":{}})");
  e.event = Termination{-1, "timeout", 12, {}};
  EXPECT_EQ(execute_response_to_json(e), R"({"termination":{"exitCode":-1,"reason":"timeout","runtimeMs":"12"}})");
  // An exit code of 0 and an empty reason are defaults, so only runtimeMs survives.
  e.event = Termination{0, "", 7, {}};
  EXPECT_EQ(execute_response_to_json(e), R"({"termination":{"runtimeMs":"7"}})");
  e.event = SessionInfo{"v", "", Resources{}, {}};
  EXPECT_EQ(execute_response_to_json(e), R"({"sessionInfo":{"version":"v","resources":{}}})");
  e.event = SessionInfo{};
  EXPECT_EQ(execute_response_to_json(e), R"({"sessionInfo":{}})");
}

TEST(JsonWrite, ResourcesMemberAndTextThatIsNotUtf8) {
  std::string out = "{";
  // The bool controls the separator. true writes the member with no leading comma, and false
  // prefixes a comma. A message member is written even when all its fields are defaults
  // ("again":{}).
  write_resources_json(out, "resources", Resources{0, 0, 3, 7, {}}, true);
  write_resources_json(out, "again", Resources{}, false);
  out += "}";
  EXPECT_EQ(out, R"({"resources":{"gpu":3,"ephemeralStorageBytes":"7"},"again":{}})");
  // JSON cannot carry bytes that are not UTF-8: they become U+FFFD and the output still parses.
  PutBytesResponse bad{"/a\xff\xc3(b\xe2\x82", 0, "", {}};
  EXPECT_EQ(put_bytes_response_to_json(bad),
            "{\"targetPath\":\"/a\xef\xbf\xbd\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(RequestDecode, CodecsGiveTheSameViewAndTheFixedErrors) {
  // The decoders take the body as a shared immutable string, and their results expose the parsed
  // request as a view.
  auto body = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  auto json = decode_execute_request(body(R"({"workingDir":"/w","env":{"A":"B"},"timeoutS":2})"), Codec::Json);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->view.working_dir, "/w");
  EXPECT_EQ(json->view.timeout_s, 2.0);
  ASSERT_EQ(json->view.env.size(), 1u);
  // Reading env after moving the result out checks that the view's strings still resolve once the
  // result has moved.
  auto moved = std::move(json).value();
  EXPECT_EQ(moved.view.env[0].second, "B");

  ExecuteRequest same;
  same.working_dir = "/w";
  same.env = {{"A", "B"}};
  same.timeout_s = 2;
  // The same request encoded as proto must decode to a view equal to the JSON one.
  auto proto = decode_execute_request(body(encode_execute_request(same)), Codec::Proto);
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->view, moved.view);

  // An empty proto body is a valid message with all defaults, but empty JSON is not a value. That
  // failure maps to InvalidArgument with a "failed to decode JSON request: " prefix.
  auto empty_proto = decode_get_bytes_request(body(""), Codec::Proto);
  ASSERT_TRUE(empty_proto);
  auto empty_json = decode_get_bytes_request(body(""), Codec::Json);
  ASSERT_FALSE(empty_json);
  EXPECT_EQ(empty_json.error().code, RequestDecodeError::Code::InvalidArgument);
  EXPECT_EQ(empty_json.error().message, "failed to decode JSON request: EOF while parsing a value at line 1 column 0");
  // The low three bits of the proto tag byte select the wire type, and 0x0f & 7 gives the 7 that
  // the message reports.
  auto bad = decode_health_request(body("\x0f"), Codec::Proto);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "failed to decode proto request: invalid wire type: 7");
  EXPECT_TRUE(decode_health_request(body(std::string("\x08\x01\x12\x00", 4)), Codec::Proto));
  EXPECT_TRUE(decode_fetch_dir_request(body("[]"), Codec::Json));
  EXPECT_TRUE(decode_put_bytes_request(body("{}"), Codec::Json));
  // mode is a u32 given here as a quoted decimal, and target_path uses the snake_case spelling.
  auto fetch = decode_fetch_file_request(body(R"({"uri":"file:///a","target_path":"/b","mode":"420"})"), Codec::Json);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->view.mode, 420u);
  EXPECT_EQ(fetch->view.uri, "file:///a");
}

}  // namespace
}  // namespace sandbox::wire
