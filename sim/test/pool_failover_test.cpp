// The daemon's pool client against test pools on loopback: shares accepted, and fail-over when a
// pool refuses the worker, drops the connection or falls silent, then back to the primary.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_frame.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "sim/chain/chip_chain.hpp"
#include "sim/hex.hpp"
#include "sim/log_capture.hpp"
#include "sim/pool/resolver.hpp"
#include "sim/pool/test_pool.hpp"
#include "stratum/client.hpp"
#include "stratum/run.hpp"
#include "test_support/full_listener.hpp"
#include "test_support/runner.hpp"

namespace sim::pool {
namespace {

namespace asio = boost::asio;
namespace bm19 = kestrom::controller::miner::bitcoin_bm19;
namespace lib = miner_utils::lib;
using namespace std::chrono_literals;

// The loop's periods, shortened. The silence limit is the one the client enforces: it must
// outlast a handshake on a loaded machine (seen taking 0.7 s), or a working pool is given up. The
// connect limit, which also bounds a probe, outlasts a loopback connect there (seen over 1 s).
constexpr stratum::Timings FAST{
    .retry = 100ms, .reconnect_pause = 100ms, .probe = 300ms, .tick = 200ms, .silence = 2s, .connect = 3s, .write = 1s};
// The loop retries a failed connect before its next silence check moves the pool on again.
static_assert(stratum::Timings{}.retry < stratum::Timings{}.tick);
static_assert(FAST.retry < FAST.tick);

// The share a chip finds for `work` on board 0 in the daemon's first pass, as the mining loop
// hands it on.
stratum::SubmitParams genesis_share(const lib::NewWork &work) {
  const auto tmpl = bm19::parse_notify_params(work.params, work.extranonce1, work.extranonce2_size);
  EXPECT_TRUE(tmpl.has_value());
  const auto job = bm19::build_mining_job(*tmpl, daemon_extranonce2({0, 0}, work.extranonce2_size));
  return {"", job.job_id, job.extranonce2, job.ntime, "7c2bac1d", "00000000"};
}

class Failover : public ::testing::Test {
protected:
  ~Failover() override {
    if (running_) {
      (void)stratum_tx_->try_send(stratum::Shutdown{});
      run_until([this] { return !running_; });
    }
    client_.reset();
    pools_.clear();
    runner_.poll();
  }

  TestPool &add_pool(PoolOptions options = {}) {
    auto started = TestPool::start(runner_.io().get_executor(), std::move(options));
    EXPECT_TRUE(started.has_value());
    pools_.push_back(std::move(*started));
    return *pools_.back();
  }

  // A client for the pools added so far, in that order (the first named `primary` when one is
  // given; only that one without `list_pools`), with its loop running.
  void start_client(stratum::ClientOptions options = {nullptr, FAST}, std::optional<std::string> primary = {},
                    bool list_pools = true) {
    miner_utils::data::StoreServices services;
    data_ = std::make_shared<miner_utils::data::MinerData>(std::move(services), miner_utils::config::HwConfig{},
                                                           nullptr, nullptr, miner_utils::data::NetworkInfo{});
    if (primary) {
      (*data_->global_config.try_write())->stratum_configs.push_back({*primary, "acct.rig", "x"});
    }
    for (const auto &pool : pools_) {
      if (list_pools) {
        (*data_->global_config.try_write())->stratum_configs.push_back({pool->url(), "acct.rig", "x"});
      }
    }
    auto [tx, rx] = lib::miner_channel();
    miner_rx_.emplace(std::move(rx));
    auto [stratum_tx, stratum_rx] = stratum::stratum_channel();
    stratum_tx_.emplace(std::move(stratum_tx));
    runner_.spawn("stratum client",
                  [this, tx = std::move(tx), rx = std::move(stratum_rx),
                   options = std::move(options)]() mutable -> asio::awaitable<void> {
                    client_ = co_await stratum::stratum_client_new("Torvane-BM", "0.23.4", std::move(tx), std::move(rx),
                                                                   data_, std::move(options));
                    co_await client_->init_info();
                    running_ = true;
                    co_await stratum::stratum_client_run(*client_);
                    running_ = false;
                  });
    run_until([this] { return running_; });
  }

  bool run_until(const std::function<bool()> &done,
                 std::chrono::steady_clock::duration limit = ::test_support::WAIT_LIMIT) {
    return runner_.run_until(done, limit);
  }

