// The hash-board link on the simulated machine, as a run uses it: the power supply and the board
// kind identified, boards built in their slots, their chains reset, detected, counted and
// addressed, register reads with their deadline, sensors and heartbeats every period, and a
// clean shutdown after which nothing touches the unmapped rings.

#include <chrono>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../hashboard/board_support.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/identifier/chip_type.hpp"
#include "kestrom/controller/identifier/identifier.hpp"
#include "kestrom/controller/registers/pll_register.hpp"
#include "kestrom/hashboard/hashboard_run.hpp"
#include "kestrom/hashboard/serial/bc.hpp"
#include "kestrom/hashboard/serial/f.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "platform/path.hpp"
#include "psu/bitmain/bitmain_psu.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using controller::identifier::ChipType;
using hashboard::Hashboard;
using hashboard::HashboardCmd;
using hashboard::board_test::make_store;
using hashboard::board_test::Runner;
using hashboard::serial::SerialType;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using types::ChipCmd;
using types::UartData;
using Returns = std::vector<UartData>;

// Chip traffic runs at the real scale: the simulated chips' returns, slow on a loaded machine,
// have to arrive within the read deadlines. The 10 s steps run faster, so that a few of them pass
// in a moment.
constexpr unsigned CHIP_TRAFFIC_DIVISOR = 1;
constexpr unsigned PERIODIC_DIVISOR = 50;
// The co-processor takes its UART settings in its own time and restarts the UART for each, losing
// what arrives meanwhile: chips are asked only once it has had that time.
constexpr std::chrono::milliseconds SETTLE{300};

struct Ended {};

// What the bring-up's hb_start does: owns the board for the life of its task.
asio::awaitable<void> hb_start(Hashboard hb, float hash_factor, [[maybe_unused]] common::Sender<Ended> alive) {
  auto ran = co_await hashboard::hashboard_run(hb, hash_factor);
  EXPECT_TRUE(ran) << debug(ran.error());
}

struct RunningBoard {
  std::uint32_t index;
  hashboard::HashboardSender commands;
  common::Receiver<Ended> ended;
};

struct Scenario {
  SerialType variant;
  sim::BoardKind kind;
  sim::chain::ChipFamily family;
  ChipType chip_type;
  unsigned chips;
  std::array<bool, 3> present;
};

class BoardLinkTest : public ::testing::Test {
protected:
  std::optional<common::ScaledClock> scaled_{std::in_place, CHIP_TRAFFIC_DIVISOR};

  template <typename T> T run(asio::awaitable<T> task) { return runner_.run(std::move(task)); }

  // Waits up to `limit` for a reply.
  template <typename T> std::optional<T> reply(common::Receiver<T> &rx, std::chrono::milliseconds limit = 3000ms) {
    return runner_.next(rx, limit);
  }

  void start_machine(const Scenario &s) {
    sim::MachineSetup setup;
    for (unsigned k = 0; k < 3; ++k) {
      if (s.present[k]) {
        setup.slots[k] = sim::BoardSetup{s.kind, s.family, s.chips, {}};
      }
    }
    machine_.emplace(setup);
    platform_ = machine_->platform();
  }

  void run_scenario(const Scenario &s);

  sim::ScratchRoot root_;
  Runner runner_;
  std::optional<sim::SimMachine> machine_;
  platform::Platform platform_;
};

