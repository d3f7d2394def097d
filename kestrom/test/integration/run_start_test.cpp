// Run starts on the simulated machine through the supervisor: the chip test from power-on to its
// result, mining starts with a stand-in for the mining loop (model names, the status messages, the
// tear-down on failures), and one with the daemon's own loop against the test pool.

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "../controller/controller_support.hpp"
#include "common/clock.hpp"
#include "kestrom/minerctl/run_start.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/pool/test_pool.hpp"
#include "sim/scratch_root.hpp"
#include "sim/slow_flash.hpp"
#include "stand_in_loop.hpp"

namespace kestrom::minerctl {
namespace {

namespace asio = boost::asio;
using controller::test::Runner;
using miner_utils::api::MinerError;
using sim::chain::ChipFamily;
using spdlog::level::level_enum;
using namespace std::chrono_literals;
using test::boards;
using test::stand_in_loop;
using test::StandInLoop;

class RunStartTest : public ::testing::Test {
protected:
  void start_machine(const sim::MachineSetup &setup) {
    machine_ = std::make_unique<sim::SimMachine>(setup);
    store_ = controller::test::make_store({}, machine_->peripherals().leds);
    auto [run_tx, run_rx] = common::channel<RunStatus>(10);
    auto [test_tx, test_rx] = common::channel<TestStatus>(10);
    run_rx_.emplace(std::move(run_rx));
    test_rx_.emplace(std::move(test_rx));
    miner_utils::config::MinerCLI cli;
    cli.pool = pool_url_;
    cli.login = "worker";
    cli.pass = "x";
    cli.coin = miner_utils::config::Coin::Btc;
    cli.config = config_file_;
    auto loop = [script = script_](std::shared_ptr<controller::MinerController> ctrl, Cell<MinerState> state,
                                   controller::ChainFamily family) {
      return stand_in_loop(script, std::move(ctrl), std::move(state), family);
    };
    RunServices services{machine_->platform(), runner_.blocking(), loop, 1000ms};
    if (real_loop_) {
      services.mining_loop = daemon_mining_loop;
      services.mining_start_limit = MINING_START_LIMIT;
    }
    ctl_.emplace(cli, store_, requests_, cells_, std::move(run_tx), std::move(test_tx),
                 run_start_with(std::move(services)));
  }

  [[nodiscard]] bool supply_on() const { return machine_->peripherals().power->is_on(); }
  template <typename T> T read(const Cell<T> &cell) {
    return runner_.run([](Cell<T> c) -> asio::awaitable<T> { co_return *co_await c->read(); }(cell));
  }

  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = common::Clock::now() + limit;
    while (!done()) {
      if (common::Clock::now() > until) {
        return false;
      }
      runner_.run_for(20ms);
    }
    return true;
  }

  // A miner's start and then a tester's, each made to meet a shutdown by `arm` (called before each
  // start): both end with InitializationShutdown, the supply never switched on and no run left.
  void expect_starts_power_nothing(const std::function<void()> &arm) {
    auto switched_on = std::make_shared<std::atomic<bool>>(false);
    machine_->peripherals().power->on_change([switched_on](bool on) { *switched_on = *switched_on || on; });
    for (const auto test : {std::optional<FanSelect>{}, std::optional<FanSelect>{3}}) {
      arm();
      const auto result = runner_.run(test ? ctl_->start_tester(*test) : ctl_->start_miner());
      ASSERT_FALSE(result);
      ASSERT_NE(result.error().miner_error(), nullptr);
      EXPECT_EQ(result.error().miner_error()->kind, MinerError::Kind::InitializationShutdown);
      EXPECT_FALSE(*switched_on);
      EXPECT_FALSE(runner_.run(ctl_->is_miner_running()));
    }
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{10};
  Runner runner_;
  std::unique_ptr<sim::SimMachine> machine_;
  std::unique_ptr<sim::pool::TestPool> pool_;
  std::shared_ptr<miner_utils::data::MinerData> store_;
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(1, 4);
  SharedCells cells_;
  std::shared_ptr<StandInLoop> script_ = std::make_shared<StandInLoop>();
  std::optional<common::Receiver<RunStatus>> run_rx_;
  std::optional<common::Receiver<TestStatus>> test_rx_;
  std::optional<MinerCtl> ctl_;
  std::string pool_url_ = "127.0.0.1:9";
  std::optional<std::string> config_file_;
  bool real_loop_ = false;
};

TEST_F(RunStartTest, AChipTestOnTheSimulatedMachine) {
  start_machine(boards({0}, ChipFamily::Bm1362, 126));
  sim::LogCapture log("kestrom::controller::tester::bitmain");
  ASSERT_TRUE(runner_.run(ctl_->start_tester(3)));
  // The start returns once the test is over: started, then the one record.
  EXPECT_EQ(number(*runner_.next(*test_rx_)), 2);
  const auto ended = runner_.next(*test_rx_);
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<TestResults>(*ended), TestResults{miner_utils::api::TestResultData{}});
  EXPECT_FALSE(ctl_->stratum_tx);
  EXPECT_FALSE(supply_on());
  EXPECT_EQ(read(cells_.state), MinerState::Idling);
  const auto warn = log.texts(level_enum::warn);
  EXPECT_EQ(warn.front(), "run_select");
  EXPECT_EQ(warn.back(), "run_select done");
  // The second cycle's job (tag 08) has a share the chips find: chip 0x0d's.
  const auto info = log.texts(level_enum::info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "[hb 0][tag_g 08][cid: 0d] nonce proof: "
                      "000000002de4d045fe8d4ec431401552f9b1c0d95373954ca99a35c9dadab6b4; diff:        5; "
                      "nonce: 0x3a3742a7; version 0x0000"),
            info.end());
}

