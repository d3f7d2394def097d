// The mining loop against stand-in boards, a simulated power supply and a captured pool channel:
// the genesis block from notify to share, generations, refusals and the loop's ends.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "../../controller_support.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_loop.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_handling.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/work_distribution.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "platform/path.hpp"
#include "platform/request_pool.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"
#include "sim/slow_flash.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

using controller::test::attach_boards;
using controller::test::FakeBoard;
using controller::test::make_controller;
using controller::test::make_store;
using controller::test::Runner;
using miner_utils::api::MinerError;
using miner_utils::api::MinerState;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace lib = miner_utils::lib;

constexpr std::string_view GENESIS_COINBASE2 =
    "ffffffff4d04ffff001d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b"
    "206f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967"
    "f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f"
    "ac00000000";
constexpr std::string_view GENESIS_FRAME =
    "55aa2156000800000000ffff001d29ab5f494b1e5e4a3a9fb8aa888a51327fc81bc367768f617ac72c3e7a7b12b23ba3edfd0000000000"
    "00000000000000000000000000000000000000000000000000000001000000f513";

// The genesis block as a pool job: extranonce1 00000000 and the first board's first extranonce2
// land on the coinbase's 32 zero bytes.
lib::NewWork genesis_work(std::string job_id = "gen", bool clean = true) {
  const std::string coinbase1 = "0100000001" + std::string(48, '0');
  nlohmann::json params = {
      job_id,     std::string(64, '0'), coinbase1, GENESIS_COINBASE2, nlohmann::json::array(), "00000001",
      "1d00ffff", "495fab29",           clean};
  return lib::NewWork{std::move(params), "00000000", 4};
}

types::UartData chip_return(std::string_view nonce, std::uint8_t job) {
  types::UartData ret;
  ret.data = decode_hex(nonce).value();
  ret.chipid = 0x35;
  ret.addr = job;
  return ret;
}

// A supply whose every transfer throws: a fault nothing in the power-supply reading expects.
class CrashingDevice final : public platform_sim::I2cDevice {
public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t>) override {
    throw std::runtime_error("crash");
  }
  std::expected<void, std::error_code> read(std::span<std::uint8_t>) override { throw std::runtime_error("crash"); }
};

class MiningLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    peripherals_ = sim::install_peripherals(*devices_);
    auto store = make_store();
    auto parts = runner_.run(identifier::identify_board_psu(store, devices_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), devices_->platform());
    boards_ = attach_boards(runner_, *ctrl_, {0, 2}, 126);
    auto [miner_tx, miner_rx] = lib::miner_channel();
    miner_tx_.emplace(std::move(miner_tx));
    (*ctrl_->miner_rx->try_write())->emplace(std::move(miner_rx));
    auto [pool_tx, pool_rx] = stratum::stratum_channel();
    (*ctrl_->stratum_tx->try_write())->emplace(std::move(pool_tx));
    pool_rx_.emplace(std::move(pool_rx));
    store_ = ctrl_->data;
    auto boards = store_->boards.try_write();
    for (const std::uint32_t slot : {0U, 2U}) {
      (**boards)[slot] = store_->init_board_stats(slot, 126, 4, 1.0F);
    }
  }

  void send(lib::MinerMsg msg) { ASSERT_TRUE(miner_tx_->try_send(std::move(msg))); }

  // Starts the loop; its end lands in `ended_`.
  void start(LoopTimings timings = {100ms, 15s, 300s, 30s}) {
    runner_.spawn("mining loop", [this, timings]() -> asio::awaitable<void> {
      ended_ = co_await mining_loop(ctrl_, state_, ChainFamily::Bm1362, timings);
    });
  }

  void run_until(const std::function<bool()> &done,
                 std::chrono::steady_clock::duration limit = ::test_support::WAIT_LIMIT) {
    (void)runner_.run_until(done, limit);
  }

  // The shares the pool client was sent, in order.
  std::vector<stratum::SubmitParams> shares() {
    std::vector<stratum::SubmitParams> out;
    while (auto got = pool_rx_->try_recv()) {
      if (auto *found = std::get_if<stratum::FoundSolution>(&*got)) {
        out.push_back(found->params);
      }
    }
    return out;
  }

  // Ends a stand-in board's task the way Shutdown ends a board's task.
  void end_board_task(std::uint32_t slot) {
    auto tx = (**ctrl_->hb_txs->try_read())[slot];
    ASSERT_TRUE(tx && tx->try_send(hashboard::HashboardCmd{hashboard::HashboardCmd::Shutdown{}}));
    const auto &board = slot == 0 ? boards_[0] : boards_[1];
    run_until([&] { return board->ended; });
  }

  // Moves a manual clock a millisecond at a time until `done`: how the start sequence's hardware
  // waits pass on manual time. Returns the instant it held.
  common::Clock::time_point step_until(const common::ManualClock &clock, const std::function<bool()> &done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      clock.advance(1ms);
      runner_.run_for(1ms);
    }
    EXPECT_TRUE(done());
    return clock.now();
  }

  // Both boards read `temp` at every sensor at `at`: set before the clock moves there, so no check
  // due on the way sees the readings older.
  void read_temps(float temp, common::Clock::time_point at) {
    runner_.run([this, temp, at]() -> asio::awaitable<void> {
      auto boards = co_await store_->boards.write();
      for (const std::uint32_t slot : {0U, 2U}) {
        auto &board = *(*boards)[slot];
        board.temps.assign(board.temps.size(), temp);
        board.temp_read_at.assign(board.temps.size(), at);
      }
    }());
  }

  [[nodiscard]] std::size_t chip_nonces(std::uint32_t board, std::uint32_t chip) const {
    return (**store_->boards.try_read())[board]->chip_nonce_times[chip].size();
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{100};
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  sim::Peripherals peripherals_;
  std::shared_ptr<MinerController> ctrl_;
  Store store_;
  std::vector<std::shared_ptr<FakeBoard>> boards_;
  std::optional<lib::MinerSender> miner_tx_;
  std::optional<stratum::StratumReceiver> pool_rx_;
  RunState state_ = std::make_shared<common::AsyncRwLock<MinerState>>(MinerState::Initializing);
  std::optional<std::expected<void, MinerError>> ended_;
  sim::LogCapture log_{"kestrom::controller::miner::bitcoin_bm19"};
};

TEST_F(MiningLoopTest, TheGenesisBlockFromNotifyToShare) {
  (*ctrl_->version_mask->try_write())->emplace(VersionMask{0x1fffe000, 13});
  const auto tmpl = parse_notify_work(genesis_work().params, "00000000", 4).value();
  JobTables jobs;
  std::uint32_t job_counter = 0;
  runner_.run(distribute_work(ctrl_, job_counter, tmpl, jobs.current));
  runner_.poll();
  EXPECT_EQ(job_counter, 1U);
  ASSERT_EQ(boards_[0]->writes().size(), 1U);
  EXPECT_EQ(encode_hex(boards_[0]->writes()[0][0]), GENESIS_FRAME);

  NonceContext context;
  runner_.run(handle_nonce(ctrl_, 0, chip_return("1dac2b7c", 0x00), jobs, context));
  const auto sent = shares();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (stratum::SubmitParams{"", "gen", "00000000", "495fab29", "7c2bac1d", "00000000"}));
  EXPECT_EQ(log_.texts(spdlog::level::info),
            std::vector<std::string>{"[hb 0][tag_g 00][tag_j 00][cid: 6b] nonce: 0x1dac2b7c; difficulty:     2536; "
                                     "sha256d proof: 000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f; "
                                     "version 0x0000"});
  EXPECT_EQ(chip_nonces(0, 107), 1U);
  EXPECT_EQ((**store_->boards.try_read())[0]->share_times.size(), 1U);
}