void BoardLinkTest::run_scenario(const Scenario &s) {
  start_machine(s);
  auto store = make_store();

  // Identification: the power supply answers, the boards are of the scenario's kind.
  auto parts = run(controller::identifier::identify_board_psu(store, platform_, runner_.blocking()));
  ASSERT_TRUE(parts) << debug(parts.error());
  const auto variant = run(controller::identifier::detect_board_type(std::move(*parts), platform_, runner_.blocking()));
  ASSERT_TRUE(variant) << debug(variant.error());
  ASSERT_EQ(*variant, s.variant);

  // The bridge, then a board per slot; an empty slot's board-detect line sends its board away.
  auto created = run(m4_buffers::M4Buffers::create(platform_, runner_.blocking()));
  ASSERT_TRUE(created);
  m4_buffers::M4Buffers m4 = std::move(*created);
  ASSERT_TRUE(run(m4.init_buffers()));
  std::vector<Hashboard> boards;
  for (const auto &slot : hashboard::HASHBOARD_SLOTS) {
    auto built = s.variant == SerialType::BmSerialBC
                     ? run(hashboard::serial::bc::new_hashboard_bc(slot, store, m4, platform_, runner_.blocking()))
                     : run(hashboard::serial::f::new_hashboard_f(slot, store, m4, platform_, runner_.blocking()));
    ASSERT_TRUE(built) << debug(built.error());
    if (built->board_detect_line->get_value() == 1) {
      boards.push_back(std::move(*built));
    }
  }
  ASSERT_EQ(boards.size(), static_cast<std::size_t>(std::ranges::count(s.present, true)));

  // Power on, then each chain out of reset.
  auto psu_bus = platform_.open_i2c_bus(platform::path("/dev/i2c-4"));
  ASSERT_TRUE(psu_bus);
  auto psu =
      run(psu::bitmain::BitmainPsu::create(std::move(*psu_bus), platform_, platform::path("/dev/gpiochip5"),
                                           psu::bitmain::ENABLE_LINE, psu::bitmain::SLAVE_ADDRESS, runner_.blocking()));
  ASSERT_TRUE(psu);
  ASSERT_TRUE(run(psu->enable()));
  for (auto &hb : boards) {
    ASSERT_TRUE(run(hb.reset_asics()));
    EXPECT_EQ(machine_->slot(hb.index).reset.state().value, 1);
  }

  // Chip detection before the UART job tasks, at return size 9.
  for (auto &hb : boards) {
    ASSERT_TRUE(run(m4.set_baudrate(hb.index, 115200)));
    ASSERT_TRUE(run(m4.set_bitwidth(hb.index, 8)));
    ASSERT_TRUE(run(m4.set_returnsize(hb.index, 9)));
  }
  runner_.run_for(SETTLE);
  for (auto &hb : boards) {
    const auto id = run(hb.run_uart_and_read_one(UartData::chip_id_query({}).frame));
    ASSERT_TRUE(id) << fmt::format("{}", id.error());
    const auto chip_id = static_cast<std::uint16_t>(id->data[0] << 8 | id->data[1]);
    EXPECT_EQ(controller::identifier::chip_type_of(chip_id), s.chip_type);
  }
  for (auto &hb : boards) {
    ASSERT_TRUE(run(m4.set_returnsize(hb.index, 11)));
  }
  runner_.run_for(SETTLE);

  // Each board connected: its UART job task, its chips counted and addressed; then its task.
  auto [miner_tx, miner_rx] = miner_utils::lib::miner_channel();
  const auto family = s.family == sim::chain::ChipFamily::Bm1362 ? hashboard::UartChipFamily::Bm1362
                                                                 : hashboard::UartChipFamily::Bm1366;
  std::vector<RunningBoard> running;
  for (auto &hb : boards) {
    run(hashboard::start_uart_job_thread(hb, family, miner_tx));
    const auto counted = run(hb.init_chip_ids(0));
    ASSERT_TRUE(counted) << fmt::format("{}", counted.error());
    EXPECT_EQ(*counted, s.chips);
    EXPECT_EQ(hb.last_chip, s.chips - 1);
  }
  // What the boards' sensors read.
  for (unsigned k = 0; k < 3; ++k) {
    if (!s.present[k]) {
      continue;
    }
    if (s.kind == sim::BoardKind::BC) {
      for (const auto sensor : pic::SENSORS) {
        machine_->slot(k).pic->set_temperature(sensor, 50.0F + static_cast<float>(k));
      }
    } else {
      machine_->sensor(k, 0)->set_temperature(35.0F + static_cast<float>(k));
      machine_->sensor(k, 1)->set_temperature(36.0F + static_cast<float>(k));
    }
  }
  scaled_.emplace(PERIODIC_DIVISOR);
  for (auto &hb : boards) {
    auto [commands, commands_rx] = common::unbounded_channel<HashboardCmd>();
    hb.cmd_rx.emplace(std::move(commands_rx));
    auto [alive, ended] = common::channel<Ended>(1);
    const std::uint32_t index = hb.index;
    runner_.spawn("board", hb_start(std::move(hb),
                                    s.chip_type == ChipType::Bm1362 ? hashboard::BM1362_HASH_FACTOR
                                                                    : hashboard::BM1366_HASH_FACTOR,
                                    std::move(alive)));
    running.push_back({index, std::move(commands), std::move(ended)});
  }
  boards.clear();

  // Sensors and heartbeats every period. The sensor task reads one sensor after another through
  // the machine's threads: the readings and a second heartbeat are waited for, not counted after
  // a few periods.
  const auto temps_of = [&s](unsigned k) {
    const auto offset = static_cast<float>(k);
    return s.kind == sim::BoardKind::BC ? std::vector<float>(4, 50.0F + offset)
                                        : std::vector<float>{50.0F + offset, 51.0F + offset};
  };
  const auto heartbeats_of = [&](unsigned k) {
    return s.kind == sim::BoardKind::BC ? machine_->slot(k).pic->heartbeats() : 0U;
  };
  const auto all_read = [&] {
    const auto records = store->boards.try_read();
    if (!records) {
      return false;
    }
    for (unsigned k = 0; k < 3; ++k) {
      if (!s.present[k]) {
        continue;
      }
      const auto &record = (**records)[k];
      if (!record || record->temps != temps_of(k) || (s.kind == sim::BoardKind::BC && heartbeats_of(k) < 2)) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(runner_.run_until(all_read)) << "every sensor read and two heartbeats";
  for (unsigned k = 0; k < 3; ++k) {
    if (!s.present[k]) {
      continue;
    }
    const auto record = (**store->boards.try_read())[k];
    ASSERT_TRUE(record);
    EXPECT_THAT(record->temps, ElementsAreArray(temps_of(k)));
    if (s.kind == sim::BoardKind::BC) {
      EXPECT_GE(heartbeats_of(k), 2U);
    }
    EXPECT_THAT(record->temp_failures, Each(0U));
  }

  // Register traffic through the per-board tasks.
  scaled_.emplace(CHIP_TRAFFIC_DIVISOR);
  for (auto &board : running) {
    SCOPED_TRACE(board.index);
    const auto chain = machine_->chain(board.index);
    // A broadcast read waits for one return per counted chip, in chain order; the chain heard it
    // after the addressing, and every chip took the address it was given.
    auto [all_tx, all_rx] = common::channel<Returns>(1);
    ASSERT_TRUE(
        board.commands.try_send({HashboardCmd::GlobalReadReg{UartData::create(ChipCmd::GREAD, 0, 0, {}), all_tx}}));
    const auto all = reply(all_rx);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), s.chips);
    EXPECT_EQ((*all)[s.chips - 1].chipid, s.chips - 1);
    ASSERT_EQ(chain->chip_count(), s.chips);
    for (unsigned k = 0; k < s.chips; ++k) {
      ASSERT_EQ(chain->address(k), static_cast<std::uint8_t>(k << 1));
    }

    // One chip answers a read of its own; a chip that is not there leaves the read to its deadline.
    auto [one_tx, one_rx] = common::channel<Returns>(1);
    ASSERT_TRUE(board.commands.try_send({HashboardCmd::ReadReg{UartData::create(ChipCmd::CREAD, 5, 0, {}), one_tx}}));
    const auto one = reply(one_rx);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1U);
    EXPECT_EQ((*one)[0].chipid, 5);
    auto [none_tx, none_rx] = common::channel<Returns>(1);
    const auto asked = common::Clock::now();
    ASSERT_TRUE(
        board.commands.try_send({HashboardCmd::ReadReg{UartData::create(ChipCmd::CREAD, 127, 0, {}), none_tx}}));
    const auto deadline = platform::stretched(hashboard::READ_TIMEOUT, platform_.slowness);
    const auto none = reply(none_rx, deadline + 3000ms);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_GE(common::Clock::now() - asked, deadline);

    // PLL settings reach every chip and the board's record.
    const controller::registers::ClkDividers dividers{1, 39, 2, 1, 25.0F};
    ASSERT_TRUE(board.commands.try_send(
        {HashboardCmd::SetClks{controller::registers::pll_write_cmds(false, 0, dividers), dividers}}));
    auto [sync_tx, sync_rx] = common::channel<std::uint32_t>(1);
    ASSERT_TRUE(board.commands.try_send({HashboardCmd::Synchronize{sync_tx}}));
    EXPECT_EQ(reply(sync_rx), board.index);
    // The flush only says the co-processor took the frames: the chain hears them later.
    constexpr std::array<std::uint8_t, 4> PLL{0x40, 0x27, 0x01, 0x10};
    EXPECT_TRUE(runner_.run_until([&] { return chain->reg(s.chips - 1, controller::registers::PLL_REG) == PLL; }));
    EXPECT_EQ(chain->reg(s.chips - 1, controller::registers::PLL_REG), PLL);
    const auto record = (**store->boards.try_read())[board.index];
    ASSERT_TRUE(record);
    EXPECT_EQ(record->chip_clocks.size(), s.chips);
    EXPECT_EQ(record->chip_clocks.back(), dividers);
  }

  // Shutdown: every board task ends with its chips held in reset and its record gone; then the
  // bridge stops and unmaps, and nothing is left running.
  for (auto &board : running) {
    ASSERT_TRUE(board.commands.try_send({HashboardCmd::Shutdown{}}));
  }
  for (auto &board : running) {
    EXPECT_FALSE(reply(board.ended)) << "the task ended";
    EXPECT_EQ(machine_->slot(board.index).reset.state().value, 0);
    EXPECT_FALSE((**store->boards.try_read())[board.index]);
  }
  running.clear();
  ASSERT_TRUE(run(m4.deinit_buffers()));
  EXPECT_EQ(machine_->tty()->writes().back(), "stop");
  EXPECT_EQ(machine_->rpmsg_sdb()->unmapped().size(), 7U);
  // The bridge's last tasks end once the pool's work has posted back.
  const auto all_ended = [this] {
    runner_.io().restart();
    runner_.io().poll();
    return runner_.io().stopped();
  };
  EXPECT_TRUE(runner_.run_until(all_ended)) << "a task is still running";
}

