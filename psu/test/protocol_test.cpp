/*
 * Tests the byte layer of the power-supply protocol: request and set-voltage frames, the voltage
 * ranges each supply type allows, voltage-to-code conversion both ways, reply checking, and error
 * texts. Frames are 55 AA, then a length, a command and any payload, then a 16-bit sum of the
 * bytes after the header, low byte first. Each test calls the free functions directly, so no call
 * order or shared state is involved.
 */
#include "psu/bitmain/protocol.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace psu::bitmain;
using Bytes = std::vector<std::uint8_t>;

TEST(PsuProtocolTest, RequestFrames) {
  // Worked checksum: 0x04 + 0x01 = 0x05, so the sum bytes are 05 00.
  EXPECT_EQ(request_frame(Command::FirmwareVersion), (Bytes{0x55, 0xAA, 0x04, 0x01, 0x05, 0x00}));
  EXPECT_EQ(request_frame(Command::Type), (Bytes{0x55, 0xAA, 0x04, 0x02, 0x06, 0x00}));
  EXPECT_EQ(request_frame(Command::ReadVoltage), (Bytes{0x55, 0xAA, 0x04, 0x03, 0x07, 0x00}));
  // The checksum carries into its high byte.
  EXPECT_EQ(set_voltage_frame(0xFFFF), (Bytes{0x55, 0xAA, 0x06, 0x83, 0xFF, 0xFF, 0x87, 0x02}));
  // The echo packs the frame's length, command and two code bytes low byte first: 06 83 B6 00
  // becomes 0x00B68306.
  EXPECT_EQ(set_voltage_echo(182), 0x00B68306u);
}

TEST(PsuProtocolTest, RangeByTypeCode) {
  struct Case {
    std::uint16_t type;
    float vmin, vmax;
  };
  // Types 0x76, 0x71 and the unknown 0x0 all get the low range, so an unrecognised type falls back
  // to it.
  for (const auto &c : {Case{0x76, 11877, 15182}, Case{0x45, 14300, 21360}, Case{0x40, 14300, 21360},
                        Case{0x51, 20000, 24000}, Case{0x71, 11877, 15182}, Case{0x0, 11877, 15182}}) {
    const auto range = range_for_type(c.type);
    EXPECT_EQ(range.vmin, c.vmin) << c.type;
    EXPECT_EQ(range.vmax, c.vmax) << c.type;
  }
}

// The worked values: voltage → code → request frame → what the unit reads back for that code.
TEST(PsuProtocolTest, VoltageCodesBothWays) {
  struct Case {
    VoltageRange range;
    std::uint32_t millivolts;
    std::uint16_t code;
    Bytes frame;
    float read_back;
  };
  // Codes fall as voltage rises: 0 at vmax and 253 at vmin. Voltages outside the range clamp to
  // these ends, as 20000 and 0 show.
  const VoltageRange low{11877, 15182}, mid{14300, 21360}, high{20000, 24000};
  const std::vector<Case> cases{
      {low, 12800, 182, {0x55, 0xAA, 0x06, 0x83, 0xB6, 0x00, 0x3F, 0x01}, 12804},
      {low, 15182, 0, {0x55, 0xAA, 0x06, 0x83, 0x00, 0x00, 0x89, 0x00}, 15182},
      {low, 20000, 0, {0x55, 0xAA, 0x06, 0x83, 0x00, 0x00, 0x89, 0x00}, 15182},
      {low, 11877, 253, {0x55, 0xAA, 0x06, 0x83, 0xFD, 0x00, 0x86, 0x01}, 11877},
      {low, 0, 253, {0x55, 0xAA, 0x06, 0x83, 0xFD, 0x00, 0x86, 0x01}, 11877},
      {mid, 20000, 49, {0x55, 0xAA, 0x06, 0x83, 0x31, 0x00, 0xBA, 0x00}, 19993},
      {high, 22000, 127, {0x55, 0xAA, 0x06, 0x83, 0x7F, 0x00, 0x08, 0x01}, 21992},
  };
  for (const auto &c : cases) {
    const auto code = voltage_code(c.millivolts, c.range);
    EXPECT_EQ(code, c.code) << c.millivolts;
    EXPECT_EQ(set_voltage_frame(code), c.frame) << c.millivolts;
    // One code step is coarse: 12800 mV in the low range gives code 182, which reads back as
    // 12804, not 12800.
    EXPECT_EQ(code_millivolts(code, c.range), c.read_back) << c.millivolts;
  }
  // Before a type is known the range is empty: the division has no answer and the code is 0.
  EXPECT_EQ(voltage_code(12800, {1.0f, 1.0f}), 0);
}