  // The next work the client hands the mining loop, skipping other messages.
  std::optional<lib::NewWork> next_work(std::chrono::steady_clock::duration limit = ::test_support::WAIT_LIMIT) {
    std::optional<lib::NewWork> work;
    run_until(
        [&] {
          while (auto msg = miner_rx_->try_recv()) {
            if (auto *got = std::get_if<lib::NewWork>(&*msg)) {
              work = std::move(*got);
              return true;
            }
          }
          return false;
        },
        limit);
    return work;
  }

  // The difficulty the mining loop was last told before the next work, and that work.
  std::pair<std::optional<float>, std::optional<lib::NewWork>> difficulty_and_work() {
    std::optional<float> difficulty;
    std::optional<lib::NewWork> work;
    run_until([&] {
      while (auto msg = miner_rx_->try_recv()) {
        if (const auto *told = std::get_if<lib::NewDifficulty>(&*msg)) {
          difficulty = told->params.difficulty;
        } else if (auto *got = std::get_if<lib::NewWork>(&*msg)) {
          work = std::move(*got);
          return true;
        }
      }
      return false;
    });
    return {difficulty, std::move(work)};
  }

  // Moves a manual clock on by `step` at a time, letting the loopback traffic of each step pass,
  // until `done` holds or `limit` has passed; the time taken.
  std::chrono::milliseconds advance_until(const common::ManualClock &clock, const std::function<bool()> &done,
                                          std::chrono::milliseconds limit, std::chrono::milliseconds step = 1s) {
    std::chrono::milliseconds passed{0};
    while (!done() && passed < limit) {
      clock.advance(step);
      passed += step;
      runner_.run_for(10ms);
    }
    return passed;
  }

  // Sends a share for each job the mining loop was given since the last call: how many reach a
  // pool shows how long the client mined there. Never done, to be used as advance_until's
  // condition.
  bool share_each_job() {
    while (auto msg = miner_rx_->try_recv()) {
      if (const auto *work = std::get_if<lib::NewWork>(&*msg)) {
        (void)stratum_tx_->try_send(stratum::FoundSolution{genesis_share(*work)});
        ++shares_sent_;
      }
    }
    return false;
  }

