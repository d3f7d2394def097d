#include "common/file.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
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
  const mode_t old = ::umask(027);
  ASSERT_TRUE(common::write_file_atomic(file, "1", 0666));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, FailureLeavesOldFileAndReportsError) {
  const auto missing = dir_ / "no-such-folder" / "file";
  auto result = common::write_file_atomic(missing, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(common::read_file(missing));
}

} // namespace
