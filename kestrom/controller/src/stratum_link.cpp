/*
 * Starts the stratum client and keeps the sender used to reach it. start_stratum_thread stores a
 * sender in ctrl->stratum_tx, builds and initialises the client, spawns the client's run loop as a
 * named task, and adds that task's JoinHandle to hb_threads; it then returns the other sender.
 * send_msg_to_stratum sends through the stored sender when one is set.
 */
#include "kestrom/controller/stratum_link.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "stratum/run.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;

} // namespace

asio::awaitable<stratum::StratumSender> start_stratum_thread(std::shared_ptr<MinerController> ctrl,
                                                             miner_utils::lib::MinerSender miner_tx,
                                                             stratum::ClientOptions options) {
  auto data = ctrl->data;
  auto [tx, rx] = stratum::stratum_channel();
  // The slot's write lock stays held until this coroutine returns, through client creation and
  // init_info, so send_msg_to_stratum waits until then.
  auto slot = co_await ctrl->stratum_tx->write();
  slot->emplace(tx);
  auto client = co_await stratum::stratum_client_new(AGENT, AGENT_VERSION, std::move(miner_tx), std::move(rx),
                                                     std::move(data), std::move(options));
  co_await client->init_info();
  const auto executor = co_await asio::this_coro::executor;
  auto task =
      JoinHandle::spawn(executor, {std::string(LOG_TARGET), "stratum thread"}, run_stratum_thread(std::move(client)));
  log->debug("stratum thread started");
  {
    auto threads = co_await ctrl->hb_threads->write();
    // Shutdown joins the tasks in hb_threads, so the stratum task is waited on with the hashboard
    // tasks.
    threads->push_back(std::move(task));
  }
  co_return std::move(tx);
}

asio::awaitable<void> run_stratum_thread(std::unique_ptr<stratum::StratumClient> client) {
  co_await stratum::stratum_client_run(*client);
}

asio::awaitable<void> send_msg_to_stratum(std::shared_ptr<MinerController> ctrl, stratum::StratumMsg msg) {
  auto lock = ctrl->stratum_tx;
  // Drops the controller reference before the first await.
  ctrl.reset();
  auto slot = co_await lock->read();
  if (!*slot) {
    // With no sender set yet, the message is dropped without any log.
    co_return;
  }
  // A copy of the sender, so that the send does not wait on a value shared with other readers.
  auto tx = **slot;
  // A failed send is only logged, never returned.
  if (auto sent = co_await tx.send(std::move(msg)); !sent) {
    log->error("send_msg_to_stratum: {}", sent.error());
  }
}

} // namespace kestrom::controller
