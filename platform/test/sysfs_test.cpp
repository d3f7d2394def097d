/*
 * Tests sysfs reads and writes against ordinary files in a fresh temporary directory made per test
 * and removed afterwards. The tests cover truncating writes, the create flag, read_line's cut
 * after the first newline, OpenFile writing without truncation, and read_at's exact-length rule,
 * including the error codes for missing files and short data.
 */
#include "platform/sysfs.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::sysfs::Create;

class SysfsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
    // mkdtemp both names and creates the directory.
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SysfsTest, WritesReplaceTheWholeValue) {
  const auto file = dir_ / "period";
  // Without Create::Yes a missing file is not made, so the error is ENOENT.
  EXPECT_EQ(platform::sysfs::write(file, "40000").error().code, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(platform::sysfs::write(file, "40000", Create::Yes));
  // Truncation lets the single byte "1" replace all of "40000".
  ASSERT_TRUE(platform::sysfs::write(file, "1"));
  EXPECT_EQ(platform::sysfs::read(file).value(), "1");
}

TEST_F(SysfsTest, ReadLineStopsAfterTheFirstNewline) {
  const auto file = dir_ / "capture";
  ASSERT_TRUE(platform::sysfs::write(file, "10000000 5000000\nsecond\n", Create::Yes));
  EXPECT_EQ(platform::sysfs::read_line(file).value(), "10000000 5000000\n");
  ASSERT_TRUE(platform::sysfs::write(file, "no newline"));
  EXPECT_EQ(platform::sysfs::read_line(file).value(), "no newline");
  // A missing file's open error passes through read_until unchanged.
  EXPECT_EQ(platform::sysfs::read_line(dir_ / "missing").error().code, std::errc::no_such_file_or_directory);
}

TEST_F(SysfsTest, AnOpenFileIsNeitherCreatedNorTruncated) {
  const auto file = dir_ / "trigger";
  // OpenFile never creates, so a missing file fails.
  EXPECT_EQ(platform::sysfs::OpenFile::open(file).error().code, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(platform::sysfs::write(file, "none [timer]", Create::Yes));
  auto open = platform::sysfs::OpenFile::open(file);
  ASSERT_TRUE(open);
  EXPECT_EQ(platform::sysfs::read(file).value(), "none [timer]");
  ASSERT_TRUE(open->write("heart"));
  // "heart" overwrites the first 5 bytes, "none ", of the 12-byte value and leaves "[timer]" as it
  // was.
  EXPECT_EQ(platform::sysfs::read(file).value(), "heart[timer]");
}

TEST_F(SysfsTest, ReadAtTakesExactlyTheBytesAsked) {
  const auto file = dir_ / "nvmem";
  ASSERT_TRUE(platform::sysfs::write(file, "0123456789", Create::Yes));
  std::array<std::uint8_t, 4> out{};
  // Bytes 6 to 9 of the 10-byte file fill the 4-byte buffer exactly.
  ASSERT_TRUE(platform::sysfs::read_at(file, 6, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "6789");
  // From offset 7 only 3 of the 4 bytes exist, so the short read is io_error.
  EXPECT_EQ(platform::sysfs::read_at(file, 7, out).error().code, std::errc::io_error);
  EXPECT_EQ(platform::sysfs::read_at(dir_ / "missing", 0, out).error().code, std::errc::no_such_file_or_directory);
}

} // namespace
