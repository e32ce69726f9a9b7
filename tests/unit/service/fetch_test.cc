/*
 * Runs fetch_file_body and fetch_dir_body to completion against temporary directories, a loopback
 * Python HTTP server and the proxy environment. FetchTest makes a fresh root that serves as both
 * work_dir and fetch_root, and it clears every proxy variable before and after each test so no
 * setting carries over between tests. PyHttpServer forks a python3 child that prints its port, and
 * tests build their URLs from that port. The error tables pin both the exact message text and the
 * order in which checks run, because each case fails at the first check it reaches. FetchDirTest
 * adds a source tree with regular, hidden, linked and special entries to show which of them get
 * copied.
 */
#include "service/fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include "fs_fixture.h"
#include "service/ca_bundle.h"
#include "service/http_fetch.h"
#include "service/sha256.h"

namespace sandbox::service {
namespace {

using testing::run_sync;
using testing::TempDir;

// Both spellings of each name are listed because the fetcher reads upper and lower case forms (see
// ProxyFromEnv below), and a leftover value in either would reroute requests.
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// A loopback HTTP server run by Python for the length of one test; it stops when its stdin closes.
class PyHttpServer {
 public:
  // Uses two pipes: the child's stdin reads from in[0] and its stdout writes to out[1]. If execl
  // fails, the child exits with 127, prints no port, and the parent's fscanf fails, leaving port_
  // at 0, which each test asserts against.
  explicit PyHttpServer(const char* mode) {
    // The script is located through __FILE__, so it is found beside this source file rather than
    // relative to the working directory.
    std::string script = std::filesystem::path(__FILE__).parent_path() / "http_test_server.py";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), mode, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Only the first integer the server prints is read. fclose also closes out[0], so later output
    // from the child is never read.
    FILE* f = ::fdopen(out[0], "r");
    if (f == nullptr || std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f != nullptr) std::fclose(f);
  }
  // Closing stdin tells the server to stop. The loop polls 100 times at 20 ms, about two seconds
  // in all, and then SIGKILL and a blocking waitpid reap the child so no process outlives the
  // test.
  ~PyHttpServer() {
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Stays -1 only if the constructor aborts before fork, since fork assigns it in every other
  // path.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class FetchTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ServerConfig config;
  std::string root;
  // Unsetting the proxy variables here and again in TearDown keeps the HTTP_PROXY and NO_PROXY
  // values that one test sets from reaching later tests.
  void SetUp() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    root = tmp / "root";
    std::filesystem::create_directories(root);
    config.work_dir = root;
    config.fetch_root = root;
  }
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
  }
  // Defaults follow the RPC: mode 0 requests the default permissions and overwrite false refuses
  // an existing target.
  Result<FetchFileReply, rpc::RpcError> file(std::string_view uri, std::string_view target, uint32_t mode = 0,
                                             bool overwrite = false) {
    return run_sync(fetch_file_body(config, uri, target, mode, overwrite));
  }
  Result<FetchDirReply, rpc::RpcError> dir(std::string_view uri, std::string_view target) {
    return run_sync(fetch_dir_body(config, uri, target));
  }
  // Returns "<ok>" on success so that an EXPECT_EQ on the message still prints something readable
  // when a call succeeds unexpectedly.
  std::string message(const Result<FetchFileReply, rpc::RpcError>& r) { return r.ok() ? "<ok>" : r.error().message; }
};

// Checks percent-decoding of the URI (%20 becomes a space) and normalisation of the target:
// "/./out//copy" comes back as "/out/copy". The 13 bytes are the length of "local content", and
// mode 0 gives 0644.
TEST_F(FetchTest, FileSourceCopiesContent) {
  testing::write_file(tmp / "src dir/a file", "local content");
  auto r = file("file://" + tmp.path() + "/src%20dir/a%20file", root + "/./out//copy");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->target_path, root + "/out/copy");
  EXPECT_EQ(r->bytes_written, 13u);
  EXPECT_EQ(r->sha256, sha256_hex("local content"));
  EXPECT_EQ(testing::read_file(root + "/out/copy"), "local content");
  EXPECT_EQ(testing::mode_of(root + "/out/copy"), 0644u);
  // localhost is the same as no host.
  auto again = file("file://localhost" + tmp.path() + "/src%20dir/a%20file", root + "/copy2");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(testing::read_file(root + "/copy2"), "local content");
  // An empty source gives an empty file.
  testing::write_file(tmp / "empty", "");
  auto empty = file("file://" + tmp.path() + "/empty", root + "/e");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sha256, testing::kEmptySha256);
}