// BM1366 chains are brought up with their own chain steps: their chips hash the test's work.
TEST_F(RunStartTest, AChipTestOnBm1366BoardsFindsTheBlocksNonce) {
  start_machine(boards({0}, ChipFamily::Bm1366, 4));
  sim::LogCapture log("kestrom::controller::tester::bitmain");
  ASSERT_TRUE(runner_.run(ctl_->start_tester(3)));
  const auto info = log.texts(level_enum::info);
  EXPECT_NE(
      std::find_if(info.begin(), info.end(),
                   [](const std::string &line) { return line.find("] nonce proof: 00000000") != std::string::npos; }),
      info.end());
  EXPECT_FALSE(supply_on());
}

TEST_F(RunStartTest, ADeadChipIsMissingFromTheTest) {
  auto setup = boards({0}, ChipFamily::Bm1362, 126);
  setup.slots[0]->faults.dead_chips = {0x0d};
  start_machine(setup);
  sim::LogCapture log("kestrom::controller::tester::bitmain");
  ASSERT_TRUE(runner_.run(ctl_->start_tester(3)));
  for (const auto &line : log.texts(level_enum::info)) {
    EXPECT_EQ(line.find("[cid: 0d]"), std::string::npos) << line;
  }
}

TEST_F(RunStartTest, MiningStartsOnBm1366BoardsAndStops) {
  start_machine(boards({0, 2}, ChipFamily::Bm1366, 4));
  sim::LogCapture log("kestrom::minerctl");
  ASSERT_TRUE(runner_.run(ctl_->start_miner()));
  EXPECT_EQ(read(cells_.model), "AntMiner S19 XP");
  EXPECT_EQ(read(cells_.state), MinerState::Mining);
  EXPECT_EQ(number(*runner_.next(*run_rx_)), RUN_STARTED);
  EXPECT_EQ(script_->requests, 2U); // the configured voltage and clocks, then the per-chip clocks
  EXPECT_TRUE(ctl_->stratum_tx);
  EXPECT_TRUE(supply_on());
  const auto info = log.texts(level_enum::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "board type detected: BmSerialBC"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "all boards detected as: (Bitmain19, Bm1366)"), info.end());

  runner_.run(ctl_->stop_miner());
  EXPECT_EQ(number(*runner_.next(*run_rx_)), RUN_ENDED_OK);
  EXPECT_FALSE(supply_on());
  EXPECT_EQ(read(cells_.state), MinerState::Idling);
  EXPECT_FALSE(ctl_->stratum_tx);
}

// Pools the API stores while a start identifies the boards (seconds on a real bus) are the ones
// the run mines with, not the copy the start loaded before.
TEST_F(RunStartTest, PoolsStoredDuringAStartAreTheRunsPools) {
  start_machine(boards({0}, ChipFamily::Bm1366, 4));
  const miner_utils::config::StratumConfig stored{pool_url_, "farm.rig", "y"};
  bool started = false;
  runner_.spawn("start", [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl_->start_miner());
    started = true;
  });
  // One handler at a time, so that the change lands right after the start put its loaded pools
  // into the store, while it waits for the bus.
  const auto pools = [&] {
    auto held = store_->global_config.try_read();
    return held ? (**held).stratum_configs : std::vector<miner_utils::config::StratumConfig>{};
  };
  const auto until = common::Clock::now() + 5000ms;
  while (pools().empty() && common::Clock::now() < until) {
    runner_.io().restart();
    runner_.io().run_one_for(10ms);
  }
  ASSERT_FALSE(pools().empty());
  ASSERT_FALSE(started);
  {
    auto global = store_->global_config.try_write();
    ASSERT_TRUE(global);
    (**global).stratum_configs = {stored};
  }
  ASSERT_TRUE(run_until([&] { return started; }, 10000ms));
  EXPECT_EQ(pools(), std::vector{stored});
  runner_.run(ctl_->stop_miner());
}

