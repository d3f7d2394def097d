/*
 * Runs a line-based test mining pool over TCP on Boost.Asio coroutines. accept_connections makes
 * one Connection per accepted socket. Each Connection feeds the lines it reads to its Session,
 * writes back what the Session answers, and sends a scheduled job each time its timer fires. All
 * coroutines run on the State's strand. TestPool's public methods instead lock the State's mutex,
 * which guards the options, the flags, the open-connection map, the shares and the summary. Those
 * methods reach live connections through for_each_connection. A generation counter, listening,
 * tells an old accept loop to end once the acceptor is closed or opened again.
 */
#include "sim/pool/test_pool.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "log.hpp"
#include "pool_state.hpp"
#include "session.hpp"
#include "sim/hex.hpp"

namespace sim::pool {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each await yields its error code as a tuple member instead of throwing, so every call site below
// checks the error itself.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Far above any line a miner sends.
constexpr std::size_t MAX_LINE = 64 * 1024;

} // namespace

// One miner's socket: reads lines into its session, writes what the session answers, and sends
// a new job every job interval.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  // session_ is built from *pool_ after pool_ has been moved in; this works because members
  // initialise in declaration order and pool_ is declared first.
  Connection(std::shared_ptr<TestPool::State> pool, tcp::socket socket, std::uint64_t id)
      : pool_(std::move(pool)), socket_(std::move(socket)), session_(*pool_, id), jobs_(pool_->strand) {}

  // Each coroutine holds a shared_ptr to this Connection, so it lives while either one runs; start
  // needs the object to be owned by a shared_ptr already, as make_shared in accept_connections
  // does.
  void start() {
    common::spawn(pool_->strand, {"sim::pool", "pool connection"}, read_lines(shared_from_this()));
    common::spawn(pool_->strand, {"sim::pool", "pool job timer"}, send_jobs(shared_from_this()));
  }

  // Only one writer coroutine runs at a time, guarded by writing_, so texts reach the socket in
  // queue order; an empty `lines` spawns nothing, and after close every text is dropped.
  void send(Lines lines) {
    if (closed_) {
      return;
    }
    for (auto &text : lines) {
      outbox_.push_back(std::move(text) + "\n");
    }
    if (!writing_ && !outbox_.empty()) {
      writing_ = true;
      common::spawn(pool_->strand, {"sim::pool", "pool writer"}, write_lines(shared_from_this()));
    }
  }

  // Bytes as they are, no line feed added.
  void send_raw(std::string bytes) {
    if (closed_) {
      return;
    }
    outbox_.push_back(std::move(bytes));
    if (!writing_) {
      writing_ = true;
      common::spawn(pool_->strand, {"sim::pool", "pool writer"}, write_lines(shared_from_this()));
    }
  }

  // Repeated calls return at once. Leaving the open map under the mutex makes open_connections
  // fall. Closing the socket fails the pending read, which ends read_lines, and cancelling the
  // timer ends send_jobs.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    {
      std::lock_guard lock(pool_->mutex);
      pool_->open.erase(session_.id());
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    jobs_.cancel();
  }

  Session &session() { return session_; }
  // Texts written to nobody yet.
  [[nodiscard]] std::size_t queued() const { return outbox_.size(); }

