/*
 * Exercises the simulated peripherals one at a time: the power supply and PIC byte protocols with
 * their fault injection and bounded histories, the EEPROM's indexed read, the LED sysfs trigger
 * files, and the thermal and fan models that run threads on the common clock. The protocol tests
 * talk to a model through helpers that send a frame byte by byte and then read a fixed-length
 * reply. The clock-driven tests move a ManualClock, then poll in host time until the model's
 * thread has looked.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/file.hpp"
#include "platform/path.hpp"
#include "sim/chain/block_solutions.hpp"
#include "sim/chain/chip_crc.hpp"
#include "sim/eeprom_model.hpp"
#include "sim/fan_model.hpp"
#include "sim/led_model.hpp"
#include "sim/pic_model.hpp"
#include "sim/psu_model.hpp"
#include "sim/scratch_root.hpp"
#include "sim/thermal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sends each request byte as its own two-byte write led by 0x11, then reads the eight-byte reply
// one byte per write_read, each again led by 0x11. Each transfer is checked with EXPECT, so a
// failing one is reported but the reply is still returned.
Bytes psu_reply(sim::PsuModel &psu, const Bytes &request) {
  for (const auto byte : request) {
    EXPECT_TRUE(psu.write(std::array<std::uint8_t, 2>{0x11, byte}));
  }
  Bytes reply(8);
  for (auto &byte : reply) {
    EXPECT_TRUE(psu.write_read(std::array<std::uint8_t, 1>{0x11}, std::span(&byte, 1)));
  }
  return reply;
}

const Bytes SET_182{0x55, 0xAA, 0x06, 0x83, 0xB6, 0x00, 0x3F, 0x01};
const Bytes READ_VOLTAGE{0x55, 0xAA, 0x04, 0x03, 0x07, 0x00};

TEST(PsuModelTest, StoresTheCodeAndEchoesIt) {
  sim::PsuModel psu(0x76);
  // The reply to SET_182 repeats it byte for byte, and a later READ_VOLTAGE reply carries the
  // stored code back.
  EXPECT_EQ(psu_reply(psu, SET_182), (Bytes{0x55, 0xAA, 0x06, 0x83, 0xB6, 0x00, 0x3F, 0x01}));
  EXPECT_EQ(psu.voltage_code(), 182);
  EXPECT_NEAR(psu.output_millivolts(), 12804.5, 0.1);
  EXPECT_EQ(psu_reply(psu, READ_VOLTAGE), (Bytes{0x55, 0xAA, 0x06, 0x03, 0xB6, 0x00, 0xBF, 0x00}));
  // A request with a bad checksum gets no answer.
  EXPECT_EQ(psu_reply(psu, {0x55, 0xAA, 0x04, 0x03, 0x08, 0x00}), Bytes(8, 0xFF));
  // Only the two well-formed requests are kept; the one with a bad checksum is neither answered
  // nor recorded.
  EXPECT_EQ(psu.requests().size(), 2u);
  EXPECT_EQ(psu.count(0x83), 1u);
}

TEST(PsuModelTest, KeepsOnlyTheNewestRequests) {
  sim::PsuModel psu(0x76);
  // Of the 2001 requests, only the newest KEPT_REQUESTS are returned, oldest first, so the last
  // one is the final SET_182.
  for (int i = 0; i < 2000; ++i) {
    psu_reply(psu, READ_VOLTAGE);
  }
  psu_reply(psu, SET_182);
  const auto requests = psu.requests();
  ASSERT_EQ(requests.size(), sim::PsuModel::KEPT_REQUESTS);
  EXPECT_EQ(requests.back(), SET_182);
  EXPECT_EQ(requests.front(), READ_VOLTAGE);
  // The counts are of every request, not only the ones kept.
  EXPECT_EQ(psu.count(0x03), 2000u);
  EXPECT_EQ(psu.count(0x83), 1u);
}

TEST(PsuModelTest, Faults) {
  struct Case {
    sim::PsuModel::Fault fault;
    Bytes reply;
  };
  using Fault = sim::PsuModel::Fault;
  // For each fault, fail_next(2, …) spoils the next two exchanges and lets the third through. A
  // spoiled set leaves the stored code at 0, the default model's value. Silent answers all 0xFF,
  // and WrongEcho's reply differs from BadChecksum's only in its fifth byte.
  for (const auto &[fault, reply] : {
           Case{Fault::Silent, Bytes(8, 0xFF)},
           Case{Fault::BadChecksum, {0x55, 0xAA, 0x06, 0x83, 0xB6, 0x00, 0x40, 0x01}},
           Case{Fault::Crashed, {0x55, 0xAA, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5}},
           Case{Fault::WrongEcho, {0x55, 0xAA, 0x06, 0x83, 0xB7, 0x00, 0x40, 0x01}},
       }) {
    sim::PsuModel psu;
    psu.fail_next(2, fault);
    EXPECT_EQ(psu_reply(psu, SET_182), reply);
    EXPECT_EQ(psu_reply(psu, SET_182), reply);
    EXPECT_EQ(psu.voltage_code(), 0);
    // The third try succeeds.
    EXPECT_EQ(psu_reply(psu, SET_182), SET_182);
    EXPECT_EQ(psu.voltage_code(), 182);
  }

  sim::PsuModel psu;
  // Unlike fail_next, set_fault holds until changed: ShortWrite reports zero bytes written, Nak
  // fails with EREMOTEIO, and None goes back to normal exchanges.
  psu.set_fault(Fault::ShortWrite);
  EXPECT_EQ(psu.write_some(std::array<std::uint8_t, 2>{0x11, 0x55}).value(), 0u);
  psu.set_fault(Fault::Nak);
  EXPECT_EQ(psu.write_some(std::array<std::uint8_t, 2>{0x11, 0x55}).error().value(), EREMOTEIO);
  psu.set_fault(Fault::None);
  // A queued reply is read back exactly as queued, in place of the reply the request would have
  // produced.
  psu.queue_reply({0x00, 0x00, 0x06, 0x02, 0x76, 0x00, 0x7E, 0x00});
  EXPECT_EQ(psu_reply(psu, {0x55, 0xAA, 0x04, 0x01, 0x05, 0x00}),
            (Bytes{0x00, 0x00, 0x06, 0x02, 0x76, 0x00, 0x7E, 0x00}));
}

// Unlike the power supply, the PIC takes each frame byte as a single one-byte write and gives its
// whole reply in one read of reply_length bytes.
Bytes pic_exchange(sim::PicModel &pic, const Bytes &frame, std::size_t reply_length) {
  for (const auto byte : frame) {
    EXPECT_TRUE(pic.write(std::array<std::uint8_t, 1>{byte}));
  }
  Bytes reply(reply_length);
  EXPECT_TRUE(pic.read(reply));
  return reply;
}

TEST(PicModelTest, AnswersVersionAndSensors) {
  sim::PicModel pic(0x1234);
  // Byte 2 of the five-byte version reply is 0x34, the low byte of the 0x1234 the model was made
  // with.
  EXPECT_EQ(pic_exchange(pic, {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}, 5)[2], 0x34);
  pic.set_temperature(0x48, 25.5f);
  pic.set_temperature(0x49, -0.5f);
  struct Case {
    std::uint8_t sensor;
    std::uint8_t a;
    std::uint8_t b_hi, b_lo;
  };
  // For each sensor, the 0x3B frame selects it, byte 3 of the 0x3A reply is checked against a, and
  // bytes 3 and 4 of the 0x3C reply against b. For -0.5 °C these are 0xFF 0x80.
  for (const auto &[sensor, a, b_hi, b_lo] : {Case{0x48, 3, 0x03, 0x00}, Case{0x49, 0, 0xFF, 0x80}}) {
    // The last byte follows the sensor address, as the 0x3C frame's does; the two-byte reply is
    // not checked.
    pic_exchange(pic, {0x55, 0xAA, 0x06, 0x3B, sensor, 0x00, 0x00, static_cast<std::uint8_t>(0x41 + sensor)}, 2);
    EXPECT_EQ(pic_exchange(pic, {0x55, 0xAA, 0x04, 0x3A, 0x00, 0x3E}, 7)[3], a);
    const auto b =
        pic_exchange(pic, {0x55, 0xAA, 0x06, 0x3C, sensor, 0x02, 0x00, static_cast<std::uint8_t>(0x44 + sensor)}, 7);
    EXPECT_EQ(b[3], b_hi);
    EXPECT_EQ(b[4], b_lo);
  }
}

TEST(PicModelTest, RecordsTheStartSequenceAndFaults) {
  sim::PicModel pic;
  // These are six frames of the start sequence; started() turns true only after the seventh,
  // below, and all seven are kept as commands.
  for (const auto &frame : std::vector<Bytes>{{0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B},
                                              {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A},
                                              {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},
                                              {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},
                                              {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},
                                              {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D}}) {
    pic_exchange(pic, frame, 2);
  }
  EXPECT_FALSE(pic.started());
  pic_exchange(pic, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}, 2);
  EXPECT_TRUE(pic.started());
  EXPECT_EQ(pic.commands().size(), 7u);

  // With zero reads on, read_some succeeds with no bytes. nak_write(2) fails only the second write
  // after it, so the first and third go through. set_nak then fails reads outright.
  pic.set_zero_reads(true);
  std::array<std::uint8_t, 1> byte{};
  EXPECT_EQ(pic.read_some(byte).value(), 0u);
  pic.set_zero_reads(false);
  pic.nak_write(2);
  EXPECT_TRUE(pic.write(std::array<std::uint8_t, 1>{0x55}));
  EXPECT_EQ(pic.write(std::array<std::uint8_t, 1>{0xAA}).error().value(), EREMOTEIO);
  EXPECT_TRUE(pic.write(std::array<std::uint8_t, 1>{0xAA}));
  pic.set_nak(true);
  EXPECT_FALSE(pic.read_some(byte));
}

// A daemon sends heartbeats for as long as it mines: the model counts them all but keeps only
// the newest commands and bytes.
TEST(PicModelTest, KeepsTheNewestCommandsAndCountsEveryHeartbeat) {
  sim::PicModel pic;
  const Bytes heartbeat{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
  const std::vector<Bytes> start{{0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B},      {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A},
                                 {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},      {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},
                                 {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},      {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D},
                                 {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}};
  // A heartbeat in the middle of the start sequence breaks it.
  for (std::size_t i = 0; i < start.size(); ++i) {
    // The heartbeat takes the place of the fourth start frame and gets a five-byte reply; this
    // breaks the sequence, and the full sequence sent after it then starts the PIC.
    pic_exchange(pic, i == 3 ? heartbeat : start[i], i == 3 ? 5 : 2);
  }
  EXPECT_FALSE(pic.started());
  for (const auto &frame : start) {
    pic_exchange(pic, frame, 2);
  }
  // Twice the command history's size, so by the end the history holds nothing but heartbeats.
  const std::size_t beats = 2 * sim::PIC_COMMANDS_KEEP;
  for (std::size_t i = 0; i < beats; ++i) {
    pic_exchange(pic, heartbeat, 5);
  }
  EXPECT_TRUE(pic.started());
  // This is one more than beats, because the heartbeat that broke the start sequence is counted
  // too.
  EXPECT_EQ(pic.heartbeats(), beats + 1);
  const auto commands = pic.commands();
  EXPECT_EQ(commands.size(), sim::PIC_COMMANDS_KEEP);
  // The newest command kept is a heartbeat, whose data is the single byte 0x16.
  EXPECT_EQ(commands.back().data, Bytes{0x16});
  const auto bytes = pic.bytes();
  ASSERT_EQ(bytes.size(), sim::PIC_BYTES_KEEP);
  // The byte history is full as well, and it ends with the six bytes of the last heartbeat.
  EXPECT_TRUE(std::equal(heartbeat.begin(), heartbeat.end(), bytes.end() - 6));
}

TEST(EepromModelTest, ReadsFromTheIndexWritten) {
  sim::EepromModel eeprom;
  std::array<std::uint8_t, 3> bytes{};
  // Reading three bytes from index 0xFE gives 0xFE, 0xFF, 0x00: each byte read equals its index,
  // and the index wraps from 0xFF to 0x00.
  ASSERT_TRUE(eeprom.write_read(std::array<std::uint8_t, 1>{0xFE}, bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 3>{0xFE, 0xFF, 0x00}));
}

TEST(LedModelTest, TriggerBehavesAsTheKernels) {
  sim::ScratchRoot root;
  const auto leds = sim::LedModel::create();
  const auto dir = platform::path("/sys/devices/platform/led/leds/red_led_fp");
  auto trigger = leds->open(dir / "trigger").value();
  // Reading trigger lists every trigger with the active one in brackets; a fresh LED starts at
  // none.
  EXPECT_EQ(leds->read(dir / "trigger").value(), "[none] timer oneshot heartbeat default-on transient mmc0\n");
  // The delay files exist only under the timer trigger.
  EXPECT_EQ(leds->open(dir / "delay_on").error(), std::errc::no_such_file_or_directory);
  // Choosing timer makes delay_on openable, and the 150 written to it shows in the model's state.
  ASSERT_TRUE(trigger->write("timer"));
  ASSERT_TRUE(leds->open(dir / "delay_on").value()->write("150"));
  EXPECT_EQ(leds->state("red_led_fp").delay_on, 150u);
  // A trailing newline is accepted. An unknown trigger is refused with invalid_argument and leaves
  // heartbeat in place.
  ASSERT_TRUE(trigger->write("heartbeat\n"));
  EXPECT_EQ(leds->read(dir / "trigger").value(), "none timer oneshot [heartbeat] default-on transient mmc0\n");
  EXPECT_EQ(trigger->write("blink").error(), std::errc::invalid_argument);
  EXPECT_EQ(leds->state("red_led_fp").trigger, "heartbeat");

  // Once writes are set to fail for this LED, even a valid trigger gets io_error.
  leds->fail_writes("red_led_fp", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(trigger->write("none").error(), std::errc::io_error);
  // A removed LED's files can no longer be opened.
  leds->remove("green_led_fp");
  EXPECT_FALSE(leds->open(platform::path("/sys/devices/platform/led/leds/green_led_fp/trigger")));
  // Five writes were tried and three succeeded (timer, 150 and heartbeat), and the recorded count
  // is three.
  EXPECT_EQ(leds->writes().size(), 3u);
}

} // namespace

namespace sim {
namespace {

// Whether `holds` comes true within `limit` of the host's time: a model's thread looks when the
// host lets it run, which a loaded host does late.
bool comes_true(const std::function<bool()> &holds, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Polls every 5 ms and returns false once the limit has passed with the condition still false.
  // Callers that discard the result go on to check the value themselves, so a timeout shows up as
  // a wrong value.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ThermalTest, BoardsWarmWithClockAndVoltage) {
  // With the third argument false the result is ambient whatever the clock. At 50 MHz the board
  // sits just above ambient, at 400 MHz well above it, and a higher voltage warms it further. With
  // the fourth argument true it reads OVERHEAT_C.
  EXPECT_EQ(steady_temperature(400.0F, 13300.0, false, false), AMBIENT_C);
  EXPECT_NEAR(steady_temperature(50.0F, 13300.0, true, false), 27.2F, 0.1F);
  const float warm = steady_temperature(400.0F, 13300.0, true, false);
  EXPECT_GT(warm, 32.5F); // the warm-up hold at 400 MHz ends on its own
  EXPECT_LT(warm, steady_temperature(400.0F, 14000.0, true, false));
  EXPECT_EQ(steady_temperature(50.0F, 12800.0, true, true), OVERHEAT_C);
}

// The model runs on the common clock: on manual time a board stands still however long the host
// takes, and warms along its exponential as the test moves the clock.
TEST(ThermalTest, ABoardWarmsAsTheClockMovesNotAsTheHostRuns) {
  using namespace std::chrono_literals;
  const common::ManualClock clock;
  auto chain = std::make_shared<chain::ChipChain>(chain::ChipFamily::Bm1366, 4, chain::BlockSolutions::bundled());
  // Every chip's PLL at 400 MHz: fbdiv 96, refdiv 1, div1 3, div2 2.
  std::vector<std::uint8_t> pll{0x55, 0xAA, 0x51, 0x09, 0x00, 0x08, 0x40, 0x60, 0x01, 0x21};
  // The CRC5 covers the frame after its first two bytes and is appended as its last byte.
  pll.push_back(chain::chip_crc5(std::span(pll).subspan(2)));
  // Bytes are widened to the 16-bit words the chain takes. Chip 3 is the last of four, so checking
  // its clock shows the frame reached the end of the chain.
  chain->hear(std::vector<std::uint16_t>(pll.begin(), pll.end()), {chain::START_BAUD, 8});
  ASSERT_EQ(chain->clock_mhz(3), 400.0F);
  std::atomic<float> shown{0.0F};
  std::array<std::optional<Thermal::Board>, chain::SLOTS> boards{};
  // Only slot 1 has a board; its callback stores each temperature the model shows, which is
  // compared at the end.
  boards[1] = Thermal::Board{chain, [&shown](float celsius) { shown = celsius; }};
  // The supply is held at 13300 mV, the same figure used to compute steady.
  Thermal thermal(std::move(boards), [] { return 13300.0; });

  const float steady = steady_temperature(400.0F, 13300.0, true, false);
  // Waits (in the host's time) for the board to come near `expected`; its temperature then.
  const auto settles_near = [&](float expected) {
    (void)comes_true([&] { return std::fabs(thermal.temperature(1) - expected) <= 0.01F; });
    return thermal.temperature(1);
  };
  // After 200 ms of host time with the manual clock unmoved, the board must still be at ambient.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(thermal.temperature(1), AMBIENT_C) << "no time has passed on the clock";
  clock.advance(TIME_CONSTANT);
  // After one time constant, an exponential covers 1 − e^−1, about 63.2%, of the way from ambient
  // to steady.
  const float one_tau = AMBIENT_C + (steady - AMBIENT_C) * (1.0F - std::exp(-1.0F));
  EXPECT_NEAR(settles_near(one_tau), one_tau, 0.01F);
  EXPECT_GT(one_tau, 32.5F) << "a board held at 400 MHz is warm within a time constant";
  // After eleven time constants in all, the remaining gap is e^−11 of the rise, about 0.0017% of
  // it.
  clock.advance(10 * TIME_CONSTANT);
  EXPECT_NEAR(settles_near(steady), steady, 0.01F);
  // The callback is given the model's temperature, so the last value shown settles on it.
  EXPECT_TRUE(comes_true([&] { return shown.load() == thermal.temperature(1); }))
      << "the sensors show the board's temperature";
}

// A fan speeds up along its exponential as the clock moves, its tachometer showing the period of
// its speed, and stands at once when stopped; an undriven fan never turns.
TEST(FanModelTest, TheTachometerFollowsTheDrive) {
  using namespace std::chrono_literals;
  const ScratchRoot root;
  (void)FanTree::create();
  const common::ManualClock clock;
  const auto drive = [](unsigned fan, std::uint32_t duty_ns) {
    // Drives a fan by writing its period (40000 for every fan), duty cycle and enable as files, in
    // that order.
    for (const auto &[attribute, value] : {std::pair{"period", 40000U}, {"duty_cycle", duty_ns}, {"enable", 1U}}) {
      std::ofstream(FanTree::output_dir(fan) / attribute) << value;
    }
  };
  const auto capture = [](unsigned fan) {
    // The capture file holds the period and duty; if the file can't be read, it reads as empty.
    return common::read_file(FanTree::capture_dir(fan) / "capture").value_or("");
  };
  FanModel fans;
  drive(1, 20000); // half speed: 3000 rpm, a period of 10 ms
  // Fan 2 is enabled at zero duty, so it never turns and its capture stays 0 0.
  drive(2, 0);
  const auto settles_near = [&](double expected) {
    (void)comes_true([&] { return std::fabs(fans.rpm(1) - expected) <= 1.0; });
    return fans.rpm(1);
  };
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fans.rpm(1), 0.0) << "no time has passed on the clock";
  EXPECT_EQ(capture(1), "0 0\n");
  clock.advance(SPIN_UP);
  // One spin-up constant takes the fan to 1 − e^−1 of 3000 rpm, about 1896 rpm.
  const double one_tau = 3000.0 * (1.0 - std::exp(-1.0));
  EXPECT_NEAR(settles_near(one_tau), one_tau, 1.0);
  clock.advance(10 * SPIN_UP);
  EXPECT_NEAR(settles_near(3000.0), 3000.0, 1.0);
  unsigned period = 0;
  unsigned duty = 0;
  // The look that moved the speed writes the capture after it.
  (void)comes_true([&] {
    // 3000 rpm is 50 turns a second, so a 10 ms period means two tachometer periods per turn. The
    // 60000 ns tolerance is 0.6% of that period.
    return std::sscanf(capture(1).c_str(), "%u %u", &period, &duty) == 2 && std::fabs(period - 10000000.0) <= 60000.0;
  });
  ASSERT_EQ(std::sscanf(capture(1).c_str(), "%u %u", &period, &duty), 2) << capture(1);
  EXPECT_NEAR(period, 10000000.0, 60000.0);
  EXPECT_EQ(duty, period / 2);
  EXPECT_EQ(capture(2), "0 0\n");

  // Waits (in the host's time) for the model's next look to show the fan standing or not.
  const auto standing_after_look = [&](bool expected) {
    (void)comes_true([&] { return (capture(1) == "0 0\n") == expected; });
    return capture(1) == "0 0\n";
  };
  // A stopped fan shows 0 0 at the model's next look; once released, it spins up again and shows a
  // period.
  fans.stop(1, true);
  clock.advance(100ms); // past the model's next look
  EXPECT_TRUE(standing_after_look(true));
  fans.stop(1, false);
  clock.advance(10 * SPIN_UP);
  EXPECT_FALSE(standing_after_look(false));
}

} // namespace
} // namespace sim