// A settings file that waits for the flash holds no nonce: it is stored off the task worker while
// the loop proves a share.
TEST_F(MiningLoopTest, ASlowFlashHoldsNoNonce) {
  std::filesystem::create_directories(platform::path("/etc/miner"));
  sim::SlowFlash flash(5s);
  platform::RequestPool requests(1, 4);
  std::optional<common::Result<void>> stored;
  auto store = [&]() -> asio::awaitable<void> {
    stored =
        co_await miner_utils::config::store_settings(requests, store_->hw_config, miner_utils::config::store_hw_config);
  };
  runner_.spawn("store", store());
  ASSERT_TRUE(runner_.run_until([&] { return flash.waiting() > 0; }));
  (*ctrl_->version_mask->try_write())->emplace(VersionMask{0x1fffe000, 13});
  const auto tmpl = parse_notify_work(genesis_work().params, "00000000", 4).value();
  JobTables jobs;
  std::uint32_t job_counter = 0;
  runner_.run(distribute_work(ctrl_, job_counter, tmpl, jobs.current));
  NonceContext context;
  runner_.run(handle_nonce(ctrl_, 0, chip_return("1dac2b7c", 0x00), jobs, context));
  EXPECT_EQ(shares().size(), 1U);
  EXPECT_FALSE(stored.has_value());
  flash.release();
  ASSERT_TRUE(runner_.run_until([&] { return stored.has_value(); }));
  EXPECT_TRUE(*stored);
}

TEST_F(MiningLoopTest, NoncesNoJobOrSlotKnowsAreDroppedWithALine) {
  (*ctrl_->version_mask->try_write())->emplace(VersionMask{0x1fffe000, 13});
  JobTables jobs;
  NonceContext context;
  runner_.run(handle_nonce(ctrl_, 7, chip_return("1dac2b7c", 0x00), jobs, context));
  runner_.run(handle_nonce(ctrl_, 1, chip_return("1dac2b7c", 0x00), jobs, context)); // slot without a board
  runner_.run(handle_nonce(ctrl_, 0, chip_return("1dac2b7c", 0x98), jobs, context));
  EXPECT_EQ(log_.texts(spdlog::level::debug).size(), 1U);
  EXPECT_EQ(log_.texts(spdlog::level::warn),
            (std::vector<std::string>{
                "got outdated nonce back: UartData { cmd: None, chipid: 35, addr: 0, data: [1d, ac, 2b, 7c] }",
                "got outdated nonce back: UartData { cmd: None, chipid: 35, addr: 98, data: [1d, ac, 2b, 7c] }"}));
  EXPECT_TRUE(shares().empty());
}

// Without a version mask, or with a mask of 0, no share can go to the pool: the pool is named at
// the first share held back and then every ten minutes.
TEST_F(MiningLoopTest, SharesWithheldForWantOfAVersionMaskAreReportedEveryTenMinutes) {
  const common::ManualClock clock;
  (*store_->global_config.try_write())->stratum_configs = {{"pool0:3333", "acct.rig", "x"}};
  const auto tmpl = parse_notify_work(genesis_work().params, "00000000", 4).value();
  JobTables jobs;
  std::uint32_t job_counter = 0;
  runner_.run(distribute_work(ctrl_, job_counter, tmpl, jobs.current));
  NonceContext context;
  const auto nonce = [&] { runner_.run(handle_nonce(ctrl_, 0, chip_return("1dac2b7c", 0x00), jobs, context)); };
  nonce();
  nonce();
  clock.advance(9min);
  nonce();
  (*ctrl_->version_mask->try_write())->emplace(VersionMask{0, 32});
  clock.advance(1min);
  nonce();
  jobs.rotate(); // a previous job's nonce would never have gone to the pool
  nonce();
  EXPECT_TRUE(shares().empty());
  EXPECT_EQ(context.withheld, 4U);
  EXPECT_EQ(
      log_.texts(spdlog::level::err),
      (std::vector<std::string>{R"(shares withheld from pool "pool0:3333": it grants no version rolling (1 so far))",
                                R"(shares withheld from pool "pool0:3333": it grants no version rolling (4 so far))"}));
}