private:
  // The dynamic buffer is capped at MAX_LINE, so a longer line with no line feed fails the read
  // and closes the connection.
  static asio::awaitable<void> read_lines(std::shared_ptr<Connection> self) {
    std::string buffer;
    while (!self->closed_) {
      auto [error, size] =
          co_await asio::async_read_until(self->socket_, asio::dynamic_buffer(buffer, MAX_LINE), '\n', as_result);
      // An error after close set closed_ is the expected aborted read, so only an unexpected one
      // is logged.
      if (error) {
        if (!self->closed_) {
          log->info("connection {} closed: {}", self->session_.id(), error.message());
        }
        self->close();
        co_return;
      }
      // The buffer can hold bytes past the line feed; size counts up to and including it. For
      // "a\nb", size is 2, text is "a\n" and "b" stays for the next line.
      const std::string text = buffer.substr(0, size);
      buffer.erase(0, size);
      self->send(self->session_.on_line(text));
    }
  }

  // send can queue more texts while a write is awaited, and this loop picks them up. A write error
  // closes the connection and ends the loop. Clearing writing_ at the end lets the next send start
  // a new writer.
  static asio::awaitable<void> write_lines(std::shared_ptr<Connection> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      const std::string text = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      auto [error, written] = co_await asio::async_write(self->socket_, asio::buffer(text), as_result);
      (void)written;
      if (error) {
        self->close();
      }
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> send_jobs(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
      // The interval is read again on each pass under the mutex, so a changed option applies from
      // the next wait.
      std::chrono::milliseconds interval{};
      {
        std::lock_guard lock(self->pool_->mutex);
        interval = self->pool_->options.job_interval;
      }
      // The first job goes out with the authorisation; each later one after an interval.
      self->jobs_.expires_after(interval);
      // close cancels this timer, which ends the coroutine through the error branch.
      auto [error] = co_await self->jobs_.async_wait(as_result);
      if (error || self->closed_) {
        co_return;
      }
      self->send(self->session_.next_job(true));
    }
  }

  std::shared_ptr<TestPool::State> pool_;
  tcp::socket socket_;
  Session session_;
  common::Timer jobs_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

// `listening` is the generation of this loop. stop_listening bumps it and closes the acceptor, so
// the pending accept returns and this loop ends, even when listen has since opened the acceptor
// for a newer loop. An accept error while the acceptor is still open is logged and retried.
asio::awaitable<void> accept_connections(std::shared_ptr<TestPool::State> pool, std::uint64_t listening) {
  while (true) {
    auto [error, socket] = co_await pool->acceptor.async_accept(as_result);
    if (pool->listening != listening) {
      co_return; // closed, and maybe opened again for a loop of its own
    }
    if (error) {
      if (pool->acceptor.is_open()) {
        log->warn("accept failed: {}", error.message());
        continue;
      }
      co_return;
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(pool->mutex);
      // Ids start at 1. summary.connections counts every accepted socket, while open_connections
      // counts only those still open.
      id = ++pool->next_connection;
      ++pool->summary.connections;
    }
    boost::system::error_code ignored;
    // The peer can already be gone; the error is ignored and a default endpoint is logged.
    const auto peer = socket.remote_endpoint(ignored);
    log->info("connection {} from {}:{}", id, peer.address().to_string(), peer.port());
    auto connection = std::make_shared<Connection>(pool, std::move(socket), id);
    {
      std::lock_guard lock(pool->mutex);
      // The map keeps only a weak reference (see for_each_connection); the connection's own
      // coroutines own it.
      pool->open[id] = connection;
    }
    connection->start();
  }
}

// Runs `action` on every open connection, on the pool's strand.
template <typename Action> void for_each_connection(const std::shared_ptr<TestPool::State> &pool, Action action) {
  // Live connections are collected under the mutex and acted on only after it is released, because
  // actions such as close lock the same mutex. Connections already destroyed are skipped.
  asio::post(pool->strand, [pool, action]() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(pool->mutex);
      for (const auto &[id, weak] : pool->open) {
        if (auto connection = weak.lock()) {
          open.push_back(std::move(connection));
        }
      }
    }
    for (const auto &connection : open) {
      action(*connection);
    }
  });
}

// One round of a hostile pool's lines.
Lines hostile_lines(std::uint64_t round) {
  // Each round holds a line that is not JSON, a result for an id never asked, an unknown method, a
  // notify with 1000 merkle branches and one with a 200000-character coinbase. Rounds 0, 10, 20
  // and so on add a notify whose job id is 1 MiB long.
  const auto notify = [](nlohmann::json params) {
    return nlohmann::json{{"id", nullptr}, {"method", "mining.notify"}, {"params", std::move(params)}}.dump();
  };
  const std::string hash(64, 'a');
  auto branches = nlohmann::json::array();
  for (int k = 0; k < 1000; ++k) {
    branches.push_back(hash);
  }
  const auto job = [&](std::string id, std::string coinbase, nlohmann::json merkle) {
    return notify(nlohmann::json::array({std::move(id), hash, std::move(coinbase), "00", std::move(merkle), "20000000",
                                         "1d00ffff", "495fab29", false}));
  };
  Lines out{fmt::format("this is no JSON, round {}", round), R"({"id":999999,"result":true,"error":null})",
            R"({"id":null,"method":"mining.bogus","params":[]})",
            job(fmt::format("b{}", round), "00", std::move(branches)),
            job(fmt::format("c{}", round), std::string(200000, '0'), nlohmann::json::array())};
  if (round % 10 == 0) {
    out.push_back(job(std::string(1 << 20, 'j'), "00", nlohmann::json::array()));
  }
  return out;
}