  // A client of "pool.test:`port`" alone, a name whose first address is 127.0.0.1 and second a
  // test pool at 127.0.0.2 on the same port, on a manual clock with the real timings: that pool,
  // and how long until it had a share (120 s when none came).
  std::pair<TestPool *, std::chrono::milliseconds> mining_on_second_address(const common::ManualClock &clock,
                                                                            std::uint16_t port) {
    TestPool &pool = add_pool({.address = "127.0.0.2", .port = port});
    auto resolver = std::make_shared<StandInResolver>();
    resolver->answer("pool.test", {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")});
    start_client({stratum::tcp_connector(resolver), stratum::Timings{}}, fmt::format("pool.test:{}", port), false);
    while (runner_.poll() > 0) { // the client's loop arms its timers
    }
    const auto shares = [&] { return pool.summary().accepted + pool.summary().rejected; };
    const auto after = advance_until(
        clock, [&] { return share_each_job() || shares() > 0; }, 120s, 250ms);
    return {&pool, shares() > 0 ? after : 120s};
  }

  bool has(const std::string &text) const {
    const auto all = log_.records();
    return std::any_of(all.begin(), all.end(), [&](const LogRecord &r) { return r.text == text; });
  }

  std::uint32_t read(common::AsyncRwLock<std::uint32_t> &counter) { return **counter.try_read(); }
  std::size_t entry() { return (*data_->global_config.try_read())->sc_index; }

  test_support::Runner runner_;
  LogCapture log_{"stratum"};
  std::vector<std::unique_ptr<TestPool>> pools_;
  std::shared_ptr<miner_utils::data::MinerData> data_;
  std::optional<lib::MinerReceiver> miner_rx_;
  std::optional<stratum::StratumSender> stratum_tx_;
  std::unique_ptr<stratum::StratumClient> client_;
  bool running_ = false;
  std::uint64_t shares_sent_ = 0;
};

TEST_F(Failover, SharesAreAcceptedAndThoseWithoutConnectionDropped) {
  TestPool &pool = add_pool({.heights = {0}});
  start_client();
  const auto work = next_work();
  ASSERT_TRUE(work.has_value());
  ASSERT_TRUE(stratum_tx_->try_send(stratum::FoundSolution{genesis_share(*work)}));
  ASSERT_TRUE(run_until([&] { return read(data_->accepted) == 1; }));
  EXPECT_TRUE(has("\x1b[1;32mShare Accepted!"));
  EXPECT_EQ(pool.summary().accepted_on.at(0), 1U);

  // The only pool goes away: a share found meanwhile is dropped with a word, never submitted.
  pool.stop();
  ASSERT_TRUE(run_until([&] { return !client_->connected(); }));
  ASSERT_TRUE(stratum_tx_->try_send(stratum::FoundSolution{genesis_share(*work)}));
  ASSERT_TRUE(run_until([&] { return has("Share dropped: connection to server broken (send message); no stream"); }));
  EXPECT_TRUE(client_->pending().empty());
  EXPECT_EQ(read(data_->accepted) + read(data_->rejected), 1U);
  EXPECT_EQ(pool.summary().accepted + pool.summary().rejected, 1U);
}

// Block 170, with its merkle branch: the pool's notify goes through the daemon's job
// construction, a simulated chip, the proof and the share decision, and the client's submission
// is accepted by the pool.
TEST_F(Failover, ShareOnBlock170TravelsFromTheNotifyThroughAChipToThePool) {
  // The client's time stands while the test plays the chip: on a loaded machine that can outlast
  // the silence limit, and the pool, given up, would refuse the share found for its old work.
  const common::ManualClock clock;
  TestPool &pool = add_pool({.heights = {170}});
  start_client();
  while (runner_.poll() > 0) { // the client's loop arms its timers
  }
  clock.advance(FAST.retry); // its first connect
  const auto work = next_work();
  ASSERT_TRUE(work.has_value());
  const auto tmpl = bm19::parse_notify_params(work->params, work->extranonce1, work->extranonce2_size);
  ASSERT_TRUE(tmpl.has_value());
  ASSERT_EQ(tmpl->merkle_branches.size(), 1U);

  chain::ChipChain chip(chain::ChipFamily::Bm1362, 126, chain::BlockSolutions::bundled());
  std::optional<stratum::SubmitParams> share;
  // The daemon's first passes over three boards: one of them lands on the block.
  for (std::uint32_t pass = 0; pass < 3 && !share; ++pass) {
    for (std::uint32_t board = 0; board < 3 && !share; ++board) {
      auto job = bm19::build_mining_job(*tmpl, bm19::board_extranonce2(pass, board, tmpl->extranonce2_size));
      job.tag = bm19::job_tag(pass);
      const auto frame = bm19::job_frame(job).frame;
      const std::vector<std::uint16_t> words(frame.begin(), frame.end());
      for (const auto &ret : chip.hear(words, {chain::START_BAUD, 8})) {
        const kestrom::types::UartData nonce{.cmd = std::nullopt,
                                             .chipid = static_cast<std::uint8_t>(ret.bytes[6] >> 1),
                                             .addr = ret.bytes[7],
                                             .data = {ret.bytes[2], ret.bytes[3], ret.bytes[4], ret.bytes[5]},
                                             .frame = {},
                                             .version = static_cast<std::uint16_t>(ret.bytes[8] << 8 | ret.bytes[9])};
        const auto decoded = bm19::decode_nonce_return(nonce);
        ASSERT_EQ(decoded.tag_g, job.tag);
        const auto proof = bm19::prove_header(job.header, decoded, 13);
        ASSERT_TRUE(proof.has_value());
        ASSERT_EQ(bm19::decide_share(*proof, 1.0F, 0x1FFFE000), bm19::ShareDecision::Submit);
        share = bm19::share_params(job, decoded, *proof);
      }
    }
  }
  ASSERT_TRUE(share.has_value());
  ASSERT_TRUE(stratum_tx_->try_send(stratum::FoundSolution{*share}));
  ASSERT_TRUE(run_until([&] { return read(data_->accepted) == 1; }));
  const auto shares = pool.shares();
  ASSERT_EQ(shares.size(), 1U);
  EXPECT_EQ(shares[0].height, 170U);
  EXPECT_TRUE(shares[0].real_block);
  EXPECT_TRUE(shares[0].merkle_branch);
}

// Both forms of a refusal: result false, and the JSON-RPC error form (a null result with the error).
class RefusedWorker : public Failover, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedWorker, MovesToTheNextPoolAtOnce) {
  TestPool &primary = add_pool();
  TestPool &backup = add_pool();
  primary.refuse_authorization(true, GetParam());
  const auto started = common::Clock::now();
  start_client();
  ASSERT_TRUE(next_work().has_value());
  EXPECT_TRUE(has("Authentication failed with error: Some(Array [Number(24), String(\"unauthorized worker\"), Null])"));
  // Moved on by the refusal itself, not by the silence that follows it.
  EXPECT_LT(common::Clock::now() - started, FAST.silence);
  EXPECT_EQ(backup.summary().authorized, 1U);
  EXPECT_EQ(primary.summary().authorized, 0U);
}

// A primary that takes the connection but refuses the worker: the client stays on its backup
// instead of leaving it for the primary at every probe.
TEST_P(RefusedWorker, DoesNotPullTheClientOffItsBackup) {
  TestPool &primary = add_pool();
  TestPool &backup = add_pool({.job_interval = 100ms});
  primary.refuse_authorization(true, GetParam());
  start_client();
  ASSERT_TRUE(next_work().has_value());
  run_until([] { return false; }, 1500ms);
  EXPECT_EQ(primary.summary().connections, 1U);
  EXPECT_EQ(backup.summary().connections, 1U);
  EXPECT_EQ(entry(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Failover, RefusedWorker, ::testing::Values(Refusal::False, Refusal::Error),
                         [](const auto &info) { return info.param == Refusal::False ? "False" : "ErrorForm"; });

// A name whose server does not answer (each lookup 10 s, as a resolver's timeout) holds up
// neither the backup given by its address nor the lookups of the primary: the backup mines within
// seconds, and the primary's name is never looked up twice at once however often it is probed.
TEST_F(Failover, ASilentNameServerHoldsUpNoPoolGivenByAddress) {
  const common::ManualClock clock;
  TestPool &backup = add_pool();
  auto resolver = std::make_shared<StandInResolver>(10s);
  start_client({stratum::tcp_connector(resolver), stratum::Timings{}}, "pool.invalid:3333");
  while (runner_.poll() > 0) { // the client's loop arms its timers
  }
  const auto mining_after = advance_until(
      clock, [&] { return backup.summary().jobs > 0; }, 180s);
  // The first connect comes after the retry pause, the primary's takes the connect limit, and the
  // backup is tried after another retry pause (16 s here); the rest is room for a loaded host, on
  // which the loopback traffic of one step of the clock may take several.
  EXPECT_LE(mining_after, 2 * stratum::Timings{}.retry + stratum::Timings{}.connect + 10s);
  EXPECT_EQ(backup.summary().connections, 1U);
  advance_until(
      clock, [] { return false; }, 180s - mining_after);
  EXPECT_EQ(backup.summary().connections, 1U);
  EXPECT_EQ(entry(), 1U);
  EXPECT_EQ(resolver->most_at_once("pool.invalid"), 1U);
  EXPECT_LE(resolver->lookups("pool.invalid"), 19U); // one per probe at most
  EXPECT_EQ(resolver->lookups("127.0.0.1"), 0U);
}

// A primary that accepts the connection but never answers nor sends work: left once for the
// backup, it is not tried again until its back-off has passed, and once it works again the client
// returns to it within that back-off. No share sent to the backup goes unanswered.
TEST_F(Failover, ASilentPrimaryDoesNotPullTheClientOffItsBackup) {
  const common::ManualClock clock;
  TestPool &primary = add_pool({.job_interval = 5s});
  TestPool &backup = add_pool({.job_interval = 5s});
  primary.go_silent(true);
  start_client({nullptr, stratum::Timings{}});
  while (runner_.poll() > 0) { // the client's loop arms its timers
  }
  const auto share_each_job = [this] { return Failover::share_each_job(); };
  advance_until(clock, share_each_job, 300s);
  const auto on_backup = backup.summary();
  EXPECT_EQ(primary.summary().connections, 1U);
  EXPECT_EQ(backup.summary().connections, 1U);
  EXPECT_GE(on_backup.accepted + on_backup.rejected, 35U);
  EXPECT_TRUE(has("the primary pool sent no work: no return to it for 300s"));

  primary.go_silent(false);
  advance_until(
      clock, [&] { return share_each_job() || primary.summary().authorized == 1; },
      std::chrono::duration_cast<std::chrono::seconds>(stratum::Timings{}.refused_first));
  EXPECT_EQ(primary.summary().authorized, 1U);
  EXPECT_EQ(entry(), 0U);
  // Every share has its verdict, or was dropped for a job of the connection left (at most the one
  // found as the client left).
  advance_until(clock, share_each_job, 5s);
  const auto dropped = [&] {
    const auto records = log_.records();
    return static_cast<std::uint64_t>(std::count_if(records.begin(), records.end(),
                                                    [](const auto &r) { return r.text.starts_with("Share dropped"); }));
  };
  const auto answered = [&] {
    const auto at_backup = backup.summary();
    const auto at_primary = primary.summary();
    return at_backup.accepted + at_backup.rejected + at_primary.accepted + at_primary.rejected;
  };
  EXPECT_TRUE(run_until([&] { return answered() + dropped() == shares_sent_; })) << answered() << " + " << dropped();
  EXPECT_LE(dropped(), 1U);
}

// A new connection mines at difficulty 1 until its pool says otherwise: a backup that never sends
// "mining.set_difficulty" is not held to the difficulty of the pool before it.
TEST_F(Failover, TheDifficultyOfThePoolBeforeIsNotCarriedOver) {
  TestPool &primary = add_pool({.difficulty = 8});
  add_pool({.announce_difficulty = false});
  start_client();
  const auto [first, work] = difficulty_and_work();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(first, 8.0F);
  primary.stop();
  const auto [next, backup_work] = difficulty_and_work();
  ASSERT_TRUE(backup_work.has_value());
  EXPECT_EQ(entry(), 1U);
  EXPECT_EQ(next, 1.0F);
}

// A new extranonce alone: the job in hand comes again on it, as a clean job.
TEST_F(Failover, ANewExtranonceAppliesToTheJobInHand) {
  TestPool &pool = add_pool({.extranonce1 = "01020304", .job_interval = 100s});
  start_client();
  const auto work = next_work();
  ASSERT_TRUE(work.has_value());
  pool.set_extranonce_mid_job("0a0b0c0d", 4);
  const auto again = next_work();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->extranonce1, "0a0b0c0d");
  EXPECT_EQ(again->params.at(0), work->params.at(0));
  EXPECT_EQ(again->params.at(8), true);
}

// A primary that has proved itself (kept sending work past the silence limit) and then drops
// the client, for a blip or a minute, is mined on again within a probe period of its return: the
// backup may be another pool or account. One that fails again soon after that return is held
// back, though it takes connections again at once.
TEST_F(Failover, AProvenPrimaryIsTakenBackWithinAProbeOfItsReturn) {
  const common::ManualClock clock;
  constexpr stratum::Timings TIMINGS{};
  TestPool &primary = add_pool();
  TestPool &backup = add_pool();
  start_client({nullptr, TIMINGS});
  while (runner_.poll() > 0) { // the client's loop arms its timers
  }
  const auto share_each_job = [this] { return Failover::share_each_job(); };
  for (const std::chrono::milliseconds down : {2s, 60s}) {
    const auto proven = advance_until(
        clock, [&] { return share_each_job() || (entry() == 0 && client_->proven()); }, 200s);
    ASSERT_TRUE(entry() == 0 && client_->proven()) << "not proven on the primary after " << proven.count() << " ms";

    const auto on_backup = backup.summary().authorized;
    primary.refuse_connections(true);
    advance_until(
        clock, [&] { return share_each_job() || backup.summary().authorized > on_backup; }, 30s);
    ASSERT_EQ(entry(), 1U);
    EXPECT_TRUE(has("Error reading message from stream: connection broken pipe; line empty"));
    advance_until(clock, share_each_job, down);

    const auto on_primary = primary.summary().authorized;
    primary.refuse_connections(false);
    const auto back = advance_until(
        clock, [&] { return share_each_job() || primary.summary().authorized > on_primary; }, 300s);
    // The next probe comes within its period; the rest is room for a loaded host, on which the
    // loopback traffic of one step of the clock may take several.
    EXPECT_LE(back, TIMINGS.probe + 5s) << "down " << down.count() << " ms, back after " << back.count() << " ms";
    EXPECT_EQ(entry(), 0U);
    ASSERT_TRUE(run_until([&] { return backup.open_connections() == 0; }));
  }
  EXPECT_FALSE(has("the primary pool ended the connection: no return to it for 300s"));

  // Dropped again before it has proved itself anew: held back, not taken at the next probe.
  advance_until(clock, share_each_job, 20s);
  const auto connections = primary.summary().connections;
  primary.drop_connections();
  advance_until(clock, share_each_job, 120s);
  EXPECT_TRUE(has("the primary pool ended the connection: no return to it for 300s"));
  EXPECT_EQ(primary.summary().connections, connections);
  EXPECT_EQ(entry(), 1U);
}

// A primary that answers everything but sends one job and no more, as one whose work source died
// behind a front end that still answers: left once silent past the limit, and though it takes the
// probe's connection and sends a job on every connection, not connected again in the probe periods
// of its back-off. One job on its return proves nothing: the back-off after it is the longer one.
TEST_F(Failover, SilentPrimaryIsLeftWithinTheActivityLimit) {
  const common::ManualClock clock;
  constexpr stratum::Timings TIMINGS{};
  TestPool &primary = add_pool({.job_interval = 24h});
  TestPool &backup = add_pool();
  start_client({nullptr, TIMINGS});
  while (runner_.poll() > 0) { // the client's loop arms its timers
  }
  const auto share_each_job = [this] { return Failover::share_each_job(); };
  const auto first_job = advance_until(
      clock, [&] { return share_each_job() || primary.summary().jobs == 1; }, 60s);
  ASSERT_EQ(primary.summary().jobs, 1U);
  const auto left = advance_until(
      clock, [&] { return share_each_job() || backup.summary().authorized == 1; }, 300s);
  // The check runs every tick: the backup is reached before a second silence limit has passed.
  EXPECT_LT(left, 2 * TIMINGS.silence);
  EXPECT_TRUE(has("something happened to the stratum connection forcing a reconnect"));
  EXPECT_TRUE(has("the primary pool sent no work: no return to it for 300s"));
  advance_until(clock, share_each_job, 300s - first_job - left);
  const auto on_backup = backup.summary();
  EXPECT_EQ(primary.summary().connections, 1U);
  EXPECT_GE(on_backup.accepted + on_backup.rejected, 35U);

  advance_until(
      clock, [&] { return share_each_job() || primary.summary().authorized == 2; },
      std::chrono::duration_cast<std::chrono::seconds>(TIMINGS.refused_first));
  EXPECT_EQ(primary.summary().authorized, 2U);
  EXPECT_EQ(entry(), 0U);
  advance_until(
      clock, [&] { return share_each_job() || has("the primary pool sent no work: no return to it for 900s"); },
      std::chrono::duration_cast<std::chrono::milliseconds>(2 * TIMINGS.silence));
  EXPECT_TRUE(has("the primary pool sent no work: no return to it for 900s"));
  EXPECT_EQ(entry(), 1U);
}

// A name whose first address drops every SYN (a listener whose accept queue is full) is mined on
// at its second address, which is tried beside the first a moment later: the first alone would
// use up the whole connect limit on every attempt.
TEST_F(Failover, ANameIsMinedOnItsSecondAddressWhenTheFirstDropsPackets) {
  const common::ManualClock clock;
  constexpr stratum::Timings TIMINGS{};
  const test_support::FullListener dropping(runner_.io());
  const auto [pool, mining_after] = mining_on_second_address(clock, dropping.endpoint().port());
  // The first connect comes after the retry pause and reaches the second address well within
  // its limit; the rest is room for a loaded host.
  EXPECT_LT(mining_after, TIMINGS.retry + TIMINGS.connect);
  EXPECT_EQ(pool->summary().connections, 1U);
}

// Takes every connection and closes it at once, as a front end whose service is down does.
class ClosingListener {
public:
  ClosingListener(asio::io_context &io, const asio::ip::address &address)
      : acceptor_(io, asio::ip::tcp::endpoint(address, 0)) {
    accept();
  }

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  [[nodiscard]] std::size_t accepted() const { return accepted_; }

private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket peer) {
      if (ec) {
        return;
      }
      ++accepted_;
      peer.close();
      accept();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  std::size_t accepted_ = 0;
};

// A name whose first address takes every connection and closes it is mined on at its second: a
// connection that ends before work moves the name's next connect on to the next address.
TEST_F(Failover, ANameIsMinedOnItsSecondAddressWhenTheFirstAcceptsAndCloses) {
  const common::ManualClock clock;
  const ClosingListener closing(runner_.io(), asio::ip::make_address("127.0.0.1"));
  const auto [pool, mining_after] = mining_on_second_address(clock, closing.endpoint().port());
  EXPECT_LT(mining_after, 60s);
  EXPECT_EQ(closing.accepted(), 1U);
  EXPECT_EQ(pool->summary().connections, 1U);
}

} // namespace
} // namespace sim::pool
