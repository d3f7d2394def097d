/*
 * Checks how device_id and read_device_uid turn the 12 unique-id bytes at offset 52 of the
 * stm32-romem0 nvmem file into a 32-bit id. Each test runs under a fresh temporary root that
 * platform::set_root makes every platform::path resolve into. SetUp builds that root and TearDown
 * restores "/", so no test sees another's files.
 */
#include "miner_utils/config/device_id.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/sysfs.hpp"
#include "platform_sim/nvmem.hpp"

namespace {

namespace fs = std::filesystem;
using miner_utils::config::device_id;

class DeviceIdTest : public testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "device-id-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so it is given the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    platform::set_root(root_);
  }
  void TearDown() override {
    // The root goes back to "/" before the folder is removed, so no later path resolves into a
    // deleted tree.
    platform::set_root("/");
    fs::remove_all(root_);
  }

  fs::path nvmem() const { return platform::path("/sys/bus/nvmem/devices/stm32-romem0/nvmem"); }

  // An nvmem device of `size` bytes with `uid` at offset 52, cut short where it does not fit.
  void write_nvmem(std::size_t size, const std::string &uid) const {
    fs::create_directories(nvmem().parent_path());
    // The resize both pads and cuts: size 63 keeps only 11 uid bytes, and size 0 leaves an empty
    // file.
    std::string content(52, '\xee');
    content += uid;
    content.resize(size, '\xee');
    std::ofstream(nvmem(), std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(DeviceIdTest, FromUniqueId) {
  struct Case {
    std::size_t size;
    std::string uid;
    std::uint32_t id;
    std::string name;
  };
  for (const auto &c : {
           // The expected id is bytes 0, 2, 4 and 6 of the uid taken little-endian: 01,03,05,07
           // gives 0x07050301 and f1,a0,07,00 gives 0x0007a0f1.
           Case{64, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 0x07050301, "7050301"},
           Case{96, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 0x07050301, "7050301"},
           Case{64, std::string("\x00\xff\x00\xff\x00\xff\x00\xff\xff\xff\xff\xff", 12), 0, "0"},
           Case{64, std::string("\xf1\x11\xa0\x22\x07\x33\x00\x44\x55\x66\x77\x88", 12), 0x0007a0f1, "7a0f1"},
           Case{63, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 0xdacfdacf, "dacfdacf"},
           Case{0, "", 0xdacfdacf, "dacfdacf"},
       }) {
    SCOPED_TRACE(c.size);
    write_nvmem(c.size, c.uid);
    EXPECT_EQ(device_id(), c.id);
    EXPECT_EQ(fmt::format("{:x}", device_id()), c.name);
  }
}

// The board's OTP: 96 words, of which the secure world may refuse all but the id's.
TEST_F(DeviceIdTest, OnlyTheIdsOwnBytesAreRead) {
  std::vector<std::uint8_t> otp(384, 0xee);
  for (std::uint8_t i = 0; i < 12; ++i) {
    otp[52 + i] = i + 1;
  }
  // The whole-file read below must fail with io_error, so device_id passes only by reading the 12
  // bytes at offset 52.
  const platform_sim::SimNvmem nvmem_device("/sys/bus/nvmem/devices/stm32-romem0/nvmem", otp, {52, 12});
  EXPECT_EQ(platform::sysfs::read(nvmem()).error().code, std::errc::io_error);
  EXPECT_EQ(device_id(), 0x07050301U);
}

TEST_F(DeviceIdTest, UnreadableDeviceGivesFallback) {
  EXPECT_EQ(device_id(), miner_utils::config::FALLBACK_DEVICE_ID);
  std::array<std::uint8_t, 12> uid{};
  EXPECT_EQ(miner_utils::config::read_device_uid(uid).error(), std::errc::no_such_file_or_directory);

  // A directory at the device path exists but is not a readable file, and it still gives the
  // fallback.
  fs::create_directories(nvmem());
  EXPECT_EQ(device_id(), miner_utils::config::FALLBACK_DEVICE_ID);
}

TEST_F(DeviceIdTest, ShortDeviceIsAnError) {
  // Offset 52 plus 8 bytes ends the file at 60, four bytes short of the id, so no partial uid is
  // accepted.
  write_nvmem(60, "\x01\x02\x03\x04\x05\x06\x07\x08");
  std::array<std::uint8_t, 12> uid{};
  EXPECT_EQ(miner_utils::config::read_device_uid(uid).error(), std::errc::io_error);
}

} // namespace
