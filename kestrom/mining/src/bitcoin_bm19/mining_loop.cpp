#include "kestrom/controller/miner/bitcoin_bm19/mining_loop.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/select.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/hashing_start.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_handling.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/work_distribution.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/run_checks.hpp"
#include "kestrom/controller/rx_queue.hpp"
#include "kestrom/controller/shutdown.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "kestrom/controller/task_set.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;
using miner_utils::api::MinerState;
using miner_utils::lib::MinerMsg;
using CheckOutcome = std::expected<void, MinerError>;
using Tuning = TaskSet<bool>;
using Checks = TaskSet<CheckOutcome>;

constexpr std::uint32_t MIN_EXTRANONCE2_SIZE = 2;

// A tuning task's body; the answer it gave, kept for its requester.
asio::awaitable<bool> tuning(asio::awaitable<void> task, common::Receiver<bool> answer) {
  co_await std::move(task);
  auto got = answer.try_recv();
  co_return got.has_value() && *got;
}

asio::awaitable<CheckOutcome> psu_stats_check(std::shared_ptr<Controller> ctrl) {
  co_await update_psu_stats(std::move(ctrl));
  co_return CheckOutcome();
}

// What wakes the loop.
enum class Source : std::uint8_t { TuningDone, CheckDone, Work, Temperature, NewWork, Power, Channel };

// What one wait or look found.
struct Ready {
  Source source;
  std::optional<Tuning::Finished> tuned;
  std::optional<Checks::Finished> checked;
  std::optional<MinerMsg> msg;
};

class MiningLoop {
public:
  MiningLoop(std::shared_ptr<MinerController> ctrl, RunState state, const asio::any_io_executor &executor,
             LoopTimings timings)
      : ctrl_(std::move(ctrl)), state_(std::move(state)), executor_(executor), timings_(timings),
        last_new_work_(common::Clock::now()), work_(executor, timings.work),
        temperature_(executor, timings.temperature), new_work_(executor, timings.new_work),
        power_(executor, timings.power) {}

  asio::awaitable<CheckOutcome> serve(miner_utils::lib::MinerReceiver &rx) {
    // Boards lost by the start sequence are its business; from here on a lost board ends the run.
    boards_seen_ = ctrl_->boards_left.read([](const std::vector<BoardLeft> &all) { return all.size(); });
    for (;;) {
      auto ready = co_await next_ready(rx);
      if (!ready) {
        continue; // the channel closed: it leaves the select
      }
      auto ended = co_await handle(std::move(*ready));
      if (ended) {
        co_return std::move(*ended);
      }
      if (auto lost = board_lost()) {
        co_return std::move(*lost);
      }
    }
  }

  // Stops what the loop started and waits for it, bounded.
  asio::awaitable<void> finish() {
    tuning_.cancel_all();
    checks_.cancel_all();
    // One limit for both sets: the run's tear-down, and with it the supply, waits for this.
    const auto deadline = common::Clock::now() + platform::scaled(LOOP_TASKS_END_LIMIT);
    const auto tuning_left = co_await tuning_.drain(platform::scaled(LOOP_TASKS_END_LIMIT));
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - common::Clock::now());
    const auto left = tuning_left + co_await checks_.drain(std::max(rest, std::chrono::milliseconds(0)));
    if (left > 0) {
      log->error("{} task(s) of the run did not end in time", left);
    }
    if (nonces_.withheld > 0) {
      log->warn("{} nonce(s) withheld: the pool granted no usable version mask", nonces_.withheld);
    }
  }

