#include "kestrom/api/monitors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/select.hpp"
#include "fans/fans.hpp"
#include "miner_utils/data/hashrate.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;

// One fan's reading as a task of its own, so that a tachometer read that hangs on the blocking
// pool cannot hold the monitor: after `limit` the reading is abandoned, and the cancellation
// keeps a late one from being stored.
asio::awaitable<void> read_one_fan(std::shared_ptr<fans::Fans> fans, unsigned fan, std::chrono::milliseconds limit) {
  // The reading's task and the cancellation meet on one strand: a signal is not thread-safe.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [end_tx, end_rx] = common::channel<bool>(1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, fans::update_fan_rpm(*fans, fan),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [fans, cancel, tx = std::move(end_tx)](const std::exception_ptr &) mutable {
                       (void)tx.try_send(true);
                     }));
  auto got = co_await common::select(common::recv(end_rx), common::after(limit));
  if (got.index() == 1) {
    asio::dispatch(strand, [cancel] { cancel->emit(asio::cancellation_type::all); });
  }
}

} // namespace

asio::awaitable<Outcome> fan_rpm_monitor(std::shared_ptr<miner_utils::data::MinerData> data, Done done,
                                         std::chrono::milliseconds limit) {
  for (unsigned fan = 1; fan <= 4; ++fan) {
    auto fans = co_await data->fans.read();
    if (*fans) {
      co_await read_one_fan(*fans, fan, limit);
    }
  }
  (void)co_await done.send(true);
  co_return Outcome{};
}

asio::awaitable<Outcome> hashrate_history_task(std::shared_ptr<miner_utils::data::MinerData> data) {
  co_await miner_utils::data::push_hashrate_history(*data);
  co_return Outcome{};
}

} // namespace kestrom::api
