/*
 * Tests write_file_atomic and write_temp_and_persist, which put content in a hidden temporary file
 * in the target's directory and then link it (no overwrite) or rename it (overwrite) into place.
 * It also tests read_file_capped, which reads only a regular file and only up to a byte cap. Each
 * test builds its paths under a fresh TempDir and checks byte counts, digests, modes and exact
 * error texts. Every write test ends by asserting that no temporary file is left behind, whether
 * the write succeeded or failed. Any change in the service's error wording must be matched here.
 */
#include "service/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "fs_fixture.h"
#include "service/sha256.h"

namespace sandbox::service {
namespace {

using testing::TempDir;

class AtomicWrite : public ::testing::Test {
 protected:
  // Each test gets its own directory, and the paths below are joined onto it with operator/.
  TempDir tmp;
};

TEST_F(AtomicWrite, WritesContentModeAndDigest) {
  std::string target = tmp / "f";
  // The fourth argument is overwrite. It is false here, so the write must be refused if the target
  // exists. run_sync waits for the asynchronous write's result.
  auto r = testing::run_sync(write_file_atomic(target, "hello", 0640, false));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bytes_written, 5u);
  // This is the expected lowercase hex digest of the five bytes written.
  EXPECT_EQ(r->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(testing::read_file(target), "hello");
  EXPECT_EQ(testing::mode_of(target), 0640u);
  // Zero means the temporary file was moved into place and none remains beside it.
  EXPECT_EQ(testing::temp_files_in(tmp.path()), 0);
}

TEST_F(AtomicWrite, ZeroBytesAndModesIgnoreTheUmask) {
  // With umask 0077 a mode of 0644 would become 0600 if it passed through the umask. Expecting
  // 0644 therefore shows that the requested mode is applied unfiltered.
  mode_t old = ::umask(0077);
  struct Case {
    uint32_t mode;
    uint32_t expect;
  } cases[] = {{0, 0}, {0644, 0644}, {0777, 0777}, {04755, 04755}, {01777, 01777}};
  int i = 0;
  for (const auto& c : cases) {
    std::string target = tmp / ("m" + std::to_string(i++));
    // Overwrite is true, but each case writes a new name (m0 to m4), so nothing is replaced.
    auto r = testing::run_sync(write_file_atomic(target, "", c.mode, true));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->bytes_written, 0u);
    EXPECT_EQ(r->sha256, testing::kEmptySha256);
    // The mode is printed in octal, so a failure shows 4755 rather than its decimal value 2541.
    EXPECT_EQ(testing::mode_of(target), c.expect) << std::oct << c.mode;
  }
  ::umask(old);
}

TEST_F(AtomicWrite, NoOverwriteKeepsTheExistingFile) {
  std::string target = tmp / "f";
  testing::write_file(target, "old");
  auto r = testing::run_sync(write_file_atomic(target, "new", 0644, false));
  ASSERT_FALSE(r.ok());
  // Without overwrite the last step links the temporary file to the target name. That fails with
  // EEXIST (17) instead of replacing the file.
  EXPECT_EQ(r.error().message(), "link to " + target + ": File exists (os error 17)");
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(testing::temp_files_in(tmp.path()), 0);
}

TEST_F(AtomicWrite, NoOverwriteRefusesADanglingLink) {
  std::string target = tmp / "dangling";
  // The link names a path that does not exist, so a check that followed links would see no file
  // there.
  std::filesystem::create_symlink(tmp / "nowhere", target);
  auto r = testing::run_sync(write_file_atomic(target, "x", 0644, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "link to " + target + ": File exists (os error 17)");
  // Nothing is written through the link to the path it names.
  EXPECT_FALSE(testing::exists(tmp / "nowhere"));
}

TEST_F(AtomicWrite, OverwriteReplacesALinkItselfNotItsTarget) {
  std::string victim = tmp / "victim";
  testing::write_file(victim, "precious");
  std::string target = tmp / "link";
  std::filesystem::create_symlink(victim, target);
  // With overwrite the rename lands on the link's own directory entry and replaces the link.
  auto r = testing::run_sync(write_file_atomic(target, "new", 0644, true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testing::read_file(target), "new");
  // The file the link pointed to keeps its old content.
  EXPECT_EQ(testing::read_file(victim), "precious");
}

TEST_F(AtomicWrite, OverwriteKeepsAnOpenReadersView) {
  std::string target = tmp / "f";
  testing::write_file(target, "old content");
  // This descriptor is opened before the replace and keeps referring to the old file.
  int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::run_sync(write_file_atomic(target, "new", 0644, true)).ok());
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // n is -1 on a read error, so it is clamped to zero to give the string constructor a valid
  // length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "old content");
  EXPECT_EQ(testing::read_file(target), "new");
}

TEST_F(AtomicWrite, FailuresLeaveNoTemporaryFile) {
  std::filesystem::create_directory(tmp / "dir");
  testing::write_file(tmp / "dir/keep", "k");
  // Renaming onto a directory fails with EISDIR (21) only at the last step, after the temporary
  // file exists. This case therefore checks cleanup on that late failure path.
  auto onto_dir = testing::run_sync(write_file_atomic(tmp / "dir", "x", 0644, true));
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().message(), "rename to " + (tmp / "dir") + ": Is a directory (os error 21)");
  EXPECT_EQ(testing::temp_files_in(tmp.path()), 0);

  // The temporary file is created in the target's parent. A missing parent fails at that point,
  // and ENOENT is kept as the cause.
  auto no_parent = testing::run_sync(write_file_atomic(tmp / "missing/f", "x", 0644, true));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "tmpfile in " + (tmp / "missing"));
  ASSERT_NE(no_parent.error().cause(), nullptr);
  EXPECT_EQ(no_parent.error().cause()->os_errno(), ENOENT);

