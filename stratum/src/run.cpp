#include "stratum/run.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/co_spawn.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/select.hpp"
#include "common/spawn.hpp"
#include "deadline.hpp"
#include "log.hpp"
#include "miner_utils/config/pool_address.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// A timer this far ahead does not fire.
constexpr auto DISARMED = std::chrono::seconds(4294967295);

// The start of a line for the log: a pool line may be up to a MiB long. Cut at a character
// boundary.
std::string_view line_head(std::string_view line) {
  constexpr std::size_t HEAD = 256;
  if (line.size() <= HEAD) {
    return line;
  }
  std::size_t end = HEAD;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
    --end;
  }
  return line.substr(0, end);
}

using ConnectResult = std::expected<std::unique_ptr<Stream>, IoError>;

// The connect task may outlive its caller: it owns the connector.
asio::awaitable<std::expected<std::unique_ptr<Stream>, boost::system::error_code>>
connect_owned(std::shared_ptr<Connector> connector, std::string url) {
  co_return co_await connector->connect(std::move(url));
}

asio::awaitable<ConnectResult> connect(std::shared_ptr<Connector> connector, std::string url,
                                       steady_clock::duration limit) {
  auto got = co_await detail::with_deadline(connect_owned(std::move(connector), std::move(url)), limit);
  if (!got) {
    co_return std::unexpected(IoError::of(asio::error::timed_out));
  }
  if (!*got) {
    co_return std::unexpected(IoError::of(got->error()));
  }
  co_return std::move(**got);
}

// Whether the primary pool accepts a connection; the connection is closed at once.
asio::awaitable<void> probe_primary(std::shared_ptr<Connector> connector, std::string url, steady_clock::duration limit,
                                    common::Sender<bool> result) {
  auto stream = co_await connect(std::move(connector), std::move(url), limit);
  if (stream) {
    (*stream)->close();
  }
  (void)result.try_send(stream.has_value());
}

// What woke the loop, in the order of preference when several are ready.
enum class Wake { Reconnect, Tick, Probe, Line, Message, ProbeResult };

class Loop {
public:
  Loop(StratumClient &client, asio::any_io_executor ex, StratumReceiver rx)
      : client_(client), timings_(client.options().timings), ex_(std::move(ex)), reconnect_(ex_, timings_.retry),
        tick_(ex_, timings_.tick), probe_(ex_, timings_.probe), rx_(std::move(rx)),
        probe_results_(common::unbounded_channel<bool>()) {}

  asio::awaitable<void> run() {
    bool running = true;
    while (running) {
      auto event = co_await common::select(
          common::on<Wake::Reconnect>(common::timer(reconnect_)), common::on<Wake::Tick>(common::timer(tick_)),
          common::on<Wake::Probe>(common::timer(probe_)), common::on<Wake::Line>(common::recv(client_.line_events())),
          common::on<Wake::Message>(common::recv(rx_)),
          common::on<Wake::ProbeResult>(common::recv(probe_results_.second)));
      switch (event.name()) {
      case Wake::Reconnect: co_await on_reconnect(); break;
      case Wake::Tick: co_await on_tick(); break;
      case Wake::Probe: co_await on_probe(); break;
      case Wake::Line:
        // The client keeps a sender of its line channel: it never closes.
        if (auto &line = event.get<Wake::Line>()) {
          running = co_await on_line(std::move(*line));
        }
        break;
      case Wake::Message: running = co_await on_message(std::move(event.get<Wake::Message>())); break;
      case Wake::ProbeResult:
        if (const auto &reachable = event.get<Wake::ProbeResult>()) {
          co_await on_probe_result(*reachable);
        }
        break;
      }
    }
  }

private:
  void reconnect_now() { reconnect_.expires_at(common::Clock::now()); }

  asio::awaitable<void> on_reconnect() {
    if (client_.connected()) {
      log->error("this shouldn't happen");
      reconnect_.expires_after(DISARMED);
      co_return;
    }
    if (!client_.server_url()) {
      reconnect_.expires_after(timings_.retry);
      co_return;
    }
    const auto now = common::Clock::now();
    if (last_connect_ && now - *last_connect_ < timings_.reconnect_pause) {
      reconnect_.expires_at(*last_connect_ + timings_.reconnect_pause);
      co_return;
    }
    const std::string url = *client_.server_url();
    if (const auto address = miner_utils::config::pool_host_port(url); !address) {
      co_await skip_unusable(url, address.error());
      co_return;
    }
    unusable_.clear();
    last_connect_ = now;
    auto stream = co_await connect(client_.options().connector, url, timings_.connect);
    if (!stream) {
      log->error("Can't establish connection to server {} due to error: \"{}\". Retrying in {} secs",
                 common::debug_quote(url), StratumError::tcp_connect(std::move(stream.error())),
                 common::duration_debug(timings_.retry));
      // Silence is counted from the last attempt: the failed connects move on by themselves, and
      // the silence check must not move the entry a second time between them.
      client_.mark_activity();
      co_await client_.switch_pool(0, 0);
      reconnect_.expires_after(timings_.retry);
      co_return;
    }
    co_await client_.attach(std::move(*stream));
    reconnect_.expires_after(DISARMED);
    on_primary_ = co_await client_.data()->is_primary_pool();
    returning_ = false;
    if (on_primary_) {
      probe_.expires_after(DISARMED);
    } else {
      probe_.expires_at(std::max(common::Clock::now() + timings_.probe, primary_refused_until_));
    }
    log->info("Connection Status: Connected to server at {}.", common::debug_quote(url));
    client_.mark_activity();
    co_await client_.send_handshake();
  }

