#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/clock.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"
#include "sim/chain/block_solutions.hpp"
#include "sim/hex.hpp"
#include "sim/log_capture.hpp"
#include "sim/pool/test_pool.hpp"
#include "test_support/runner.hpp"

namespace sim::pool {
namespace {

namespace asio = boost::asio;
namespace bm19 = kestrom::controller::miner::bitcoin_bm19;
using namespace std::chrono_literals;
using asio::ip::tcp;
using nlohmann::json;

const RealBlock &block_at(std::uint32_t height) {
  for (const RealBlock &block : RealBlocks::bundled()->blocks()) {
    if (block.height == height) {
      return block;
    }
  }
  throw std::runtime_error("no such block");
}

// What the daemon submits for a chip's nonce: the header's nonce bytes reversed, no bits rolled.
Submission daemon_share(const std::string &worker, const bm19::MiningJob &job, const Header &real) {
  std::vector<std::uint8_t> nonce(real.begin() + 76, real.end());
  std::reverse(nonce.begin(), nonce.end());
  return {worker, job.job_id, job.extranonce2, job.ntime, to_hex(nonce), "00000000"};
}

json submit_params(const Submission &s) {
  return json::array({s.worker, s.job_id, s.extranonce2, s.ntime, s.nonce, s.version});
}

// The bundled file is checked when read: a branch that does not lead to the root is refused.
TEST(RealBlocksFile, RefusesABranchThatMissesTheRoot) {
  std::ifstream in(std::string(SIM_DATA_DIR) + "/bitcoin-blocks.json");
  json file = json::parse(in);
  EXPECT_EQ(file["blocks"].size(), RealBlocks::bundled()->blocks().size());
  for (auto &block : file["blocks"]) {
    if (!block["merkle_branch"].empty()) {
      block["merkle_branch"][0] = std::string(64, '0');
      break;
    }
  }
  const auto path = std::filesystem::temp_directory_path() / fmt::format("blocks-{}.json", ::getpid());
  std::ofstream(path) << file.dump();
  const auto loaded = RealBlocks::load(path);
  std::filesystem::remove(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "block 170: coinbase and branch do not give its merkle root");
}

TEST(PoolWork, DaemonExtranonce2) {
  const struct {
    Aim aim;
    std::uint32_t size;
    std::string hex;
  } cases[] = {
      {{5, 0}, 4, "14000000"},  {{5, 2}, 4, "16000000"}, {{1, 1}, 8, "0500000000000000"},
      {{0x1234, 0}, 2, "d048"}, {{0, 0}, 0, ""},         {{0xFFFFFFFF, 2}, 4, "feffffff"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(to_hex(daemon_extranonce2(c.aim, c.size)), c.hex) << c.aim.pass << "/" << c.aim.board;
  }
}

// Every block, aimed at the passes its coinbase serves, rebuilt by the daemon's own job
// construction: the header is the block's, so its real nonce makes a share the pool takes.
TEST(PoolWork, EveryBlockRebuiltByTheDaemonIsItself) {
  const Aim aims[] = {{0, 0}, {0, 1}, {43, 0}, {64, 0}, {74, 2}};
  for (const RealBlock &block : RealBlocks::bundled()->blocks()) {
    for (const Aim aim : aims) {
      const PoolJob job = rebuild_job(block, "1", {}, 4, std::span(&aim, 1));
      ASSERT_EQ(job.aim, aim) << block.height;
      const auto tmpl = bm19::parse_notify_params(notify_params(job), "", 4);
      ASSERT_TRUE(tmpl.has_value());
      const auto mined = bm19::build_mining_job(*tmpl, daemon_extranonce2(aim, 4));
      ASSERT_TRUE(std::equal(mined.header.begin(), mined.header.begin() + 76, block.header.begin()))
          << "block " << block.height << " pass " << aim.pass << " board " << aim.board;

      const auto header = share_header(job, daemon_share("w", mined, block.header), 0x1FFFE000);
      ASSERT_TRUE(header.has_value()) << header.error();
      EXPECT_EQ(*header, block.header);
      EXPECT_GE(share_difficulty(sha256d(*header)), 1.0);
    }
  }
}

TEST(PoolWork, SplitsWhereTheExtranoncesAreTheBlocksOwnBytes) {
  const RealBlock &genesis = block_at(0);
  const Aim zeros{0, 0};
  const Aim version{0, 1};
  EXPECT_EQ(to_hex(rebuild_job(genesis, "1", {}, 4, std::span(&zeros, 1)).coinbase1), "0100000001");
  EXPECT_TRUE(rebuild_job(genesis, "1", {}, 4, std::span(&version, 1)).coinbase1.empty());
  // An extranonce1 that is nowhere in the coinbase: no aim fits, the job stays valid.
  const Aim late{7, 1};
  const PoolJob unaimed = rebuild_job(genesis, "1", {0xAB, 0xCD}, 4, std::span(&late, 1));
  EXPECT_FALSE(unaimed.aim.has_value());
  EXPECT_EQ(unaimed.coinbase1.size() + 2 + 4 + unaimed.coinbase2.size(), genesis.coinbase.size());
}

TEST(PoolWork, ShareDifficultyOfTheGenesisBlock) {
  const double difficulty = share_difficulty(sha256d(block_at(0).header));
  EXPECT_NEAR(difficulty, 2536.5, 1.0);
}

TEST(PoolWork, RefusesMalformedShares) {
  const RealBlock &genesis = block_at(0);
  const Aim aim{0, 0};
  const PoolJob job = rebuild_job(genesis, "1", {}, 4, std::span(&aim, 1));
  const Submission good{"w", "1", "00000000", "495fab29", "7c2bac1d", "00000000"};
  ASSERT_TRUE(share_header(job, good, 0x1FFFE000).has_value());
  const struct {
    Submission share;
    std::string error;
  } cases[] = {
      {{"w", "1", "000000", "495fab29", "7c2bac1d", "00000000"}, "extranonce2 is not 4 bytes"},
      {{"w", "1", "00000000", "495fab28", "7c2bac1d", "00000000"}, "ntime out of range"},
      {{"w", "1", "00000000", "495fab29", "7c2bac", "00000000"}, "nonce is not 4 bytes"},
      {{"w", "1", "00000000", "495fab29", "7c2bac1d", "00001000"}, "version bits outside the mask"},
  };
  for (const auto &c : cases) {
    const auto header = share_header(job, c.share, 0x1FFFE000);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), c.error);
  }
}

// A miner speaking Stratum lines to the pool over loopback, with blocking reads.
class Miner {
public:
  explicit Miner(std::uint16_t port) { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  void send(const json &message) {
    const std::string text = message.dump() + "\n";
    asio::write(socket_, asio::buffer(text));
  }

  // The next line, or none when the pool closed the connection or said nothing for 2 s.
  std::optional<json> next() {
    const auto size = runner_.run(read_line());
    if (!size) {
      return std::nullopt;
    }
    const json line = json::parse(buffer_.substr(0, *size));
    buffer_.erase(0, *size);
    return line;
  }

  // The next pool request with this method, skipping others.
  std::optional<json> next_request(std::string_view method) {
    while (!requests_.empty()) {
      json line = std::move(requests_.front());
      requests_.pop_front();
      if (line.value("method", "") == method) {
        return line;
      }
    }
    for (auto line = next(); line; line = next()) {
      if (line->value("method", "") == method) {
        return line;
      }
    }
    return std::nullopt;
  }

  // The newest pool request with this method among the lines already here, without waiting; the
  // older ones of that method are dropped, and how many were is added to `replaced`.
  std::optional<json> newest_request(std::string_view method, int &replaced) {
    boost::system::error_code error;
    while (socket_.available(error) > 0 && !error) {
      std::array<char, 4096> chunk{};
      const std::size_t size = socket_.read_some(asio::buffer(chunk), error);
      buffer_.append(chunk.data(), size);
    }
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      requests_.push_back(json::parse(buffer_.substr(0, end + 1)));
      buffer_.erase(0, end + 1);
    }
    std::optional<json> newest;
    std::deque<json> others;
    for (auto &line : requests_) {
      if (line.value("method", "") != method) {
        others.push_back(std::move(line));
      } else if (newest) {
        ++replaced;
        newest = std::move(line);
      } else {
        newest = std::move(line);
      }
    }
    requests_ = std::move(others);
    return newest;
  }

