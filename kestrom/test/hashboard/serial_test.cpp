/*
 * Tests the BC and F serial board variants on the simulated machine: what their constructors hold
 * and give back, how each reads its temperature sensors into the statistics record, and how BC
 * heartbeats and the join of the PIC tasks behave. Each test starts a machine of one board kind
 * through SimBoardTest, builds a Hashboard for a slot, then runs the board's serial tasks on the
 * runner and checks the record, the captured log texts or the simulated peripherals. Tests that
 * control time poll the runner until it is idle, so timers are armed, before advancing a
 * ManualClock; a ScaledClock divisor shortens the hardware waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim_board.hpp"

namespace kestrom::hashboard {
namespace {

using namespace board_test;
using platform::LineDirection;
using serial::SerialType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TempInfo = miner_utils::data::TempSensorInfo;
using miner_utils::data::TempSensorType;

class SerialTest : public SimBoardTest {};

// One GPIO line a board is expected to hold: the GPIO chip index, the offset on that chip, the
// requested direction and the consumer label.
struct Line {
  unsigned chip;
  std::uint32_t offset;
  LineDirection direction;
  std::string consumer;
};

TEST_F(SerialTest, TheConstructorsHoldTheSlotsLinesWithTheirLabelsAndTheOutputsAtZero) {
  start(machine_of(sim::BoardKind::BC));
  // Five lines per slot. In each slot the a1 label appears on two different chips, so the label
  // alone does not identify a line; the chip and offset pair does.
  const std::vector<std::vector<Line>> slots{
      {{4, 12, LineDirection::Output, "hb0_nreset"},
       {4, 15, LineDirection::Input, "hb0_board_detect"},
       {5, 4, LineDirection::Output, "hb0_a0"},
       {8, 1, LineDirection::Output, "hb0_a1"},
       {6, 15, LineDirection::Output, "hb0_a1"}},
      {{7, 4, LineDirection::Output, "hb1_nreset"},
       {5, 5, LineDirection::Input, "hb1_board_detect"},
       {8, 2, LineDirection::Output, "hb1_a0"},
       {8, 3, LineDirection::Output, "hb1_a1"},
       {7, 9, LineDirection::Output, "hb1_a1"}},
  };
  for (unsigned k = 0; k < slots.size(); ++k) {
    {
      const Hashboard hb = build(k, k == 0 ? SerialType::BmSerialBC : SerialType::BmSerialF);
      EXPECT_EQ(hb.name, fmt::format("hashboard{}", k));
      EXPECT_EQ(hb.baud_rate, 115200U);
      EXPECT_FALSE(hb.uart_tx);
      for (const auto &line : slots[k]) {
        const auto state = machine_->peripherals().gpio_chips.at(line.chip)->line(line.offset);
        EXPECT_TRUE(state.requested) << line.consumer;
        EXPECT_EQ(state.consumer, line.consumer);
        EXPECT_EQ(state.direction, line.direction);
        // Only outputs are checked for zero; an input's value comes from the simulated board.
        if (line.direction == LineDirection::Output) {
          EXPECT_EQ(state.value, 0) << line.consumer;
        }
      }
      EXPECT_EQ(hb.board_detect_line->get_value(), 1);
    }
    // Destroying the Hashboard must release every line it requested.
    for (const auto &line : slots[k]) {
      EXPECT_FALSE(machine_->peripherals().gpio_chips.at(line.chip)->line(line.offset).requested)
          << "given back with the board: " << line.consumer;
    }
  }
}

TEST_F(SerialTest, EachVariantHasItsPicAddressAndRecordsItsSensors) {
  start(machine_of(sim::BoardKind::BC));
  // Each build overwrites the store's temp_sensor_info, so the check after the F board sees its
  // two sensors, not the BC board's four.
  const Hashboard bc = build(0, SerialType::BmSerialBC);
  EXPECT_EQ(bc.pic->try_read().value()->i2c_addr, 0x20);
  EXPECT_EQ(bc.eeprom->try_read().value()->address, 0x50);
  EXPECT_EQ(bc.serial->serial_type(), SerialType::BmSerialBC);
  EXPECT_EQ(**store_->temp_sensor_info.try_read(), (TempInfo{TempSensorType::Board, 4}));

  const Hashboard f = build(1, SerialType::BmSerialF);
  EXPECT_EQ(f.pic->try_read().value()->i2c_addr, 0x00);
  EXPECT_EQ(f.serial->temp_sensor_count(), 2U);
  EXPECT_EQ(**store_->temp_sensor_info.try_read(), (TempInfo{TempSensorType::Board, 2}));
  EXPECT_EQ(debug(SerialType::BmSerialF), "BmSerialF");
}

TEST_F(SerialTest, AFailedStepEndsTheConstructorAndGivesBackWhatItHeld) {
  start(machine_of(sim::BoardKind::BC));
  auto chip4 = machine_->peripherals().gpio_chips.at(4);
  {
    // Another consumer holding offset 15, the slot's board detect line, makes the constructor's
    // request fail with EBUSY. The reset line at offset 12 must not be left held.
    auto held = chip4->open()->request_line({15, LineDirection::Input, 0, "someone"});
    ASSERT_TRUE(held);
    const auto busy = try_build(0, SerialType::BmSerialBC);
    ASSERT_FALSE(busy);
    EXPECT_EQ(debug(busy.error()), "Gpio(GpioError { kind: RequestLine, errno: EBUSY, offset: 15 })");
    EXPECT_FALSE(chip4->line(12).requested);
  }
  // With the I2C controller's sysfs node gone, the lookup finds zero matches. The debug form names
  // the node, and the display text is the uart device message.
  std::filesystem::remove_all(platform::path("/sys/devices/platform/soc/40013000.i2c"));
  const auto missing = try_build(0, SerialType::BmSerialBC);
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug(missing.error()), "I2cLookup(I2cLookupError { node: \"40013000\", matches: 0 })");
  EXPECT_EQ(fmt::format("{}", missing.error()), "missing uart device entry");
  EXPECT_FALSE(chip4->line(12).requested);
  EXPECT_FALSE(chip4->line(15).requested);
}

TEST(SensorReadingTest, TheBoardAddsFifteenDegreesToTheSensorsValue) {
  struct Case {
    std::array<std::uint8_t, 2> bytes;
    float stored;
  };
  // Each pair is a signed big-endian value in 1/256 degree steps, plus 15. For example, 0xFF 0x80
  // is -128/256 = -0.5, and -0.5 + 15 gives 14.5. 0x80 0x00 is the most negative input, -128.
  for (const auto &c : {Case{{0x19, 0x00}, 40.0F}, Case{{0xFF, 0x80}, 14.5F}, Case{{0x00, 0x00}, 15.0F},
                        Case{{0x7F, 0xFF}, 127.99609375F + 15.0F}, Case{{0x80, 0x00}, -128.0F + 15.0F}}) {
    EXPECT_EQ(serial::f::temperature(c.bytes), c.stored);
  }
}

TEST_F(SerialTest, FBoardSensorsAreReadIntoTheRecord) {
  start(machine_of(sim::BoardKind::F));
  Hashboard hb = build(2, SerialType::BmSerialF);
  // The record must exist before the task runs. It is created with two sensor slots, matching the
  // F board's count.
  add_record(2, 2);
  machine_->sensor(2, 0)->set_raw(0x19, 0x00);
  machine_->sensor(2, 1)->set_raw(0xFF, 0x80);
  runner_.run(hb.serial->start_sensor_task(hb));
  // The two sensors are read one after the other on the blocking pool: wait for both, not a fixed time.
  EXPECT_TRUE(runner_.run_until([&] { return record(2).temps == std::vector<float>{40.0F, 14.5F}; }));
  EXPECT_THAT(record(2).temps, ElementsAre(40.0F, 14.5F));
}

// A dead sensor must not pass for a cool board: its failures are counted in the record and
// warned of on the first and then every 30th in a row.
TEST_F(SerialTest, AFailingSensorKeepsItsValueCountsAndWarnsNowAndThen) {
  start(machine_of(sim::BoardKind::F));
  Hashboard hb = build(0, SerialType::BmSerialF);
  add_record(0, 2);
  sim::LogCapture log("hashboard0");
  // Builds the sensor pair directly on bus i2c-1, outside any board, so that temp_sensor_task can
  // be run one pass at a time.
  const auto device = [this](std::uint8_t address) {
    return I2cDevice{platform_.open_i2c_bus(platform::path("/dev/i2c-1")).value(), address, std::nullopt};
  };
  auto sensors = std::make_shared<common::AsyncRwLock<std::array<I2cDevice, 2>>>(
      std::array<I2cDevice, 2>{device(0x48), device(0x4C)});
  machine_->sensor(0, 1)->set_nak(true);
  // Thirty-one passes give two warnings: one on the first failure and one on the 31st, which is 30
  // after the first.
  for (int i = 0; i < 31; ++i) {
    runner_.run(serial::f::temp_sensor_task(sensors, store_, 0, "hashboard0", runner_.blocking()));
  }
  // The failing sensor keeps its initial 0.0, and only its own count rises. The working sensor's
  // count stays 0.
  EXPECT_THAT(record(0).temps, ElementsAre(40.0F, 0.0F));
  EXPECT_THAT(record(0).temp_failures, ElementsAre(0U, 31U));
  EXPECT_TRUE(record(0).temp_read_at[0]);
  EXPECT_FALSE(record(0).temp_read_at[1]) << "a failed read is no fresh reading";
  constexpr auto warn = "read temp sensor 0x4c -> Remote I/O error ({} failed reads in a row)";
  EXPECT_THAT(log.texts(spdlog::level::warn), ElementsAre(fmt::format(warn, 1), fmt::format(warn, 31)));

  // One good read stores the value and sets the failure count back to 0.
  machine_->sensor(0, 1)->set_nak(false);
  runner_.run(serial::f::temp_sensor_task(sensors, store_, 0, "hashboard0", runner_.blocking()));
  EXPECT_THAT(record(0).temps, ElementsAre(40.0F, 40.0F));
  EXPECT_THAT(record(0).temp_failures, ElementsAre(0U, 0U));
}

TEST_F(SerialTest, BcBoardSensorsAreReadThroughThePic) {
  // The divisor of 20 shortens the PIC's hardware waits. Start and then join, so that one full
  // pass has finished before the record is checked.
  scaled_.emplace(20);
  start(machine_of(sim::BoardKind::BC));
  Hashboard hb = build(1, SerialType::BmSerialBC);
  add_record(1, 4);
  const float temperatures[] = {27.5F, 25.5F, -0.5F, 81.25F};
  for (int i = 0; i < 4; ++i) {
    machine_->slot(1).pic->set_temperature(pic::SENSORS[i], temperatures[i]);
  }
  runner_.run(hb.serial->start_sensor_task(hb));
  runner_.run(hb.serial->join_tasks(hb));
  EXPECT_THAT(record(1).temps, ElementsAre(27.5F, 25.5F, -0.5F, 81.25F));

  sim::LogCapture log("hashboard1");
  // With the PIC refusing, all four readings keep their last values. Each sensor counts one
  // failure and gets its own warning, which makes four.
  machine_->slot(1).pic->set_nak(true);
  runner_.run(hb.serial->start_sensor_task(hb));
  runner_.run(hb.serial->join_tasks(hb));
  EXPECT_THAT(record(1).temps, ElementsAre(27.5F, 25.5F, -0.5F, 81.25F));
  EXPECT_THAT(record(1).temp_failures, ElementsAre(1U, 1U, 1U, 1U));
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 4U);
}

TEST_F(SerialTest, BcHeartbeatsLogTheirResultAndAreJoined) {
  scaled_.emplace(100);
  start(machine_of(sim::BoardKind::BC));
  Hashboard hb = build(0, SerialType::BmSerialBC);
  // A join with no task started must return at once instead of waiting out its limit.
  runner_.run(hb.serial->join_tasks(hb)); // nothing started: returns at once

  sim::LogCapture log("kestrom::hashboard::serial::bc");
  runner_.run(hb.serial->start_heartbeat_task(hb));
  runner_.run(hb.serial->join_tasks(hb));
  EXPECT_EQ(machine_->slot(0).pic->heartbeats(), 1U);
  // The second heartbeat fails at the bus, and its error is logged at debug level, not as a
  // warning.
  machine_->slot(0).pic->set_nak(true);
  runner_.run(hb.serial->start_heartbeat_task(hb));
  runner_.run(hb.serial->join_tasks(hb));
  EXPECT_THAT(log.texts(spdlog::level::debug),
              ElementsAre("pic.heartbeat: Ok(())",
                          "pic.heartbeat: Err(Io(Os { errno: EREMOTEIO, message: \"Remote I/O error\" }))"));
}

// A PIC that is slow on a loaded host is waited for: the join's limit is no hardware wait, so a
// scaled clock does not shorten it.
TEST_F(SerialTest, BcJoinWaitsForASlowPicUnderAScaledClock) {
  scaled_.emplace(100);
  start(machine_of(sim::BoardKind::BC));
  Hashboard hb = build(0, SerialType::BmSerialBC);
  sim::LogCapture log("hashboard0");
  // Holding the PIC's write lock keeps the heartbeat task from finishing until the lock is
  // released.
  auto held = hb.pic->try_write();
  ASSERT_TRUE(held);
  runner_.run(hb.serial->start_heartbeat_task(hb));
  auto [done, joined] = common::channel<bool>(1);
  runner_.spawn("join", [&hb, done = std::move(done)]() mutable -> asio::awaitable<void> {
    co_await hb.serial->join_tasks(hb);
    (void)done.try_send(true);
  });
  // 300 ms of real time pass with the task blocked. The join limit is not divided by the scaled
  // clock, so it has not run out, and no error is logged.
  runner_.run_for(300ms);
  held.reset();
  EXPECT_TRUE(runner_.next(joined));
  EXPECT_THAT(log.texts(spdlog::level::err), IsEmpty());
}

// A PIC transfer that never ends (here: the PIC's lock never given back) must not hold up the
// board's shutdown.
TEST_F(SerialTest, BcJoinGivesUpOnAStuckPicTaskAfterItsLimit) {
  start(machine_of(sim::BoardKind::BC));
  Hashboard hb = build(0, SerialType::BmSerialBC);
  sim::LogCapture log("hashboard0");
  auto held = hb.pic->try_write();
  ASSERT_TRUE(held);
  runner_.run(hb.serial->start_heartbeat_task(hb));
  runner_.run(hb.serial->start_sensor_task(hb));
  const common::ManualClock clock;
  auto [done, joined] = common::channel<bool>(1);
  runner_.spawn("join", [&hb, done = std::move(done)]() mutable -> asio::awaitable<void> {
    co_await hb.serial->join_tasks(hb);
    (void)done.try_send(true);
  });
  // Poll until idle, so the join's limit timer is armed before the manual clock moves.
  while (runner_.poll() > 0) { // the join arms its limit
  }
  clock.advance(serial::bc::JOIN_LIMIT - 1ms);
  EXPECT_FALSE(runner_.next(joined, 50ms)) << "gave up before its limit";
  clock.advance(1ms);
  EXPECT_TRUE(runner_.next(joined)) << "joined within its limit";
  // Each stuck task is reported by name, heartbeat first, then sensor.
  EXPECT_THAT(log.texts(spdlog::level::err),
              ElementsAre("heartbeat task did not end in time", "sensor task did not end in time"));
  // Releasing the lock and running briefly lets the abandoned tasks end before the fixture is torn
  // down.
  held.reset();
  runner_.run_for(20ms);
}

TEST_F(SerialTest, FBoardsHaveNoHeartbeat) {
  start(machine_of(sim::BoardKind::F));
  Hashboard hb = build(0, SerialType::BmSerialF);
  runner_.run(hb.serial->start_heartbeat_task(hb));
  runner_.run(hb.serial->join_tasks(hb));
  // For an F board, start_heartbeat_task leaves the slot's bus untouched: no transfer is recorded.
  EXPECT_EQ(machine_->slot(0).bus->take_transfers().size(), 0U);
}

} // namespace
} // namespace kestrom::hashboard
