/*
 * Sets and reads back the PLL clock of one board's chips through its command channel. A clock
 * setting turns the target MHz into PLL dividers based on the configured VCO clock. It sends the
 * PLL frames twice and waits for the PLL to settle. It then reads the PLL register back for a log
 * line and records the target as every chip's current clock in `hw_config.core_clk`. Register
 * reads first synchronise the board, then broadcast a global read and wait, within a deadline, for
 * the chips' replies.
 */
#include "kestrom/controller/board_clocks.hpp"

#include <utility>

#include "common/select.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/controller/registers/pll_register.hpp"
#include "log.hpp"
#include "miner_utils/lib/float_text.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;
using miner_utils::api::MinerError;

// Chip id given in the read error when no chip answered at all.
constexpr std::uint16_t NO_RETURN_CHIP = 255;

asio::awaitable<float> vco_clk(const Controller &ctrl) {
  auto hw = co_await ctrl.data->hw_config.read();
  co_return hw->vco_clk;
}

asio::awaitable<void> record_board_clock(const Controller &ctrl, std::uint32_t hb, float clk) {
  auto hw = co_await ctrl.data->hw_config.write();
  if (auto *chips = at_slot(hw->core_clk, hb)) {
    for (auto &chip : *chips) {
      chip.current = clk;
    }
  }
}

asio::awaitable<bool> has_sender(const Controller &ctrl, std::uint32_t hb) {
  auto txs = co_await ctrl.hb_txs->read();
  const auto *tx = at_slot(*txs, hb);
  co_return tx != nullptr && tx->has_value();
}

} // namespace

std::optional<float> pll_return_clock(const std::vector<std::uint8_t> &data) {
  auto pll = registers::parse_pll_reg(data);
  if (!pll) {
    return std::nullopt;
  }
  // Reference clock divided by refdiv, multiplied by fbdiv, then divided by div1 and div2. With
  // refdiv 1, fbdiv 120, div1 2 and div2 1 the result is REFCLK_MHZ × 60.
  return registers::REFCLK_MHZ / static_cast<float>(pll->refdiv) * static_cast<float>(pll->fbdiv) /
         static_cast<float>(pll->div1) / static_cast<float>(pll->div2);
}

asio::awaitable<std::expected<void, MinerError>> set_board_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                                                std::uint32_t clk) {
  const auto vco = co_await vco_clk(*ctrl);
  auto dividers = registers::get_clk_dividers_vco(static_cast<float>(clk), vco, LOG_TARGET);
  // A clock the dividers cannot reach fails before any frame is sent and records nothing.
  if (!dividers) {
    co_return std::unexpected(std::move(dividers.error()));
  }
  const auto frames = registers::pll_write_cmds(false, 0, *dividers);
  for (int copy = 0; copy < 2; ++copy) {
    HashboardCmd cmd{HashboardCmd::SetClks{frames, *dividers}};
    co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
  }
  co_await platform::sleep_for(platform::scaled(PLL_SETTLE));
  co_await read_chip_clks(ctrl, hb);
  const bool reachable = co_await has_sender(*ctrl, hb);
  // A board without a task dropped both frames silently, but the target is still recorded below.
  if (!reachable) {
    log->warn("hb{} has no task: clock {} recorded, not set", hb, clk);
  }
  co_await record_board_clock(*ctrl, hb, static_cast<float>(clk));
  co_return std::expected<void, MinerError>();
}

asio::awaitable<void> read_chip_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  // The read, and the synchronisation before it, run even when info logging is off; only the
  // parsing and logging are skipped.
  auto returns = co_await global_read_reg(std::move(ctrl), hb, registers::PLL_REG);
  if (!returns || !log->should_log(spdlog::level::info)) {
    co_return;
  }
  // Never empty here, since a read with no replies ends as an error; only the last reply's chip is
  // logged.
  const auto &last = returns->back();
  if (const auto clock = pll_return_clock(last.data)) {
    log->info("[hb{}][chipid {}] clock {}", hb, last.chipid, miner_utils::lib::plain_decimal(*clock));
  }
}

asio::awaitable<std::expected<std::vector<types::UartData>, MinerError>>
global_read_reg(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint8_t reg) {
  // Synchronising first makes sure the board has handled every earlier command before the read is
  // sent.
  if (auto synced = co_await sync_hashboard(ctrl, hb); !synced) {
    co_return std::unexpected(std::move(synced.error()));
  }
  auto [reply, returns] = common::unbounded_channel<std::vector<types::UartData>>();
  HashboardCmd cmd{
      HashboardCmd::GlobalReadReg{types::UartData::create(types::ChipCmd::GREAD, 0, reg, {}), std::move(reply)}};
  co_await send_msg_to_hashboard(std::move(ctrl), hb, std::move(cmd));
  auto got = co_await common::recv_within(returns, platform::scaled(REGISTER_READ_DEADLINE));
  // A timeout, or a closed reply channel, both fail as a read with no answering chip.
  if (!got || !*got) {
    co_return std::unexpected(MinerError::uart_read_error(NO_RETURN_CHIP));
  }
  auto list = std::move(**got);
  log->trace("global read cmd got: {} with len {}", types::debug(list), list.size());
  if (list.empty()) {
    co_return std::unexpected(MinerError::uart_read_error(NO_RETURN_CHIP));
  }
  co_return list;
}

} // namespace kestrom::controller