// Shows that fetch keeps setuid (04755) and sticky (01777) bits exactly as requested, whereas
// put_bytes in file_methods_test drops them.
TEST_F(FetchTest, ModesAreUsedUnmasked) {
  testing::write_file(tmp / "s", "x");
  std::string src = "file://" + tmp.path() + "/s";
  struct Case {
    uint32_t mode, expect;
  } cases[] = {{0, 0644}, {0600, 0600}, {04755, 04755}, {01777, 01777}};
  int i = 0;
  for (const auto& c : cases) {
    std::string target = root + "/m" + std::to_string(i++);
    ASSERT_TRUE(file(src, target, c.mode).ok());
    EXPECT_EQ(testing::mode_of(target), c.expect) << std::oct << c.mode;
  }
}

TEST_F(FetchTest, OrderOfChecks) {
  testing::write_file(root + "/exists", "old");
  testing::write_file(root + "/plainfile", "f");
  std::filesystem::create_directory(tmp / "srcdir");
  struct Case {
    std::string uri;
    std::string target;
    std::string message;
  } cases[] = {
      {"", "", "target_path required"},
      {"file:///x", "", "target_path required"},
      {"", root + "/a", "uri required"},
      {"file:///x", "relative", R"(target_path must be absolute, got "relative")"},
      {"not a uri", root + "/exists", root + "/exists already exists"},  // before the URI is looked at
      {"file:///x", root + "/plainfile/x", "mkdir " + root + "/plainfile"},
      {"bare-name", root + "/new1/t", "parse uri bare-name"},
      {"FTP://host/x", root + "/t", R"(unsupported scheme "ftp")"},
      {"S3://bucket/key", root + "/t",
       R"(scheme "s3" not implemented in v2.0; object storage sources are planned for v2.1)"},
      {"gs://b/k", root + "/t", R"(scheme "gs" not implemented in v2.0; object storage sources are planned for v2.1)"},
      {"azblob://c/b", root + "/t",
       R"(scheme "azblob" not implemented in v2.0; object storage sources are planned for v2.1)"},
      {"file://otherhost/etc/passwd", root + "/t", "file:// uri has no path"},
      {"file://" + tmp.path() + "/missing", root + "/t", "read " + tmp.path() + "/missing"},
      {"file://" + tmp.path() + "/srcdir", root + "/t", "read " + tmp.path() + "/srcdir"},
      {"file:///dev/zero", root + "/t", "read /dev/zero"},
      {"file://" + tmp.path() + "/srcdir%00x", root + "/t", "read " + tmp.path() + std::string("/srcdir\0x", 9)},
  };
  for (const auto& c : cases) {
    auto r = file(c.uri, c.target);
    ASSERT_FALSE(r.ok()) << c.uri;
    EXPECT_EQ(r.error().code, rpc::ConnectCode::Internal);
    EXPECT_EQ(r.error().message, c.message) << c.uri;
  }
  // The parent directories stay even though the URI was refused afterwards.
  EXPECT_TRUE(std::filesystem::is_directory(root + "/new1"));
  EXPECT_FALSE(testing::exists(root + "/t"));
  EXPECT_EQ(testing::read_file(root + "/exists"), "old");
  // No failure path leaves a temporary file behind in the target directory.
  EXPECT_EQ(testing::temp_files_in(root), 0);
}

TEST_F(FetchTest, NoOverwriteLosesToAnExistingFileAndOverwriteReplaces) {
  testing::write_file(tmp / "s", "new");
  testing::write_file(root + "/t", "old");
  EXPECT_EQ(message(file("file://" + tmp.path() + "/s", root + "/t")), root + "/t already exists");
  ASSERT_TRUE(file("file://" + tmp.path() + "/s", root + "/t", 0, true).ok());
  EXPECT_EQ(testing::read_file(root + "/t"), "new");
}