  // An entry no connect can serve: the next one at once, until every entry met since the last
  // connect was such a one; then the client waits for new pools.
  asio::awaitable<void> skip_unusable(const std::string &url, const std::string &why) {
    if (!unusable_.insert(url).second) {
      log->error("No configured pool can be used: waiting for new pools");
      waiting_for_pools_ = true;
      reconnect_.expires_after(DISARMED);
      co_return;
    }
    log->error("Pool {} cannot be used: {}", common::debug_quote(url), why);
    co_await client_.switch_pool(0, 0);
    reconnect_now();
  }

  asio::awaitable<void> on_tick() {
    tick_.expires_after(timings_.tick);
    if (waiting_for_pools_) {
      co_return;
    }
    if (returning_ && common::Clock::now() >= return_by_) {
      co_await return_to_primary();
      co_return;
    }
    const auto last = client_.last_activity();
    const auto now = common::Clock::now();
    if (!last || *last > now) {
      co_return;
    }
    if (now - *last > timings_.silence) {
      log->warn("something happened to the stratum connection forcing a reconnect");
      if (client_.connected()) {
        co_await connection_failed("sent no work");
      }
      co_await client_.switch_pool(0, 0);
      reconnect_now();
    }
  }

  asio::awaitable<void> on_probe() {
    probe_.expires_at(std::max(common::Clock::now() + timings_.probe, primary_refused_until_));
    if (probing_ || returning_) {
      co_return;
    }
    probing_ = true;
    std::string primary = co_await client_.data()->get_first_pool_url();
    common::spawn(
        ex_, {"stratum", "primary pool probe"},
        probe_primary(client_.options().connector, std::move(primary), timings_.connect, probe_results_.first));
  }

  asio::awaitable<void> on_probe_result(bool reachable) {
    probing_ = false;
    if (!reachable) {
      co_return;
    }
    // The answer may come after the client has reached the primary pool by itself. (No co_await
    // inside a condition: g++ 12 miscompiles it there.)
    const bool on_primary = co_await client_.data()->is_primary_pool();
    if (client_.connected() && on_primary) {
      co_return;
    }
    // The verdicts of the shares written here come first: the backup's connection closes once
    // none is awaited, or after the write limit.
    returning_ = true;
    return_by_ = common::Clock::now() + timings_.write;
    co_await return_when_answered();
  }

  asio::awaitable<void> return_when_answered() {
    if (returning_ && !(client_.connected() && client_.share_pending())) {
      co_await return_to_primary();
    }
  }

  asio::awaitable<void> return_to_primary() {
    returning_ = false;
    co_await client_.switch_pool(1, 0);
    reconnect_now();
  }

  // A refusal by the primary pool holds the probe back, longer after each refusal; once it has
  // kept working for a while (StratumClient::proven), the primary is trusted again.
  asio::awaitable<void> note_verdict() {
    if (client_.take_refusal()) {
      co_await hold_back_primary("refused", timings_.retry);
    } else if (on_primary_ && client_.proven()) {
      primary_refusals_ = 0;
      primary_refused_until_ = {};
    }
  }

  // The current connection is given up as failed: ended or broken by the pool, or silent. Its
  // stream hears of it when no work came (a front end whose service is down takes the connection
  // and closes it, so a name's next connect tries another of its addresses). A primary that had
  // proved itself on it (StratumClient::proven) is probed as usual and taken back as soon as it
  // answers: a restarted pool or a short outage costs no more than the probe period, and the
  // backup may be another pool or account. One that had not is held back; so is one that fails
  // again soon after a return, "soon" being within the silence limit of work that proving takes.
  asio::awaitable<void> connection_failed(std::string_view what) {
    client_.connection_failed();
    if (!client_.proven()) {
      co_await hold_back_primary(what, std::nullopt);
    }
  }

  // The primary refused, or its connection is given up before it proved itself: the probe only
  // sees its port open, and a pool whose work source died behind a front end that still answers
  // sends a job on every connection, so it would pull the client off a working backup every
  // probe. With no other pool the client goes back to it: `again_in` says when, none meaning at
  // once.
  asio::awaitable<void> hold_back_primary(std::string_view what, std::optional<steady_clock::duration> again_in) {
    if (!on_primary_) {
      co_return;
    }
    std::size_t pools = 0;
    {
      const auto config = co_await client_.data()->global_config.read();
      pools = config->stratum_configs.size();
    }
    if (pools < 2) {
      log->warn("the primary pool {}: it is the only pool, connecting to it again{}", what,
                again_in ? fmt::format(" in {}", common::duration_debug(*again_in)) : std::string());
      co_return;
    }
    const auto wait = primary_refusals_++ == 0 ? timings_.refused_first : timings_.refused_later;
    primary_refused_until_ = common::Clock::now() + wait;
    log->warn("the primary pool {}: no return to it for {}", what, common::duration_debug(wait));
  }