TEST(PsuProtocolTest, ReplyChecks) {
  struct Case {
    Reply reply;
    std::expected<std::uint32_t, PsuError::Kind> expected;
  };
  // Worked sum for the first case: 0x06 + 0x02 + 0x76 + 0x00 = 0x7E.
  const std::vector<Case> cases{
      {{0x55, 0xAA, 0x06, 0x02, 0x76, 0x00, 0x7E, 0x00}, 0x00760206},
      // The header is ignored.
      {{0x00, 0x00, 0x06, 0x02, 0x76, 0x00, 0x7E, 0x00}, 0x00760206},
      {{0x55, 0xAA, 0x06, 0x02, 0x76, 0x00, 0x7F, 0x00}, std::unexpected(PsuError::Kind::ChecksumMismatch)},
      // A reply to another command, with a good checksum: a stale reply, no answer to this request.
      {{0x55, 0xAA, 0x06, 0x01, 0x71, 0x00, 0x78, 0x00}, std::unexpected(PsuError::Kind::ChecksumMismatch)},
      // The crashed answer; when its checksum happens to hold, it still names no command we sent.
      {{0x55, 0xAA, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5}, std::unexpected(PsuError::Kind::SegFault)},
      {{0x55, 0xAA, 0xF5, 0xF5, 0xF5, 0xF5, 0xD4, 0x03}, std::unexpected(PsuError::Kind::ChecksumMismatch)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::unexpected(PsuError::Kind::ChecksumMismatch)},
  };
  for (const auto &c : cases) {
    // Each reply is checked against command 0x02, so a reply naming command 0x01 fails even with a
    // good sum.
    const auto checked = check_reply(c.reply, 0x02);
    if (c.expected) {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, *c.expected);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, c.expected.error());
    }
  }
  // The value is the upper 16 bits of the checked word: 0x0076.
  EXPECT_EQ(reply_value(0x00760206), 0x76);
}

TEST(PsuProtocolTest, ErrorTextsAndDebugForms) {
  struct Case {
    PsuError error;
    int number;
    std::string text, debug;
  };
  // Each number is the error's kind index. Every I2C error shares 7 whatever its cause, and the
  // debug form wraps the inner error's own debug form.
  const std::vector<Case> cases{
      {PsuError::Kind::SegFault, 0, "psu firmware has crashed and is not recoverable without a power cycle",
       "SegFault"},
      {PsuError::Kind::ChecksumMismatch, 1, "checksum mismatches", "ChecksumMismatch"},
      {PsuError::Kind::SetVoltageFailed, 2, "failed to set voltage, return data mismatched", "SetVoltageFailed"},
      {PsuError::Kind::GetVoltageFailed, 3, "failed to get voltage", "GetVoltageFailed"},
      {PsuError::Kind::NotDetected, 4, "power supply not detected", "NotDetected"},
      {PsuError::Kind::MissingGpioPin, 5, "gpio pin not passed", "MissingGpioPin"},
      {PsuError::gpio_error({platform::Error::Kind::GpioOffsetOutOfRange, {}, 2}), 6, "Offset 2 is out of range",
       "GpioError(GpioError { kind: OffsetOutOfRange, offset: 2 })"},
      {PsuError::i2c_error(std::error_code(EREMOTEIO, std::system_category())), 7, "Remote I/O error (os error 121)",
       "I2cError(Os { errno: EREMOTEIO, message: \"Remote I/O error\" })"},
      {PsuError::i2c_error(short_transfer()), 7, "failed to write whole buffer",
       "I2cError(Custom { message: \"failed to write whole buffer\" })"},
  };
  // Each case checks the number, the display text and the debug text separately, so a change to
  // one form does not hide behind another.
  for (const auto &c : cases) {
    EXPECT_EQ(number(c.error), c.number);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

} // namespace