// The store (GET /summary) shows the difficulty in use, never one refused.
TEST_F(MiningLoopTest, ADifficultyThatIsNoPositiveNumberIsIgnored) {
  runner_.run(set_difficulty(ctrl_, 1.5F));
  for (const float bad : {0.0F, -2.0F, std::nanf("")}) {
    runner_.run(set_difficulty(ctrl_, bad));
  }
  EXPECT_EQ((**ctrl_->pool_difficulty->try_read()).difficulty, 1.5F);
  EXPECT_EQ(**store_->pool_difficulty.try_read(), 1.5F);
  EXPECT_EQ((**store_->difficulties.try_read()).size(), 1U);
  EXPECT_EQ(log_.texts(spdlog::level::debug).front(), "new diff is [7f, ff, 80, 0, 0, 0, 0, 0]");
  EXPECT_EQ(log_.texts(spdlog::level::warn).size(), 3U);
}

TEST_F(MiningLoopTest, AShutdownQueuedBeforeTheStartEndsItThere) {
  send(lib::Shutdown{});
  start();
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().kind, MinerError::Kind::InitializationShutdown);
  EXPECT_FALSE(pool_rx_->try_recv()); // no Reinitialize
  EXPECT_EQ(**state_->try_read(), MinerState::Initializing);
  EXPECT_TRUE(miner_tx_->is_closed()); // nobody reads the channel any more
}

TEST_F(MiningLoopTest, WorkGoesOutAndSharesComeBackUntilACleanJobSwapsGenerations) {
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  ASSERT_TRUE(std::holds_alternative<stratum::Reinitialize>(pool_rx_->try_recv().value()));
  send(lib::NewVersionMask::of(0x1fffe000));
  send(genesis_work("first"));
  run_until([&] { return !boards_[0]->writes().empty() && boards_[0]->writes().back()[0].size() == 88; });
  // The first pass of a clean job uses job counter 0: tag 0, and board 0's extranonce2 00000000.
  send(lib::Solution{0, chip_return("1dac2b7c", 0x00)});
  send(lib::Solution{0, chip_return("deadbeef", 0x00)}); // no proof: a hardware error, nothing sent
  run_until([&] { return chip_nonces(0, 107) == 1; });
  auto sent = shares();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].job_id, "first");

  // A clean job: the jobs sent so far move to the previous generation.
  send(genesis_work("second"));
  run_until([&] { return log_.texts(spdlog::level::trace).size() >= 5; });
  send(lib::Solution{0, chip_return("1dac2b7c", 0x00)});
  run_until([&] { return chip_nonces(0, 107) == 2; });
  for (const auto &share : shares()) {
    EXPECT_EQ(share.job_id, "second"); // the first job's nonce counts for the chip, never for the pool
  }
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, ABadNotifyKeepsTheOldTemplate) {
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  auto bad = genesis_work("short");
  bad.params[1] = std::string(62, '0');
  send(std::move(bad));
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"Bad notify params -> invalid prev_hash length 31, expected 32"});
}

TEST_F(MiningLoopTest, AnExtranonce2SizeBelowTwoIsWarnedOnce) {
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  for (const std::uint32_t size : {1U, 0U, 4U}) {
    auto work = genesis_work();
    work.extranonce2_size = size;
    send(std::move(work));
  }
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  EXPECT_EQ(log_.texts(spdlog::level::warn),
            std::vector<std::string>{"extranonce2 size 1 repeats work between boards and passes"});
}

TEST_F(MiningLoopTest, ABoardThatLeavesTheRunningLoopEndsIt) {
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  send(genesis_work());
  run_until([&] { return !boards_[1]->writes().empty(); });
  end_board_task(2);
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().kind, MinerError::Kind::SyncHbError);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"hb2 left the run: its task no longer takes commands (UartWriteCmds refused)"});
}

TEST_F(MiningLoopTest, ABoardLostDuringTheStartSequenceLeavesTheLoopRunning) {
  end_board_task(2); // the bring-up's commands find it gone
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  send(genesis_work());
  run_until([&] { return boards_[0]->writes().size() >= 3; });
  EXPECT_FALSE(ended_);
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"hb2 failed its bring-up and leaves the run: mpsc tx disconnected"});
}

