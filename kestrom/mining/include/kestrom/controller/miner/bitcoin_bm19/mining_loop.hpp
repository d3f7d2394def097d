#pragma once
// The loop of a mining run. Log target
// kestrom::controller::miner::bitcoin_bm19.
//
// Start: the boards brought to hashing (a board that failed its bring-up is logged at error, "hb<i>
// failed its bring-up and leaves the run: <error>", and retired, so it gets no work; with no board
// left the loop ends with NoHashboardsConnected), the messages that waited discarded (a Shutdown among them
// ends the loop with InitializationShutdown), the pool client asked to reconnect, the run state
// set to Mining. Then one source is served at a time, from a random start among the seven:
//
// | source               | serving it                                                         |
// |----------------------|--------------------------------------------------------------------|
// | a tuning task ended  | collected; its requester then gets the task's answer               |
// | a check task ended   | its error ends the loop                                            |
// | work timer, 2 s      | a distribution pass with the stored template                       |
// | temperature, 15 s    | a check_shutdown_temp task                                         |
// | new work, 300 s      | a check_new_work task                                              |
// | power, 30 s          | an update_psu_stats task                                           |
// | the MinerMsg channel | the message (a closed channel leaves the select for good)          |
//
// A board that leaves the run once the start sequence is over (its task no longer takes commands)
// ends the loop with SyncHbError after the error "hb<i> left the run: <why>": the board is still
// powered and its temperatures are no longer watched.
//
// At most one tuning task runs: a request while one is pending is refused (its reply closed
// unanswered). A task that has ended is collected before a request is refused, and its requester
// is answered only once it is collected, so that a request sent on that answer is taken.
//
// A tuning or check task that throws or is cancelled is logged at error ("<tuning|check> task <id>
// panicked: <what>" / "... was cancelled"); after a tuning task the state reads Mining again.
//
// A notify whose header would not be 80 bytes is refused like one that does not parse ("Bad
// notify params -> ..."); an extranonce2 size below 2 repeats work and is warned of once. At the
// end, however the loop ended (an exception too), tuning and check tasks still running are
// cancelled and awaited, together at most LOOP_TASKS_END_LIMIT; one that ignores its cancellation
// is left to end on its own (error "<n> task(s) of the run did not end in time").

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/tuning_tasks.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// The loop's timer periods.
struct LoopTimings {
  std::chrono::milliseconds work{2000};
  std::chrono::milliseconds temperature{15000};
  std::chrono::milliseconds new_work{300000};
  std::chrono::milliseconds power{30000};
};

// How long the loop's end waits for its cancelled tuning and check tasks (through platform::scaled);
// short, because the supply stays on until the tear-down that follows.
inline constexpr std::chrono::milliseconds LOOP_TASKS_END_LIMIT{1000};

// The periods above through platform::scaled: on the board the same; on the simulated machine as
// much shorter as its other waits, so the chips' sweeps and the passes keep their pace.
[[nodiscard]] LoopTimings scaled_loop_timings();

// Success only after Shutdown; otherwise the error that ended the loop.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
mining_loop(std::shared_ptr<MinerController> ctrl, RunState state, ChainFamily family, LoopTimings timings = {});

} // namespace kestrom::controller::miner::bitcoin_bm19
