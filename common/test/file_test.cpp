/*
 * Tests the file helpers. write_file_atomic replaces a file's whole content and leaves no
 * temporary behind. write_locked_file_atomic does the same and returns a descriptor that holds a
 * lock on the new file. write_all keeps calling a writer until the buffer is done.
 * remove_stale_temp_files deletes only leftover temporaries of one file. Each fixture test gets
 * its own directory under the system temp path, which is removed afterwards, so directory entry
 * counts are exact.
 */
#include "common/file.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/os_error.hpp"

namespace {

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and different tests from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("file_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileTest, WritesWholeFileAndReplacesOld) {
  const auto file = dir_ / "miner.config";
  ASSERT_TRUE(common::write_file_atomic(file, "first"));
  ASSERT_TRUE(common::write_file_atomic(file, "second, longer"));
  EXPECT_EQ(common::read_file(file).value(), "second, longer");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(FileTest, ModeIsMaskedByUmask) {
  const auto file = dir_ / "pid";
  // With umask 027 the requested 0666 becomes 0666 & ~027 = 0640: the group loses write, and
  // others lose every bit.
  const mode_t old = ::umask(027);
  ASSERT_TRUE(common::write_file_atomic(file, "1", 0666));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A pid file is replaced whole like any stored file, yet the name never stands unlocked.
TEST_F(FileTest, LockedWriteHandsItsLockToTheNewFile) {
  const auto file = dir_ / "kestrom.pid";
  ASSERT_TRUE(common::write_file_atomic(file, "4711\n"));
  const auto fd = common::write_locked_file_atomic(file, "42\n");
  ASSERT_TRUE(fd);
  EXPECT_EQ(common::read_file(file).value(), "42\n");
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A descriptor opened freshly by name cannot take the exclusive lock while fd is open, so the
  // lock is on the file now at the path, not on the one it replaced.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(*fd);
  // Closing the returned descriptor releases the lock, so the same attempt now succeeds.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(FileTest, FailureLeavesOldFileAndReportsError) {
  const auto missing = dir_ / "no-such-folder" / "file";
  auto result = common::write_file_atomic(missing, "x");
  ASSERT_FALSE(result);
  // The failure comes back as an error code comparable with std::errc, here
  // no_such_file_or_directory for the missing folder.
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(common::read_file(missing));
}

// A write(2) that takes nothing would be asked again for ever.
TEST(WriteAllTest, AWriteThatTakesNothingIsAnError) {
  std::string taken;
  int calls = 0;
  // The writer accepts at most two bytes on each of the first two calls, then returns 0 as if it
  // took nothing.
  const auto two_then_nothing = [&](const char *data, std::size_t size) -> ssize_t {
    if (++calls > 2) {
      return 0;
    }
    const std::size_t n = std::min<std::size_t>(size, 2);
    taken.append(data, n);
    return static_cast<ssize_t>(n);
  };
  // Trace: the calls take ab, then cd, and the third returns 0, which ends the loop with a non-OS
  // error instead of retrying, so ef is never written.
  const auto written = common::write_all("abcdef", two_then_nothing);
  ASSERT_FALSE(written);
  EXPECT_FALSE(common::is_os_error(written.error()));
  EXPECT_EQ(common::os_error_text(written.error()), "failed to write whole buffer");
  EXPECT_EQ(taken, "abcd");
  EXPECT_EQ(calls, 3);
  // An empty buffer succeeds without calling the writer, since any call now would return 0 and
  // fail.
  EXPECT_TRUE(common::write_all("", two_then_nothing));
}

// A descriptor that takes part of the text and then refuses: the part it took is counted.
TEST(WriteAllTest, CountsWhatTheDescriptorTookWhenItFails) {
  int pipe[2];
  // With O_NONBLOCK the write fails with EAGAIN once the pipe buffer is full instead of blocking,
  // because nothing reads the other end.
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string text(4 * 1024 * 1024, 'x'); // more than any pipe holds
  std::size_t written = 0;
  // written receives the bytes taken before the failure, which must be strictly between 0 and the
  // full size.
  const auto result = common::write_all(pipe[1], text, &written);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::resource_unavailable_try_again);
  EXPECT_GT(written, 0U);
  EXPECT_LT(written, text.size());
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST_F(FileTest, ASymlinkedFileKeepsItsLinkAndItsTargetIsReplaced) {
  const auto target = dir_ / "data" / "miner.config";
  std::filesystem::create_directories(target.parent_path());
  ASSERT_TRUE(common::write_file_atomic(target, "old"));
  const auto link = dir_ / "miner.config";
  // The relative link lives in the test directory and points at data/miner.config.
  std::filesystem::create_symlink(std::filesystem::path("data") / "miner.config", link);
  // Writing through the link must keep the link itself and put the new content into its target.
  ASSERT_TRUE(common::write_file_atomic(link, "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(common::read_file(target).value(), "new");
}

TEST_F(FileTest, OnlyTheTemporaryFilesOfAnInterruptedWriteAreRemoved) {
  const auto file = dir_ / "miner.config";
  ASSERT_TRUE(common::write_file_atomic(file, "kept"));
  // Each stale name has a leading dot, the file's name, sixteen lowercase hex digits and .tmp.
  const std::vector<std::string> stale{".miner.config.0123456789abcdef.tmp", ".miner.config.fedcba9876543210.tmp"};
  // Each near miss differs in one part: uppercase hex, too few digits, another file's name, no
  // leading dot, or an extra suffix. None of them may be removed.
  const std::vector<std::string> others{".miner.config.0123456789ABCDEF.tmp", ".miner.config.0123.tmp",
                                        ".other.config.0123456789abcdef.tmp", "miner.config.0123456789abcdef.tmp",
                                        ".miner.config.0123456789abcdef.tmp.keep"};
  for (const auto &name : stale) {
    ASSERT_TRUE(common::write_file_atomic(dir_ / name, "half"));
  }
  for (const auto &name : others) {
    ASSERT_TRUE(common::write_file_atomic(dir_ / name, "theirs"));
  }
  // The return value counts the removed files, here 2, and the real file is left untouched.
  EXPECT_EQ(common::remove_stale_temp_files(file), stale.size());
  for (const auto &name : others) {
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  }
  EXPECT_EQ(common::read_file(file).value(), "kept");
  // A folder that does not exist gives 0 removed rather than an error.
  EXPECT_EQ(common::remove_stale_temp_files(dir_ / "missing" / "file"), 0U);
}

} // namespace