// Every 20 ms the loop checks its flags under the mutex and ends after flood(false) or stop. A
// connection that already has BACKLOG (64) or more unwritten texts skips the round, so a slow
// reader's outbox stays near that size.
asio::awaitable<void> flood_connections(std::shared_ptr<TestPool::State> pool) {
  constexpr std::size_t BACKLOG = 64;
  common::Timer pause(pool->strand);
  for (std::uint64_t round = 0;; ++round) {
    {
      std::lock_guard lock(pool->mutex);
      if (!pool->flooding || pool->stopped) {
        co_return;
      }
    }
    const Lines lines = hostile_lines(round);
    for_each_connection(pool, [lines](Connection &c) {
      if (c.queued() < BACKLOG) {
        c.send(lines);
      }
    });
    pause.expires_after(std::chrono::milliseconds(20));
    (void)co_await pause.async_wait(as_result);
  }
}

// Opens the acceptor on the pool's endpoint and starts accepting; the first listening fixes the
// port, so that the pool comes back where its miners look for it.
std::expected<void, std::string> listen(const std::shared_ptr<TestPool::State> &pool) {
  // Each step runs only if every earlier one succeeded. On failure the acceptor is closed, so a
  // later listen can open it again.
  boost::system::error_code error;
  pool->acceptor.open(pool->endpoint.protocol(), error);
  if (!error) {
    // reuse_address lets a later listen bind the same port while old connections on it still
    // linger.
    pool->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    pool->acceptor.bind(pool->endpoint, error);
  }
  if (!error) {
    pool->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    boost::system::error_code ignored;
    pool->acceptor.close(ignored);
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", pool->endpoint.address().to_string(),
                                       pool->endpoint.port(), error.message()));
  }
  // Reading back the bound endpoint turns a requested port 0 into the port the system chose. Later
  // calls then bind that same port.
  pool->endpoint = pool->acceptor.local_endpoint();
  log->info("listening on {}:{}", pool->endpoint.address().to_string(), pool->endpoint.port());
  // The pre-incremented generation is one no earlier accept loop holds.
  common::spawn(pool->strand, {"sim::pool", "pool listener"}, accept_connections(pool, ++pool->listening));
  return {};
}

void stop_listening(const std::shared_ptr<TestPool::State> &pool) {
  // The generation changes before the close, so the failing accept ends its loop without logging a
  // warning.
  ++pool->listening;
  boost::system::error_code ignored;
  pool->acceptor.close(ignored);
}

} // namespace

// The acceptor runs on the strand. Without given blocks the bundled ones are used. The rotation
// keeps pointers to the blocks whose height is listed in `heights`, or to every block when that
// list is empty.
TestPool::State::State(asio::any_io_executor ex, PoolOptions opts)
    : strand(asio::make_strand(ex)), acceptor(strand), options(std::move(opts)) {
  if (!options.blocks) {
    options.blocks = RealBlocks::bundled();
  }
  for (const RealBlock &block : options.blocks->blocks()) {
    if (options.heights.empty() ||
        std::find(options.heights.begin(), options.heights.end(), block.height) != options.heights.end()) {
      rotation.push_back(&block);
    }
  }
}

