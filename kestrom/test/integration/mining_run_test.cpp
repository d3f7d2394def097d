// A mining run on the simulated machine against the local test pool: three boards brought up by
// the run's own operations, the pool client and the mining loop, until Shutdown or a lost board
// ends the run and its shutdown switches the supply off.

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "../controller/controller_support.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/chip_clocks.hpp"
#include "kestrom/controller/chip_detect.hpp"
#include "kestrom/controller/create_hashboards.hpp"
#include "kestrom/controller/init_hashboards.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_loop.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "kestrom/minerctl/run_start.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/pool/test_pool.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

namespace bm19 = miner::bitcoin_bm19;
namespace lib = miner_utils::lib;
using miner_utils::api::MinerState;
using sim::chain::ChipFamily;

// A full chain: a chip number above the last chip's would be dropped before its proof.
constexpr unsigned CHAIN_CHIPS = 126;
// Three distribution passes per clean job, so a job stays in the previous generation for a while.
constexpr auto PASS = 600ms;
constexpr auto JOB_INTERVAL = 1400ms;
constexpr bm19::LoopTimings TIMINGS{PASS, 3s, 300s, 30s};
constexpr stratum::Timings POOL_TIMINGS{
    .retry = 200ms, .reconnect_pause = 100ms, .probe = 10s, .tick = 1s, .silence = 10s, .connect = 2s, .write = 2s};

class MiningRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::MachineSetup setup;
    for (unsigned slot = 0; slot < 3; ++slot) {
      setup.slots[slot] = sim::BoardSetup{sim::BoardKind::BC, ChipFamily::Bm1362, CHAIN_CHIPS, {}};
    }
    setup.slots[0]->faults.wrong_nonces = true;
    machine_ = std::make_unique<sim::SimMachine>(setup);
    sim::pool::PoolOptions options;
    options.job_interval = JOB_INTERVAL;
    options.pass_period = PASS;
    pool_ = std::move(sim::pool::TestPool::start(runner_.io().get_executor(), options).value());

    miner_utils::config::HwConfig hw;
    hw.voltages = {std::nullopt, 12800};
    auto store = make_store(hw, machine_->peripherals().leds);
    (*store->global_config.try_write())->stratum_configs.push_back({pool_->url(), "acct.rig", "x"});
    auto parts = runner_.run(identifier::identify_board_psu(store, machine_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), machine_->platform());
    runner_.run(set_psu_voltage(ctrl_, 12800, 0));
    runner_.run(psu_enable(ctrl_, 0));
    auto created = runner_.run(create_hashboards(ctrl_, hashboard::serial::SerialType::BmSerialBC)).value();
    // The chains answer in the board's own time: detecting and addressing 126 chips under load
    // needs waits not much shorter than the board's.
    scaled_.reset();
    ASSERT_TRUE(runner_.run(detect_chip_type(ctrl_, created)));
    scaled_.emplace(2);
    runner_.run(reset_chip_clks(ctrl_));
    auto miner_tx = runner_.run(init_hashboards(ctrl_, std::move(created), ChainFamily::Bm1362));
    ASSERT_TRUE(miner_tx);
    scaled_.emplace(20);
    miner_tx_.emplace(*miner_tx);
    auto [status_tx, status_rx] = common::channel<minerctl::RunStatus>(4);
    status_rx_.emplace(std::move(status_rx));
    auto loop = [](std::shared_ptr<MinerController> ctrl, minerctl::Cell<MinerState> state, ChainFamily family) {
      return bm19::mining_loop(std::move(ctrl), std::move(state), family, TIMINGS);
    };
    runner_.spawn("miner task", minerctl::miner_task(std::move(status_tx), minerctl::AliveToken{}, ctrl_, state_,
                                                     ChainFamily::Bm1362, loop));
    // The pool connects once the loop mines: its jobs aim at the loop's first passes, which a job
    // from a connection the loop's reconnect replaces would take.
    ASSERT_TRUE(run_until([&] { return **state_->try_read() == MinerState::Mining; }));
    runner_.run(start_stratum_thread(ctrl_, std::move(*miner_tx), stratum::ClientOptions{nullptr, POOL_TIMINGS}));
  }

  void TearDown() override {
    if (status_rx_ && !ended()) {
      (void)miner_tx_->try_send(lib::Shutdown{});
      run_until([&] { return ended(); }, 20s);
    }
    pool_.reset();
    runner_.poll();
  }

  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
    return runner_.run_until(done, limit);
  }

  // True once the run's outcome has come (its status number in status_).
  bool ended() {
    while (auto status = status_rx_->try_recv()) {
      if (number(*status) != minerctl::RUN_STARTED) {
        status_ = number(*status);
      }
    }
    return status_.has_value();
  }

  [[nodiscard]] bool supply_on() const { return machine_->peripherals().power->is_on(); }
  [[nodiscard]] std::uint32_t accepted_in_store() const { return **ctrl_->data->accepted.try_read(); }

  // The info lines of the shares the loop sent.
  [[nodiscard]] std::vector<std::string> share_lines() const {
    std::vector<std::string> shares;
    for (const auto &line : loop_log_.texts(spdlog::level::info)) {
      if (line.find("sha256d proof") != std::string::npos) {
        shares.push_back(line);
      }
    }
    return shares;
  }

  [[nodiscard]] std::size_t debug_lines_with(std::string_view text) const {
    const auto lines = loop_log_.texts(spdlog::level::debug);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &line) { return line.find(text) != std::string::npos; });
  }

  sim::ScratchRoot root_;
  std::optional<common::ScaledClock> scaled_{std::in_place, 20};
  Runner runner_;
  std::unique_ptr<sim::SimMachine> machine_;
  std::unique_ptr<sim::pool::TestPool> pool_;
  std::shared_ptr<MinerController> ctrl_;
  std::optional<lib::MinerSender> miner_tx_;
  bm19::RunState state_ = std::make_shared<common::AsyncRwLock<MinerState>>(MinerState::Initializing);
  std::optional<common::Receiver<minerctl::RunStatus>> status_rx_;
  std::optional<std::uint8_t> status_;
  sim::LogCapture loop_log_{"kestrom::controller::miner::bitcoin_bm19"};
};

