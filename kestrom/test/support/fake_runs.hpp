#pragma once
// A stand-in for the run start sequence, for tests of the supervisor's callers: a mining start
// spawns a run task that reports as a real run does (started, then how it ended), answers the
// tuning requests and ends on Shutdown or when the test ends it; a test start reports its result
// and returns when the test is over, as the real one does.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"

namespace kestrom::test_support {

struct FakeRuns {
  unsigned mining_starts = 0;
  unsigned test_starts = 0;
  // The next start fails with this.
  std::optional<minerctl::StartError> fail;
  // While set, a start waits for a message here before it reads the global configuration, as
  // the real start does while it holds the supervisor.
  std::optional<common::Receiver<bool>> start_gate;
  // MinerMsg alternatives the running miner received.
  std::vector<std::size_t> requests;
  // What a test run reports.
  minerctl::TestStatus test_result = minerctl::TestResults{};
  // Ends the running miner with this outcome.
  std::optional<common::Sender<minerctl::RunOutcome>> end_run;
  // The running miner's pool client.
  std::optional<stratum::StratumReceiver> stratum_rx;
};

enum class FakeRunWake { Message, End };

inline boost::asio::awaitable<void> fake_run_task(minerctl::RunStatusSender status, miner_utils::lib::MinerReceiver rx,
                                                  common::Receiver<minerctl::RunOutcome> end,
                                                  minerctl::AliveToken token, std::shared_ptr<FakeRuns> runs) {
  minerctl::RunStatus started;
  (void)co_await status.send(std::move(started));
  minerctl::RunOutcome outcome;
  for (;;) {
    auto got = co_await common::select(common::on<FakeRunWake::Message>(common::recv(rx)),
                                       common::on<FakeRunWake::End>(common::recv(end)));
    if (got.is<FakeRunWake::End>()) {
      if (auto &ended = got.get<FakeRunWake::End>()) {
        outcome = *ended;
      }
      break;
    }
    auto &msg = got.get<FakeRunWake::Message>();
    if (!msg || std::holds_alternative<miner_utils::lib::Shutdown>(*msg)) {
      break;
    }
    runs->requests.push_back(msg->index());
    auto reply = [](auto &request) {
      if constexpr (requires { request.reply; }) {
        (void)request.reply.try_send(true);
      }
    };
    std::visit(reply, *msg);
  }
  minerctl::RunStatus ended{outcome};
  (void)co_await status.send(std::move(ended));
  token.release();
}

inline boost::asio::awaitable<minerctl::StartResult> fake_start(std::shared_ptr<FakeRuns> runs, minerctl::MinerCtl &ctl,
                                                                std::optional<minerctl::FanSelect> test) {
  if (runs->start_gate) {
    (void)co_await runs->start_gate->recv();
  }
  { auto global = co_await ctl.data->global_config.write(); }
  if (auto fail = std::exchange(runs->fail, std::nullopt)) {
    co_return std::unexpected(*fail);
  }
  if (test) {
    ++runs->test_starts;
    minerctl::TestStatusSender status = ctl.tester_status_tx;
    minerctl::TestStatus started = minerctl::TestNoResult{};
    (void)co_await status.send(std::move(started));
    minerctl::TestStatus result = runs->test_result;
    (void)co_await status.send(std::move(result));
    co_return minerctl::StartResult{};
  }
  ++runs->mining_starts;
  auto [tx, rx] = miner_utils::lib::miner_channel();
  auto [end_tx, end_rx] = common::channel<minerctl::RunOutcome>(1);
  auto [stratum_tx, stratum_rx] = stratum::stratum_channel();
  runs->end_run = std::move(end_tx);
  runs->stratum_rx = std::move(stratum_rx);
  minerctl::AliveToken token;
  const auto watch = token.watch();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto handle = controller::JoinHandle::spawn(
      executor, {"fake_runs", "fake run"},
      fake_run_task(ctl.miner_status_tx, std::move(rx), std::move(end_rx), std::move(token), runs));
  ctl.track_miner(std::move(handle), watch);
  ctl.miner_tx = std::move(tx);
  ctl.stratum_tx = std::move(stratum_tx);
  {
    auto state = co_await ctl.state->write();
    *state = miner_utils::api::MinerState::Mining;
  }
  co_return minerctl::StartResult{};
}

inline minerctl::RunStart fake_run_start(std::shared_ptr<FakeRuns> runs) {
  return
      [runs](minerctl::MinerCtl &ctl, std::optional<minerctl::FanSelect> test) { return fake_start(runs, ctl, test); };
}

} // namespace kestrom::test_support