private:
  // A board that left since the loop began: still powered, its temperatures no longer watched.
  std::optional<CheckOutcome> board_lost() {
    auto left = ctrl_->boards_left.read([this](const std::vector<BoardLeft> &all) -> std::optional<BoardLeft> {
      return all.size() > boards_seen_ ? std::optional<BoardLeft>(all[boards_seen_]) : std::nullopt;
    });
    if (!left) {
      return std::nullopt;
    }
    log->error("hb{} left the run: {}", left->board, left->why);
    return std::unexpected(MinerError(MinerError::Kind::SyncHbError));
  }

  // Waits for a source, looked for from a random start so no busy source holds back the others;
  // none when the channel closed.
  asio::awaitable<std::optional<Ready>> next_ready(miner_utils::lib::MinerReceiver &rx) {
    using common::on;
    if (channel_closed_) {
      auto got = co_await common::select_fair(
          on<Source::TuningDone>(common::recv(tuning_.finished())),
          on<Source::CheckDone>(common::recv(checks_.finished())), on<Source::Work>(common::timer(work_)),
          on<Source::Temperature>(common::timer(temperature_)), on<Source::NewWork>(common::timer(new_work_)),
          on<Source::Power>(common::timer(power_)));
      co_return from_select(std::move(got));
    }
    auto got = co_await common::select_fair(
        on<Source::TuningDone>(common::recv(tuning_.finished())),
        on<Source::CheckDone>(common::recv(checks_.finished())), on<Source::Work>(common::timer(work_)),
        on<Source::Temperature>(common::timer(temperature_)), on<Source::NewWork>(common::timer(new_work_)),
        on<Source::Power>(common::timer(power_)), on<Source::Channel>(common::recv(rx)));
    if (got.template is<Source::Channel>()) {
      auto &msg = got.template get<Source::Channel>();
      if (!msg) {
        channel_closed_ = true;
        co_return std::nullopt;
      }
      co_return Ready{Source::Channel, std::nullopt, std::nullopt, std::move(*msg)};
    }
    co_return from_select(std::move(got));
  }

  // Every source but the channel.
  template <typename Got> static std::optional<Ready> from_select(Got got) {
    switch (got.name()) {
    case Source::TuningDone: {
      auto &done = got.template get<Source::TuningDone>();
      return done ? std::optional<Ready>(Ready{Source::TuningDone, std::move(*done), std::nullopt, std::nullopt})
                  : std::nullopt;
    }
    case Source::CheckDone: {
      auto &done = got.template get<Source::CheckDone>();
      return done ? std::optional<Ready>(Ready{Source::CheckDone, std::nullopt, std::move(*done), std::nullopt})
                  : std::nullopt;
    }
    case Source::Work:
    case Source::Temperature:
    case Source::NewWork:
    case Source::Power: return Ready{got.name(), std::nullopt, std::nullopt, std::nullopt};
    case Source::Channel: break;
    }
    return std::nullopt;
  }

  // Serves one source; the loop's end when it ends the loop.
  asio::awaitable<std::optional<CheckOutcome>> handle(Ready ready) {
    switch (ready.source) {
    case Source::TuningDone: co_await tuning_done(*ready.tuned); break;
    case Source::CheckDone: {
      checks_.take(*ready.checked);
      const auto &done = *ready.checked;
      if (done.end != TaskEnd::Ok) {
        log_abnormal_end("check", done);
      } else if (done.value && !*done.value) {
        co_return *done.value;
      }
      break;
    }
    case Source::Work:
      rearm(work_, timings_.work);
      if (template_) {
        co_await distribute_work(ctrl_, job_counter_, *template_, jobs_.current);
      }
      break;
    case Source::Temperature:
      rearm(temperature_, timings_.temperature);
      checks_.spawn(executor_, check_shutdown_temp(ctrl_));
      break;
    case Source::NewWork:
      rearm(new_work_, timings_.new_work);
      checks_.spawn(executor_, check_new_work(last_new_work_));
      break;
    case Source::Power:
      rearm(power_, timings_.power);
      checks_.spawn(executor_, psu_stats_check(ctrl_));
      break;
    case Source::Channel: co_return co_await handle_message(std::move(*ready.msg));
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<CheckOutcome>> handle_message(MinerMsg msg) {
    if (log->should_log(spdlog::level::trace)) {
      log->trace("Got message: {}", miner_utils::lib::debug(msg));
    }
    if (auto *work = std::get_if<miner_utils::lib::NewWork>(&msg)) {
      new_work(*work);
    } else if (std::holds_alternative<miner_utils::lib::ClearWork>(msg)) {
      // The pool connection that gave the work has ended: no share of it could be sent any more.
      template_.reset();
      jobs_.retire();
    } else if (auto *difficulty = std::get_if<miner_utils::lib::NewDifficulty>(&msg)) {
      co_await set_difficulty(ctrl_, difficulty->params.difficulty);
    } else if (auto *mask = std::get_if<miner_utils::lib::NewVersionMask>(&msg)) {
      auto held = co_await ctrl_->version_mask->write();
      *held = VersionMask{mask->mask, mask->shift};
    } else if (auto *solution = std::get_if<miner_utils::lib::Solution>(&msg)) {
      co_await handle_nonce(ctrl_, solution->board, std::move(solution->nonce), jobs_, nonces_);
    } else if (auto *change = std::get_if<miner_utils::lib::ChangeClksAndVoltages>(&msg)) {
      const bool clocks_only = change->clocks_only;
      auto make = [this, clocks_only](miner_utils::lib::ReplySender answer) {
        return change_clks_task(state_, ctrl_, std::move(answer), clocks_only);
      };
      co_await start_tuning(std::move(change->reply), std::move(make));
    } else if (auto *chips = std::get_if<miner_utils::lib::ChangeChipClks>(&msg)) {
      auto make = [this](miner_utils::lib::ReplySender answer) {
        return change_chip_clks_task(state_, ctrl_, std::move(answer));
      };
      co_await start_tuning(std::move(chips->reply), std::move(make));
    } else if (auto *voltage = std::get_if<miner_utils::lib::ChangeVoltage>(&msg)) {
      auto make = [this](miner_utils::lib::ReplySender answer) {
        return change_voltage_task(state_, ctrl_, std::move(answer));
      };
      co_await start_tuning(std::move(voltage->reply), std::move(make));
    } else {
      co_return CheckOutcome();
    }
    co_return std::nullopt;
  }

  template <typename Done> static void log_abnormal_end(std::string_view kind, const Done &done) {
    if (done.end == TaskEnd::Panicked) {
      log->error("{} task {} panicked: {}", kind, done.id, done.thrown);
    } else {
      log->error("{} task {} was cancelled", kind, done.id);
    }
  }

  // The requester hears the task's answer only now that the task is collected, so that a request
  // it sends on that answer finds no task pending. A task that did not end normally never put
  // back the state it found, and answers nothing.
  asio::awaitable<void> tuning_done(const Tuning::Finished &done) {
    tuning_.take(done);
    auto reply = std::exchange(tuning_reply_, std::nullopt);
    if (done.end == TaskEnd::Ok) {
      if (reply && done.value && *done.value) {
        (void)reply->try_send(true);
      }
      co_return;
    }
    log_abnormal_end("tuning", done);
    auto held = co_await state_->write();
    if (*held == MinerState::Tuning) {
      *held = MinerState::Mining;
    }
  }

  // Starts the task `make(reply)` makes, unless another tuning task is pending: a refused request
  // drops its reply sender unanswered.
  template <typename Make> asio::awaitable<void> start_tuning(miner_utils::lib::ReplySender reply, Make make) {
    while (auto finished = tuning_.finished().try_recv()) {
      co_await tuning_done(*finished);
    }
    if (!tuning_.empty()) {
      co_return;
    }
    auto [answer_tx, answer_rx] = miner_utils::lib::reply_channel();
    tuning_reply_.emplace(std::move(reply));
    tuning_.spawn(executor_, tuning(make(std::move(answer_tx)), std::move(answer_rx)));
  }

  void new_work(const miner_utils::lib::NewWork &work) {
    last_new_work_ = common::Clock::now();
    auto parsed = parse_notify_work(work.params, work.extranonce1, work.extranonce2_size);
    if (!parsed) {
      log->error("Bad notify params -> {}", parsed.error());
      return;
    }
    if (parsed->extranonce2_size < MIN_EXTRANONCE2_SIZE && !warned_extranonce2_) {
      warned_extranonce2_ = true;
      log->warn("extranonce2 size {} repeats work between boards and passes", parsed->extranonce2_size);
    }
    if (parsed->clean_job) {
      jobs_.rotate();
      work_.expires_at(common::Clock::now());
    }
    template_ = std::move(*parsed);
  }

  static void rearm(common::Timer &timer, std::chrono::milliseconds period) { timer.expires_after(period); }

  std::shared_ptr<MinerController> ctrl_;
  RunState state_;
  asio::any_io_executor executor_;
  LoopTimings timings_;
  miner_utils::data::Instant last_new_work_;
  std::optional<JobTemplate> template_;
  std::uint32_t job_counter_ = 0;
  JobTables jobs_;
  NonceContext nonces_;
  common::Timer work_;
  common::Timer temperature_;
  common::Timer new_work_;
  common::Timer power_;
  Tuning tuning_;
  std::optional<miner_utils::lib::ReplySender> tuning_reply_; // the pending tuning task's requester
  Checks checks_;
  bool channel_closed_ = false;
  bool warned_extranonce2_ = false;
  std::size_t boards_seen_ = 0;
};

// Boards that failed their bring-up leave the run; false when none is left.
asio::awaitable<bool> keep_brought_up(const std::shared_ptr<MinerController> &ctrl, const BringUpResults &results) {
  for (std::uint32_t hb = 0; hb < results.size(); ++hb) {
    const auto &outcome = results[hb];
    if (outcome && !*outcome) {
      log->error("hb{} failed its bring-up and leaves the run: {}", hb, outcome->error());
      co_await retire_hashboard(ctrl, hb);
    }
  }
  const auto left = co_await connected_hashboards(ctrl);
  co_return !left.empty();
}

// The start sequence, then the loop for as long as it serves; `loop` holds it once it is made.
asio::awaitable<CheckOutcome> start_and_serve(const std::shared_ptr<MinerController> &ctrl, const RunState &state,
                                              ChainFamily family, LoopTimings timings,
                                              std::optional<MiningLoop> &loop) {
  const auto brought_up = co_await bring_up_hashboards(ctrl, family);
  const bool any_left = co_await keep_brought_up(ctrl, brought_up);
  if (!any_left) {
    co_return std::unexpected(MinerError(MinerError::Kind::NoHashboardsConnected));
  }
  if (auto drained = co_await drain_messages(ctrl); !drained) {
    co_return std::unexpected(std::move(drained.error()));
  }
  stratum::StratumMsg reconnect{stratum::Reinitialize{}};
  co_await send_msg_to_stratum(ctrl, std::move(reconnect));
  const auto executor = co_await asio::this_coro::executor;
  loop.emplace(ctrl, state, executor, timings);
  {
    auto held = co_await state->write();
    *held = MinerState::Mining;
  }
  auto rx = co_await ctrl->miner_rx->write();
  if (!*rx) {
    co_return std::unexpected(MinerError(MinerError::Kind::RxMissing));
  }
  co_return co_await loop->serve(**rx);
}

// Nobody reads the channel once the loop has returned, however it ended: a sender waiting for room
// (a board task, the pool client) must not wait for ever.
asio::awaitable<void> close_miner_channel(const MinerController &ctrl) {
  auto rx = co_await ctrl.miner_rx->write();
  if (*rx) {
    (**rx).close();
  }
}

} // namespace

LoopTimings scaled_loop_timings() {
  const LoopTimings board;
  return LoopTimings{platform::scaled(board.work), platform::scaled(board.temperature),
                     platform::scaled(board.new_work), platform::scaled(board.power)};
}

asio::awaitable<CheckOutcome> mining_loop(std::shared_ptr<MinerController> ctrl, RunState state, ChainFamily family,
                                          LoopTimings timings) {
  std::optional<MiningLoop> loop;
  std::optional<CheckOutcome> ended;
  std::exception_ptr thrown;
  try {
    ended = co_await start_and_serve(ctrl, state, family, timings, loop);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await close_miner_channel(*ctrl);
  // Whatever ended the loop, its tasks are stopped before the tear-down.
  if (loop) {
    co_await loop->finish();
  }
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  co_return std::move(*ended);
}

} // namespace kestrom::controller::miner::bitcoin_bm19
