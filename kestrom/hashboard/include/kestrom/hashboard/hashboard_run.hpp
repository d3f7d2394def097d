#pragma once
// The per-board task of a run: it owns the board's handle, carries out the board's commands one
// at a time in arrival order, and every 10 s starts the board's sensor reading and its heartbeat
// (the serial variant's hooks). Each pass looks at the two timers and the command channel,
// starting at a random one, so neither can starve the other.
//
// A failed operation is logged at warn, target the board's name, as "name() -> message"; no
// command is answered with an error: a read's requester sees its reply channel closed or an empty
// list, and Synchronize is answered with the board's index whatever happens.
//
// Shutdown, and likewise a command channel whose senders are all gone: "Shutdown hashboard
// thread", the UART job task told to end and awaited (so that the rings may be unmapped after),
// the variant's I2C tasks joined, the reset line put to 0, the board's statistics record
// removed. Commands still queued are dropped with their reply senders.

#include <chrono>
#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "miner_utils/api/hashboard_error.hpp"
#include "miner_utils/lib/miner_msg.hpp"

namespace kestrom::hashboard {

// The per-board factor of the run's chips, the expected MH/s per MHz of one chip: the copy of the
// task a run starts. A chip test run uses BM1362_HASH_FACTOR.
inline constexpr float BM1362_HASH_FACTOR = 514.0F;
inline constexpr float BM1366_HASH_FACTOR = 894.0F;

// The period of the sensor and heartbeat steps (through platform::scaled).
inline constexpr std::chrono::seconds PERIODIC_STEP{10};
// How long the shutdown waits for the UART job task to take its Shutdown (through
// platform::scaled); after it the task is told to stop and given UART_JOB_STOP_WAIT, past a
// flush's own stall deadline (never scaled but stretched, as that deadline, so it stays past it).
inline constexpr std::chrono::milliseconds UART_JOB_END_WAIT{1000};
inline constexpr std::chrono::milliseconds UART_JOB_STOP_WAIT = TX_STALL_DEADLINE + std::chrono::seconds(2);
static_assert(UART_JOB_STOP_WAIT > TX_STALL_DEADLINE);

// Runs the board until Shutdown. Puts a fresh statistics record for the board into the store
// (last chip - first chip + 1 chips, the variant's sensors, `hash_factor`), then takes the
// command receiver out of the handle: without one it ends at once with RxMissing carrying the
// board's name.
boost::asio::awaitable<std::expected<void, miner_utils::api::HashboardError>> hashboard_run(Hashboard &hb,
                                                                                            float hash_factor);

// Gives the board a fresh UART job channel and spawns its UART job task on the calling task's
// executor; nonces go to `solutions`. Does not wait for the task.
boost::asio::awaitable<void> start_uart_job_thread(Hashboard &hb, UartChipFamily family,
                                                   miner_utils::lib::MinerSender solutions);

} // namespace kestrom::hashboard
