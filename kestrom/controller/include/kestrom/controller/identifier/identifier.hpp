#pragma once
// Before a run: the power supply is opened (which fails when none answers) and the serial variant
// of the boards in the selected slots is found. A slot holds a board when its board-detect line
// reads 1; the board is BmSerialBC when a PIC answers at 0x20 on the slot's bus, BmSerialF when
// not. All present boards must be of one kind.
//
// Log target kestrom::controller::identifier: "Detecting board type" (info),
// "Mismatching board types: [BmSerialBC, BmSerialF]" (error).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/rwlock.hpp"
#include "kestrom/hashboard/hashboard_slot.hpp"
#include "kestrom/hashboard/serial/board_init_error.hpp"
#include "kestrom/hashboard/serial/serial_type.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/blocking.hpp"
#include "platform/gpio.hpp"
#include "platform/i2c_device.hpp"
#include "platform/platform.hpp"
#include "psu/bitmain/bitmain_psu.hpp"

namespace kestrom::controller::identifier {

// The PIC address that tells a BmSerialBC board.
inline constexpr std::uint8_t PIC_PROBE_ADDRESS = 0x20;
inline constexpr std::string_view PSU_GPIO_CHIP = "/dev/gpiochip5";

// What the supervisor wraps into the run's controller record: the power supply, behind its lock,
// and the statistics store. The record's other parts start empty.
struct ControllerParts {
  std::shared_ptr<common::AsyncRwLock<psu::bitmain::BitmainPsu>> psu;
  std::shared_ptr<miner_utils::data::MinerData> data;
};

struct IdentifyError {
  std::variant<platform::I2cLookupError, hashboard::serial::I2cOpenError, psu::bitmain::PsuError,
               miner_utils::api::MinerError>
      cause;
};

// The cause's debug form, named: "I2cLookup(...)", "I2cOpen(...)", "Psu(NotDetected)",
// "Miner(NoHashboardsConnected)".
[[nodiscard]] std::string debug(const IdentifyError &e);

// Opens the power supply's bus (controller 40015000) and the supply at 0x10 with its enable line
// (gpiochip5 line 2). Logs nothing of its own.
boost::asio::awaitable<std::expected<ControllerParts, IdentifyError>>
identify_board_psu(std::shared_ptr<miner_utils::data::MinerData> data, const platform::Platform &platform,
                   platform::BlockingExecutor blocking);

// Releases `parts` first (and with them the power supply), then probes each slot selected in the
// store's hardware configuration, one after another: a missing selection entry counts as not
// selected; a slot's bus that cannot be found or opened ends it at once. No present board, or
// boards of both kinds, is NoHashboardsConnected.
boost::asio::awaitable<std::expected<hashboard::serial::SerialType, IdentifyError>>
detect_board_type(ControllerParts parts, const platform::Platform &platform, platform::BlockingExecutor blocking);

// Requests the slot's board-detect line as an input ("hb<index>_board_detect"), reads it once and
// gives it back: true for 1.
[[nodiscard]] std::expected<bool, platform::Error> read_board_detect(const platform::Platform &platform,
                                                                     const hashboard::HashboardSlot &slot);

} // namespace kestrom::controller::identifier

template <> struct fmt::formatter<kestrom::controller::identifier::IdentifyError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kestrom::controller::identifier::IdentifyError &e,
                                       fmt::format_context &ctx) const;
};