TEST_F(BoardLinkTest, BcBoardsFromIdentificationToShutdown) {
  sim::LogCapture log("hashboard0");
  run_scenario({SerialType::BmSerialBC,
                sim::BoardKind::BC,
                sim::chain::ChipFamily::Bm1362,
                ChipType::Bm1362,
                126,
                {true, false, true}});
  EXPECT_THAT(log.texts(spdlog::level::err), IsEmpty());
}

TEST_F(BoardLinkTest, FBoardsFromIdentificationToShutdown) {
  run_scenario({SerialType::BmSerialF,
                sim::BoardKind::F,
                sim::chain::ChipFamily::Bm1366,
                ChipType::Bm1366,
                110,
                {false, true, true}});
}

TEST_F(BoardLinkTest, BoardsOfBothKindsAreNotRun) {
  sim::LogCapture log("kestrom::controller::identifier");
  sim::MachineSetup setup;
  setup.slots[0] = sim::BoardSetup{sim::BoardKind::BC, sim::chain::ChipFamily::Bm1366, 110, {}};
  setup.slots[1] = sim::BoardSetup{sim::BoardKind::F, sim::chain::ChipFamily::Bm1366, 110, {}};
  machine_.emplace(setup);
  platform_ = machine_->platform();
  auto parts = run(controller::identifier::identify_board_psu(make_store(), platform_, runner_.blocking()));
  ASSERT_TRUE(parts);
  const auto variant = run(controller::identifier::detect_board_type(std::move(*parts), platform_, runner_.blocking()));
  ASSERT_FALSE(variant);
  EXPECT_EQ(fmt::format("{}", variant.error()), "there is no hashboard connected");
  EXPECT_THAT(log.texts(spdlog::level::err), Contains("Mismatching board types: [BmSerialBC, BmSerialF]"));
}

} // namespace
} // namespace kestrom
