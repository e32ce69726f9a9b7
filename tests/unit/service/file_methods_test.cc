/*
 * Tests put_bytes_body and get_bytes_body, plus the helpers put_bytes_mode, effective_read_cap and
 * to_rpc_error, by running each call to completion under a root that is both work_dir and
 * fetch_root. Put results are read back from disk, and refusals are checked by exact message and
 * code, along with the files they must not change or leave behind. A concurrency case runs many
 * puts to one target as coroutines on a shared io_context driven by four threads. Get tests
 * combine the per-request max_bytes with the server's max_get_bytes.
 */
#include "service/file_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "fs_fixture.h"
#include "service/atomic_file.h"
#include "service/rpc_error.h"

namespace sandbox::service {
namespace {

using testing::run_sync;
using testing::TempDir;

class FileMethods : public ::testing::Test {
 protected:
  TempDir tmp;
  ServerConfig config;
  std::string root;
  void SetUp() override {
    root = tmp / "root";
    std::filesystem::create_directories(root);
    config.work_dir = root;
    config.fetch_root = root;
    // 64ull << 20 is 67,108,864 bytes, far above any payload here, so only PayloadCapComesFirst
    // reaches a cap.
    config.max_put_bytes = 64ull << 20;
    config.max_get_bytes = 64ull << 20;
  }
  Result<PutBytesReply, rpc::RpcError> put(std::string_view path, std::string_view data, uint32_t mode = 0,
                                           bool overwrite = false) {
    return run_sync(put_bytes_body(config, path, data, mode, overwrite));
  }
  Result<GetBytesReply, rpc::RpcError> get(std::string_view path, uint64_t max_bytes = 0) {
    return run_sync(get_bytes_body(config, path, max_bytes));
  }
};

TEST_F(FileMethods, PutThenGetRoundTrip) {
  auto put_r = put(root + "/./a//b", "payload");
  ASSERT_TRUE(put_r.ok()) << put_r.error().message;
  EXPECT_EQ(put_r->target_path, root + "/a/b");
  EXPECT_EQ(put_r->bytes_written, 7u);
  auto get_r = get(root + "/a/b");
  ASSERT_TRUE(get_r.ok()) << get_r.error().message;
  EXPECT_EQ(get_r->data, "payload");
  EXPECT_EQ(get_r->bytes_read, 7u);
  EXPECT_EQ(get_r->sha256, put_r->sha256);
  EXPECT_EQ(get_r->source_path, root + "/a/b");
}

// The size check runs before the path is validated, so even an empty path gets the cap message. At
// 1,048,577 bytes it is InvalidArgument; at exactly 1,048,576 it passes; and a cap of 0 disables
// the limit.
TEST_F(FileMethods, PayloadCapComesFirst) {
  config.max_put_bytes = 1048576;
  std::string big(1048577, 'x');
  auto over = put("", big);  // an empty path still gets the cap message
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, rpc::ConnectCode::InvalidArgument);
  EXPECT_EQ(over.error().message, "put_bytes payload 1048577 bytes exceeds server cap 1048576");
  big.pop_back();
  EXPECT_TRUE(put(root + "/exact", big).ok());
  config.max_put_bytes = 0;  // no cap at all
  EXPECT_TRUE(put(root + "/huge", std::string(2 * 1048576, 'y')).ok());
}

// Existence is probed first without overwrite. With overwrite, a directory target fails at the
// rename with EISDIR, and a regular file in the parent chain fails at mkdir.
TEST_F(FileMethods, PutRefusals) {
  testing::write_file(root + "/existing", "old");
  testing::write_file(root + "/f", "file");
  std::filesystem::create_directory(root + "/dir");
  std::filesystem::create_symlink(root + "/nowhere", root + "/dangling");
  struct Case {
    std::string path;
    bool overwrite;
    std::string message;
  } cases[] = {
      {"", false, "target_path required"},
      {"rel/x", false, R"(target_path must be absolute, got "rel/x")"},
      {"/elsewhere/x", false, R"(target_path "/elsewhere/x" must be under server fetch_root )" + root},
      {root + "/existing", false, root + "/existing already exists"},
      {root + "/dir", false, root + "/dir already exists"},
      // A dangling link passes the existence probe and is then refused by the no-replace move.
      {root + "/dangling", false, "link to " + root + "/dangling: File exists (os error 17)"},
      {root + "/dir", true, "rename to " + root + "/dir: Is a directory (os error 21)"},
      {root + "/f/x", true, "mkdir " + root + "/f"},
  };
  for (const auto& c : cases) {
    auto r = put(c.path, "new", 0, c.overwrite);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, rpc::ConnectCode::Internal);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(testing::read_file(root + "/existing"), "old");
  // The dangling link was not followed, so its target was never created.
  EXPECT_FALSE(testing::exists(root + "/nowhere"));
  EXPECT_EQ(testing::temp_files_in(root), 0);
}

TEST_F(FileMethods, PutModes) {
  // Setting umask 022 shows that the stored modes ignore it: 0777 stays 0777. Setuid is dropped
  // (04755 becomes 0755, 04000 becomes 0) and file-type bits are stripped (0100644 becomes 0644).
  mode_t old = ::umask(022);
  struct Case {
    uint32_t mode;
    uint32_t expect;
  } cases[] = {{0, 0644}, {04755, 0755}, {0600, 0600}, {0777, 0777}, {04000, 0}, {0100644, 0644}};
  int i = 0;
  for (const auto& c : cases) {
    std::string path = root + "/m" + std::to_string(i++);
    ASSERT_TRUE(put(path, "x", c.mode).ok());
    EXPECT_EQ(testing::mode_of(path), c.expect) << std::oct << c.mode;
  }
  ::umask(old);
  EXPECT_EQ(put_bytes_mode(04000), 0u);
}

TEST_F(FileMethods, PutCreatesMissingParentsAndEmptyFiles) {
  auto r = put(root + "/new/deeper/file", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->bytes_written, 0u);
  EXPECT_EQ(r->sha256, testing::kEmptySha256);
  EXPECT_TRUE(testing::exists(root + "/new/deeper/file"));
}

TEST_F(FileMethods, PutOverwriteReplaces) {
  ASSERT_TRUE(put(root + "/f", "one").ok());
  ASSERT_TRUE(put(root + "/f", "two", 0, true).ok());
  EXPECT_EQ(testing::read_file(root + "/f"), "two");
}

// Without overwrite, the probe follows the link to the directory and refuses. With overwrite, the
// link itself is replaced and nothing is written into the outside directory.
TEST_F(FileMethods, PutOntoALinkToADirectoryReplacesTheLink) {
  std::filesystem::create_directories(tmp / "outside");
  std::filesystem::create_directory_symlink(tmp / "outside", root + "/dirlink");
  // Without overwrite the probe follows the link and finds the directory.
  auto refused = put(root + "/dirlink", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, root + "/dirlink already exists");
  auto r = put(root + "/dirlink", "x", 0, true);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(std::filesystem::is_symlink(root + "/dirlink"));
  EXPECT_EQ(testing::read_file(root + "/dirlink"), "x");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "outside"));
}

