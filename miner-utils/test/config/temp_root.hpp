/*
 * Gives each test its own scratch platform root, named by process id and test name, and swaps it
 * in for the test's run. The previous root comes back in TearDown, so paths built through
 * platform::path resolve inside the scratch folder only while the test runs. FileSizeLimit lowers
 * the file size limit and ignores SIGXFSZ for its lifetime, and restores both when it is
 * destroyed.
 */
#pragma once
// A fresh platform root per test, so "/etc/miner" and the nvmem device live in a scratch folder.

#include <filesystem>
#include <string>
#include <string_view>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"

namespace miner_utils::config::testing {

class TempRoot : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes and separate tests out of each
    // other's folders.
    root_ = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same id and name before the test starts.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The current root is saved before set_root, so TearDown can put it back.
    previous_ = platform::root();
    platform::set_root(root_);
  }
  void TearDown() override {
    // The root is restored before the folder is removed, so nothing keeps pointing at a deleted
    // directory.
    platform::set_root(previous_);
    std::filesystem::remove_all(root_);
  }

  void make_config_dir() const { std::filesystem::create_directories(platform::path("/etc/miner")); }

  static void write(const std::filesystem::path &file, std::string_view content) {
    // ASSERT_TRUE inside a helper returns only from this helper, not from the calling test.
    ASSERT_TRUE(common::write_file_atomic(file, content));
  }
  // A failed read yields "<missing>", so a comparison shows a readable mismatch.
  static std::string read(const std::filesystem::path &file) { return common::read_file(file).value_or("<missing>"); }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// Stands in for a full disk: a write past `bytes` fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard limit is copied from the saved values.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // Copying is deleted so the limit and handler are restored exactly once.
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

} // namespace miner_utils::config::testing
