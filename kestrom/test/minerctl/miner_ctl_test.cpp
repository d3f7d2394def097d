/*
 * Checks the run supervisor, MinerCtl, against a fake start sequence instead of the real hardware
 * start. Each test builds a MinerCtl whose RunStart is fake_start, which spawns fake_run_task and
 * hands the supervisor that task's request channel, join handle and alive watch. The fake run
 * reports a start and an end on the status channel, records the index of each MinerMsg it gets,
 * and answers tuning requests. Tests drive the supervisor on the test Runner and then read the
 * shared cells, the status receivers, the log capture and FakeRuns.
 */
#include "kestrom/api/supervisor.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "../support/store.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::minerctl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using miner_utils::api::MinerError;
using miner_utils::lib::MinerMsg;
using spdlog::level::level_enum;
using test_support::Runner;

// A stand-in for the start sequence: spawns a run task that reports like a real one, answers the
// tuning requests, and ends on Shutdown or when the test lets it go.
struct FakeRuns {
  // Counts every call of fake_start, including calls that fail.
  unsigned starts = 0;
  // When set, each start returns this error before it spawns anything.
  std::optional<StartError> fail;
  // When false, change requests are recorded but never replied to.
  bool answer_changes = true;
  std::vector<std::size_t> requests; // MinerMsg alternatives received
  // Replaced at each start; sending on it, or dropping it, ends the current fake run.
  std::optional<common::Sender<bool>> let_go;
};

// Tags for the two channels the fake run selects between.
enum class Wake { Request, LetGo };

asio::awaitable<void> fake_run_task(RunStatusSender status, miner_utils::lib::MinerReceiver rx,
                                    common::Receiver<bool> gate, AliveToken token, std::shared_ptr<FakeRuns> runs) {
  // A default RunStatus is what the tests read back as RUN_STARTED.
  RunStatus started;
  (void)co_await status.send(std::move(started));
  for (;;) {
    auto got = co_await common::select(common::on<Wake::Request>(common::recv(rx)),
                                       common::on<Wake::LetGo>(common::recv(gate)));
    // Any event on the gate ends the run: a value, or its sender going.
    if (got.is<Wake::LetGo>()) {
      break;
    }
    auto &msg = got.get<Wake::Request>();
    // An empty message means the supervisor's sender closed, so the run ends as a real one would
    // with nobody left to talk to.
    if (!msg) {
      break;
    }
    // The index is recorded before the Shutdown check, so a stop shows up as index 8 in the tests.
    runs->requests.push_back(msg->index());
    if (std::holds_alternative<miner_utils::lib::Shutdown>(*msg)) {
      break;
    }
    auto reply = [&](auto &request) {
      // Only messages with a reply field are answered; the rest are recorded and skipped.
      if constexpr (requires { request.reply; }) {
        if (runs->answer_changes) {
          (void)request.reply.try_send(true);
        }
      }
    };
    std::visit(reply, *msg);
  }
  // An ended status with an empty RunOutcome is read as RUN_ENDED_OK, and it is sent before the
  // token is released.
  RunStatus ended{RunOutcome{}};
  (void)co_await status.send(std::move(ended));
  token.release();
}

asio::awaitable<StartResult> fake_start(std::shared_ptr<FakeRuns> runs, MinerCtl &ctl, std::optional<FanSelect> test) {
  // Counted before the fail check, so a failed start still counts.
  ++runs->starts;
  if (runs->fail) {
    co_return std::unexpected(*runs->fail);
  }
  auto [tx, rx] = miner_utils::lib::miner_channel();
  // Capacity 1, so one try_send from the test always fits.
  auto [gate_tx, gate_rx] = common::channel<bool>(1);
  runs->let_go = std::move(gate_tx);
  AliveToken token;
  // The watch is taken before the token moves into the task, so the supervisor can watch it.
  const auto watch = token.watch();
  const auto executor = co_await asio::this_coro::executor;
  auto handle = controller::JoinHandle::spawn(
      executor, {"miner_ctl_test", "fake run"},
      fake_run_task(ctl.miner_status_tx, std::move(rx), std::move(gate_rx), std::move(token), runs));
  // A test run is tracked as the tester, which current_process reports as TesterRunning instead of
  // MinerRunning.
  if (test) {
    ctl.track_tester(std::move(handle), watch);
  } else {
    ctl.track_miner(std::move(handle), watch);
  }
  // Set last, after the run task is already spawned, so the supervisor only sends to a run it
  // tracks.
  ctl.miner_tx = std::move(tx);
  co_return StartResult{};
}

