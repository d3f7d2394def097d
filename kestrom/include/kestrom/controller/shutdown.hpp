#pragma once
// The end of a run, in this order, each step finished before the next and none stopping the rest:
// Shutdown to every board task, then in a mining run to the pool client; every task of
// `hb_threads` awaited, each at most TASK_END_LIMIT (info "Thread exited ok", error "task <id> panicked" / "task <id>
// was cancelled", or error "task <id> did not end in time" for one left running); the supply switched off; the bridge
// told "stop" and unmapped (error "m4_buffs.deinit_buffers() -> <error>"); the LEDs cleared; the fans left as they are.
// `hb_threads` stays locked throughout. Log target kestrom::controller.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"

namespace kestrom::controller {

// The longest wait for one task of the run (through platform::scaled); above the board
// synchronisation's deadline, so a task in its last synchronisation still ends in time.
inline constexpr std::chrono::seconds TASK_END_LIMIT{35};

boost::asio::awaitable<void> shutdown_miner(std::shared_ptr<MinerController> ctrl);
boost::asio::awaitable<void> shutdown_tester(std::shared_ptr<TesterController> ctrl);

} // namespace kestrom::controller