TEST_F(MiningRunTest, ThreeBoardsMineUntilShutdown) {
  ASSERT_TRUE(run_until([&] { return pool_->summary().accepted >= 1 && accepted_in_store() >= 1; }));
  EXPECT_EQ(**state_->try_read(), MinerState::Mining);
  const auto share = pool_->shares().front();
  EXPECT_TRUE(share.real_block);
  EXPECT_EQ(share.extranonce2, "00000000"); // the first pass's board 0
  ASSERT_EQ(share_lines().size(), 1U);
  // Every board hashes the work; on a loaded machine a later board's frame may reach its chain just
  // after the first share.
  for (unsigned slot = 0; slot < 3; ++slot) {
    EXPECT_TRUE(run_until([&] { return machine_->chain(slot)->jobs_hashed() > 0; })) << slot;
  }

  // The chips' returns as the loop saw them: "nonce: 0x<8 digits>" and "version 0x<4 digits>".
  unsigned nonce = 0;
  unsigned version_bits = 0;
  const auto line = share_lines().front();
  ASSERT_EQ(std::sscanf(line.c_str() + line.find("nonce: "), "nonce: 0x%8x", &nonce), 1);
  ASSERT_EQ(std::sscanf(line.c_str() + line.find("version "), "version 0x%4x", &version_bits), 1);
  types::UartData stale;
  stale.data = {static_cast<std::uint8_t>(nonce >> 24), static_cast<std::uint8_t>(nonce >> 16),
                static_cast<std::uint8_t>(nonce >> 8), static_cast<std::uint8_t>(nonce)};
  stale.version = static_cast<std::uint16_t>(version_bits);
  stale.addr = 0x00; // the first pass's tag

  // The next clean job's pass (the fourth): the first pass's job lives in the previous generation.
  ASSERT_TRUE(run_until([&] { return machine_->chain(0)->jobs_hashed() >= 4; }));
  const auto proofs = debug_lines_with("[hb 0][tag_g 00]");
  ASSERT_TRUE(miner_tx_->try_send(lib::Solution{0, stale}));
  ASSERT_TRUE(run_until([&] { return debug_lines_with("[hb 0][tag_g 00]") > proofs; }));
  runner_.run_for(300ms);
  EXPECT_EQ(share_lines().size(), 1U); // proven, never submitted

  ASSERT_TRUE(miner_tx_->try_send(lib::Shutdown{}));
  ASSERT_TRUE(run_until([&] { return ended(); }));
  EXPECT_EQ(*status_, minerctl::RUN_ENDED_OK);
  EXPECT_FALSE(supply_on());
  const auto summary = pool_->summary();
  EXPECT_EQ(summary.rejected, 0U) << sim::pool::summary_text(summary);
  EXPECT_EQ(summary.accepted, accepted_in_store());
  // Board 0's chips also returned a wrong nonce for every job: refused by the daemon's own proof.
  EXPECT_GT(machine_->chain(0)->jobs_hashed(), 2U);
  EXPECT_EQ(debug_lines_with("nonce: 0xde"), 0U);
}

TEST_F(MiningRunTest, ABoardWhoseTaskEndsEndsTheRun) {
  ASSERT_TRUE(run_until([&] { return accepted_in_store() >= 1; }));
  // The board's link dies: its task ends as on Shutdown, while the run goes on.
  auto tx = (**ctrl_->hb_txs->try_read())[1];
  ASSERT_TRUE(tx && tx->try_send(hashboard::HashboardCmd{hashboard::HashboardCmd::Shutdown{}}));
  tx.reset();
  const auto left_at = common::Clock::now();
  ASSERT_TRUE(run_until([&] { return ended(); }, 10s));
  EXPECT_LT(common::Clock::now() - left_at, TIMINGS.temperature);
  EXPECT_EQ(*status_, 11);
  const auto errors = loop_log_.texts(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "hb1 left the run: its task no longer takes commands (UartWriteCmds refused)");
  EXPECT_FALSE(supply_on());
  EXPECT_GE(accepted_in_store(), 1U); // what was found before is kept
  EXPECT_EQ(pool_->summary().rejected, 0U);
}

} // namespace
} // namespace kestrom::controller::test
