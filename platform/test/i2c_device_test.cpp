/*
 * Builds a fake /sys tree under a temporary root set with set_root, then checks that
 * find_i2c_device resolves a controller node to /dev/i2c-N only when exactly one i2c-N directory
 * sits under its folder.
 */
#include "platform/i2c_device.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/path.hpp"

namespace {

namespace fs = std::filesystem;

class FindI2cDeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX and creates the directory, so each test gets a fresh root.
    std::string pattern = (fs::temp_directory_path() / "i2c-lookup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    platform::set_root(root_);
  }
  void TearDown() override {
    // The root is process-wide, so it is restored before the tree is removed.
    platform::set_root("/");
    fs::remove_all(root_);
  }

  void add(const std::string &relative) {
    fs::create_directories(platform::path("/sys/devices/platform/soc") / relative);
  }

  fs::path root_;
};

TEST_F(FindI2cDeviceTest, TheOneBusFolderNamesTheDevice) {
  add("5c009000.i2c/i2c-10");
  // of_node is a sibling that does not count as a bus.
  add("5c009000.i2c/of_node");
  add("40013000.i2c/i2c-1");
  EXPECT_EQ(platform::find_i2c_device("5c009000").value(), "/dev/i2c-10");
  EXPECT_EQ(platform::find_i2c_device("40013000").value(), "/dev/i2c-1");
}

TEST_F(FindI2cDeviceTest, NoneOrSeveralMatchesFail) {
  add("40015000.i2c/i2c-2");
  add("40015000.i2c/i2c-3");
  // An i2c-x directory gives no match, as the expected count of 0 below shows.
  add("40014000.i2c/i2c-x");
  // A plain file is no bus directory.
  std::ofstream(platform::path("/sys/devices/platform/soc/40014000.i2c/i2c-4")).put('\n');

  struct Case {
    std::string node;
    std::size_t matches;
  };
  // Two buses, none, an absent node and ".", each expect their own match count.
  for (const auto &[node, matches] : {Case{"40015000", 2}, Case{"40014000", 0}, Case{"40016000", 0}, Case{"..", 0}}) {
    const auto found = platform::find_i2c_device(node);
    ASSERT_FALSE(found) << node;
    EXPECT_EQ(found.error(), (platform::I2cLookupError{node, matches}));
    // Every failure formats with the same text whatever its count.
    EXPECT_EQ(fmt::format("{}", found.error()), "missing uart device entry");
  }
  EXPECT_EQ(debug(platform::find_i2c_device("40015000").error()), "I2cLookupError { node: \"40015000\", matches: 2 }");
}

} // namespace
