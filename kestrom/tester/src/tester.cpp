/*
 * Runs the board test. It marks the miner as Testing, brings up the Bm1362 chains and writes one
 * register on each board. It then sends a fresh test job to every connected board at each work
 * period and checks every nonce return against the jobs sent. The loop waits on a work timer, an
 * end timer and the run's message receiver, and stops at the end timer or at a Shutdown message.
 * The send counter and the per-board job history sit behind their own locks, shared by the sender
 * and the checker, and the returned result carries no data.
 */
#include "kestrom/controller/tester/tester.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/select.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/hashing_start.hpp"
#include "log.hpp"
#include "miner_utils/data/lock_ranks.hpp"
#include "platform/path.hpp"

namespace kestrom::controller::tester {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;
using miner_utils::lib::MinerMsg;

constexpr std::uint8_t TICKET_REGISTER = 0x14;

enum class Event { Work, Message, End };

// The winner of one wait; message is filled only when event is Message.
struct Next {
  Event event = Event::End;
  std::optional<std::expected<MinerMsg, common::RecvError>> message;
};

// The first ready of the work timer, the run's messages (while open) and the end of the test;
// with `messages_first` a message waiting wins over a due timer, else the timers win.
asio::awaitable<Next> wait_next(common::Timer &work, common::Timer &end, miner_utils::lib::MinerReceiver *rx,
                                bool messages_first) {
  using common::on;
  Next next;
  if (rx == nullptr) {
    auto got = co_await common::select(on<Event::Work>(common::timer(work)), on<Event::End>(common::timer(end)));
    next.event = got.name();
  } else if (messages_first) {
    auto got = co_await common::select(on<Event::Message>(common::recv(*rx)), on<Event::Work>(common::timer(work)),
                                       on<Event::End>(common::timer(end)));
    next.event = got.name();
    if (got.is<Event::Message>()) {
      next.message = std::move(got.get<Event::Message>());
    }
  } else {
    auto got = co_await common::select(on<Event::Work>(common::timer(work)), on<Event::End>(common::timer(end)),
                                       on<Event::Message>(common::recv(*rx)));
    next.event = got.name();
    if (got.is<Event::Message>()) {
      next.message = std::move(got.get<Event::Message>());
    }
  }
  co_return next;
}

asio::awaitable<void> prepare_boards(std::shared_ptr<TesterController> ctrl) {
  const auto boards = co_await connected_hashboards(ctrl);
  for (const std::uint32_t hb : boards) {
    // The GWRITE goes to chip 0 with data 00 00 FF FF. Boards are handled one after another, each
    // is synced before the next, and the sync result is not looked at.
    hashboard::HashboardCmd cmd{hashboard::HashboardCmd::UartWriteCmds{
        {types::UartData::create(types::ChipCmd::GWRITE, 0, TICKET_REGISTER, {0x00, 0x00, 0xFF, 0xFF})}}};
    co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
    (void)co_await sync_hashboard(ctrl, hb);
  }
}

} // namespace

asio::awaitable<std::expected<std::shared_ptr<TesterController>, identifier::IdentifyError>>
tester_setup(std::shared_ptr<miner_utils::data::MinerData> data, platform::Platform platform,
             platform::BlockingExecutor blocking) {
  // An identify failure is passed up unchanged, and no controller is made.
  auto parts = co_await identifier::identify_board_psu(std::move(data), platform, blocking);
  if (!parts) {
    co_return std::unexpected(std::move(parts.error()));
  }
  co_return std::make_shared<TesterController>(std::move(*parts), std::move(platform), blocking);
}