  // The reply to request `id`; pool requests on the way are kept for next_request.
  std::optional<json> reply(int id) {
    for (auto kept = requests_.begin(); kept != requests_.end(); ++kept) {
      if (!kept->contains("method") && (*kept)["id"] == id) {
        json line = std::move(*kept);
        requests_.erase(kept);
        return line;
      }
    }
    for (auto line = next(); line; line = next()) {
      if (line->contains("method")) {
        requests_.push_back(std::move(*line));
      } else if ((*line)["id"] == id) {
        return line;
      }
    }
    return std::nullopt;
  }

  // Configure, subscribe, authorize as the daemon does; the subscribe result.
  json handshake(const std::string &worker = "acct.rig") {
    send({{"id", 1},
          {"method", "mining.configure"},
          {"params", json::array({json::array({"version-rolling"}),
                                  {{"version-rolling.mask", "1fffe000"}, {"version-rolling.min-bit-count", 16}}})}});
    send({{"id", 2}, {"method", "mining.subscribe"}, {"params", json::array({"Torvane-BM/0.23.4"})}});
    send({{"id", 3}, {"method", "mining.extranonce.subscribe"}, {"params", nullptr}});
    send({{"id", 4}, {"method", "mining.authorize"}, {"params", json::array({worker, "x"})}});
    const auto configure = reply(1);
    EXPECT_EQ((*configure)["result"]["version-rolling.mask"], "1fffe000");
    const auto subscribe = reply(2);
    return (*subscribe)["result"];
  }