// The scan covers every block once, starting at cursor. A fitting block replaces the choice only
// with a strictly lower (aimed count, has no branch) pair, so ties keep the first one met. For A
// (aimed 1, branch), B (0, no branch) and C (0, branch), the ranks are (1,false), (0,true) and
// (0,false), so C wins. The rotation must not be empty, which start checks.
const RealBlock &TestPool::State::next_block(const Bytes &extranonce1, std::uint32_t extranonce2_size,
                                             std::span<const Aim> aims) {
  // Among the blocks a share can come from: the least aimed at, then one with a merkle branch, so
  // that a run's few shares land on as many blocks as it can, branches first.
  std::optional<std::size_t> chosen;
  const auto rank = [this](std::size_t at) {
    const RealBlock &block = *rotation[at];
    const auto aimed = aimed_on.find(block.height);
    return std::pair(aimed == aimed_on.end() ? 0 : aimed->second, block.merkle_branch.empty());
  };
  for (std::size_t i = 0; i < rotation.size(); ++i) {
    const std::size_t at = (cursor + i) % rotation.size();
    if (fits(*rotation[at], extranonce1, extranonce2_size, aims) && (!chosen || rank(at) < rank(*chosen))) {
      chosen = at;
    }
  }
  if (chosen) {
    ++aimed_on[rotation[*chosen]->height];
  }
  // When no block fits, the block at cursor is served and its aimed count stays unchanged. cursor
  // always moves past the block returned.
  const std::size_t at = chosen.value_or(cursor % rotation.size());
  cursor = at + 1;
  return *rotation[at];
}

std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
  case Verdict::Accepted: return "accepted";
  case Verdict::BadParams: return "bad params";
  case Verdict::StaleJob: return "stale job";
  case Verdict::Duplicate: return "duplicate";
  case Verdict::LowDifficulty: return "low difficulty";
  case Verdict::Unauthorized: return "unauthorized worker";
  case Verdict::OnDemand: return "rejected on demand";
  }
  // Reached only for a value outside the listed enumerators.
  return "rejected";
}

// Builds, for example, "accepted 3, rejected 1 (stale job 1); blocks 100:2 200:1; connections 2,
// jobs 9". The reasons and heights follow the iteration order of their containers.
std::string summary_text(const PoolSummary &summary) {
  std::string text = fmt::format("accepted {}, rejected {}", summary.accepted, summary.rejected);
  if (!summary.rejected_by.empty()) {
    std::vector<std::string> reasons;
    for (const auto &[verdict, count] : summary.rejected_by) {
      reasons.push_back(fmt::format("{} {}", verdict_text(verdict), count));
    }
    text += fmt::format(" ({})", fmt::join(reasons, ", "));
  }
  text += "; blocks";
  if (summary.accepted_on.empty()) {
    text += " none";
  }
  for (const auto &[height, count] : summary.accepted_on) {
    text += fmt::format(" {}:{}", height, count);
  }
  text += fmt::format("; connections {}, jobs {}", summary.connections, summary.jobs);
  if (summary.ignored != 0) {
    text += fmt::format(", ignored {}", summary.ignored);
  }
  return text;
}

// extranonce1, the block rotation and the address are all checked before listening, and the first
// failure is returned as text. address and port are copied because options is moved into the
// State.
std::expected<std::unique_ptr<TestPool>, std::string> TestPool::start(asio::any_io_executor ex, PoolOptions options) {
  if (!from_hex(options.extranonce1)) {
    return std::unexpected(fmt::format("extranonce1 {} is not hexadecimal", options.extranonce1));
  }
  const std::string address = options.address;
  const std::uint16_t port = options.port;
  auto state = std::make_shared<State>(std::move(ex), std::move(options));
  if (state->rotation.empty()) {
    return std::unexpected("no block to serve");
  }
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) {
    return std::unexpected(fmt::format("{} is not an address", address));
  }
  state->endpoint = tcp::endpoint(ip, port);
  if (auto listening = listen(state); !listening) {
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<TestPool>(new TestPool(std::move(state)));
}

// port_ is read after listen, so it holds the bound port even when 0 was asked for.
TestPool::TestPool(std::shared_ptr<State> state) : state_(std::move(state)), port_(state_->endpoint.port()) {}

TestPool::~TestPool() { stop(); }

std::uint16_t TestPool::port() const { return port_; }

std::string TestPool::url() const { return fmt::format("{}:{}", state_->options.address, port_); }

// Each flag is written under the State's mutex; none of these setters sends anything to the miners
// by itself.
void TestPool::refuse_authorization(bool refuse, Refusal form) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_authorization = refuse;
  state_->refusal = form;
}

void TestPool::reject_shares(bool reject) {
  std::lock_guard lock(state_->mutex);
  state_->reject_shares = reject;
}

void TestPool::go_silent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

void TestPool::drop_connections() {
  log->info("dropping every connection");
  for_each_connection(state_, [](Connection &c) { c.close(); });
}