asio::awaitable<void> send_test_work(std::shared_ptr<Controller> ctrl, Shared<std::uint64_t> counter,
                                     Shared<WorkHistory> history) {
  const auto boards = co_await connected_hashboards(ctrl);
  std::uint64_t cycle = 0;
  {
    // Takes the next cycle number and bumps the shared counter under its write lock. The lock ends
    // with this block, so every board in one call gets the same cycle and the jobs differ only by
    // the board bits.
    auto next = co_await counter->write();
    cycle = (*next)++;
  }
  // Each lock is let go before the board command: the board's task may wait on this one.
  for (const std::uint32_t hb : boards) {
    const TestWork work = test_work(cycle, hb);
    hashboard::HashboardCmd cmd{hashboard::HashboardCmd::UartWriteCmds{{test_job(work)}}};
    co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
    // The job is recorded only after it is sent. A board index beyond the history gets no record,
    // so its returns are later logged as unknown.
    auto jobs = co_await history->write();
    if (hb < jobs->size()) {
      remember_work((*jobs)[hb], work);
    }
  }
}

asio::awaitable<void> tester_check_solution(Shared<WorkHistory> history, std::uint32_t board, types::UartData ret) {
  // The read lock is held across the whole check, so send_test_work has to wait before it can
  // record jobs.
  auto jobs = co_await history->read();
  check_test_solution(*jobs, board, ret);
}

asio::awaitable<std::expected<TestResults, MinerError>> tester_run(std::shared_ptr<TesterController> ctrl,
                                                                   Shared<miner_utils::api::MinerState> state,
                                                                   miner_utils::data::FanSelect /*test*/) {
  log->warn("run_select");
  {
    // The state write lock is released at the end of this block, before the boards are brought up.
    auto s = co_await state->write();
    *s = miner_utils::api::MinerState::Testing;
  }
  (void)co_await bring_up_hashboards(ctrl, ChainFamily::Bm1362);
  co_await prepare_boards(ctrl);

  // Starts at 0, so the first send uses cycle 0 and tag 0.
  auto counter = make_shared_lock<std::uint64_t>(0, common::LockRank::alone("test work counter"));
  auto history = make_shared_lock(WorkHistory{}, common::LockRank::alone("test work history"));
  const auto executor = co_await asio::this_coro::executor;
  // The first work goes out one period after the start, not at once.
  common::Timer work_timer(executor, platform::scaled(TEST_WORK_PERIOD));
  common::Timer end_timer(executor, platform::scaled(TEST_LENGTH));

  // The guard lives until the function returns, so the receiver slot stays write-locked for the
  // whole run. With no receiver the run ends with RxMissing, after the boards were already brought
  // up and the state set to Testing.
  auto rx_slot = co_await ctrl->miner_rx->write();
  if (!rx_slot->has_value()) {
    co_return std::unexpected(MinerError(MinerError::Kind::RxMissing));
  }
  miner_utils::lib::MinerReceiver *rx = &**rx_slot;
  std::mt19937 rng(std::random_device{}());
  for (bool running = true; running;) {
    // Neither the timers nor the messages always win when both are ready.
    const bool messages_first = (rng() & 1U) != 0;
    Next next = co_await wait_next(work_timer, end_timer, rx, messages_first);
    switch (next.event) {
    case Event::Work:
      // Re-armed before sending, so the time spent sending does not push back the next send.
      work_timer.expires_after(platform::scaled(TEST_WORK_PERIOD));
      co_await send_test_work(ctrl, counter, history);
      break;
    case Event::End: running = false; break;
    case Event::Message:
      // A receive error closes the message source for good; later waits use only the timers.
      if (!*next.message) {
        rx = nullptr; // every sender is gone: only the timers are left
      } else if (auto *solution = std::get_if<miner_utils::lib::Solution>(&**next.message)) {
        co_await tester_check_solution(history, solution->board, std::move(solution->nonce));
      } else if (std::holds_alternative<miner_utils::lib::Shutdown>(**next.message)) {
        running = false;
      }
      // Every other message kind, such as NewWork or a tuning request, is dropped without any
      // reply.
      break;
    }
  }
  log->warn("run_select done");
  // The same empty result is returned however the loop ended.
  co_return TestResults{miner_utils::api::TestResultData{}};
}

} // namespace kestrom::controller::tester
