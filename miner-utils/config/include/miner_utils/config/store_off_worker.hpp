#pragma once
// The settings files are written and read off the task worker, on the pool of the work that
// requests start: an fsync on the board's flash can take hundreds of milliseconds, and the
// worker runs the mining loop and every request. A value is stored from a copy taken under its
// lock's read side, which stays held until the file is on disk: readers (the summary) go on
// meanwhile, and no writer changes the value before it is stored, so the file always ends with
// the value the store holds. A run start reads the file in turns with the changes
// (file_turns.hpp).
//
//   auto stored = co_await store_settings(*requests, data.hw_config, store_hw_config);
//
// Stores and a run start's loads are the daemon's own (platform::Whose::Daemon): they go before
// the work requests start and are never refused, since a store refused would leave the file
// behind the value in memory. Each is bounded where it starts: by the value's lock, by the
// password a request passed, by the supervisor's lock.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/rwlock.hpp"
#include "platform/request_pool.hpp"

namespace miner_utils::config {

// Runs `work` (a load or a store returning common::Result) on `pool`, as `whose` work.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F &>> off_worker(platform::RequestPool &pool, F work,
                                                             platform::Whose whose) {
  auto ran = co_await pool.run(std::move(work), {}, whose);
  if (!ran) {
    co_return std::unexpected(common::Error(common::os_error_text(ran.error())));
  }
  co_return std::move(*ran);
}

// Stores a copy of `value`, whose lock the caller holds.
template <typename T, typename Store>
boost::asio::awaitable<common::Result<void>> store_copy(platform::RequestPool &pool, T value, Store store) {
  auto job = [value = std::move(value), store = std::move(store)]() mutable { return store(value); };
  co_return co_await off_worker(pool, std::move(job), platform::Whose::Daemon);
}

// Stores the value behind `lock`, under its read side.
template <typename T, typename Store>
boost::asio::awaitable<common::Result<void>> store_settings(platform::RequestPool &pool, common::AsyncRwLock<T> &lock,
                                                            Store store) {
  auto held = co_await lock.read();
  co_return co_await store_copy(pool, *held, std::move(store));
}

} // namespace miner_utils::config
