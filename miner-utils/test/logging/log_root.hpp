/*
 * Gives each test its own platform root, a fresh temporary folder named by process id and test
 * name, and sets TZ to UTC; TearDown restores the previous root and TZ and removes the folder. The
 * static helpers work in log_dir(), so they belong between SetUp and TearDown, while that root is
 * set.
 */
#pragma once
// A scratch platform root with "/root/.logs" in it, and UTC as the local time zone, so that
// run stamps and line times are known.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "miner_utils/logging/log_files.hpp"
#include "platform/path.hpp"

namespace miner_utils::logging::testing {

class LogRoot : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("logging_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    previous_root_ = platform::root();
    platform::set_root(root_);
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char *tz = std::getenv("TZ")) {
      previous_tz_ = tz;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    platform::set_root(previous_root_);
    std::filesystem::remove_all(root_);
    if (previous_tz_) {
      ::setenv("TZ", previous_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Writes a file in the log directory with the given modification time.
  static void log_file(std::string_view name, std::string_view content, std::time_t secs = 1700000000, long nanos = 0) {
    std::filesystem::create_directories(log_dir());
    const auto path = log_dir() / name;
    ASSERT_TRUE(common::write_file_atomic(path, content));
    // Access and modification times are both set; an ASSERT here returns only from this helper,
    // leaving the calling test running.
    const timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static bool exists(std::string_view name) { return std::filesystem::exists(log_dir() / name); }
  // A file that cannot be read gives "<missing>", so it never equals expected content, not even an
  // empty file's.
  static std::string read(std::string_view name) { return common::read_file(log_dir() / name).value_or("<missing>"); }

  std::filesystem::path root_;
  std::filesystem::path previous_root_;
  std::optional<std::string> previous_tz_;
};

} // namespace miner_utils::logging::testing
