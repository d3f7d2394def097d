#pragma once
// Turns at one settings file between the API's changes and a run start's read. A change sets
// the value in the store and then stores it (store_off_worker.hpp); a start reads the file and
// puts what it read into the store. A start that read the file while a change was on its way to
// it would put the value from before the change back into the store, and the change's own store,
// or the next change's, would then take that old value to the file too. So a start reads alone,
// once the changes under way are on disk, and a change waits until the start's read is in the
// store. Changes share their turns: the value's own lock orders them.
//
//   { auto turn = co_await data.hw_config_file.change(); set the value; store it; }
//   { auto turn = co_await data.hw_config_file.reload(); read the file; put it into the store; }

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/lock_order.hpp"
#include "common/rwlock.hpp"

namespace miner_utils::config {

class FileTurns {
public:
  explicit FileTurns(const common::LockRank &rank) : turns_(std::monostate{}, rank) {}

  // A route's, from its change of the value until its store has ended.
  boost::asio::awaitable<common::ReadGuard<std::monostate>> change() { return turns_.read(); }
  // A start's, from before its read of the file until what it read is in the store.
  boost::asio::awaitable<common::WriteGuard<std::monostate>> reload() { return turns_.write(); }

private:
  common::AsyncRwLock<std::monostate> turns_;
};

} // namespace miner_utils::config