// A start reads its settings files off the task worker: while the flash holds each read (the
// hardware file, the global file, the hardware file again), other tasks run to their end, and the
// start goes on once the read is let through.
TEST_F(RunStartTest, AStartsSettingsReadsHoldNoOtherTask) {
  std::filesystem::create_directories(platform::path("/etc/miner"));
  miner_utils::config::GlobalConfig global{.stratum_configs = {{pool_url_, "worker", "x"}},
                                           .path = platform::path("/etc/miner/pools.toml").string()};
  ASSERT_TRUE(miner_utils::config::store_global_config(global));
  config_file_ = global.path;
  start_machine(boards({0}, ChipFamily::Bm1366, 4));
  sim::SlowFlash flash(5s, common::FlashStep::Read);
  bool started = false;
  runner_.spawn("start", [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl_->start_miner());
    started = true;
  });
  for (std::size_t reads = 1; reads <= 3; ++reads) {
    ASSERT_TRUE(runner_.run_until([&] { return flash.held() == reads; })) << "read " << reads;
    EXPECT_EQ(read(cells_.state), MinerState::Initializing);
    EXPECT_GT(flash.waiting(), 0U) << "read " << reads;
    flash.let_through();
  }
  ASSERT_TRUE(run_until([&] { return started; }, 10000ms));
  EXPECT_EQ(flash.held(), 3U);
  EXPECT_EQ(read(cells_.state), MinerState::Mining);
  runner_.run(ctl_->stop_miner());
}

TEST_F(RunStartTest, ARunThatEndsWithoutWorkReportsTwelve) {
  start_machine(boards({1}, ChipFamily::Bm1362, 4));
  script_->end_with = MinerError(MinerError::Kind::NoNewWorkError);
  ASSERT_TRUE(runner_.run(ctl_->start_miner()));
  EXPECT_EQ(read(cells_.model), "AntMiner S19j");
  EXPECT_EQ(number(*runner_.next(*run_rx_)), RUN_STARTED);
  const auto ended = runner_.next(*run_rx_, 10000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(number(*ended), 12);
  EXPECT_FALSE(supply_on()); // torn down before the outcome was sent
}

TEST_F(RunStartTest, ALoopThatThrowsIsStillTornDown) {
  start_machine(boards({1}, ChipFamily::Bm1362, 4));
  script_->throws = true;
  ASSERT_TRUE(runner_.run(ctl_->start_miner()));
  EXPECT_EQ(number(*runner_.next(*run_rx_)), RUN_STARTED);
  const auto ended = runner_.next(*run_rx_, 10000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(number(*ended), 22);
  EXPECT_FALSE(supply_on());
}

TEST_F(RunStartTest, ARunThatNeverReachesMiningIsShutDown) {
  start_machine(boards({0}, ChipFamily::Bm1362, 4));
  script_->never_mining = true;
  const auto result = runner_.run(ctl_->start_miner());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().miner_error(), nullptr);
  EXPECT_EQ(result.error().miner_error()->kind, MinerError::Kind::InitializationShutdown);
  EXPECT_FALSE(runner_.run(ctl_->is_miner_running()));
  EXPECT_FALSE(supply_on());
}

TEST_F(RunStartTest, MixedSerialTypesPowerNothing) {
  auto setup = boards({0}, ChipFamily::Bm1362, 4);
  setup.slots[1] = sim::BoardSetup{sim::BoardKind::F, ChipFamily::Bm1362, 4, {}};
  start_machine(setup);
  const auto result = runner_.run(ctl_->start_miner());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().miner_error(), nullptr);
  EXPECT_EQ(result.error().miner_error()->kind, MinerError::Kind::NoHashboardsConnected);
  EXPECT_FALSE(supply_on());
  EXPECT_EQ(read(cells_.model), "undefined");
}

TEST_F(RunStartTest, AFailureAfterThePowerIsOnSwitchesItOff) {
  auto setup = boards({0, 1}, ChipFamily::Bm1362, 4);
  setup.slots[1]->family = ChipFamily::Bm1366; // boards that disagree on their chips
  start_machine(setup);
  const auto result = runner_.run(ctl_->start_miner());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().miner_error(), nullptr);
  EXPECT_EQ(result.error().miner_error()->kind, MinerError::Kind::ChipDetectError);
  EXPECT_FALSE(supply_on());
  EXPECT_FALSE(runner_.run(ctl_->is_miner_running()));
}