// A board that answers for another board fails its bring-up: it is named, stopped and given no
// work; with no board left the run ends as with none connected.
TEST_F(MiningLoopTest, ABoardThatFailsItsBringUpGetsNoWork) {
  boards_[1]->answer = controller::test::SyncAnswer::Other;
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  send(genesis_work());
  const auto jobs = [](const FakeBoard &board) {
    return std::ranges::count_if(board.writes(), [](const auto &frames) { return frames[0].size() == 88; });
  };
  run_until([&] { return jobs(*boards_[0]) >= 2; });
  EXPECT_GE(jobs(*boards_[0]), 2);
  EXPECT_EQ(jobs(*boards_[1]), 0);
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(boards_[1]->ended);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{
                "hb2 failed its bring-up and leaves the run: synchronizing with hashboard took too long"});
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, WithEveryBoardFailedTheRunEndsAsWithNone) {
  boards_[0]->answer = controller::test::SyncAnswer::Other;
  boards_[1]->answer = controller::test::SyncAnswer::Other;
  start();
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().kind, MinerError::Kind::NoHashboardsConnected);
  EXPECT_EQ(log_.texts(spdlog::level::err).size(), 2U);
  EXPECT_NE(**state_->try_read(), MinerState::Mining);
  // The pool client, waiting for room in the channel, hears at once that nobody reads it.
  EXPECT_TRUE(miner_tx_->is_closed());
}

TEST_F(MiningLoopTest, ACheckTaskThatCrashesIsLoggedAndTheLoopGoesOn) {
  start({100ms, 15s, 300s, 50ms});
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  peripherals_.psu_bus->attach(0x10, std::make_shared<CrashingDevice>());
  run_until([&] { return !log_.texts(spdlog::level::err).empty(); });
  const auto errors = log_.texts(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.front().starts_with("check task ") && errors.front().ends_with(" panicked: crash"))
      << errors.front();
  EXPECT_FALSE(ended_);
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, ATuningTaskThatCrashesIsLoggedAndTheStateReadsMiningAgain) {
  (*store_->hw_config.try_write())->voltages.target = 12800;
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  peripherals_.psu_bus->attach(0x10, std::make_shared<CrashingDevice>());
  auto [change, reply] = lib::reply_channel();
  send(lib::ChangeVoltage{std::move(change)});
  run_until([&] { return !log_.texts(spdlog::level::err).empty(); });
  const auto errors = log_.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].starts_with("tuning task ") && errors[0].ends_with(" panicked: crash")) << errors[0];
  EXPECT_EQ(**state_->try_read(), MinerState::Mining);
  EXPECT_EQ(reply.try_recv().error(), common::TryRecvError::Disconnected);
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, OneTuningTaskAtATime) {
  boards_[0]->answer = controller::test::SyncAnswer::Never; // the change takes the sync deadline per step
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  auto [first, first_reply] = lib::reply_channel();
  auto [second, second_reply] = lib::reply_channel();
  send(lib::ChangeClksAndVoltages{std::move(first), true});
  send(lib::ChangeChipClks{std::move(second)});
  run_until([&] { return **state_->try_read() == MinerState::Tuning; });
  const auto refused = runner_.run(second_reply.recv());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::RecvError::Closed);
  // The run ends while the change still runs: the change is stopped, the state left alone.
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
  EXPECT_EQ(first_reply.try_recv().error(), common::TryRecvError::Disconnected);
}

// A requester that sends its next request as soon as the last one is answered is never refused.
TEST_F(MiningLoopTest, ARequestSentOnTheLastAnswerIsTaken) {
  start();
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  for (int round = 0; round < 20; ++round) {
    auto [change, reply] = lib::reply_channel();
    send(lib::ChangeVoltage{std::move(change)});
    const auto answer = runner_.run(reply.recv());
    ASSERT_TRUE(answer && *answer) << round;
  }
  send(lib::Shutdown{});
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, AClosedChannelLeavesTheLoopIdleAndACheckStillEndsIt) {
  start({50ms, 100ms, 300s, 30s});
  run_until([&] { return **state_->try_read() == MinerState::Mining; });
  miner_tx_.reset(); // the last sender: the channel closes
  runner_.run_for(20ms);
  const std::clock_t before = std::clock();
  runner_.run_for(300ms);
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_ms, 150.0);
  ASSERT_FALSE(ended_);
  (*store_->boards.try_write())->at(2)->temps = {90.0F};
  run_until([&] { return ended_.has_value(); });
  ASSERT_TRUE(ended_);
  EXPECT_EQ(ended_->error(), MinerError::shutdown_temp_reached(2));
}

