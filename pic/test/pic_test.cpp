/*
 * Tests the PIC calls against a simulated I2C bus with a PicModel attached at 0x20. Each test
 * drives one coroutine to its end through the runner, then checks the bus's recorded transfers,
 * the model's commands and bytes, the captured "pic" log, or the error kind and code returned.
 */
#include "pic/pic.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim/pic_model.hpp"
#include "test_support/runner.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform_sim::I2cTransfer;

// A PIC that takes everything and answers only zeros.
class ZeroPic final : public platform_sim::I2cDevice {
public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override {
    std::fill(into.begin(), into.end(), 0);
    return {};
  }
};

class PicTest : public ::testing::Test {
protected:
  // The Pic below is built on a handle to this same bus at 0x20, so whatever device is attached at
  // 0x20 answers it.
  void SetUp() override { bus_->attach(0x20, model_); }
  // Declared first, so it is built before the bus, model, runner and Pic and destroyed after them.
  const common::ScaledClock scaled_{100};

  template <typename T> T run(boost::asio::awaitable<T> task) { return runner_.run(std::move(task)); }

  std::shared_ptr<platform_sim::SimI2cBus> bus_ = std::make_shared<platform_sim::SimI2cBus>();
  std::shared_ptr<sim::PicModel> model_ = std::make_shared<sim::PicModel>();
  test_support::Runner runner_;
  // Declared last because it needs the bus and the runner's blocking executor to exist already.
  pic::Pic pic_{bus_->open(), 0x20, runner_.blocking()};
};

TEST_F(PicTest, HeartbeatWritesOneByteAtATimeAndIgnoresTheReply) {
  // Attached after SetUp at the same address, so this test expects ZeroPic's zeros rather than the
  // model's replies.
  bus_->attach(0x20, std::make_shared<ZeroPic>());
  sim::LogCapture log("pic");
  ASSERT_TRUE(run(pic::heartbeat(pic_)));

  std::vector<I2cTransfer> expected;
  for (const auto byte : Bytes{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}) {
    expected.push_back({I2cTransfer::Kind::Write, 0x20, {byte}, {}, {}});
  }
  // Five one-byte reads, each answered 0, which the second log line shows as [0, 0, 0, 0, 0].
  for (int i = 0; i < 5; ++i) {
    expected.push_back({I2cTransfer::Kind::Read, 0x20, {}, {0x00}, {}});
  }
  EXPECT_EQ(bus_->take_transfers(), expected);
  EXPECT_EQ(log.texts(spdlog::level::debug),
            (std::vector<std::string>{"data [85, 170, 4, 22, 0, 26]", "ret_data: [0, 0, 0, 0, 0]"}));
}

TEST_F(PicTest, VersionAndSensors) {
  model_->set_version(0x1234);
  EXPECT_EQ(run(pic::get_pic_version(pic_)).value(), 0x1234);
  const float temperatures[] = {25.5f, -0.5f, 33.0f, 81.25f};
  for (int i = 0; i < 4; ++i) {
    model_->set_temperature(pic::SENSORS[i], temperatures[i]);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(run(pic::read_pic_sensor(pic_, pic::SENSORS[i])).value(), temperatures[i]);
  }
  const auto commands = model_->commands();
  // 13 is one version command plus three commands for each of the four sensors; entries 1 to 3
  // belong to the first sensor.
  ASSERT_EQ(commands.size(), 13u);
  EXPECT_EQ(commands[1].data, (Bytes{0x3B, 0x48, 0x00}));
  EXPECT_EQ(commands[2].data, (Bytes{0x3A}));
  EXPECT_EQ(commands[3].data, (Bytes{0x3C, 0x48, 0x02}));
}