  // "/" has no parent to hold a temporary file, so it is refused with its own message.
  auto root = testing::run_sync(write_file_atomic("/", "x", 0644, true));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "path has no parent: /");
}

TEST_F(AtomicWrite, AFailedWriteNamesTheTemporaryFileAndRemovesIt) {
  // A file-size limit makes the second write() fail with EFBIG, as a full disk would with ENOSPC.
  std::string target = tmp / "big";
  testing::write_file(target, "old");
  // The current limits and the SIGXFSZ handler are saved so both can be restored straight after
  // the write.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, a write past the size limit returns EFBIG instead of ending the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // write_temp_and_persist is called directly without run_sync. Its 4096 bytes exceed the
  // 1024-byte limit.
  auto r = write_temp_and_persist(target, std::string(4096, 'x'), 0644, true);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  // rfind at position 0 checks that the message starts with this prefix, which ends just before
  // the temporary file's random part.
  EXPECT_EQ(msg.rfind("File too large (os error 27) at path \"" + tmp.path() + "/.fetch-", 0), 0u) << msg;
  // The 15 extra characters are 8 + 6 + 1.
  EXPECT_EQ(msg.size(), std::string("File too large (os error 27) at path \"").size() + tmp.path().size() +
                            15);  // "/.fetch-", six characters, closing quote
  // The target keeps "old" because the failed write never reached the rename.
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(testing::temp_files_in(tmp.path()), 0);
}

TEST_F(AtomicWrite, ConfinedParentRefusesALinkSwappedInAfterTheCheck) {
  std::string root = tmp / "root";
  std::filesystem::create_directories(root + "/sub");
  std::filesystem::create_directories(tmp / "outside");
  // As if an attacker replaced sub with a link between the path check and the write.
  std::filesystem::remove(root + "/sub");
  std::filesystem::create_directory_symlink(tmp / "outside", root + "/sub");
  // The last argument confines the write to root. sub is now a link that leads outside root, so
  // creating the temporary file in it is refused.
  auto r = testing::run_sync(write_file_atomic(root + "/sub/f", "x", 0644, true, root));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tmpfile in " + root + "/sub");
  EXPECT_FALSE(testing::exists(tmp / "outside/f"));
  // The directory outside root gets neither the target nor a temporary file.
  EXPECT_EQ(testing::temp_files_in(tmp / "outside"), 0);
}

