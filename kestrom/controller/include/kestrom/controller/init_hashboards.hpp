#pragma once
// The board initialisation at the start of a run, after the boards were created and their chips
// detected: the LEDs blink alternately, the fans take the configured speed (a failure is the warn
// line "fans.set_fans() -> <error>", target kestrom::controller), one fresh command channel is made
// per slot and the run's MinerMsg channel, whose receiver goes into `miner_rx`; the boards are
// connected, and the queue is left to fall quiet. The result is the channel's sender, for the pool
// client; a failed connect is returned as it is, with the quiet check left out.

#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/lib/miner_msg.hpp"

namespace kestrom::controller {

inline constexpr std::uint32_t MINING_BLINK_MS = 200;
inline constexpr std::uint32_t TEST_BLINK_MS = 100;

// A mining run: blinking at 200 ms until connecting shows the boards on the LEDs; the chain steps
// of `family`, the detected chips'.
boost::asio::awaitable<std::expected<miner_utils::lib::MinerSender, miner_utils::api::MinerError>>
init_hashboards(std::shared_ptr<MinerController> ctrl, std::vector<BoardEntry> boards, ChainFamily family);

// A chip test run: blinking at 100 ms, again after connecting; always the BM1362 chain steps.
boost::asio::awaitable<std::expected<miner_utils::lib::MinerSender, miner_utils::api::MinerError>>
init_hashboards_with_leds(std::shared_ptr<TesterController> ctrl, std::vector<BoardEntry> boards);

// Alternate blinking with `period_ms`: the green LED starts half a period after the red one, with
// the LED lock let go meanwhile.
boost::asio::awaitable<void> blink_alternate(miner_utils::data::MinerData &data, std::uint32_t period_ms);

} // namespace kestrom::controller
