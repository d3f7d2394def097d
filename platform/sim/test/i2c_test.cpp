/*
 * Tests the simulated I2C bus. Devices are attached at addresses on a shared SimI2cBus, traffic
 * goes through platform::I2cBus handles opened from it, and take_transfers returns the bus's log
 * and empties it. Each logged transfer records its kind, address, bytes written and read, and any
 * error. The tests cover routing by address, selection kept per handle, unanswered addresses,
 * partial counts passed on from devices, and the bound on the log.
 */
#include "platform_sim/i2c.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform_sim::I2cTransfer;
using Bytes = std::vector<std::uint8_t>;

// A register device as an EEPROM is one: a write sets the index, each read byte advances it.
class RegisterDevice final : public platform_sim::I2cDevice {
public:
  // Only the first byte matters: it becomes the register index. An empty write leaves the index as
  // it was.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    if (!bytes.empty()) {
      index_ = bytes[0];
    }
    return {};
  }
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override {
    for (auto &byte : into) {
      // Each byte is 0xA0 plus the index, which then advances and wraps at 256. For example, after
      // a write of 0x07 the next read gives 0xA7.
      byte = static_cast<std::uint8_t>(0xA0 + index_++);
    }
    return {};
  }

private:
  std::uint8_t index_ = 0;
};

class SimI2cTest : public ::testing::Test {
protected:
  std::shared_ptr<platform_sim::SimI2cBus> bus_ = std::make_shared<platform_sim::SimI2cBus>();
  std::unique_ptr<platform::I2cBus> handle_ = bus_->open();
};

TEST_F(SimI2cTest, TrafficGoesToTheDeviceAtItsAddress) {
  bus_->attach(0x50, std::make_shared<RegisterDevice>());

  std::array<std::uint8_t, 1> byte{};
  ASSERT_TRUE(handle_->write_read(0x50, std::array<std::uint8_t, 1>{0x07}, byte));
  EXPECT_EQ(byte[0], 0xA7);

  ASSERT_TRUE(handle_->select(0x50));
  // The index becomes 0x11, so the two bytes read next are 0xB1 and 0xB2.
  EXPECT_EQ(handle_->write(std::array<std::uint8_t, 2>{0x11, 0x55}).value(), 2u);
  std::array<std::uint8_t, 2> two{};
  EXPECT_EQ(handle_->read(two).value(), 2u);

  // Nothing answers at 0x48: the transfer is not acknowledged, and the selection is unchanged.
  EXPECT_EQ(handle_->write_read(0x48, std::array<std::uint8_t, 1>{0x00}, two).error().code,
            std::errc::no_such_device_or_address);
  // The selection is still 0x50 and the index is now 0x13, so this read gives 0xB3.
  EXPECT_EQ(handle_->read(byte).value(), 1u);

  // The unanswered transfer is still logged, with its error and no bytes read.
  const std::vector<I2cTransfer> expected{
      {I2cTransfer::Kind::WriteRead, 0x50, Bytes{0x07}, Bytes{0xA7}, {}},
      {I2cTransfer::Kind::Write, 0x50, Bytes{0x11, 0x55}, {}, {}},
      {I2cTransfer::Kind::Read, 0x50, {}, Bytes{0xB1, 0xB2}, {}},
      {I2cTransfer::Kind::WriteRead, 0x48, Bytes{0x00}, {}, std::make_error_code(std::errc::no_such_device_or_address)},
      {I2cTransfer::Kind::Read, 0x50, {}, Bytes{0xB3}, {}},
  };
  EXPECT_EQ(bus_->take_transfers(), expected);
  // A second take finds the log empty, because each take clears it.
  EXPECT_TRUE(bus_->take_transfers().empty());
}

TEST_F(SimI2cTest, SelectionIsPerHandleAndStartsAtAddressZero) {
  auto pic = std::make_shared<RegisterDevice>();
  // handle_ never selects an address, so its write at 180 goes to this device at 0x00.
  bus_->attach(0x00, pic);
  bus_->attach(0x20, std::make_shared<RegisterDevice>());
  auto other = bus_->open();

  ASSERT_TRUE(other->select(0x20));
  EXPECT_TRUE(handle_->write(std::array<std::uint8_t, 1>{0x55}));
  EXPECT_TRUE(other->write(std::array<std::uint8_t, 1>{0xAA}));
  // 0x80 lies past the 7-bit range that ends at 0x7F and is refused.
  EXPECT_EQ(handle_->select(0x80).error().code, std::errc::invalid_argument);

  const auto transfers = bus_->take_transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].address, 0x00);
  EXPECT_EQ(transfers[1].address, 0x20);

  bus_->detach(0x00);
  // After detach, the address no longer acknowledges.
  EXPECT_EQ(handle_->write(std::array<std::uint8_t, 1>{0x55}).error().code, std::errc::no_such_device_or_address);
}

// A device that takes only the register byte of a write and delivers nothing on a read.
class ShortDevice final : public platform_sim::I2cDevice {
public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, std::error_code> read(std::span<std::uint8_t>) override { return {}; }
  // This accepts at most one byte, so the two-byte write below reports 1.
  std::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes) override {
    return std::min<std::size_t>(bytes.size(), 1);
  }
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t>) override { return 0; }
};

TEST_F(SimI2cTest, PlainTransfersPassOnTheDevicesCount) {
  bus_->attach(0x10, std::make_shared<ShortDevice>());
  ASSERT_TRUE(handle_->select(0x10));
  // The device's count of 1 is returned, not the 2 bytes passed in, while the log still records
  // both bytes.
  EXPECT_EQ(handle_->write(std::array<std::uint8_t, 2>{0x11, 0x55}).value(), 1u);
  std::array<std::uint8_t, 1> byte{0xEE};
  EXPECT_EQ(handle_->read(byte).value(), 0u);

  const std::vector<I2cTransfer> expected{
      {I2cTransfer::Kind::Write, 0x10, Bytes{0x11, 0x55}, {}, {}},
      {I2cTransfer::Kind::Read, 0x10, {}, {}, {}},
  };
  EXPECT_EQ(bus_->take_transfers(), expected);
}

// A machine that runs for days must not keep every transfer: the log holds the newest ones.
TEST_F(SimI2cTest, TheLogKeepsOnlyTheNewestTransfers) {
  bus_->attach(0x50, std::make_shared<RegisterDevice>());
  ASSERT_TRUE(handle_->select(0x50));
  // Each n becomes two big-endian bytes, so every write up to 65535 is distinct and shows its
  // position.
  const auto numbered = [](std::size_t n) {
    return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  // One round goes just past the bound and one goes several times past it. The first take empties
  // the log, so the second round starts fresh.
  for (const std::size_t total : {platform_sim::TRANSFER_LOG_KEEP + 1, 5 * platform_sim::TRANSFER_LOG_KEEP + 3}) {
    for (std::size_t n = 0; n < total; ++n) {
      ASSERT_TRUE(handle_->write(numbered(n)));
    }
    const auto transfers = bus_->take_transfers();
    ASSERT_EQ(transfers.size(), platform_sim::TRANSFER_LOG_KEEP) << total;
    // The oldest entry kept is number total minus TRANSFER_LOG_KEEP. For example, with 5·KEEP+3
    // writes the log starts at 4·KEEP+3.
    EXPECT_EQ(transfers.front().written, numbered(total - platform_sim::TRANSFER_LOG_KEEP));
    EXPECT_EQ(transfers.back().written, numbered(total - 1));
  }
}

} // namespace
