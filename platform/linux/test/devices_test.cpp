// The device backends against files that are not the device: every request reaches the kernel
// and comes back as the system's error, and plain reads, writes and mappings work on the file.

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform_linux/platform.hpp"

namespace {

// The kernel's answer to an ioctl that a regular file does not understand; every device request on
// the plain file expects it.
const std::error_code NOT_A_DEVICE{ENOTTY, std::system_category()};
const std::error_code MISSING{ENOENT, std::system_category()};

class LinuxDevicesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid and test name keep parallel runs and separate tests out of each other's files;
    // TearDown removes the whole directory.
    dir_ = std::filesystem::temp_directory_path() / ("platform_linux_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "plain";
    // One page of zeros: the rpmsg test maps it whole, and the I2C read expects zeros after the
    // written bytes.
    ASSERT_TRUE(common::write_file_atomic(file_, std::string(4096, '\0')));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(LinuxDevicesTest, MissingDevicesFailToOpenThroughTheRecord) {
  // Each factory in the record is given a path that does not exist, and each must pass ENOENT
  // through unchanged.
  const auto board = platform_linux::make_platform();
  const auto missing = dir_ / "missing";
  EXPECT_EQ(board.open_i2c_bus(missing).error().code, MISSING);
  EXPECT_EQ(board.open_watchdog(missing).error().code, MISSING);
  EXPECT_EQ(board.open_rpmsg_sdb(missing).error().code, MISSING);
  const auto chip = board.open_gpio_chip(missing);
  ASSERT_FALSE(chip);
  // GPIO errors also carry the step; a failed open is GpioOpen, unlike GpioChipInfo below, where
  // the open succeeds and the info ioctl fails.
  EXPECT_EQ(chip.error().kind, platform::Error::Kind::GpioOpen);
  EXPECT_EQ(chip.error().code, MISSING);
  boost::asio::io_context io;
  EXPECT_EQ(board.open_serial_line(io.get_executor(), missing).error().code, MISSING);
  ASSERT_TRUE(board.commands);
  // A real command runner is wired in: "true" with no arguments and empty input exits 0.
  EXPECT_TRUE(board.commands->run({"true", {}, ""}).value().success());
}

TEST_F(LinuxDevicesTest, I2cRequestsFailOnAPlainFileWhileReadsAndWritesPass) {
  auto bus = platform_linux::open_i2c_bus(file_);
  ASSERT_TRUE(bus);
  // select reaches the kernel as an ioctl, which a regular file rejects.
  EXPECT_EQ((*bus)->select(0x50).error().code, NOT_A_DEVICE);
  const std::array<std::uint8_t, 1> index{0x00};
  std::array<std::uint8_t, 2> reply{};
  EXPECT_EQ((*bus)->write_read(0x48, index, reply).error().code, NOT_A_DEVICE);

  const std::array<std::uint8_t, 2> frame{0x11, 0x55};
  EXPECT_EQ((*bus)->write(frame).value(), 2u);
  std::array<std::uint8_t, 4> back{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ((*bus)->read(back).value(), 4u); // the file's bytes after the two written
  // The 0xFF prefill must be overwritten by the file's zeros at offsets 2 to 5.
  EXPECT_EQ(back, (std::array<std::uint8_t, 4>{}));
}

TEST_F(LinuxDevicesTest, GpioChipInfoFailsOnAPlainFile) {
  const auto chip = platform_linux::open_gpio_chip(file_);
  ASSERT_FALSE(chip);
  EXPECT_EQ(chip.error().kind, platform::Error::Kind::GpioChipInfo);
  EXPECT_EQ(chip.error().code, NOT_A_DEVICE);
  // The text is the error kind's message followed by the system's message for ENOTTY.
  EXPECT_EQ(fmt::format("{}", chip.error()), "Ioctl to get chip info failed: Inappropriate ioctl for device");
}

TEST_F(LinuxDevicesTest, WatchdogRequestsFailOnAPlainFile) {
  auto watchdog = platform_linux::open_watchdog(file_);
  // Opening succeeds because it is a plain open; only the ioctls after it fail.
  ASSERT_TRUE(watchdog);
  EXPECT_EQ((*watchdog)->get_support().error().code, NOT_A_DEVICE);
  EXPECT_EQ((*watchdog)->set_timeout(std::chrono::seconds(10)).error().code, NOT_A_DEVICE);
  EXPECT_EQ((*watchdog)->keep_alive().error().code, NOT_A_DEVICE);
}

TEST_F(LinuxDevicesTest, RpmsgSdbRegistrationFailsButMappingIsSharedAndWritable) {
  auto sdb = platform_linux::open_rpmsg_sdb(file_);
  ASSERT_TRUE(sdb);
  // A real eventfd, so register_buffer gets as far as the ioctl.
  auto event = platform::EventFd::create();
  ASSERT_TRUE(event);
  EXPECT_EQ((*sdb)->register_buffer(0, *event).error().code, NOT_A_DEVICE);

  auto mapped = (*sdb)->map(4096);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 4096u);
  // A mapping starts on a page boundary: its address modulo 4096 is 0.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped->data()) % 4096, 0u);
  std::memcpy(mapped->data(), "start", 5);
  ASSERT_TRUE((*sdb)->unmap(*mapped));
  // The mapping is shared, so bytes written through it reach the file once it is unmapped.
  EXPECT_EQ(common::read_file(file_).value().substr(0, 5), "start");
}

} // namespace