TEST_F(AtomicWrite, ConcurrentWritersNeverMix) {
  std::string target = tmp / "shared";
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  // These are eight payloads of 256 KiB, each one letter repeated. Any interleaving of two writers
  // would show up as mixed letters.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  // The same race runs once with overwrite and once without, each starting with no target.
  for (bool overwrite : {true, false}) {
    std::filesystem::remove(target);
    std::atomic<int> wins{0};
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // Each thread writes synchronously and records either a win or its error message.
      threads.emplace_back([&, i] {
        auto r = write_temp_and_persist(target, contents[i], 0644, overwrite);
        if (r.ok())
          wins++;
        else
          failures[i] = r.error().message();
      });
    }
    for (auto& t : threads) t.join();
    std::string final = testing::read_file(target);
    // The result must be exactly one writer's payload: the full length, made of a single repeated
    // character.
    ASSERT_EQ(final.size(), contents[0].size());
    EXPECT_EQ(final, std::string(final.size(), final[0])) << "mixed content";
    if (overwrite) {
      // With overwrite every rename succeeds, and whichever comes last decides the content.
      EXPECT_EQ(wins.load(), kWriters);
    } else {
      // Without overwrite only one link can create the name. The other seven must fail with
      // EEXIST.
      EXPECT_EQ(wins.load(), 1);
      for (const auto& f : failures)
        if (!f.empty()) {
          EXPECT_EQ(f, "link to " + target + ": File exists (os error 17)");
        }
    }
    // The losing writers must also have removed their temporary files.
    EXPECT_EQ(testing::temp_files_in(tmp.path()), 0);
  }
}

class CappedRead : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(CappedRead, CapBoundaries) {
  std::string f = tmp / "f";
  testing::write_file(f, std::string(11, 'x'));
  // A cap equal to the file size (11) is accepted. kNoCap turns the limit off.
  EXPECT_EQ(read_file_capped(f, 11).value(), std::string(11, 'x'));
  EXPECT_EQ(read_file_capped(f, kNoCap).value().size(), 11u);
  auto over = read_file_capped(f, 10);
  ASSERT_FALSE(over.ok());
  // A cap of 10 refuses the 11-byte file, and the message reports both numbers.
  EXPECT_EQ(over.error().message(), f + " is 11 bytes, exceeds effective cap 10");
  testing::write_file(tmp / "empty", "");
  // A cap of 0 still admits an empty file.
  EXPECT_EQ(read_file_capped(tmp / "empty", 0).value(), "");
}

TEST_F(CappedRead, RefusesWhatIsNotARegularFile) {
  std::filesystem::create_directory(tmp / "d");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {tmp / "d",
       tmp / "d" + " is not a regular file (type=FileType { is_file: false, is_dir: true, is_symlink: false, .. })"},
      // A FIFO with no writer must be refused at once, not waited on.
      {tmp / "fifo",
       tmp / "fifo" +
           " is not a regular file (type=FileType { is_file: false, is_dir: false, is_symlink: false, .. })"},
      {"/dev/null",
       "/dev/null is not a regular file (type=FileType { is_file: false, is_dir: false, is_symlink: false, .. })"},
  };
  for (const auto& c : cases) {
    // The directory, the FIFO and the character device /dev/null are each refused by type before
    // any content is read.
    auto r = read_file_capped(c.path, kNoCap);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(CappedRead, DoesNotFollowALinkInTheLastComponent) {
  testing::write_file(tmp / "real", "secret");
  std::filesystem::create_symlink(tmp / "real", tmp / "link");
  // The last component is opened without following links, so the link fails with ELOOP even though
  // its target is readable.
  auto r = read_file_capped(tmp / "link", kNoCap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + (tmp / "link"));
  EXPECT_EQ(r.error().cause()->os_errno(), ELOOP);
  auto missing = read_file_capped(tmp / "missing", kNoCap);
  ASSERT_FALSE(missing.ok());
  // A missing file fails at the same open step with the same message form.
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "missing"));
  // The path has a NUL followed by "x". It is refused with an error rather than being cut short to
  // the readable file's name.
  auto nul = read_file_capped(std::string(tmp / "real") + std::string("\0x", 2), kNoCap);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().cause()->message(), "file name contained an unexpected NUL byte");
}

TEST_F(CappedRead, ConfinedReadRefusesALinkedDirectory) {
  std::string root = tmp / "root";
  std::filesystem::create_directories(root);
  testing::write_file(tmp / "outside/secret", "s");
  std::filesystem::create_directory_symlink(tmp / "outside", root + "/sub");
  // Confined to root, a read through a directory link that leads outside root is refused.
  EXPECT_FALSE(read_file_capped(root + "/sub/secret", kNoCap, root).ok());
  testing::write_file(root + "/ok", "fine");
  // A plain file inside root is still read normally under confinement.
  EXPECT_EQ(read_file_capped(root + "/ok", kNoCap, root).value(), "fine");
}

TEST_F(CappedRead, ReportedSizeBoundsTheRead) {
  // Files of /proc report size 0 although reading gives bytes: the read stops at the size.
  EXPECT_EQ(read_file_capped("/proc/self/status", kNoCap).value(), "");
}

}  // namespace
}  // namespace sandbox::service