class MinerCtlTest : public ::testing::Test {
protected:
  // The receivers stay in the fixture so the run's status sends can be read with runner_.next.
  MinerCtl make() {
    auto [status_tx, status_rx] = common::channel<RunStatus>(10);
    auto [test_tx, test_rx] = common::channel<TestStatus>(10);
    status_rx_.emplace(std::move(status_rx));
    test_rx_.emplace(std::move(test_rx));
    return MinerCtl({}, store_, requests_, cells_, std::move(status_tx), std::move(test_tx), fake_run_start());
  }

  RunStart fake_run_start() {
    return [runs = runs_](MinerCtl &ctl, std::optional<FanSelect> test) { return fake_start(runs, ctl, test); };
  }

  MinerState state() { return runner_.run(read(cells_.state)); }
  bool autostart() { return runner_.run(read(cells_.autostart)); }
  template <typename T> static asio::awaitable<T> read(Cell<T> cell) { co_return *co_await cell->read(); }
  // Moves the receiver out under the cell's write lock, so the test reads the same channel the API
  // context would.
  template <typename T> static asio::awaitable<std::optional<T>> read_receiver(Cell<std::optional<T>> cell) {
    auto held = co_await cell->write();
    co_return std::move(*held);
  }

  // Declared first so the scratch root exists before every other member and is torn down last.
  sim::ScratchRoot root_; // the hardware configuration is read at every start
  Runner runner_;
  std::shared_ptr<miner_utils::data::MinerData> store_ = test_support::make_store();
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(1, 4);
  SharedCells cells_;
  std::shared_ptr<FakeRuns> runs_ = std::make_shared<FakeRuns>();
  std::optional<common::Receiver<RunStatus>> status_rx_;
  std::optional<common::Receiver<TestStatus>> test_rx_;
};

TEST_F(MinerCtlTest, StopWithNothingStarted) {
  MinerCtl ctl = make();
  runner_.run(store(cells_.autostart, true));
  runner_.run(store(cells_.state, MinerState::Mining));
  sim::LogCapture log("kestrom::minerctl");
  runner_.run(ctl.stop_miner());
  // With no run, a stop clears autostart but leaves the state as it was, and it logs nothing at
  // debug level.
  EXPECT_FALSE(autostart());
  EXPECT_EQ(state(), MinerState::Mining);
  EXPECT_EQ(log.texts(level_enum::info), std::vector<std::string>{"Stopping miner"});
  EXPECT_TRUE(log.texts(level_enum::debug).empty());
  EXPECT_EQ(runner_.run(ctl.current_process()), MinerCtlError::NotRunning);
}

TEST_F(MinerCtlTest, StartRunsUntilStopped) {
  MinerCtl ctl = make();
  sim::LogCapture log("kestrom::minerctl");
  ASSERT_TRUE(runner_.run(ctl.start_miner()));
  // The fake run never stores Mining, so the state stays at Initializing, the value start_miner
  // sets.
  EXPECT_EQ(state(), MinerState::Initializing);
  EXPECT_EQ(number(*runner_.next(*status_rx_)), RUN_STARTED);
  EXPECT_TRUE(runner_.run(ctl.is_miner_running()));
  EXPECT_EQ(runner_.run(ctl.current_process()), MinerCtlError::MinerRunning);

  runner_.run(ctl.stop_miner());
  EXPECT_EQ(runs_->requests, std::vector<std::size_t>{8}); // Shutdown
  EXPECT_EQ(number(*runner_.next(*status_rx_)), RUN_ENDED_OK);
  EXPECT_EQ(state(), MinerState::Idling);
  EXPECT_FALSE(runner_.run(ctl.is_miner_running()));
  EXPECT_EQ(log.texts(level_enum::info), (std::vector<std::string>{"Starting miner", "Stopping miner"}));
}