// The /headers route echoes the request headers as its body, which lets the test check what the
// client sent. /big is 5 MiB, that is 5 × 1024 × 1024 = 5,242,880 bytes.
TEST_F(FetchTest, HttpDownloads) {
  PyHttpServer server("origin");
  ASSERT_NE(server.port(), 0);
  auto ok = file(server.url("/ok"), root + "/ok");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(testing::read_file(root + "/ok"), "hello from origin");
  EXPECT_EQ(ok->sha256, sha256_hex("hello from origin"));

  auto empty = file(server.url("/empty"), root + "/empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty->bytes_written, 0u);
  EXPECT_TRUE(testing::exists(root + "/empty"));

  auto big = file(server.url("/big"), root + "/big");
  ASSERT_TRUE(big.ok()) << big.error().message;
  EXPECT_EQ(big->bytes_written, 5u * 1024 * 1024);

  // Only the client's own headers go out.
  ASSERT_TRUE(file(server.url("/headers"), root + "/headers").ok());
  std::string headers = testing::read_file(root + "/headers");
  EXPECT_NE(headers.find("accept: */*\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("accept-encoding"), std::string::npos) << headers;
}

// An unknown status such as 599 falls back to status_text's "<unknown status code>". The redirect
// error names the first URL of the chain, not the hop that failed. Port 1 on loopback has no
// listener, so the request cannot be sent.
TEST_F(FetchTest, HttpFailureTexts) {
  PyHttpServer server("origin");
  ASSERT_NE(server.port(), 0);
  std::string base = server.url("");
  struct Case {
    std::string uri;
    std::string message;
  } cases[] = {
      {base + "/notfound", "http " + base + "/notfound: status 404 Not Found"},
      {base + "/teapot", "http " + base + "/teapot: status 418 I'm a teapot"},
      {base + "/weird", "http " + base + "/weird: status 599 <unknown status code>"},
      // Ten redirects are followed; the eleventh is refused.
      {base + "/redirect/11", "error following redirect for url (" + base + "/redirect/1)"},
      {base + "/to-file", "error following redirect for url (" + base + "/to-file)"},
      {base + "/truncated", "error decoding response body"},
      {"http://127.0.0.1:1/closed", "error sending request for url (http://127.0.0.1:1/closed)"},
  };
  for (const auto& c : cases) {
    auto r = file(c.uri, root + "/t");
    EXPECT_EQ(message(r), c.message) << c.uri;
  }
  // After every failure above, nothing is left at the target and no temporary file remains.
  EXPECT_FALSE(testing::exists(root + "/t"));
  EXPECT_EQ(testing::temp_files_in(root), 0);

  // Ten hops is the most the client follows; the stored body is only the final response.
  auto chain = file(base + "/redirect/10", root + "/chain");
  ASSERT_TRUE(chain.ok()) << chain.error().message;
  EXPECT_EQ(testing::read_file(root + "/chain"), "end of chain");  // no redirect body mixed in
}

// The status message uses the normalised URL: the scheme is lower-cased and "/a/../" is collapsed
// to "/".
TEST_F(FetchTest, StatusUsesTheNormalisedUrl) {
  PyHttpServer server("origin");
  auto r = file("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a/../notfound", root + "/t");
  EXPECT_EQ(message(r), "http http://127.0.0.1:" + std::to_string(server.port()) + "/notfound: status 404 Not Found");
}

// The client sends no accept-encoding and does not decompress, so the gzip bytes are written
// unchanged. The test checks the two gzip magic bytes and then inflates the file itself.
TEST_F(FetchTest, GzipBodyIsStoredAsReceived) {
  PyHttpServer server("origin");
  auto r = file(server.url("/gzip"), root + "/g");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::string stored = testing::read_file(root + "/g");
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x8b);
  // And it is the server's exact gzip stream, which decodes to the payload.
  char out[64];
  z_stream zs{};
  // Adding 16 to MAX_WBITS tells zlib to expect a gzip header and trailer rather than a raw zlib
  // stream. The 64-byte buffer is enough for the short payload, so a single Z_FINISH call reaches
  // Z_STREAM_END.
  ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(stored.data());
  zs.avail_in = static_cast<uInt>(stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = sizeof out;
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(out, zs.total_out), "compressed payload");
  inflateEnd(&zs);
}

TEST_F(FetchTest, UpperCaseHttpProxyIsUsed) {
  PyHttpServer proxy("proxy");
  ASSERT_NE(proxy.port(), 0);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Nothing listens on this loopback address: only the proxy can answer.
  const std::string target_url = "http://127.0.0.2:9/via";
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  auto r = file(target_url, root + "/p");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_file(root + "/p"), "via proxy: " + target_url);

  // NO_PROXY exempts the host, so the request goes direct and fails.
  ::setenv("NO_PROXY", "127.0.0.2", 1);
  EXPECT_EQ(message(file(target_url, root + "/q")), "error sending request for url (" + target_url + ")");
}

// The test server's certificate is not among the embedded roots, so the handshake fails with a
// send error and no file is created.
TEST_F(FetchTest, HttpsRefusesACertificateOutsideThePublicRoots) {
  PyHttpServer server("https");
  ASSERT_NE(server.port(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/ok";
  EXPECT_EQ(message(file(url, root + "/tls")), "error sending request for url (" + url + ")");
  EXPECT_FALSE(testing::exists(root + "/tls"));
}

// The bundle must match the system CA file byte for byte and must contain at least one PEM
// certificate.
TEST(CaBundle, IsEmbeddedWhole) {
  std::string_view roots = embedded_ca_bundle();
  EXPECT_EQ(roots, testing::read_file("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

// env_of copies a map into a lookup function so proxy_from_env can be tested without touching the
// real environment. The cases show that an upper-case name wins, an empty upper-case value falls
// through to lower case, HTTP_PROXY is not used for https, ALL_PROXY is the fallback, and a
// scheme-specific name beats it.
TEST(ProxyFromEnv, UpperBeforeLowerAndAllProxyFallback) {
  auto env_of = [](std::map<std::string, std::string> m) {
    return [m](const char* name) -> std::optional<std::string> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(proxy_from_env("http", env_of({{"HTTP_PROXY", "u"}, {"http_proxy", "l"}})).proxy, "u");
  EXPECT_EQ(proxy_from_env("http", env_of({{"HTTP_PROXY", ""}, {"http_proxy", "l"}})).proxy, "l");
  EXPECT_EQ(proxy_from_env("https", env_of({{"HTTP_PROXY", "h"}})).proxy, "");
  EXPECT_EQ(proxy_from_env("https", env_of({{"all_proxy", "a"}})).proxy, "a");
  EXPECT_EQ(proxy_from_env("https", env_of({{"HTTPS_PROXY", "s"}, {"ALL_PROXY", "a"}})).proxy, "s");
  EXPECT_EQ(proxy_from_env("http", env_of({{"no_proxy", "x.test"}})).no_proxy, "x.test");
}

// The number is always prefixed, and codes without a known phrase get "<unknown status code>".
TEST(StatusText, Phrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// ---- FetchDir ---------------------------------------------------------------------------------

class FetchDirTest : public FetchTest {
 protected:
  std::string src;
  // Gives four regular files holding 1 + 1 + 2 + 3 = 7 bytes, which are the counts CopiesTheTree
  // expects. The two links and the fifo are entries that must not be copied.
  void SetUp() override {
    FetchTest::SetUp();
    src = tmp / "src";
    testing::write_file(src + "/a.txt", "A", 0600);
    testing::write_file(src + "/.hidden", "H");
    testing::write_file(src + "/sub/b.txt", "BB", 0755);
    testing::write_file(src + "/sub/deeper/c.txt", "CCC");
    std::filesystem::create_directories(src + "/emptydir");
    std::filesystem::create_symlink(src + "/a.txt", src + "/link-to-file");
    std::filesystem::create_directory_symlink(src + "/sub", src + "/link-to-dir");
    ::mkfifo((src + "/fifo").c_str(), 0644);
  }
  std::string uri() const { return "file://" + src; }
};

// The trailing slash on the target is dropped. The source modes 0600 and 0755 are not carried
// over, so every copied file gets 0644.
TEST_F(FetchDirTest, CopiesTheTree) {
  auto r = dir(uri(), root + "/out/");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->target_path, root + "/out");
  EXPECT_EQ(r->file_count, 4);
  EXPECT_EQ(r->bytes_written, 7u);
  EXPECT_EQ(testing::read_file(root + "/out/sub/deeper/c.txt"), "CCC");
  EXPECT_EQ(testing::read_file(root + "/out/.hidden"), "H");
  for (const char* f : {"/out/a.txt", "/out/sub/b.txt", "/out/sub/deeper/c.txt"})
    EXPECT_EQ(testing::mode_of(root + f), 0644u) << f;
  EXPECT_TRUE(std::filesystem::is_directory(root + "/out/emptydir"));
  for (const char* skipped : {"/out/link-to-file", "/out/link-to-dir", "/out/fifo"})
    EXPECT_FALSE(testing::exists(root + skipped)) << skipped;
}

// Files named in the source replace those at the target and other files stay. A link sitting at
// sub/b.txt is replaced by a regular file instead of being written through, so the file it pointed
// to keeps "precious".
TEST_F(FetchDirTest, ReplacesFilesAndKeepsOthers) {
  testing::write_file(root + "/out/a.txt", "old");
  testing::write_file(root + "/out/extra", "stays");
  testing::write_file(tmp / "victim", "precious");
  std::filesystem::create_directories(root + "/out/sub");
  std::filesystem::create_symlink(tmp / "victim", root + "/out/sub/b.txt");
  auto r = dir(uri(), root + "/out");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_file(root + "/out/a.txt"), "A");
  EXPECT_EQ(testing::read_file(root + "/out/extra"), "stays");
  EXPECT_FALSE(std::filesystem::is_symlink(root + "/out/sub/b.txt"));  // the link itself was replaced
  EXPECT_EQ(testing::read_file(tmp / "victim"), "precious");
}

// An empty source still creates the target directory. A source named through a directory link is
// followed, giving the same four files.
TEST_F(FetchDirTest, EmptySourceAndSourceThroughALink) {
  std::filesystem::create_directories(tmp / "empty");
  auto r = dir("file://" + tmp.path() + "/empty", root + "/e");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file_count, 0);
  EXPECT_EQ(r->bytes_written, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/e"));
  std::filesystem::create_directory_symlink(src, tmp / "src-link");
  auto via = dir("file://" + tmp.path() + "/src-link", root + "/via");
  ASSERT_TRUE(via.ok()) << via.error().message;
  EXPECT_EQ(via->file_count, 4);
}

// For fetch_dir, the order differs from fetch_file: the scheme is checked before the target is
// found relative. The target must also lie under fetch_root and must not be, or contain on the
// copied path, a symlink. Source errors carry only the OS text.
TEST_F(FetchDirTest, Refusals) {
  std::filesystem::create_directories(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/linked-target");
  std::filesystem::create_directories(root + "/t2");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/t2/sub");
  testing::write_file(tmp / "regular", "r");
  struct Case {
    std::string uri;
    std::string target;
    std::string message;
  } cases[] = {
      {"", "", "target_path required"},
      {"http://x/", "", "target_path required"},
      {uri(), "", "target_path required"},
      {"", root + "/x", "uri required"},
      {"http://x/", "not-absolute", R"(fetch_dir scheme "http" not supported in v2.0 (only file:// for now))"},
      {"::", root + "/x", "parse uri ::"},
      {"file://host/x", root + "/x", "file:// uri has no path"},
      {uri(), "/elsewhere", R"(target_path "/elsewhere" must be under server fetch_root )" + root},
      {uri(), root + "/linked-target",
       "refusing fetch: " + root + "/linked-target is a symlink (planted-symlink attack defense)"},
      // An existing link where the source has a directory.
      {uri(), root + "/t2", "refusing fetch: " + root + "/t2/sub is a symlink (planted-symlink attack defense)"},
      {"file://" + tmp.path() + "/regular", root + "/r", "Not a directory (os error 20)"},
      {"file://" + tmp.path() + "/missing", root + "/m", "No such file or directory (os error 2)"},
      // %00 must not cut the source path short at the NUL.
      {"file://" + src + "%00/sub", root + "/n", "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = dir(c.uri, c.target);
    ASSERT_FALSE(r.ok()) << c.uri << " -> " << c.target;
    EXPECT_EQ(r.error().code, rpc::ConnectCode::Internal);
    EXPECT_EQ(r.error().message, c.message) << c.uri << " -> " << c.target;
  }
  // The linked directories stayed empty, so nothing was written through either link.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
  // The target directory is created before the source is listed, so a source that turns out not to
  // be a directory still leaves /r behind.
  EXPECT_TRUE(std::filesystem::is_directory(root + "/r"));  // made before the source was listed
}

// fetch_root is widened to tmp so that the root check passes and the inside-the-source check is
// the one that fails. Nothing, not even the nested parent, is created, including when the source
// is reached through a link.
TEST_F(FetchDirTest, TargetInsideTheSourceIsRefusedBeforeAnythingIsMade) {
  config.fetch_root = tmp.path();
  auto r = dir(uri(), src + "/nested/copy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "target_path " + src + "/nested/copy lies inside the source " + src);
  EXPECT_FALSE(testing::exists(src + "/nested"));
  // Also when the source is named through a link.
  std::filesystem::create_directory_symlink(src, tmp / "alias");
  auto aliased = dir("file://" + tmp.path() + "/alias", src + "/n2");
  ASSERT_FALSE(aliased.ok());
  EXPECT_FALSE(testing::exists(src + "/n2"));
}

}  // namespace
}  // namespace sandbox::service