  // False when the loop is to end.
  asio::awaitable<bool> on_line(LineEvent event) {
    if (!client_.connected() || event.connection != client_.connection_id()) {
      co_return true; // from a connection already closed
    }
    if (!event.line) {
      const StratumError &error = event.line.error();
      if (error.kind == StratumError::Kind::ConnectionBrokenPipe) {
        log->warn("broken pipe; no action taken");
      } else {
        log->error("Error reading message from stream: {}", error);
        const std::string_view what = client_.work_given() ? "ended the connection" : "sent no work";
        co_await connection_failed(what);
        co_await client_.switch_pool(0, 0);
        reconnect_now();
      }
      co_return true;
    }
    const auto handled = co_await client_.handle_line(*event.line);
    co_await note_verdict();
    co_await return_when_answered();
    if (handled) {
      // A refused authorization has closed the connection and selected the next entry: connect
      // to it after the usual pause, rather than only when the silence check moves on again.
      if (!client_.connected()) {
        reconnect_.expires_after(timings_.retry);
      }
      co_return true;
    }
    switch (handled.error().kind) {
    case StratumError::Kind::Reconnect:
      log->warn("force reconnect");
      reconnect_now();
      break;
    case StratumError::Kind::TxMinerMissing:
      log->error("something very bad happened. Exiting");
      co_await client_.reset_connection();
      co_return false;
    default:
      log->error("Error parsing message \"{}\" from stream: {} ({} bytes)", line_head(*event.line),
                 debug(handled.error()), event.line->size());
      break;
    }
    co_return true;
  }

  // False when the loop is to end.
  asio::awaitable<bool> on_message(std::expected<StratumMsg, common::RecvError> msg) {
    if (!msg) {
      // Every sender is gone: listen on a channel of our own from now on, which stays quiet.
      auto [tx, rx] = stratum_channel();
      idle_sender_.emplace(std::move(tx));
      rx_ = std::move(rx);
      co_return true;
    }
    log->trace("Got message: {}", debug(*msg));
    if (const auto *found = std::get_if<FoundSolution>(&*msg)) {
      if (client_.connected() && !client_.job_given(found->params.job_id)) {
        log->warn("Share dropped: job {} was not given on this connection", common::debug_quote(found->params.job_id));
      } else {
        co_await client_.submit(found->params);
      }
    } else if (std::holds_alternative<Reinitialize>(*msg)) {
      log->info("Reinitializing stratum connection");
      unusable_.clear();
      waiting_for_pools_ = false;
      primary_refusals_ = 0;
      primary_refused_until_ = {};
      reconnect_now();
      co_await client_.reset_connection();
    } else {
      log->warn("Shutdown stratum thread");
      co_await client_.reset_connection();
      co_return false;
    }
    co_return true;
  }

  StratumClient &client_;
  const Timings timings_;
  asio::any_io_executor ex_;
  common::Timer reconnect_;
  common::Timer tick_;
  common::Timer probe_;
  StratumReceiver rx_;
  std::optional<StratumSender> idle_sender_;
  std::pair<common::Sender<bool>, common::Receiver<bool>> probe_results_;
  bool probing_ = false;
  std::optional<steady_clock::time_point> last_connect_;
  // Whether the current (or last) connection is to the primary entry; how often in a row the
  // primary refused or sent no work, and until when the probe leaves it alone.
  bool on_primary_ = false;
  unsigned primary_refusals_ = 0;
  common::Clock::time_point primary_refused_until_{};
  // The primary answered a probe: the client leaves for it once no share verdict is awaited, at
  // the latest at the first tick after `return_by_`.
  bool returning_ = false;
  common::Clock::time_point return_by_{};
  // Entries skipped as unusable since the last connect.
  std::set<std::string> unusable_;
  bool waiting_for_pools_ = false;
};

asio::awaitable<void> run_loop(StratumClient &client) {
  auto rx = client.take_stratum_receiver();
  if (!rx) {
    log->error("stratum client started twice");
    co_return;
  }
  Loop loop(client, co_await asio::this_coro::executor, std::move(*rx));
  co_await loop.run();
}

} // namespace

asio::awaitable<void> stratum_client_run(StratumClient &client) {
  // One strand for the loop and the connection's reader: they share the stream.
  const auto ex = co_await asio::this_coro::executor;
  try {
    co_await common::co_spawn(asio::make_strand(ex), run_loop(client), asio::use_awaitable);
  } catch (const std::exception &e) {
    log->error("stratum client failed: {}", e.what());
  }
}

} // namespace stratum