// A link among the parent directories is refused even with overwrite, so no file appears in the
// linked-to directory.
TEST_F(FileMethods, PutThroughAPlantedLinkIsRefused) {
  std::filesystem::create_directories(tmp / "outside");
  std::filesystem::create_directory_symlink(tmp / "outside", root + "/link");
  auto r = put(root + "/link/x", "evil", 0, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "refusing fetch: " + root + "/link is a symlink (planted-symlink attack defense)");
  EXPECT_FALSE(testing::exists(tmp / "outside/x"));
}

TEST_F(FileMethods, ConcurrentPutsOnAThreadedRuntime) {
  // Many calls in flight on four worker threads, all for one new target without overwrite: exactly
  // one writes, the others are refused by the probe or by the no-replace move.
  asio::io_context ctx;
  constexpr int kCalls = 32;
  std::vector<std::string> payloads;
  // Each payload is 64 KiB of one letter, so a stored file made of one repeated letter proves a
  // single writer's content survived without interleaving.
  for (int i = 0; i < kCalls; ++i) payloads.push_back(std::string(64 * 1024, static_cast<char>('A' + i % 26)));
  // The counters are atomic because the coroutines complete on four threads at once.
  std::atomic<int> wins{0};
  std::atomic<int> refused{0};
  std::string target = root + "/contested";
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await put_bytes_body(config, target, payloads[i], 0, false);
          if (r.ok()) {
            wins++;
          } else if (r.error().message == target + " already exists" ||
                     r.error().message == "link to " + target + ": File exists (os error 17)") {
            refused++;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  // ctx.run returns on each thread once every detached coroutine has finished, so the join waits
  // for all 32 calls.
  for (int t = 0; t < 4; ++t) workers.emplace_back([&] { ctx.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), kCalls - 1);
  std::string content = testing::read_file(target);
  ASSERT_EQ(content.size(), 64u * 1024);
  EXPECT_EQ(content, std::string(content.size(), content[0]));
  EXPECT_EQ(testing::temp_files_in(root), 0);
}

// Only the outermost context text reaches the message, and the errno text is used only when there
// is no context.
TEST(ToRpcError, OutermostMessageOnly) {
  auto wrapped = to_rpc_error(Error::from_errno(ENOTDIR).context("mkdir /work/f"));
  EXPECT_EQ(wrapped.code, rpc::ConnectCode::Internal);
  EXPECT_EQ(wrapped.message, "mkdir /work/f");
  EXPECT_EQ(to_rpc_error(Error::from_errno(ENOENT)).message, "No such file or directory (os error 2)");
}

// The result is the smaller of the two limits, a 0 on either side means that side sets no limit,
// and both 0 gives kNoCap.
TEST(ReadCap, Table) {
  struct Case {
    uint64_t max_bytes, server, expect;
  } cases[] = {{10, 20, 10}, {30, 20, 20}, {10, 0, 10}, {0, 20, 20}, {0, 0, kNoCap}};
  for (const auto& c : cases) EXPECT_EQ(effective_read_cap(c.max_bytes, c.server), c.expect);
}

// The server cap of 5 beats a request for 100. A link is not followed at open, and a relative path
// is reported under the name target_path even for a get.
TEST_F(FileMethods, GetCapsAndRefusals) {
  testing::write_file(root + "/eleven", std::string(11, 'z'));
  testing::write_file(root + "/empty", "");
  std::filesystem::create_directory(root + "/dir");
  std::filesystem::create_symlink(root + "/eleven", root + "/link");
  EXPECT_EQ(get(root + "/eleven", 11)->bytes_read, 11u);
  EXPECT_EQ(get(root + "/empty")->sha256, testing::kEmptySha256);
  config.max_get_bytes = 5;
  auto held = get(root + "/eleven", 100);  // the server cap wins over a larger request
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message, root + "/eleven is 11 bytes, exceeds effective cap 5");
  config.max_get_bytes = 0;
  EXPECT_TRUE(get(root + "/eleven").ok());

  struct Case {
    std::string path;
    uint64_t max_bytes;
    std::string message;
  } cases[] = {
      {"", 0, "source_path required"},
      {"eleven", 0, R"(target_path must be absolute, got "eleven")"},
      {root + "/eleven", 10, root + "/eleven is 11 bytes, exceeds effective cap 10"},
      {root + "/dir", 0,
       root + "/dir is not a regular file (type=FileType { is_file: false, is_dir: true, is_symlink: false, .. })"},
      {root + "/link", 0, "open " + root + "/link"},
      {root + "/missing", 0, "open " + root + "/missing"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.max_bytes);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, rpc::ConnectCode::Internal);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace sandbox::service
