/*
 * Unit tests for the path helpers of the file-transfer service. Lexical normalization,
 * component-wise containment, debug-style quoting and invalid-UTF-8 repair run as tables with no
 * filesystem access. resolve_fetch_target is tested twice: first the refusals that need only the
 * text, then on-disk cases where the FetchTargetOnDisk fixture makes a root under a TempDir and
 * adds symlinks, regular files and missing directories to show which components are looked up.
 * resolve_working_dir and the parent and prefix helpers come last.
 */
#include "service/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs_fixture.h"

namespace sandbox::service {
namespace {

using testing::TempDir;

// Normalization is purely lexical: "." and empty components drop out, ".." is kept, and a leading
// slash survives. An empty result stays "" for relative input and becomes "/" for absolute input,
// so "./a" gives "a", "." gives "" and "/." gives "/".
TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"/a/../b", "/a/../b"},
      {"./a", "a"},
      {"//a", "/a"},
      {"", ""},
      {"/", "/"},
      {"///", "/"},
      {".", ""},
      {"a/b/", "a/b"},
      {"/work/./a//b/", "/work/a/b"},
      {"../x", "../x"},
      {"/.", "/"},
  };
  // The input is streamed into the failure text because every row shares this one EXPECT, and only
  // the input shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << "input " << c.in;
}

// Containment compares whole components after normalizing, so "/workx" is not under "/work"
// despite the shared prefix. A trailing slash on the root is ignored, "/" and "" contain any
// absolute path, and an absolute path is never under a relative root.
TEST(IsUnder, ComponentWiseAndLexical) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  } cases[] = {
      {"/work/a/../b", "/work", true},  // lexical: ".." is kept, not resolved
      {"/work", "/work", true},          {"/workx", "/work", false}, {"/work2/a", "/work", false},
      {"/work/a", "/work/", true},       {"/anything", "/", true},   {"/abs", "", true},
      {"/work", "work", false},          {"work/a", "work", true},   {"/work", "/work/a", false},
      {"/work//a/./b", "/work/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_under(c.path, c.root), c.under) << c.path << " under " << c.root;
}

TEST(Quoted, EscapesLikeADebugString) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"/work/a", R"("/work/a")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"it's", R"("it's")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable non-ASCII stays
      {"e\xCC\x81", R"("e\u{301}")"},      // combining acute accent
      {"\xE2\x80\x8B", R"("\u{200b}")"},   // zero-width space
      {"\xC2\xA0", R"("\u{a0}")"},         // no-break space
      {"a\xFF"
       "b",
       R"("a\xffb")"},                               // not UTF-8
      {"\xCD\xB8", R"("\u{378}")"},                  // unassigned
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use
      {"\xE0\xA4\x83", "\"\xE0\xA4\x83\""},          // a spacing mark that extends nothing
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(service::quoted(c.in), c.out);
}