TEST_F(RunStartTest, AVoltageTheSupplyRefusesPowersNothing) {
  start_machine(boards({0}, ChipFamily::Bm1362, 4));
  machine_->peripherals().psu->set_fault(sim::PsuModel::Fault::WrongEcho);
  auto switched_on = std::make_shared<std::atomic<bool>>(false);
  machine_->peripherals().power->on_change([switched_on](bool on) { *switched_on = *switched_on || on; });
  for (const auto test : {std::optional<FanSelect>{}, std::optional<FanSelect>{3}}) {
    const auto result = runner_.run(test ? ctl_->start_tester(*test) : ctl_->start_miner());
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().miner_error(), nullptr);
    EXPECT_EQ(fmt::format("{}", *result.error().miner_error()), "psu refused 15182mV 20 times");
    EXPECT_FALSE(*switched_on);
    EXPECT_FALSE(runner_.run(ctl_->is_miner_running()));
  }
}

// A ctrl-c while the boards are being detected: the start ends without switching the supply on.
TEST_F(RunStartTest, AShutdownDuringTheBoardDetectionPowersNothing) {
  start_machine(boards({0}, ChipFamily::Bm1362, 4));
  expect_starts_power_nothing([this] { cells_.shutting_down->store(true); });
}

// A ctrl-c while the supply takes its voltage: the supply is never switched on.
TEST_F(RunStartTest, AShutdownWhileTheSupplyTakesItsVoltagePowersNothing) {
  constexpr std::uint8_t SET_VOLTAGE = 0x83;
  start_machine(boards({0}, ChipFamily::Bm1362, 4));
  machine_->peripherals().psu->on_request([shutting_down = cells_.shutting_down](std::uint8_t command) {
    if (command == SET_VOLTAGE) {
      shutting_down->store(true);
    }
  });
  expect_starts_power_nothing([this] { cells_.shutting_down->store(false); });
}

// Each chip walks to a target of its own, at every start: the per-chip request follows the
// board-wide one as soon as that is answered, and is never refused.
TEST_F(RunStartTest, TheDaemonsLoopMinesAtTheConfiguredClocksAndVoltage) {
  constexpr std::uint32_t TARGET_MV = 13000;
  constexpr unsigned CHIPS = 12;
  const auto target_mhz = [](unsigned chip) { return 100.0F + 10.0F * static_cast<float>(chip % 3); };
  miner_utils::config::HwConfig hw;
  hw.voltages = {std::nullopt, TARGET_MV};
  std::vector<miner_utils::config::Clocks> chips;
  for (unsigned chip = 0; chip < CHIPS; ++chip) {
    chips.push_back({std::nullopt, target_mhz(chip)});
  }
  hw.core_clk.assign(3, chips);
  std::filesystem::create_directories(platform::path("/etc/miner"));
  ASSERT_TRUE(miner_utils::config::store_hw_config(hw));
  auto pool = sim::pool::TestPool::start(runner_.io().get_executor(), {});
  ASSERT_TRUE(pool);
  pool_ = std::move(*pool);
  pool_url_ = pool_->url();
  real_loop_ = true;
  start_machine(boards({0, 1, 2}, ChipFamily::Bm1362, CHIPS));
  sim::LogCapture supervisor("kestrom::minerctl");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(runner_.run(ctl_->start_miner()));
    EXPECT_EQ(read(cells_.model), "AntMiner S19j");
    const auto at_target = [&] {
      for (unsigned slot = 0; slot < 3; ++slot) {
        for (unsigned chip = 0; chip < CHIPS; ++chip) {
          if (std::fabs(machine_->chain(slot)->clock_mhz(chip) - target_mhz(chip)) > 0.5F) {
            return false;
          }
        }
      }
      return read(cells_.state) == MinerState::Mining;
    };
    ASSERT_TRUE(run_until(at_target, 30s));
    EXPECT_NEAR(machine_->peripherals().psu->output_millivolts(), TARGET_MV, 20.0);
    EXPECT_EQ((**store_->hw_config.try_read()).voltages.current, TARGET_MV);
    // The pool's work reaches every chain.
    EXPECT_TRUE(run_until(
        [&] {
          return machine_->chain(0)->jobs_hashed() > 0 && machine_->chain(1)->jobs_hashed() > 0 &&
                 machine_->chain(2)->jobs_hashed() > 0;
        },
        10s));
    EXPECT_EQ(number(*runner_.next(*run_rx_)), RUN_STARTED);

    runner_.run(ctl_->stop_miner());
    EXPECT_EQ(number(*runner_.next(*run_rx_, 10000ms)), RUN_ENDED_OK);
    EXPECT_FALSE(supply_on());
  }
  EXPECT_TRUE(supervisor.texts(spdlog::level::warn).empty()); // no request refused
  EXPECT_EQ(pool_->summary().rejected, 0U);
}

} // namespace
} // namespace kestrom::minerctl