  // Submits `share` as request `id`; the pool's reply.
  json submit(int id, const Submission &share) {
    send({{"id", id}, {"method", "mining.submit"}, {"params", submit_params(share)}});
    return *reply(id);
  }

private:
  // The length of the next line in the buffer, up to its newline; none after 2 s of silence.
  asio::awaitable<std::optional<std::size_t>> read_line() {
    common::Timer quiet(socket_.get_executor(), 2s);
    quiet.async_wait([this](boost::system::error_code error) {
      if (!error) {
        socket_.cancel();
      }
    });
    auto [error, size] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
    quiet.cancel();
    if (error) {
      co_return std::nullopt;
    }
    co_return size;
  }

  test_support::Runner runner_;
  tcp::socket socket_{runner_.io()};
  std::string buffer_;
  std::deque<json> requests_;
};

class PoolTest : public ::testing::Test {
protected:
  void start(PoolOptions options = {}) {
    auto started = TestPool::start(io_.get_executor(), std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    pool_ = std::move(*started);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    pool_.reset();
    work_.reset();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // The job of a notify, as the daemon's mining loop builds it for `aim`.
  static bm19::MiningJob daemon_job(const json &notify, const json &subscription, Aim aim) {
    const std::string extranonce1 = subscription[1];
    const std::uint32_t size = subscription[2];
    const auto tmpl = bm19::parse_notify_params(notify["params"], extranonce1, size);
    EXPECT_TRUE(tmpl.has_value());
    return bm19::build_mining_job(*tmpl, daemon_extranonce2(aim, size));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<TestPool> pool_;
  std::thread thread_;
};

// Block 170 carries one merkle branch: the pool's notify, the daemon's job construction and the
// block's real nonce make a share the pool accepts, and a second copy is a duplicate.
TEST_F(PoolTest, ShareOnBlock170WithItsBranchIsAccepted) {
  start({.heights = {170}});
  Miner miner(pool_->port());
  const json subscription = miner.handshake();
  const auto difficulty = miner.next_request("mining.set_difficulty");
  ASSERT_TRUE(difficulty.has_value());
  EXPECT_EQ((*difficulty)["params"], json::array({1.0}));
  const auto notify = miner.next_request("mining.notify");
  ASSERT_TRUE(notify.has_value());
  ASSERT_EQ((*notify)["params"][4].size(), 1U);
  EXPECT_EQ((*notify)["params"][8], true);

  // The job is aimed at one board in one of the daemon's first three passes.
  const RealBlock &block = block_at(170);
  std::optional<bm19::MiningJob> job;
  for (std::uint32_t pass = 0; pass < 3 && !job; ++pass) {
    for (std::uint32_t board = 0; board < 3 && !job; ++board) {
      auto built = daemon_job(*notify, subscription, {pass, board});
      if (std::equal(built.header.begin(), built.header.begin() + 76, block.header.begin())) {
        job = std::move(built);
      }
    }
  }
  ASSERT_TRUE(job.has_value());
  const Submission share = daemon_share("acct.rig", *job, block.header);
  EXPECT_EQ(miner.submit(10, share), json({{"id", 10}, {"result", true}, {"error", nullptr}}));
  EXPECT_EQ(miner.submit(11, share)["error"], json::array({22, "duplicate", nullptr}));

  const auto summary = pool_->summary();
  EXPECT_EQ(summary.accepted, 1U);
  EXPECT_EQ(summary.accepted_on.at(170), 1U);
  EXPECT_EQ(summary.rejected_by.at(Verdict::Duplicate), 1U);
  const auto shares = pool_->shares();
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(shares[0].real_block);
  EXPECT_TRUE(shares[0].merkle_branch);
}

TEST_F(PoolTest, RejectsStaleLowAndForeignShares) {
  start({.job_interval = 60000ms, .heights = {0}});
  Miner miner(pool_->port());
  const json subscription = miner.handshake();
  const auto first = miner.next_request("mining.notify");
  ASSERT_TRUE(first.has_value());
  const auto job = daemon_job(*first, subscription, {0, 0});
  const Submission share = daemon_share("acct.rig", job, block_at(0).header);

  Submission stranger = share;
  stranger.worker = "someone.else";
  EXPECT_EQ(miner.submit(10, stranger)["error"], json::array({24, "unauthorized worker", nullptr}));
  Submission wrong_nonce = share;
  wrong_nonce.nonce = "00000001";
  EXPECT_EQ(miner.submit(11, wrong_nonce)["error"], json::array({23, "low difficulty", nullptr}));

  pool_->set_difficulty(1e6);
  ASSERT_EQ((*miner.next_request("mining.set_difficulty"))["params"], json::array({1e6}));
  EXPECT_EQ(miner.submit(12, share)["error"], json::array({21, "stale job", nullptr}));
  const auto harder = miner.next_request("mining.notify");
  ASSERT_TRUE(harder.has_value());
  const auto job2 = daemon_job(*harder, subscription, {0, 0});
  EXPECT_EQ(miner.submit(13, daemon_share("acct.rig", job2, block_at(0).header))["error"],
            json::array({23, "low difficulty", nullptr}));

  pool_->reject_shares(true);
  pool_->set_difficulty(1);
  const auto easier = miner.next_request("mining.notify");
  const auto job3 = daemon_job(*easier, subscription, {0, 0});
  EXPECT_EQ(miner.submit(14, daemon_share("acct.rig", job3, block_at(0).header))["error"],
            json::array({20, "rejected on demand", nullptr}));
  EXPECT_EQ(pool_->summary().accepted, 0U);
  EXPECT_EQ(pool_->summary().rejected, 5U);
}

TEST_F(PoolTest, RefusesAuthorisationOnDemand) {
  start();
  pool_->refuse_authorization(true);
  Miner miner(pool_->port());
  miner.handshake();
  const auto refused = miner.reply(4);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["result"], false);
  EXPECT_EQ((*refused)["error"], json::array({24, "unauthorized worker", nullptr}));
}

TEST_F(PoolTest, RotatesCleanJobsAndChangesExtranonceOnDemand) {
  start({.job_interval = 200ms, .heights = {0, 170, 181}});
  Miner miner(pool_->port());
  miner.handshake();
  std::set<std::string> prev_hashes;
  for (int i = 0; i < 3; ++i) {
    const auto notify = miner.next_request("mining.notify");
    ASSERT_TRUE(notify.has_value());
    EXPECT_EQ((*notify)["params"][8], true);
    prev_hashes.insert((*notify)["params"][1].get<std::string>());
  }
  EXPECT_EQ(prev_hashes.size(), 3U);

  pool_->set_extranonce("00000000", 8);
  const auto changed = miner.next_request("mining.set_extranonce");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ((*changed)["params"], json::array({"00000000", 8}));
}

// Every connection's first job can be aimed at the daemon's first pass: the aimed jobs go to the
// blocks aimed at least, those with a merkle branch first, so a run's few shares fall on many blocks.
TEST_F(PoolTest, AimedJobsSpreadOverTheBlocksBranchesFirst) {
  sim::LogCapture log("sim::pool");
  start();
  std::vector<std::unique_ptr<Miner>> miners;
  for (int i = 0; i < 8; ++i) {
    miners.push_back(std::make_unique<Miner>(pool_->port()));
    miners.back()->handshake();
    ASSERT_TRUE(miners.back()->next_request("mining.notify").has_value());
  }
  std::vector<std::string> blocks;
  for (const auto &line : log.texts(spdlog::level::info)) {
    const auto at = line.find(" on block ");
    if (at != std::string::npos && line.find(" aimed at ") != std::string::npos) {
      blocks.push_back(line.substr(at + 10, line.find(' ', at + 10) - at - 10));
    }
  }
  // The pool's thread logs until it ends: end it while the capture lives.
  miners.clear();
  pool_.reset();
  work_.reset();
  thread_.join();
  ASSERT_EQ(blocks.size(), 8U);
  EXPECT_EQ(std::set<std::string>(blocks.begin(), blocks.begin() + 2), (std::set<std::string>{"170", "181"}));
  EXPECT_EQ(std::set<std::string>(blocks.begin(), blocks.begin() + 7).size(), 7U);
}

TEST_F(PoolTest, SilentPoolKeepsTheSocketAndDroppedOneCloses) {
  start({.job_interval = 100ms});
  Miner miner(pool_->port());
  miner.handshake();
  ASSERT_TRUE(miner.next_request("mining.notify").has_value());
  pool_->go_silent(true);
  // Jobs or replies already on their way may still arrive; then nothing. A share sent meanwhile
  // is counted as ignored, neither accepted nor rejected.
  miner.send({{"id", 20}, {"method", "mining.subscribe"}, {"params", json::array({"x"})}});
  miner.send({{"id", 21}, {"method", "mining.submit"}, {"params", json::array({"w", "1"})}});
  EXPECT_FALSE(miner.reply(20).has_value());
  EXPECT_FALSE(miner.reply(21).has_value());
  EXPECT_EQ(pool_->open_connections(), 1U);
  const PoolSummary silent = pool_->summary();
  EXPECT_EQ(silent.ignored, 1U);
  EXPECT_EQ(silent.accepted + silent.rejected, 0U);

  pool_->go_silent(false);
  pool_->drop_connections();
  while (miner.next()) {
  }
  EXPECT_EQ(pool_->open_connections(), 0U);
}

// A daemon that mined elsewhere first connects with its pass counter far from 0: a pool that
// follows passes finds it within a sweep of the 64 passes a 1-byte extranonce2 tells apart, and
// from that share on aims its jobs where the daemon is.
TEST_F(PoolTest, FollowsTheDaemonsPassesFromItsShares) {
  start({.extranonce2_size = 1, .job_interval = 300ms, .pass_period = 100ms, .follow_passes = true});
  Miner miner(pool_->port());
  const json subscription = miner.handshake();
  constexpr std::uint32_t FIRST_PASS = 1037; // 3 passes per job from here on
  int first_share = -1;
  int examined_after = 0; // jobs looked at after the first share
  int after_first = 0;    // and those with a share
  for (int job_index = 0; job_index < 40 && (first_share < 0 || examined_after < 10); ++job_index) {
    auto notify = miner.next_request("mining.notify");
    ASSERT_TRUE(notify.has_value()) << job_index;
    // On a slow host jobs pile up unread: only the newest is still the pool's, and the daemon's
    // passes went on with every one of them.
    int replaced = 0;
    if (auto newest = miner.newest_request("mining.notify", replaced)) {
      notify = std::move(newest);
      job_index += replaced + 1;
    }
    std::optional<Submission> share;
    for (std::uint32_t k = 0; k < 3 && !share; ++k) {
      for (std::uint32_t board = 0; board < 3 && !share; ++board) {
        const auto job = daemon_job(*notify, subscription, {FIRST_PASS + 3 * job_index + k, board});
        for (const RealBlock &block : RealBlocks::bundled()->blocks()) {
          if (std::equal(job.header.begin(), job.header.begin() + 76, block.header.begin())) {
            share = daemon_share("acct.rig", job, block.header);
          }
        }
      }
    }
    if (first_share >= 0) {
      ++examined_after;
    }
    if (!share) {
      continue;
    }
    const json reply = miner.submit(100 + job_index, *share);
    if (reply["error"] == json::array({21, "stale job", nullptr})) {
      continue; // the next job came while the share was on its way: it says nothing of the aim
    }
    EXPECT_EQ(reply["result"], true) << reply.dump();
    if (first_share < 0) {
      first_share = job_index;
    } else {
      ++after_first;
    }
  }
  ASSERT_GE(first_share, 0) << "no share within 40 jobs";
  EXPECT_GE(after_first, 5) << "of the 10 jobs after the first share";
}

// A pool that refuses connections is closed to miners, then takes them again on the same port.
TEST_F(PoolTest, RefusesConnectionsAndComesBackOnItsPort) {
  start({.job_interval = 100ms});
  const std::uint16_t port = pool_->port();
  Miner first(port);
  first.handshake();
  ASSERT_TRUE(first.next_request("mining.notify").has_value());

  pool_->refuse_connections(true);
  while (first.next()) {
  }
  EXPECT_EQ(pool_->open_connections(), 0U);
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code refused;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), refused);
  EXPECT_EQ(refused, asio::error::connection_refused);

  pool_->refuse_connections(false);
  // Listening again is posted to the pool's strand, which a loaded host runs late.
  std::optional<Miner> again;
  for (int tries = 0; tries < 1500 && !again; ++tries) {
    try {
      again.emplace(port);
    } catch (const boost::system::system_error &) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(again.has_value());
  again->handshake();
  EXPECT_TRUE(again->next_request("mining.notify").has_value());
  EXPECT_EQ(pool_->port(), port);
}

} // namespace
} // namespace sim::pool
