/*
 * Steps each chip's core clock through a per-board, per-chip list of clock values read from the
 * hardware config, and records each value it sets back into that config. set_chip_clks works
 * through the connected boards one after another. For each board it calls one_pass repeatedly; one
 * pass gives every chip that still has values left its next value, and the passes are separated by
 * a pause. set_chip_clk turns one clock value into PLL dividers using the configured VCO clock and
 * sends a SetChipClk command to the board. It then stores the value as that chip's current clock.
 * reset_chip_clks only rewrites the recorded current clocks; it sends nothing to the chips.
 */
#include "kestrom/controller/chip_clocks.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/controller/registers/pll_register.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;
using miner_utils::api::MinerError;
using Plan = std::vector<std::vector<std::vector<std::uint32_t>>>;

// Written by reset_chip_clks into every recorded current clock; no chip is reprogrammed to it.
constexpr float RESET_CLOCK_MHZ = 50.0F;

// The plan is indexed board, then chip, then step, and is returned by value, so the caller can
// walk it after the read lock is gone.
asio::awaitable<Plan> walk_plan(const Controller &ctrl) {
  auto hw = co_await ctrl.data->hw_config.read();
  co_return miner_utils::config::core_clk_ranges(*hw);
}

// One pass over the board's chips; false when no chip had a step left.
asio::awaitable<std::expected<bool, MinerError>> one_pass(const std::shared_ptr<Controller> &ctrl, std::uint32_t hb,
                                                          std::vector<std::vector<std::uint32_t>> &chips,
                                                          std::vector<std::size_t> &taken) {
  // taken[chip] counts the values already issued to that chip. With two chips holding 3 and 1
  // values, pass 1 sets both chips, passes 2 and 3 set chip 0 only, and pass 4 sets nothing and
  // returns false.
  bool stepped = false;
  for (std::uint32_t chip = 0; chip < chips.size(); ++chip) {
    if (taken[chip] == chips[chip].size()) {
      continue;
    }
    stepped = true;
    const auto clk = chips[chip][taken[chip]++];
    // The first failure ends the pass, so chips later in the order keep their previous clock.
    if (auto set = co_await set_chip_clk(ctrl, hb, chip, clk); !set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  co_return stepped;
}

} // namespace

asio::awaitable<std::expected<void, MinerError>> set_chip_clks(std::shared_ptr<Controller> ctrl) {
  auto plan = co_await walk_plan(*ctrl);
  const auto connected = co_await connected_hashboards(ctrl);
  for (const auto hb : connected) {
    // A board with no entry in the plan is left untouched.
    auto *chips = at_slot(plan, hb);
    if (chips == nullptr) {
      continue;
    }
    std::vector<std::size_t> taken(chips->size(), 0);
    for (;;) {
      auto pass = co_await one_pass(ctrl, hb, *chips, taken);
      if (!pass) {
        co_return std::unexpected(std::move(pass.error()));
      }
      if (!*pass) {
        break;
      }
      // The pause follows every pass that set a clock; the final empty pass breaks out without
      // waiting.
      co_await platform::sleep_for(platform::scaled(PERCHIP_PASS_PAUSE));
    }
  }
  co_return std::expected<void, MinerError>();
}

asio::awaitable<std::expected<void, MinerError>> set_chip_clk(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                                              std::uint32_t chip, std::uint32_t clk) {
  log->info("hb {}, chipid {}, clk {}", hb, chip, clk);
  float vco = 0.0F;
  {
    // The read lock is scoped so it is released before the config write lock is taken further
    // down.
    auto hw = co_await ctrl->data->hw_config.read();
    vco = hw->vco_clk;
  }
  // If no dividers fit, nothing is sent and the recorded clock stays as it was.
  auto dividers = registers::get_clk_dividers_vco(static_cast<float>(clk), vco, LOG_TARGET);
  if (!dividers) {
    co_return std::unexpected(std::move(dividers.error()));
  }
  HashboardCmd cmd{HashboardCmd::SetChipClk{
      chip, registers::pll_write_cmds(true, static_cast<std::uint8_t>(chip), *dividers), *dividers}};
  // The send result is not checked, so the recorded clock is updated whether or not the board got
  // the command.
  co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
  {
    auto hw = co_await ctrl->data->hw_config.write();
    auto *chips = at_slot(hw->core_clk, hb);
    // A board or chip with no entry in core_clk is not recorded.
    if (auto *clocks = chips != nullptr ? at_slot(*chips, chip) : nullptr) {
      clocks->current = static_cast<float>(clk);
    }
  }
  co_return std::expected<void, MinerError>();
}

asio::awaitable<void> reset_chip_clks(std::shared_ptr<Controller> ctrl) {
  // A single write lock covers every board and chip.
  auto hw = co_await ctrl->data->hw_config.write();
  for (auto &board : hw->core_clk) {
    for (auto &chip : board) {
      chip.current = RESET_CLOCK_MHZ;
    }
  }
}

} // namespace kestrom::controller
