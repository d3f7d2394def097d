/*
 * Brings each detected board online. For each board it hands over the board's command channel,
 * starts its UART job, writes one broadcast register, and counts its chips. It then spawns a task
 * that runs the board. Everything gathered in Connected is moved into the controller's shared
 * tables only in publish, after every board has been tried. The LEDs end steady green when at
 * least three slots are active and show both colours otherwise. When no board connects, the LEDs
 * turn red and are then disabled, and the call fails with NoHashboardsConnected.
 */
#include "kestrom/controller/connect.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "kestrom/controller/baud_rate.hpp"
#include "kestrom/hashboard/hashboard_run.hpp"
#include "kestrom/types/uart_data.hpp"
#include "ledctl/led_ctl.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::Hashboard;
using miner_utils::api::MinerError;

// Number of active slots at or above which the LEDs go steady green.
constexpr std::uint32_t ALL_SLOTS = 3;

// The change runs only when an LED controller is present, and it runs while the LED write lock is
// held.
template <typename F> asio::awaitable<void> with_leds(miner_utils::data::MinerData &data, F change) {
  auto leds = co_await data.leds.write();
  if (*leds) {
    change(**leds);
  }
}

// What connecting makes for the record; published at once at the end.
struct Connected {
  std::vector<JoinHandle> tasks;
  std::vector<std::optional<hashboard::HashboardSender>> senders =
      std::vector<std::optional<hashboard::HashboardSender>>(miner_utils::data::BOARD_SLOTS);
  std::vector<HbSlot> slots = std::vector<HbSlot>(miner_utils::data::BOARD_SLOTS);
};

// Locks are taken in the order threads, txs, slots. New entries are appended to what the tables
// already hold, and active is counted over the whole slots table after the append.
asio::awaitable<void> publish(Controller &ctrl, Connected connected) {
  auto threads = co_await ctrl.hb_threads->write();
  auto txs = co_await ctrl.hb_txs->write();
  auto slots = co_await ctrl.hb_slots->write();
  std::move(connected.tasks.begin(), connected.tasks.end(), std::back_inserter(*threads));
  std::move(connected.senders.begin(), connected.senders.end(), std::back_inserter(*txs));
  slots->insert(slots->end(), connected.slots.begin(), connected.slots.end());
  const auto active = std::count_if(slots->begin(), slots->end(), [](const HbSlot &s) { return s.active != 0; });
  co_await with_leds(*ctrl.data, [active](ledctl::LedCtl &leds) {
    if (active >= ALL_SLOTS) {
      leds.steady_green();
    } else {
      leds.steady_both();
    }
  });
}

} // namespace

// Sends one GWRITE frame with chip address 0 to register 0xA4 carrying the four data bytes; the
// send result is discarded.
asio::awaitable<void> broadcast_reg_a4(Hashboard &hb) {
  std::vector<types::UartData> frames{
      types::UartData::create(types::ChipCmd::GWRITE, 0, 0xA4, {0x90, 0x00, 0xFF, 0xFF})};
  (void)co_await hb.send_writes(std::move(frames));
}

// Owns the board for the whole run; a run error is logged here rather than returned.
asio::awaitable<void> hb_start(Hashboard hb, float hash_factor) {
  const std::string name = hb.name;
  if (auto ran = co_await hashboard::hashboard_run(hb, hash_factor); !ran) {
    log->error("{} -> hb.start {}", name, miner_utils::api::debug(ran.error()));
  }
}

asio::awaitable<std::expected<void, MinerError>>
connect_hashboard(std::shared_ptr<Controller> ctrl, HbChannels hb_channels, miner_utils::lib::MinerSender solution_tx,
                  std::vector<BoardEntry> hashboards, ChainFamily family) {
  const auto executor = co_await asio::this_coro::executor;
  for (const auto &entry : hashboards) {
    // Every board gets the connect-time M4 settings before any board is started.
    co_await set_m4_settings(ctrl, entry.board.index, START_BAUD, WORD_BITS, RETURN_SIZE);
  }
  Connected connected;
  for (auto &entry : hashboards) {
    // A board that fails is released at the end of its turn, its channels with it.
    Hashboard hb = std::move(entry.board);
    std::optional<HbChannel> channel;
    if (auto *pair = at_slot(hb_channels, hb.index)) {
      // swap moves the channel out of the table, so a second board with the same index finds the
      // slot empty.
      channel.swap(*pair);
    }
    if (!channel) {
      // Two boards of one slot, or a slot beyond the table: nothing could reach this board.
      log->error("{} has no command channel", hb.name);
      continue;
    }
    hb.cmd_rx.emplace(std::move(channel->second));
    co_await hashboard::start_uart_job_thread(hb, uart_family(family), solution_tx);
    co_await broadcast_reg_a4(hb);
    auto count = co_await hb.init_chip_ids(entry.first_chip);
    if (count) {
      log->info("{} connected with {} chip(s)", hb.name, *count);
      // The sender is kept only for a board that counted its chips; for a failed board it is
      // dropped with channel at the end of the iteration.
      connected.senders[hb.index] = std::move(channel->first);
      {
        auto hw = co_await ctrl->data->hw_config.write();
        miner_utils::config::resize_chip_clks(*hw, hb.index, *count);
      }
      // The slot covers chip numbers first_chip through first_chip + count - 1, for example 0 to
      // 75 for 76 chips from chip 0.
      connected.slots[hb.index] = HbSlot{1, entry.first_chip, entry.first_chip + *count - 1};
      // The name is copied because hb is moved into the spawned task.
      const std::string name = hb.name;
      connected.tasks.push_back(
          JoinHandle::spawn(executor, {name, "board"}, hb_start(std::move(hb), hash_factor(family))));
      log->debug("{} thread started", name);
      continue;
    }
    log->error("hb.init_chip_ids() -> {}", count.error());
    // A failed board has reset driven to 0, then a pause follows before the next board.
    if (auto reset = hb.set_reset(0); !reset) {
      log->debug("set_reset(0) -> {}", platform::debug(reset.error()));
    }
    co_await platform::sleep_for(platform::scaled(FAILED_BOARD_PAUSE));
  }

  // No spawned task means no board connected.
  if (connected.tasks.empty()) {
    co_await with_leds(*ctrl->data, [](ledctl::LedCtl &leds) { leds.steady_red(); });
    co_await with_leds(*ctrl->data, [](ledctl::LedCtl &leds) { leds.set_enabled(false); });
    co_return std::unexpected(MinerError(MinerError::Kind::NoHashboardsConnected));
  }
  co_await publish(*ctrl, std::move(connected));
  co_return std::expected<void, MinerError>();
}

} // namespace kestrom::controller
