#pragma once
// Which chips sit on the boards: every board's co-processor UART is set to 115200 baud, 8-bit
// words and 9-byte returns (one board after the other), then every board is asked for its chip id
// at the same time (55 AA 42 05 00 00 0E) and must answer the same. Log target kestrom::controller:
// info "Detecting chip type", per board debug "found chip id 1362" or error "bad return value:
// 00001234" or error "run_uart_and_read_one: uart return timed out".
//
// | chip id | project   | chip type |
// |---------|-----------|-----------|
// | 0x1397  | Bitmain17 | Bm1397    |
// | 0x1398  | Bitmain19 | Bm1398    |
// | 0x1362  | Bitmain19 | Bm1362    |
// | 0x1366  | Bitmain19 | Bm1366    |

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/identifier/chip_type.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// The machine family of the detected chips.
enum class Project : std::uint8_t { Bitmain17 = 0, Bitmain19 = 1 };

// "Bitmain17", "Bitmain19"
[[nodiscard]] std::string_view name(Project project);

struct DetectedChips {
  Project project;
  identifier::ChipType chip_type;

  friend bool operator==(const DetectedChips &, const DetectedChips &) = default;
};

// "(Bitmain19, Bm1362)"
[[nodiscard]] std::string debug(const DetectedChips &detected);

// The table's row for `chip_id`.
[[nodiscard]] std::optional<DetectedChips> detected_chips(std::uint16_t chip_id);

// The pair every board reported; ChipDetectError for no boards, a board without a usable answer,
// or boards that disagree.
boost::asio::awaitable<std::expected<DetectedChips, miner_utils::api::MinerError>>
detect_chip_type(std::shared_ptr<Controller> ctrl, std::vector<BoardEntry> &boards);

} // namespace kestrom::controller