// Each invalid sequence becomes the three-byte replacement character EF BF BD, so "/w\xFFx" grows
// by two bytes, and valid UTF-8 is returned as is.
TEST(Display, ReplacesInvalidUtf8) {
  EXPECT_EQ(display("/work/a"), "/work/a");
  EXPECT_EQ(display("/w\xFFx"), "/w\xEF\xBF\xBDx");
  // A truncated three-byte sequence is one maximal invalid subpart.
  EXPECT_EQ(display("\xE2\x82/"), "\xEF\xBF\xBD/");
  EXPECT_EQ(display("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Each row trips one check: the target must be absolute, must have no ".." component, and must lie
// under the root. The root is printed without its trailing slash and the target goes through
// quoted, so the newline in the sixth row shows as an escape.
TEST(ResolveFetchTarget, LexicalRefusals) {
  struct Case {
    std::string text;
    std::string root;
    std::string message;
  } cases[] = {
      {"work/a", "/work", R"(target_path must be absolute, got "work/a")"},
      {"", "/work", R"(target_path must be absolute, got "")"},
      {"/work/a/../b", "/work", R"(target_path must not contain '..' components, got "/work/a/../b")"},
      {"/work2/a", "/work", R"(target_path "/work2/a" must be under server fetch_root /work)"},
      {"/work2/a", "/work/", R"(target_path "/work2/a" must be under server fetch_root /work)"},
      {"/etc/x\"y\n", "/work", R"(target_path "/etc/x\"y\n" must be under server fetch_root /work)"},
      {"/work/a", "work", R"(target_path "/work/a" must be under server fetch_root work)"},
      {"/", "/work", R"(target_path "/" must be under server fetch_root /work)"},
  };
  for (const auto& c : cases) {
    auto r = resolve_fetch_target(c.text, c.root);
    // ASSERT ends the test at the first unexpected success, so error() is only read from failed
    // results.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Members initialize in declaration order, so tmp exists before root is built from it. Each test
// gets a fresh directory, and SetUp creates the root before the test body runs.
class FetchTargetOnDisk : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "root";
  void SetUp() override { std::filesystem::create_directories(root); }
};

TEST_F(FetchTargetOnDisk, AcceptsAndNormalises) {
  EXPECT_EQ(resolve_fetch_target(root, root).value(), root);  // the root itself, nothing looked up
  EXPECT_EQ(resolve_fetch_target(root + "/./a//b/", root).value(), root + "/a/b");
  // A missing ancestor ends the walk: nothing below it can exist.
  EXPECT_EQ(resolve_fetch_target(root + "/missing/b/c", root).value(), root + "/missing/b/c");
  // A trailing slash on the configured root does not matter.
  EXPECT_EQ(resolve_fetch_target(root + "/x", root + "/").value(), root + "/x");
}

// A symlink is refused at any intermediate component below the root, directly under it or inside a
// real subdirectory. The message names the first linked component, not the whole target.
TEST_F(FetchTargetOnDisk, PlantedSymlinkInTheMiddleIsRefused) {
  std::filesystem::create_directories(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/link");
  std::filesystem::create_directories(root + "/d");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/d/deep");
  auto r = resolve_fetch_target(root + "/link/file", root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing fetch: " + root + "/link is a symlink (planted-symlink attack defense)");
  auto deep = resolve_fetch_target(root + "/d/deep/x/y", root);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "refusing fetch: " + root + "/d/deep is a symlink (planted-symlink attack defense)");
}

// Only components between the root and the last one are examined. A symlink as the final name
// passes, and a configured root that is itself a link is not refused, because the walk starts
// below it.
TEST_F(FetchTargetOnDisk, LastComponentAndRootLinksAreNotExamined) {
  testing::write_file(root + "/real", "x");
  std::filesystem::create_symlink(root + "/real", root + "/file-link");
  EXPECT_TRUE(resolve_fetch_target(root + "/file-link", root).ok());
  // The fetch root itself may be a link: the operator configured it.
  std::filesystem::create_directory_symlink(root, tmp / "root-link");
  EXPECT_EQ(resolve_fetch_target(tmp / "root-link/a/b", tmp / "root-link").value(), tmp / "root-link/a/b");
}

// With root/f a regular file, root/f/x passes because x is the last component and only f is looked
// up. In root/f/x/y the lookup of f/x fails, and the OS error comes through with its errno, here
// ENOTDIR.
TEST_F(FetchTargetOnDisk, RegularFileInThePath) {
  testing::write_file(root + "/f", "x");
  EXPECT_TRUE(resolve_fetch_target(root + "/f/x", root).ok());  // only f is looked up
  auto r = resolve_fetch_target(root + "/f/x/y", root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(r.error().os_errno(), ENOTDIR);
}

// An empty root means every component from the top is examined, including those inside the
// TempDir, so the link tmp/l is refused even though it points at a real directory.
TEST_F(FetchTargetOnDisk, EmptyRootWalksFromTheTop) {
  EXPECT_EQ(resolve_fetch_target(root + "/a", "").value(), root + "/a");
  std::filesystem::create_directory_symlink(root, tmp / "l");
  EXPECT_FALSE(resolve_fetch_target(tmp / "l/a", "").ok());
}

// Empty text returns the configured work_dir verbatim, trailing separator included, while explicit
// paths are normalized. Errors here are plain strings, so one comparison covers both outcomes.
TEST(ResolveWorkingDir, Table) {
  struct Case {
    std::string text;
    std::string work_dir;
    bool ok;
    std::string out;
  } cases[] = {
      {"", "/work/", true, "/work/"},  // as configured, trailing separator included
      {"/work/sub", "/work", true, "/work/sub"},
      {"/work/./sub//", "/work", true, "/work/sub"},
      {"/work", "/work", true, "/work"},
      {"sub", "/work", false, R"(working_dir must be absolute, got "sub")"},
      {"/work/../etc", "/work", false, R"(working_dir must not contain '..' components, got "/work/../etc")"},
      {"/tmp", "/work/", false, R"(working_dir "/tmp" must be under server work_dir /work)"},
      {"/workx", "/work", false, R"(working_dir "/workx" must be under server work_dir /work)"},
  };
  for (const auto& c : cases) {
    auto r = resolve_working_dir(c.text, c.work_dir);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // The ternary compares the value on success and the error text on failure against the same out
    // column.
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.out);
  }
}

// parent_of returns false for "/", which has no parent, and gives "/" rather than "" for "/a".
// strip_prefix matches whole components, so "/srcx/a" has no "/src" prefix, and stripping a path
// from itself leaves "".
TEST(PathHelpers, ParentAndStrip) {
  std::string parent;
  ASSERT_TRUE(parent_of("/a/b", &parent));
  EXPECT_EQ(parent, "/a");
  ASSERT_TRUE(parent_of("/a", &parent));
  EXPECT_EQ(parent, "/");
  EXPECT_FALSE(parent_of("/", &parent));
  EXPECT_EQ(strip_prefix("/src/a/b", "/src/").value(), "a/b");
  EXPECT_EQ(strip_prefix("/src", "/src").value(), "");
  EXPECT_FALSE(strip_prefix("/srcx/a", "/src").has_value());
}

}  // namespace
}  // namespace sandbox::service