TEST_F(MinerCtlTest, StopAfterTheRunEndedOnItsOwn) {
  MinerCtl ctl = make();
  ASSERT_TRUE(runner_.run(ctl.start_miner()));
  (void)runs_->let_go->try_send(true);
  ASSERT_TRUE(runner_.run_until([&ctl] { return ctl.miner_tx->is_closed(); })) << "the run ended";
  // Mining is stored so the check below shows the stop itself sets Idling.
  runner_.run(store(cells_.state, MinerState::Mining));
  sim::LogCapture log("kestrom::minerctl");
  runner_.run(ctl.stop_miner());
  EXPECT_EQ(log.texts(level_enum::debug),
            std::vector<std::string>{"Send message to miner: sending on a closed channel"});
  EXPECT_EQ(state(), MinerState::Idling);
  // The Shutdown was never delivered, because the channel was already closed.
  EXPECT_TRUE(runs_->requests.empty());
}

TEST_F(MinerCtlTest, ATestRunCountsAsRunning) {
  MinerCtl ctl = make();
  ASSERT_TRUE(runner_.run(ctl.start_tester(FanSelect{3})));
  EXPECT_TRUE(runner_.run(ctl.is_miner_running()));
  EXPECT_EQ(runner_.run(ctl.current_process()), MinerCtlError::TesterRunning);
  runner_.run(ctl.stop_miner());
  EXPECT_EQ(runner_.run(ctl.current_process()), MinerCtlError::NotRunning);
}

TEST_F(MinerCtlTest, RestartWhoseStartFails) {
  MinerCtl ctl = make();
  // Restart's stop sets autostart, and the failed start then leaves it set.
  runs_->fail = StartError{MinerError(MinerError::Kind::NoHashboardsConnected)};
  const auto result = runner_.run(ctl.restart_miner());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().miner_error(), nullptr);
  EXPECT_EQ(fmt::format("{}", result.error()), "there is no hashboard connected");
  EXPECT_TRUE(autostart());
  // Nothing runs after the failed start: the machine is idle, not initialising.
  EXPECT_EQ(state(), MinerState::Idling);
}

// A start holds the supervisor while it waits for its run's answers; a shutdown needs the
// supervisor to switch the run off, so the wait ends once the daemon shuts down.
TEST_F(MinerCtlTest, AChangeStopsWaitingForTheRunOnceTheDaemonShutsDown) {
  MinerCtl ctl = make();
  // A run that does not answer yet: the request waits in its channel.
  auto [tx, rx] = miner_utils::lib::miner_channel();
  // The receiver stays alive but is never read, so the change request waits for a reply that never
  // comes.
  ctl.miner_tx = std::move(tx);
  bool returned = false;
  runner_.spawn("change", [&]() -> asio::awaitable<void> {
    co_await ctl.send_change_clks_and_voltages(false);
    returned = true;
  });
  // 300ms without a return shows the wait does not end on its own.
  runner_.run_for(300ms);
  EXPECT_FALSE(returned);
  // The shutdown flag alone ends the wait.
  cells_.shutting_down->store(true);
  EXPECT_TRUE(runner_.run_until([&] { return returned; }));
}

// A store whose board 0 has a recorded nonce time for chip 0.
asio::awaitable<void> record_nonce(std::shared_ptr<miner_utils::data::MinerData> data) {
  // Board 0 gets fresh statistics before a nonce time is pushed for its chip 0.
  auto stats = data->init_board_stats(0, 2, 0, 1.0F);
  {
    auto boards = co_await data->boards.write();
    (*boards)[0] = std::move(stats);
  }
  co_await data->push_chip_nonce_time(0, 0);
}