// The pauses of the start sequence, at the simulator's scale: each command's frame is complete at
// least the reply wait (and the pause after it, where there is one) after the one before.
TEST_F(PicTest, StartSequenceAndItsPauses) {
  const auto start = common::Clock::now();
  ASSERT_TRUE(run(pic::pic_init_sequence(pic_)));
  const auto elapsed = common::Clock::now() - start;
  EXPECT_TRUE(model_->started());

  using std::chrono::milliseconds;
  const auto reply = platform::scaled(milliseconds(100));
  const auto commands = model_->commands();
  ASSERT_EQ(commands.size(), 7u);
  const std::vector<Bytes> data{{0x07}, {0x06}, {0x29}, {0x29}, {0x29}, {0x29}, {0x15, 0x01}};
  const std::vector<milliseconds> pause_before{milliseconds(0),    milliseconds(1000), milliseconds(0),
                                               milliseconds(1000), milliseconds(0),    milliseconds(0),
                                               milliseconds(3000)};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].data, data[i]);
    if (i > 0) {
      // With i = 1, the second frame must follow the first by at least one reply wait plus the
      // scaled 1000 ms pause.
      EXPECT_GE(commands[i].at - commands[i - 1].at, reply + platform::scaled(pause_before[i])) << i;
    }
  }
  // After the last frame the sequence still waits a reply plus 2000 ms before it returns.
  EXPECT_GE(common::Clock::now() - commands.back().at, reply + platform::scaled(milliseconds(2000)));
  // The pauses add up to 1000 + 1000 + 3000 = 5000 ms, and the final wait adds 2000 ms, for 7000
  // ms on top of seven reply waits.
  EXPECT_GE(elapsed, 7 * reply + platform::scaled(milliseconds(7000)));
}

TEST_F(PicTest, AFailedWriteEndsTheSequenceMidFrame) {
  // Six frames of six bytes, then the third byte of 55 AA 05 15 01 00 1B.
  model_->nak_write(6 * 6 + 3);
  const auto sequence = run(pic::pic_init_sequence(pic_));
  ASSERT_FALSE(sequence);
  EXPECT_EQ(sequence.error().kind, pic::I2cError::Kind::Io);
  EXPECT_EQ(sequence.error().code.value(), EREMOTEIO);
  // Only six commands complete; the seventh frame stops after its first two bytes, 38 bytes in
  // all.
  EXPECT_EQ(model_->commands().size(), 6u);
  const auto bytes = model_->bytes();
  EXPECT_EQ(Bytes(bytes.end() - 2, bytes.end()), (Bytes{0x55, 0xAA}));
  EXPECT_EQ(bytes.size(), 6u * 6 + 2);
}

// A PIC that gives back nothing must not read as 0 °C.
TEST_F(PicTest, AReadWithoutAByteIsAnError) {
  model_->set_temperature(0x48, 90.0f);
  // With zero reads on, the version query fails as well.
  model_->set_zero_reads(true);
  const auto reading = run(pic::read_pic_sensor(pic_, 0x48));
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().kind, pic::I2cError::Kind::Io);
  EXPECT_EQ(reading.error().code, pic::nothing_read());
  EXPECT_FALSE(run(pic::get_pic_version(pic_)));
  model_->set_zero_reads(false);
  // Once zero reads are off, the same sensor reads normally again.
  EXPECT_EQ(run(pic::read_pic_sensor(pic_, 0x48)).value(), 90.0f);
}

// A reading no board sensor can give is noise, not a temperature: a failed read.
TEST_F(PicTest, AnImpossibleReadingIsAFailedRead) {
  model_->set_temperature(0x48, 200.0f);
  const auto reading = run(pic::read_pic_sensor(pic_, 0x48));
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().code, pic::bad_sensor_reply());
  model_->set_temperature(0x48, 90.0f);
  EXPECT_EQ(run(pic::read_pic_sensor(pic_, 0x48)).value(), 90.0f);
}

TEST_F(PicTest, BusFailures) {
  model_->set_nak(true);
  const auto nak = run(pic::heartbeat(pic_));
  ASSERT_FALSE(nak);
  EXPECT_EQ(nak.error().kind, pic::I2cError::Kind::Io);
  // The first NAKed write ends the heartbeat, so only one transfer is recorded.
  EXPECT_EQ(bus_->take_transfers().size(), 1u);

  // 0x80 is above the 7-bit range, so selecting it fails as a system error with EINVAL before
  // anything is sent.
  pic::Pic misaddressed{bus_->open(), 0x80, runner_.blocking()};
  const auto selection = run(pic::heartbeat(misaddressed));
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().kind, pic::I2cError::Kind::Sys);
  EXPECT_EQ(selection.error().code, std::errc::invalid_argument);
}

} // namespace
