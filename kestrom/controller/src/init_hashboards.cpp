/*
 * Prepares and connects boards for either the miner or the tester controller. It runs an LED
 * blink, applies the configured fan speed, and creates one command channel per slot. It also
 * creates a fresh miner channel whose receiver replaces the one held by the controller. The boards
 * are then connected and the receive queue is checked to be empty. On success the miner sender is
 * returned. The miner and tester paths differ in chain family and blink period, and the tester
 * blinks once more after success.
 */
#include "kestrom/controller/init_hashboards.hpp"

#include <optional>

#include "fans/fans.hpp"
#include "kestrom/controller/connect.hpp"
#include "kestrom/controller/rx_queue.hpp"
#include "ledctl/led_ctl.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;
using miner_utils::lib::MinerSender;

// Takes the fans write lock before the config read lock, and does nothing when no fan controller
// is present.
asio::awaitable<void> set_fans(miner_utils::data::MinerData &data) {
  auto fans = co_await data.fans.write();
  auto hw = co_await data.hw_config.read();
  if (!*fans) {
    co_return;
  }
  if (auto set = co_await fans::set_fans(**fans, hw->fans_speed); !set) {
    log->warn("fans.set_fans() -> {}", set.error());
  }
}

asio::awaitable<std::expected<MinerSender, MinerError>> init_boards(std::shared_ptr<Controller> ctrl,
                                                                    std::vector<BoardEntry> boards, ChainFamily family,
                                                                    std::uint32_t blink_ms) {
  co_await blink_alternate(*ctrl->data, blink_ms);
  co_await set_fans(*ctrl->data);
  HbChannels channels;
  for (auto &channel : channels) {
    // Every slot gets a channel, even one with no board; connect_hashboard takes each one out when
    // it uses it.
    channel.emplace(common::unbounded_channel<hashboard::HashboardCmd>());
  }
  auto [miner_tx, miner_rx] = miner_utils::lib::miner_channel();
  {
    auto slot = co_await ctrl->miner_rx->write();
    // Any earlier receiver is dropped before the new one is stored.
    slot->reset();
    slot->emplace(std::move(miner_rx));
  }
  if (auto connected = co_await connect_hashboard(ctrl, std::move(channels), miner_tx, std::move(boards), family);
      !connected) {
    co_return std::unexpected(connected.error());
  }
  // If this fails, an error is returned while the board tasks started by connect_hashboard stay in
  // the controller's tables.
  if (auto quiet = co_await check_rx_empty(ctrl); !quiet) {
    co_return std::unexpected(quiet.error());
  }
  co_return std::move(miner_tx);
}

} // namespace

// The LED lock is released during the sleep. The second half is applied only if an LED controller
// is still present, and with no LEDs the call returns at once.
asio::awaitable<void> blink_alternate(miner_utils::data::MinerData &data, std::uint32_t period_ms) {
  std::optional<ledctl::PendingGreen> pending;
  {
    auto leds = co_await data.leds.write();
    if (*leds) {
      pending = (*leds)->begin_blink_alternate(period_ms);
    }
  }
  if (!pending) {
    co_return;
  }
  co_await platform::sleep_for(platform::scaled(pending->delay));
  auto leds = co_await data.leds.write();
  if (*leds) {
    (*leds)->finish_blink_alternate(*pending);
  }
}

asio::awaitable<std::expected<MinerSender, MinerError>>
init_hashboards(std::shared_ptr<MinerController> ctrl, std::vector<BoardEntry> boards, ChainFamily family) {
  co_return co_await init_boards(std::move(ctrl), std::move(boards), family, MINING_BLINK_MS);
}

asio::awaitable<std::expected<MinerSender, MinerError>>
init_hashboards_with_leds(std::shared_ptr<TesterController> ctrl, std::vector<BoardEntry> boards) {
  auto data = ctrl->data;
  // The tester path always uses the Bm1362 family.
  auto sender = co_await init_boards(std::move(ctrl), std::move(boards), ChainFamily::Bm1362, TEST_BLINK_MS);
  if (sender) {
    co_await blink_alternate(*data, TEST_BLINK_MS);
  }
  co_return sender;
}

} // namespace kestrom::controller