asio::awaitable<std::size_t> nonce_times(std::shared_ptr<miner_utils::data::MinerData> data) {
  auto boards = co_await data->boards.read();
  // The count of nonce times held for board 0, chip 0.
  co_return (*boards)[0]->chip_nonce_times[0].size();
}

TEST_F(MinerCtlTest, ChangeRequestsClearTheChipStatistics) {
  MinerCtl ctl = make();
  sim::LogCapture log("kestrom::minerctl");

  runner_.run(record_nonce(store_));
  // Even with no run, the change clears the recorded nonce times.
  runner_.run(ctl.send_change_voltage()); // no run ever started: nothing sent, nothing waited for
  EXPECT_EQ(runner_.run(nonce_times(store_)), 0U);

  ASSERT_TRUE(runner_.run(ctl.start_miner()));
  runner_.run(record_nonce(store_));
  runner_.run(ctl.send_change_clks_and_voltages(true));
  runner_.run(ctl.send_change_chip_clks());
  // One message per change, indices 5 and 6.
  EXPECT_EQ(runs_->requests, (std::vector<std::size_t>{5, 6}));
  EXPECT_EQ(runner_.run(nonce_times(store_)), 0U);
  EXPECT_TRUE(log.texts(level_enum::warn).empty());

  runner_.run(ctl.stop_miner()); // the run's receiver is gone now
  runner_.run(record_nonce(store_));
  runner_.run(ctl.send_change_voltage());
  // After the stop, the send fails with Disconnected and only logs a warning; the statistics are
  // still cleared.
  EXPECT_EQ(log.texts(level_enum::warn), std::vector<std::string>{"channel error: Disconnected"});
  EXPECT_EQ(runner_.run(nonce_times(store_)), 0U);
}

TEST_F(MinerCtlTest, ReinitialisesThePoolClient) {
  MinerCtl ctl = make();
  // With stratum_tx empty this returns without sending or logging.
  runner_.run(ctl.reinit_stratum()); // no client: nothing happens
  auto [tx, rx] = stratum::stratum_channel();
  ctl.stratum_tx = tx;
  runner_.run(ctl.reinit_stratum());
  const auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<stratum::Reinitialize>(*got));

  { auto gone = std::move(rx); }
  sim::LogCapture log("kestrom::minerctl");
  runner_.run(ctl.reinit_stratum());
  EXPECT_EQ(log.texts(level_enum::warn),
            std::vector<std::string>{
                "sending Reinitialize message to stratum failed with error: sending on a closed channel"});
  runner_.run(ctl.stop_miner());
  // The stop drops the pool client sender.
  EXPECT_FALSE(ctl.stratum_tx);
}

TEST_F(MinerCtlTest, WorksOnTheApiContextsCellsAndChannels) {
  const api::ApiServices services{runner_.io().get_executor(), requests_, nullptr, nullptr};
  auto made = api::new_api_context(services, {}, store_, {});
  // The MinerCtl is built on the context's own cells and channels, so its state shows up through
  // made.ctx.
  const auto locked = api::make_miner_ctl(made, fake_run_start());
  auto start = [](Cell<MinerCtl> ctl) -> asio::awaitable<StartResult> {
    auto held = co_await ctl->write();
    co_return co_await held->start_miner();
  };
  ASSERT_TRUE(runner_.run(start(locked)));
  EXPECT_EQ(runner_.run(read(made.ctx.miner_state)), MinerState::Initializing);
  auto status_rx = std::move(*runner_.run(read_receiver(made.ctx.run_status_rx)));
  EXPECT_EQ(number(*runner_.next(status_rx)), RUN_STARTED);
  // try_write succeeds here because no other task holds the supervisor.
  runner_.run(locked->try_write().value()->stop_miner());
  EXPECT_EQ(runner_.run(read(made.ctx.miner_state)), MinerState::Idling);
}

} // namespace
} // namespace kestrom::minerctl
