#pragma once
// The end of a run, in this order, each step finished before the next and none stopping the rest:
// Shutdown to every board task, then in a mining run to the pool client; every task of
// `hb_threads` awaited, all at once, for at most SUPPLY_OFF_WAIT (info "Thread exited ok", error "task <id> panicked"
// / "task <id> was cancelled"); the supply switched off; the tasks still running awaited together until
// TASK_END_LIMIT after the first wait began (error "task <id> did not end in time" for one left running); the bridge
// told "stop" and unmapped (error "m4_buffs.deinit_buffers() -> <error>"); the LEDs cleared; the fans left as they are.
// `hb_threads` stays locked throughout. Log target kestrom::controller.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"

namespace kestrom::controller {

// How long the run's tasks are awaited before the supply goes off regardless (through platform::scaled):
// a hot board is unpowered within seconds whatever its task does.
inline constexpr std::chrono::seconds SUPPLY_OFF_WAIT{3};

// The longest wait for the run's tasks, all together (through platform::scaled); above the board
// synchronisation's deadline, so a task in its last synchronisation still ends before the bridge it
// uses is stopped.
inline constexpr std::chrono::seconds TASK_END_LIMIT{35};

boost::asio::awaitable<void> shutdown_miner(std::shared_ptr<MinerController> ctrl);
boost::asio::awaitable<void> shutdown_tester(std::shared_ptr<TesterController> ctrl);

} // namespace kestrom::controller
