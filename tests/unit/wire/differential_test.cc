// Our codec against libprotobuf's classes generated from the same schema: random messages each
// way, compared field for field (and byte for byte where the encoding is deterministic).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "sandbox/v2/sandbox.pb.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/views.h"

namespace sandbox::wire {
namespace {

namespace pb = ::sandbox::v2;
using google::protobuf::UnknownFieldSet;

// Each differential test runs this many random messages and returns at the first failing round, so
// one bug does not flood the output.
constexpr int kRounds = 400;

// Seeded per test so a failing round reproduces exactly. Values lean toward edges such as zero,
// small numbers and all ones, where varint length and sign handling change.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // The five shapes are equally likely. The default case shifts a random value right by 0 to 63
  // bits, which spreads results over every varint length.
  uint64_t u64() {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return pick(200);
      case 2: return rng_();
      case 3: return ~0ULL;
      default: return rng_() >> pick(64);
    }
  }
  uint32_t u32() { return static_cast<uint32_t>(u64()); }
  // Narrowing keeps the low 32 bits, so all ones becomes -1 and exercises the ten-byte negative
  // encoding.
  int32_t i32() { return static_cast<int32_t>(u64()); }
  bool coin() { return pick(2) == 1; }
  // Uniform over [0, n-1]; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Valid UTF-8, mixing ASCII, two-, three- and four-byte characters and NUL.
  std::string text(size_t max = 12) {
    static const std::vector<std::string> pieces = {"a", "Z", "/", " ", "\"", "\\", std::string(1, '\0'),
                                                    "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x1f"};
    std::string s;
    // The count is in pieces, not bytes, so with four-byte pieces a string can reach 4 * max
    // bytes.
    size_t n = pick(max + 1);
    for (size_t i = 0; i < n; ++i) s += pieces[pick(pieces.size())];
    return s;
  }
  std::string bytes(size_t max = 40) {
    // Every byte value can appear, including invalid UTF-8, so these go only into bytes fields.
    std::string s(pick(max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // The last case masks off the sign bit and keeps the exponent below all ones, so it is always a
  // positive finite double. NaN and the infinities come only from their own cases.
  double dbl() {
    switch (pick(7)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return -std::numeric_limits<double>::infinity();
      case 4: return std::numeric_limits<double>::quiet_NaN();
      case 5: return static_cast<double>(pick(100000)) / 8.0;
      default: return std::bit_cast<double>(rng_() & 0x7fefffffffffffffULL);
    }
  }
  // Unknown fields on numbers the message does not use: every wire type, groups nested.
  void unknown(UnknownFieldSet* set, std::vector<int> numbers, int depth = 0) {
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      int f = numbers[pick(numbers.size())];
      // Groups are offered only while depth is below 3, which bounds nesting.
      switch (pick(depth < 3 ? 5 : 4)) {
        case 0: set->AddVarint(f, u64()); break;
        case 1: set->AddFixed64(f, rng_()); break;
        case 2: set->AddFixed32(f, static_cast<uint32_t>(rng_())); break;
        case 3: set->AddLengthDelimited(f, bytes(8)); break;
        default: unknown(set->AddGroup(f), numbers, depth + 1); break;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// libprotobuf's serialization of the unknown set, compared with our slices concatenated.
std::string unknown_bytes(const google::protobuf::Message& m) {
  std::string s;
  m.GetReflection()->GetUnknownFields(m).SerializeToString(&s);
  return s;
}
// Concatenates the slices in stored order so they can be compared as one byte string.
std::string joined(const UnknownFieldViews& u) {
  std::string s;
  for (auto v : u) s += v;
  return s;
}
std::string joined(const UnknownFields& u) {
  std::string s;
  for (const auto& v : u) s += v;
  return s;
}
// Bit-pattern equality tells 0.0 from -0.0, which == treats as equal.
bool same_double(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void fill(Gen& g, pb::Resources* r) {
  r->set_cpu_milli(g.u32());
  r->set_memory_bytes(g.u64());
  // gpu is zero half the time, so the path that omits default values is covered.
  r->set_gpu(g.coin() ? 0 : g.u32());
  r->set_ephemeral_storage_bytes(g.u64());
  // 536870911 is the largest field number protobuf allows, so the longest tags are covered.
  g.unknown(r->GetReflection()->MutableUnknownFields(r), {5, 6, 100, 536870911});
}

// Each enum is in its known range half the time and an arbitrary int32 otherwise. Unknown numbers
// include 2047 and 2048, which sit on either side of the two- and three-byte tag boundary.
pb::ExecuteRequest random_pb_request(Gen& g) {
  pb::ExecuteRequest m;
  if (g.coin()) m.set_input(g.bytes(300));
  size_t envs = g.pick(5);
  // Map assignment collapses repeated keys, so the reference holds each key once.
  for (size_t i = 0; i < envs; ++i) (*m.mutable_env())[g.text(6)] = g.text();
  if (g.coin()) m.set_client_id(g.text());
  if (g.coin()) m.set_parent_request_id(g.text());
  m.set_script_type(static_cast<pb::ScriptType>(g.coin() ? static_cast<int32_t>(g.pick(3)) : g.i32()));
  if (g.coin()) m.set_working_dir(g.text());
  m.set_stream_stdout(g.coin());
  m.set_stream_stderr(g.coin());
  if (g.coin()) fill(g, m.mutable_resources());
  m.set_network_mode(static_cast<pb::NetworkMode>(g.coin() ? static_cast<int32_t>(g.pick(4)) : g.i32()));
  size_t hosts = g.pick(4);
  for (size_t i = 0; i < hosts; ++i) m.add_network_allowlist(g.text());
  m.set_timeout_s(g.dbl());
  g.unknown(m.GetReflection()->MutableUnknownFields(&m), {9, 11, 12, 13, 17, 2047, 2048});
  return m;
}

void expect_equal(const pb::Resources& p, const ResourcesView& v) {
  EXPECT_EQ(v.cpu_milli, p.cpu_milli());
  EXPECT_EQ(v.memory_bytes, p.memory_bytes());
  EXPECT_EQ(v.gpu, p.gpu());
  EXPECT_EQ(v.ephemeral_storage_bytes, p.ephemeral_storage_bytes());
  EXPECT_EQ(joined(v.unknown_fields), unknown_bytes(p));
}

// env is compared both as a map and by size, since the view is a list that could hold duplicates.
// With with_unknown false, used on the JSON paths, unknown fields are skipped and only two
// resource fields are checked.
void expect_equal(const pb::ExecuteRequest& p, const ExecuteRequestView& v, bool with_unknown = true) {
  EXPECT_EQ(v.input, p.input());
  std::map<std::string, std::string> env;
  for (auto [k, val] : v.env) env[std::string(k)] = std::string(val);
  EXPECT_EQ(env, (std::map<std::string, std::string>(p.env().begin(), p.env().end())));
  EXPECT_EQ(v.env.size(), static_cast<size_t>(p.env().size()));
  EXPECT_EQ(v.client_id, p.client_id());
  EXPECT_EQ(v.parent_request_id, p.parent_request_id());
  EXPECT_EQ(v.script_type.number(), static_cast<int32_t>(p.script_type()));
  EXPECT_EQ(v.working_dir, p.working_dir());
  EXPECT_EQ(v.stream_stdout, p.stream_stdout());
  EXPECT_EQ(v.stream_stderr, p.stream_stderr());
  ASSERT_EQ(v.resources.has_value(), p.has_resources());
  if (v.resources) {
    if (with_unknown) {
      expect_equal(p.resources(), *v.resources);
    } else {
      EXPECT_EQ(v.resources->memory_bytes, p.resources().memory_bytes());
      EXPECT_EQ(v.resources->cpu_milli, p.resources().cpu_milli());
    }
  }
  EXPECT_EQ(v.network_mode.number(), static_cast<int32_t>(p.network_mode()));
  ASSERT_EQ(v.network_allowlist.size(), static_cast<size_t>(p.network_allowlist_size()));
  for (int i = 0; i < p.network_allowlist_size(); ++i) EXPECT_EQ(v.network_allowlist[i], p.network_allowlist(i));
  // NaNs count as equal whatever their bit patterns; every other value must match bit for bit.
  EXPECT_TRUE(same_double(v.timeout_s, p.timeout_s()) || (std::isnan(v.timeout_s) && std::isnan(p.timeout_s())))
      << v.timeout_s << " vs " << p.timeout_s();
  if (with_unknown) {
    EXPECT_EQ(joined(v.unknown_fields), unknown_bytes(p));
  }
}

TEST(WireDifferential, ExecuteRequestFromLibprotobufDecodesFieldForField) {
  Gen g(1);
  for (int i = 0; i < kRounds; ++i) {
    pb::ExecuteRequest p = random_pb_request(g);
    std::string bytes = p.SerializeAsString();
    auto v = decode_execute_request_view(bytes);
    ASSERT_TRUE(v) << v.error().message();
    expect_equal(p, *v);
    if (HasFailure()) return;
  }
}

TEST(WireDifferential, ExecuteRequestFromOurWriterParsesInLibprotobuf) {
  Gen g(2);
  for (int i = 0; i < kRounds; ++i) {
    pb::ExecuteRequest p = random_pb_request(g);
    // Through our view into our owned record, then our writer; libprotobuf must read it back
    // exactly, and its own encoding of that must decode to the same view.
    std::string bytes = p.SerializeAsString();
    auto v = decode_execute_request_view(bytes);
    ASSERT_TRUE(v);
    std::string ours = encode_execute_request(to_owned(*v));
    LengthCache cache;
    // A fresh cache's computed length must equal the size actually written.
    EXPECT_EQ(execute_request_encoded_len(to_owned(*v), cache), ours.size());
    pb::ExecuteRequest back;
    ASSERT_TRUE(back.ParseFromString(ours));
    expect_equal(back, *v);
    // Maps aside, libprotobuf writes the same bytes as we do.
    back.clear_env();
    pb::ExecuteRequest no_env = p;
    no_env.clear_env();
    auto v2 = decode_execute_request_view(no_env.SerializeAsString());
    ASSERT_TRUE(v2);
    EXPECT_EQ(encode_execute_request(to_owned(*v2)), back.SerializeAsString());
    if (HasFailure()) return;
  }
}

// fill_fields is a plain function pointer, hence the unary + on the lambdas below. unused lists
// field numbers the message does not define, and each round also checks that the decoded unknown
// slices reproduce libprotobuf's unknown bytes.
template <class Pb, class Decode, class Check>
void unary_request_round(uint64_t seed, std::vector<int> unused, Decode decode, Check check,
                         void (*fill_fields)(Gen&, Pb&)) {
  Gen g(seed);
  for (int i = 0; i < kRounds; ++i) {
    Pb p;
    fill_fields(g, p);
    g.unknown(p.GetReflection()->MutableUnknownFields(&p), unused);
    std::string bytes = p.SerializeAsString();
    auto v = decode(bytes);
    ASSERT_TRUE(v) << v.error().message();
    check(p, *v);
    EXPECT_EQ(joined(v->unknown_fields), unknown_bytes(p));
    // The test-body HasFailure is not in scope in a free function template, so the static one is
    // named in full.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WireDifferential, UnaryRequestsFromLibprotobufDecodeFieldForField) {
  unary_request_round<pb::FetchFileRequest>(
      3, {5, 6, 99},
      [](std::string_view b) { return decode_fetch_file_request_view(b); },
      [](const pb::FetchFileRequest& p, const FetchFileRequestView& v) {
        EXPECT_EQ(v.uri, p.uri());
        EXPECT_EQ(v.target_path, p.target_path());
        EXPECT_EQ(v.mode, p.mode());
        EXPECT_EQ(v.overwrite, p.overwrite());
      },
      +[](Gen& g, pb::FetchFileRequest& p) {
        p.set_uri(g.text());
        p.set_target_path(g.text());
        p.set_mode(g.u32());
        p.set_overwrite(g.coin());
      });
  unary_request_round<pb::FetchDirRequest>(
      4, {3, 4, 1000},
      [](std::string_view b) { return decode_fetch_dir_request_view(b); },
      [](const pb::FetchDirRequest& p, const FetchDirRequestView& v) {
        EXPECT_EQ(v.uri, p.uri());
        EXPECT_EQ(v.target_path, p.target_path());
      },
      +[](Gen& g, pb::FetchDirRequest& p) {
        p.set_uri(g.text());
        p.set_target_path(g.text());
      });
  unary_request_round<pb::PutBytesRequest>(
      5, {5, 16, 17},
      [](std::string_view b) { return decode_put_bytes_request_view(b); },
      [](const pb::PutBytesRequest& p, const PutBytesRequestView& v) {
        EXPECT_EQ(v.target_path, p.target_path());
        EXPECT_EQ(v.data, p.data());
        EXPECT_EQ(v.mode, p.mode());
        EXPECT_EQ(v.overwrite, p.overwrite());
      },
      +[](Gen& g, pb::PutBytesRequest& p) {
        p.set_target_path(g.text());
        p.set_data(g.bytes(500));
        p.set_mode(g.u32());
        p.set_overwrite(g.coin());
      });
  unary_request_round<pb::GetBytesRequest>(
      6, {3, 4, 15},
      [](std::string_view b) { return decode_get_bytes_request_view(b); },
      [](const pb::GetBytesRequest& p, const GetBytesRequestView& v) {
        EXPECT_EQ(v.source_path, p.source_path());
        EXPECT_EQ(v.max_bytes, p.max_bytes());
      },
      +[](Gen& g, pb::GetBytesRequest& p) {
        p.set_source_path(g.text());
        p.set_max_bytes(g.u64());
      });
  // HealthRequest has no fields, so the check is empty and every generated field must come back as
  // an unknown slice, in order.
  unary_request_round<pb::HealthRequest>(
      7, {1, 2, 3, 4, 16},
      [](std::string_view b) { return decode_health_request_view(b); },
      [](const pb::HealthRequest&, const HealthRequestView&) {},
      +[](Gen&, pb::HealthRequest&) {});
}

// Random raw unknown fields for our records, made by libprotobuf so they are well-formed.
UnknownFields random_unknown(Gen& g, std::vector<int> numbers) {
  UnknownFieldSet set;
  g.unknown(&set, numbers);
  UnknownFields out;
  // Each top-level field is serialized alone, giving one slice per field as the decoder would
  // produce.
  for (int i = 0; i < set.field_count(); ++i) {
    UnknownFieldSet one;
    one.AddField(set.field(i));
    std::string s;
    one.SerializeToString(&s);
    out.push_back(s);
  }
  return out;
}

Resources random_resources(Gen& g) {
  // The positional order is cpu_milli, memory_bytes, gpu, ephemeral_storage_bytes, then the
  // unknown slices, as in to_pb.
  return Resources{g.u32(), g.u64(), g.coin() ? 0 : g.u32(), g.u64(), random_unknown(g, {5, 7, 300})};
}

// Each response: our bytes must be exactly libprotobuf's bytes for the same message, and
// libprotobuf must parse ours back to it; our JSON must be libprotobuf's JSON.
template <class Pb>
void check_response(const std::string& ours, const std::string& our_json, const Pb& reference) {
  EXPECT_EQ(ours, reference.SerializeAsString());
  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  // Reparsing our bytes and serializing them again must give the same bytes, so nothing is dropped
  // or reordered on the way through.
  EXPECT_EQ(parsed.SerializeAsString(), ours);
  std::string json;
  Pb no_unknown = reference;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(no_unknown, &json).ok());
  EXPECT_EQ(our_json, json);
}

void to_pb(const Resources& r, pb::Resources* p) {
  p->set_cpu_milli(r.cpu_milli);
  p->set_memory_bytes(r.memory_bytes);
  p->set_gpu(r.gpu);
  p->set_ephemeral_storage_bytes(r.ephemeral_storage_bytes);
  // Parsing the joined slices into the unknown set makes libprotobuf write them too, so the
  // reference bytes can match ours.
  ASSERT_TRUE(p->GetReflection()->MutableUnknownFields(p)->ParseFromString(joined(r.unknown_fields)));
}

// Each round builds every response type both as our record and as the libprotobuf message, then
// requires the same encoded length, identical bytes and identical JSON.
TEST(WireDifferential, ResponsesMatchLibprotobufByteForByteAndInJson) {
  Gen g(8);
  for (int i = 0; i < kRounds; ++i) {
    {
      HealthResponse m{g.text(), g.text(), std::nullopt, random_unknown(g, {4, 5, 9})};
      if (g.coin()) m.resource_ceiling = random_resources(g);
      pb::HealthResponse p;
      p.set_version(m.version);
      p.set_backend(m.backend);
      if (m.resource_ceiling) to_pb(*m.resource_ceiling, p.mutable_resource_ceiling());
      ASSERT_TRUE(p.GetReflection()->MutableUnknownFields(&p)->ParseFromString(joined(m.unknown_fields)));
      LengthCache cache;
      EXPECT_EQ(health_response_encoded_len(m, cache), p.ByteSizeLong());
      check_response(encode_health_response(m), health_response_to_json(m), p);
    }
    {
      GetBytesResponse m{g.text(), g.bytes(100), g.u64(), g.text(), random_unknown(g, {5, 6})};
      pb::GetBytesResponse p;
      p.set_source_path(m.source_path);
      p.set_data(m.data);
      p.set_bytes_read(m.bytes_read);
      p.set_sha256(m.sha256);
      ASSERT_TRUE(p.GetReflection()->MutableUnknownFields(&p)->ParseFromString(joined(m.unknown_fields)));
      EXPECT_EQ(get_bytes_response_encoded_len(m), p.ByteSizeLong());
      check_response(encode_get_bytes_response(m), get_bytes_response_to_json(m), p);
    }
    {
      PutBytesResponse m{g.text(), g.u64(), g.text(), random_unknown(g, {4})};
      pb::PutBytesResponse p;
      p.set_target_path(m.target_path);
      p.set_bytes_written(m.bytes_written);
      p.set_sha256(m.sha256);
      ASSERT_TRUE(p.GetReflection()->MutableUnknownFields(&p)->ParseFromString(joined(m.unknown_fields)));
      check_response(encode_put_bytes_response(m), put_bytes_response_to_json(m), p);
      // The reference is parsed from PutBytesResponse bytes and our FetchFileResponse reuses the
      // same values, so a passing check shows the two share field numbers and types.
      FetchFileResponse f{m.target_path, m.bytes_written, m.sha256, m.unknown_fields};
      pb::FetchFileResponse fp;
      ASSERT_TRUE(fp.ParseFromString(p.SerializeAsString()));
      check_response(encode_fetch_file_response(f), fetch_file_response_to_json(f), fp);
    }
    {
      FetchDirResponse m{g.text(), g.i32(), g.u64(), random_unknown(g, {4, 8})};
      pb::FetchDirResponse p;
      p.set_target_path(m.target_path);
      p.set_file_count(m.file_count);
      p.set_bytes_written(m.bytes_written);
      ASSERT_TRUE(p.GetReflection()->MutableUnknownFields(&p)->ParseFromString(joined(m.unknown_fields)));
      EXPECT_EQ(fetch_dir_response_encoded_len(m), p.ByteSizeLong());
      check_response(encode_fetch_dir_response(m), fetch_dir_response_to_json(m), p);
    }
    {
      ExecuteResponse m;
      pb::ExecuteResponse p;
      // Case 0 leaves the oneof unset, so the empty-event encoding is compared too.
      switch (g.pick(5)) {
        case 0: break;
        case 1: {
          SessionInfo s{g.text(), g.text(), std::nullopt, random_unknown(g, {4, 9})};
          if (g.coin()) s.resources = random_resources(g);
          auto* ps = p.mutable_session_info();
          ps->set_version(s.version);
          ps->set_backend(s.backend);
          if (s.resources) to_pb(*s.resources, ps->mutable_resources());
          ASSERT_TRUE(ps->GetReflection()->MutableUnknownFields(ps)->ParseFromString(joined(s.unknown_fields)));
          m.event = std::move(s);
          break;
        }
        case 2: {
          std::string d = g.bytes(60);
          p.set_stdout(d);
          m.event = StdoutChunk{d};
          break;
        }
        case 3: {
          std::string d = g.bytes(60);
          p.set_stderr(d);
          m.event = StderrChunk{d};
          break;
        }
        default: {
          // exit_code is -1 half the time, for the ten-byte negative varint.
          Termination t{g.coin() ? -1 : g.i32(), g.text(), g.u64(), random_unknown(g, {4, 5})};
          auto* pt = p.mutable_termination();
          pt->set_exit_code(t.exit_code);
          pt->set_reason(t.reason);
          pt->set_runtime_ms(t.runtime_ms);
          ASSERT_TRUE(pt->GetReflection()->MutableUnknownFields(pt)->ParseFromString(joined(t.unknown_fields)));
          m.event = std::move(t);
        }
      }
      // Top-level unknown fields are added after the event in every case, including the unset one.
      m.unknown_fields = random_unknown(g, {5, 6, 7});
      ASSERT_TRUE(p.GetReflection()->MutableUnknownFields(&p)->ParseFromString(joined(m.unknown_fields)));
      LengthCache cache;
      EXPECT_EQ(execute_response_encoded_len(m, cache), p.ByteSizeLong());
      check_response(encode_execute_response(m), execute_response_to_json(m), p);
    }
    if (HasFailure()) return;
  }
}

// Unknown fields are cleared on both levels first. The print options switch between original and
// camelCase names and whether defaults are printed. Our reader turns the JSON into protobuf bytes,
// which are decoded and compared with unknown fields skipped.
TEST(WireDifferential, JsonRequestsFromLibprotobufReadFieldForField) {
  Gen g(9);
  for (int i = 0; i < kRounds; ++i) {
    pb::ExecuteRequest p = random_pb_request(g);
    p.GetReflection()->MutableUnknownFields(&p)->Clear();
    if (p.has_resources()) p.mutable_resources()->GetReflection()->MutableUnknownFields(p.mutable_resources())->Clear();
    // libprotobuf's JSON printer leaves -0.0 out as if it were the default.
    if (p.timeout_s() == 0.0) p.set_timeout_s(0.0);
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = g.coin();
    options.always_print_primitive_fields = g.coin();
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(p, &json, options).ok());
    auto bytes = execute_request_json_to_proto(json);
    ASSERT_TRUE(bytes) << bytes.error() << "\n" << json;
    auto v = decode_execute_request_view(*bytes);
    ASSERT_TRUE(v) << v.error().message();
    expect_equal(p, *v, false);
    if (HasFailure()) {
      // The JSON text is reported so the failing round can be reproduced by hand.
      ADD_FAILURE() << json;
      return;
    }

    // And the other way: our JSON writer, read by libprotobuf.
    pb::ExecuteRequest back;
    // In the reverse direction, our JSON writer's output must be accepted by libprotobuf and read
    // back to the same fields.
    std::string ours = execute_request_to_json(to_owned(*v));
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ours, &back).ok()) << ours;
    expect_equal(back, *v, false);
    if (HasFailure()) return;
  }
}

// These requests have no maps, so after reading libprotobuf's JSON our encoding must equal
// libprotobuf's bytes exactly.
TEST(WireDifferential, UnaryJsonRequestsFromLibprotobufRead) {
  Gen g(10);
  auto print = [&](const google::protobuf::Message& m) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = g.coin();
    options.always_print_primitive_fields = g.coin();
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &json, options).ok());
    return json;
  };
  for (int i = 0; i < kRounds; ++i) {
    pb::PutBytesRequest put;
    put.set_target_path(g.text());
    put.set_data(g.bytes(200));
    put.set_mode(g.u32());
    put.set_overwrite(g.coin());
    std::string json = print(put);
    auto r = read_put_bytes_request_json(json);
    ASSERT_TRUE(r) << r.error() << " in " << json;
    EXPECT_EQ(encode_put_bytes_request(*r), put.SerializeAsString()) << json;

    pb::GetBytesRequest get;
    get.set_source_path(g.text());
    get.set_max_bytes(g.u64());
    json = print(get);
    auto gr = read_get_bytes_request_json(json);
    ASSERT_TRUE(gr) << gr.error() << " in " << json;
    EXPECT_EQ(encode_get_bytes_request(*gr), get.SerializeAsString()) << json;

    pb::FetchFileRequest fetch;
    fetch.set_uri(g.text());
    fetch.set_target_path(g.text());
    fetch.set_mode(g.u32());
    fetch.set_overwrite(g.coin());
    json = print(fetch);
    auto fr = read_fetch_file_request_json(json);
    ASSERT_TRUE(fr) << fr.error() << " in " << json;
    EXPECT_EQ(encode_fetch_file_request(*fr), fetch.SerializeAsString()) << json;

    pb::FetchDirRequest dir;
    dir.set_uri(g.text());
    dir.set_target_path(g.text());
    json = print(dir);
    auto dr = read_fetch_dir_request_json(json);
    ASSERT_TRUE(dr) << dr.error() << " in " << json;
    EXPECT_EQ(encode_fetch_dir_request(*dr), dir.SerializeAsString()) << json;
    if (HasFailure()) return;
  }
  // JSON for an empty HealthRequest must be accepted.
  EXPECT_TRUE(read_health_request_json(print(pb::HealthRequest{})));
}

}  // namespace
}  // namespace sandbox::wire
