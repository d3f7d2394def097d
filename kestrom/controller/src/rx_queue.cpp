/*
 * Empties the miner's incoming message queue before a start. check_rx_empty discards messages
 * until QUIET_WINDOW goes by with none, bounded overall by QUIET_DEADLINE. drain_messages takes
 * only what is already queued, without waiting. Both fail with InitializationShutdown when they
 * take a Shutdown message, and both succeed when no receiver is set.
 */
#include "kestrom/controller/rx_queue.hpp"

#include <variant>

#include "common/clock.hpp"
#include "common/select.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;
using miner_utils::lib::MinerMsg;

// Tags that tell the two branches of the select apart.
enum class Quiet { Message, Silent };

} // namespace

asio::awaitable<std::expected<void, MinerError>> check_rx_empty(std::shared_ptr<Controller> ctrl) {
  auto slot = ctrl->miner_rx;
  ctrl.reset();
  const auto deadline = common::Clock::now() + platform::scaled(QUIET_DEADLINE);
  for (;;) {
    // The lock is taken again on each pass and released between messages.
    auto rx = co_await slot->write();
    if (!*rx) {
      break;
    }
    auto got = co_await common::select(common::on<Quiet::Message>(common::recv(**rx)),
                                       common::on<Quiet::Silent>(common::after(platform::scaled(QUIET_WINDOW))));
    if (got.is<Quiet::Silent>()) {
      log->debug("rx empty start test");
      break;
    }
    auto &msg = got.get<Quiet::Message>();
    // An empty message means the channel has closed.
    if (!msg) {
      break;
    }
    if (std::holds_alternative<miner_utils::lib::Shutdown>(*msg)) {
      co_return std::unexpected(MinerError(MinerError::Kind::InitializationShutdown));
    }
    // Solutions are dropped silently, while any other message is logged before being dropped.
    if (!std::holds_alternative<miner_utils::lib::Solution>(*msg)) {
      log->error("everything else: {}", miner_utils::lib::debug(*msg));
    }
    // The deadline is checked only after a message arrives, so the wait can run at most one quiet
    // window past it.
    if (common::Clock::now() >= deadline) {
      log->error("check_rx_empty() -> rx did not fall silent within {}ms", platform::scaled(QUIET_DEADLINE).count());
      break;
    }
  }
  co_return std::expected<void, MinerError>();
}

asio::awaitable<std::expected<void, MinerError>> drain_messages(std::shared_ptr<Controller> ctrl) {
  auto slot = ctrl->miner_rx;
  ctrl.reset();
  auto rx = co_await slot->write();
  if (!*rx) {
    co_return std::expected<void, MinerError>();
  }
  // Until the queue is found empty: a message that comes in meanwhile is taken like the others.
  for (;;) {
    auto got = (*rx)->try_recv();
    if (got) {
      if (std::holds_alternative<miner_utils::lib::Shutdown>(*got)) {
        co_return std::unexpected(MinerError(MinerError::Kind::InitializationShutdown));
      }
      log->debug("popping message: {}", miner_utils::lib::debug(*got));
      continue;
    }
    if (got.error() == common::TryRecvError::Disconnected) {
      log->warn("rx should not be disconnected");
    }
    co_return std::expected<void, MinerError>();
  }
}

} // namespace kestrom::controller