// The line opens a JSON notify, then is filled with 'a' up to `bytes` and never gets a line feed.
// When `bytes` is smaller than the opening, the opening goes out whole.
void TestPool::send_endless_line(std::size_t bytes) {
  log->info("sending {} bytes without a line feed", bytes);
  std::string line = R"({"id":null,"method":"mining.notify","params":[")";
  line.resize(std::max(bytes, line.size()), 'a');
  for_each_connection(state_, [line = std::move(line)](Connection &c) { c.send_raw(line); });
}

// Nothing changes after stop or when the flag already has the asked value. Refusing closes the
// listener on the strand and drops every connection. Accepting again listens anew on the fixed
// port unless stop came in between.
void TestPool::refuse_connections(bool refuse) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->refusing_connections == refuse) {
      return;
    }
    state_->refusing_connections = refuse;
  }
  auto state = state_;
  if (refuse) {
    log->info("refusing connections");
    asio::post(state->strand, [state] { stop_listening(state); });
    drop_connections();
    return;
  }
  asio::post(state->strand, [state] {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) {
        return;
      }
    }
    if (auto listening = listen(state); !listening) {
      log->error("{}", listening.error());
    }
  });
}

void TestPool::send_clean_job() {
  // Passes false, so this job is not treated as a scheduled one.
  for_each_connection(state_, [](Connection &c) { c.send(c.session().next_job(false)); });
}

void TestPool::set_difficulty(double difficulty) {
  {
    std::lock_guard lock(state_->mutex);
    // The option is stored before the open sessions are told.
    state_->options.difficulty = difficulty;
  }
  for_each_connection(state_, [difficulty](Connection &c) { c.send(c.session().change_difficulty(difficulty)); });
}

void TestPool::set_extranonce(std::string extranonce1, std::uint32_t extranonce2_size) {
  // A string that is not hexadecimal is taken as no bytes, and the stored option is the hex of
  // what was parsed.
  const Bytes bytes = from_hex(extranonce1).value_or(Bytes{});
  {
    std::lock_guard lock(state_->mutex);
    state_->options.extranonce1 = to_hex(bytes);
    state_->options.extranonce2_size = extranonce2_size;
  }
  for_each_connection(state_, [bytes, extranonce2_size](Connection &c) {
    c.send(c.session().change_extranonce(bytes, extranonce2_size));
  });
}

void TestPool::set_extranonce_mid_job(std::string extranonce1, std::uint32_t extranonce2_size) {
  // Same storing as set_extranonce, but each session sends only the extranonce message and keeps
  // its jobs.
  const Bytes bytes = from_hex(extranonce1).value_or(Bytes{});
  {
    std::lock_guard lock(state_->mutex);
    state_->options.extranonce1 = to_hex(bytes);
    state_->options.extranonce2_size = extranonce2_size;
  }
  for_each_connection(state_, [bytes, extranonce2_size](Connection &c) {
    c.send(c.session().change_extranonce_mid_job(bytes, extranonce2_size));
  });
}

void TestPool::set_rolling(Rolling rolling) {
  std::lock_guard lock(state_->mutex);
  // Only the stored option changes; no open connection is told.
  state_->options.rolling = rolling;
}

void TestPool::flood(bool on) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->flooding == on) {
      return;
    }
    state_->flooding = on;
  }
  // Turning the flood off only clears the flag, and the running loop sees it within one 20 ms
  // pause.
  if (on) {
    log->info("flooding every miner");
    common::spawn(state_->strand, {"sim::pool", "pool flood"}, flood_connections(state_));
  }
}

// Marking stopped first makes refuse_connections and the flood loop see it. The listener closes on
// the strand and connections close through posted work, so both can finish after this returns. The
// posted work holds its own reference to the State.
void TestPool::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      return;
    }
    state_->stopped = true;
  }
  auto state = state_;
  asio::post(state->strand, [state] { stop_listening(state); });
  drop_connections();
}

PoolSummary TestPool::summary() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the mutex, as do shares and open_connections below.
  return state_->summary;
}

std::vector<ShareRecord> TestPool::shares() const {
  std::lock_guard lock(state_->mutex);
  return state_->shares;
}

std::size_t TestPool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

} // namespace sim::pool