// The loop's own periods on a manual clock. Its timers are armed in the instant the state turns
// to Mining or the millisecond before; the steps stop 2 ms short of a period and then reach it.
TEST_F(MiningLoopTest, WorkEveryTwoSecondsAndTheSupplyEveryThirtyOnTheClock) {
  (*store_->hw_config.try_write())->voltages.target = 12800;
  const common::ManualClock clock;
  start(LoopTimings{});
  const auto mining = step_until(clock, [&] { return **state_->try_read() == MinerState::Mining; });
  const auto before = boards_[0]->writes().size();
  const auto passes = [&] { return boards_[0]->writes().size() - before; };
  const auto supply_read = [&] {
    const auto stats = store_->psu_stats.try_read(); // the check holds it while it reads the supply
    return stats && (*stats)->target_voltage == 12800;
  };
  send(genesis_work()); // a clean job: a pass at once, the next one 2 s on
  ASSERT_TRUE(runner_.run_until([&] { return passes() == 1; }));

  struct Step {
    std::chrono::milliseconds at; // after the state turned to Mining
    std::size_t passes;
  };
  for (const auto &step : {Step{1998ms, 1}, Step{2000ms, 2}, Step{3999ms, 2}, Step{4000ms, 3}, Step{29998ms, 4}}) {
    SCOPED_TRACE(step.at.count());
    read_temps(40.0F, mining + step.at);
    clock.advance(mining + step.at - clock.now());
    runner_.run_until([&] { return passes() == step.passes; });
    runner_.run_for(5ms);
    EXPECT_EQ(passes(), step.passes);
    EXPECT_FALSE(supply_read());
  }
  // At 30 s the supply read begins; its bus pauses pass a millisecond at a time.
  clock.advance(mining + 30000ms - clock.now());
  const auto read_at = step_until(clock, supply_read);
  EXPECT_LT(read_at - mining, 30100ms);
  EXPECT_EQ(passes(), 4U);
  EXPECT_FALSE(ended_);
  send(lib::Shutdown{});
  step_until(clock, [&] { return ended_.has_value(); });
  EXPECT_TRUE(ended_ && *ended_);
}

TEST_F(MiningLoopTest, AHotBoardEndsTheLoopAtTheFifteenSecondCheck) {
  const common::ManualClock clock;
  start(LoopTimings{});
  const auto mining = step_until(clock, [&] { return **state_->try_read() == MinerState::Mining; });
  read_temps(90.0F, mining + 14998ms);
  clock.advance(mining + 14998ms - clock.now());
  runner_.run_for(20ms);
  EXPECT_FALSE(ended_);
  clock.advance(2ms);
  ASSERT_TRUE(runner_.run_until([&] { return ended_.has_value(); }));
  EXPECT_EQ(ended_->error(), MinerError::shutdown_temp_reached(0));
}

// Fresh temperatures all along, and not one job from the pool.
TEST_F(MiningLoopTest, AQuietPoolEndsTheLoopAtTheFirstCheckPastFiveMinutes) {
  const common::ManualClock clock;
  start(LoopTimings{});
  const auto mining = step_until(clock, [&] { return **state_->try_read() == MinerState::Mining; });
  read_temps(40.0F, mining + 299998ms);
  clock.advance(mining + 299998ms - clock.now());
  runner_.run_for(20ms);
  EXPECT_FALSE(ended_);
  read_temps(40.0F, mining + 300001ms);
  clock.advance(3ms);
  ASSERT_TRUE(runner_.run_until([&] { return ended_.has_value(); }));
  EXPECT_EQ(ended_->error().kind, MinerError::Kind::NoNewWorkError);
}

} // namespace
} // namespace kestrom::controller::miner::bitcoin_bm19
