/*
 * Identifies the hardware before a controller exists. identify_board_psu finds the PSU's I2C bus,
 * creates the PSU on it, and packs it with the miner data into ControllerParts. detect_board_type
 * probes each selected slot: if a PIC answers at the probe address the slot counts as BC,
 * otherwise as F. A slot is counted only when its detect line reads 1. Every counted slot must
 * agree, and no board or a mismatch both yield NoHashboardsConnected. Errors travel in
 * IdentifyError's variant, and both debug and the fmt formatter render an I2C open failure as a
 * board init error.
 */
#include "kestrom/controller/identifier/identifier.hpp"

#include <array>
#include <vector>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "miner_utils/data/lock_ranks.hpp"
#include "pic/pic.hpp"
#include "platform/path.hpp"

namespace kestrom::controller::identifier {
namespace {

namespace asio = boost::asio;
using hashboard::HASHBOARD_SLOTS;
using hashboard::HashboardSlot;
using hashboard::serial::I2cOpenError;
using hashboard::serial::SerialType;
using miner_utils::api::MinerError;

const common::Log identifier_log{"kestrom::controller::identifier"};

// A lookup failure is reported as such; an open failure carries the device found along with the
// error code.
std::expected<std::unique_ptr<platform::I2cBus>, IdentifyError> open_bus(const platform::Platform &platform,
                                                                         std::string_view node) {
  auto device = platform::find_i2c_device(node);
  if (!device) {
    return std::unexpected(IdentifyError{device.error()});
  }
  auto bus = platform.open_i2c_bus(platform::path(*device));
  if (!bus) {
    return std::unexpected(IdentifyError{I2cOpenError{*device, bus.error().code}});
  }
  return std::move(*bus);
}

// Used for both "no board found" and "board types disagree", so callers cannot tell the two apart
// by kind.
IdentifyError no_boards() { return IdentifyError{MinerError(MinerError::Kind::NoHashboardsConnected)}; }

} // namespace

std::string debug(const IdentifyError &e) {
  return std::visit(
      common::Overloaded{
          [](const platform::I2cLookupError &c) { return fmt::format("I2cLookup({})", debug(c)); },
          [](const I2cOpenError &c) { return hashboard::serial::debug(hashboard::serial::BoardInitError{c}); },
          [](const psu::bitmain::PsuError &c) { return fmt::format("Psu({})", debug(c)); },
          [](const MinerError &c) { return fmt::format("Miner({})", debug(c)); },
      },
      e.cause);
}

asio::awaitable<std::expected<ControllerParts, IdentifyError>>
identify_board_psu(std::shared_ptr<miner_utils::data::MinerData> data, const platform::Platform &platform,
                   platform::BlockingExecutor blocking) {
  auto bus = open_bus(platform, psu::bitmain::I2C_NODE);
  if (!bus) {
    co_return std::unexpected(bus.error());
  }
  auto psu = co_await psu::bitmain::BitmainPsu::create(std::move(*bus), platform, platform::path(PSU_GPIO_CHIP),
                                                       psu::bitmain::ENABLE_LINE, psu::bitmain::SLAVE_ADDRESS,
                                                       std::move(blocking));
  if (!psu) {
    co_return std::unexpected(IdentifyError{psu.error()});
  }
  // The PSU is wrapped in its own async lock at the psu rank.
  ControllerParts parts{std::make_shared<common::AsyncRwLock<psu::bitmain::BitmainPsu>>(
                            std::move(*psu), miner_utils::data::lock_rank::psu),
                        std::move(data)};
  co_return std::move(parts);
}

asio::awaitable<std::expected<SerialType, IdentifyError>>
detect_board_type(ControllerParts parts, const platform::Platform &platform, platform::BlockingExecutor blocking) {
  identifier_log->info("Detecting board type");
  const auto data = parts.data;
  // Only the data pointer is kept; resetting parts drops this function's hold on the PSU.
  parts = ControllerParts{};
  std::vector<bool> selected;
  {
    auto hw = co_await data->hw_config.read();
    selected = hw->hashboard_select;
  }

  std::vector<SerialType> found;
  for (const auto &slot : HASHBOARD_SLOTS) {
    if (slot.index >= selected.size() || !selected[slot.index]) {
      continue;
    }
    auto bus = open_bus(platform, slot.i2c);
    if (!bus) {
      // One slot's bus failing ends the whole detection.
      co_return std::unexpected(bus.error());
    }
    pic::Pic probe{std::move(*bus), PIC_PROBE_ADDRESS, blocking};
    // Only whether a version could be read matters; the version itself is discarded.
    const bool pic_answers = (co_await pic::get_pic_version(probe)).has_value();
    const auto present = read_board_detect(platform, slot);
    // A detect line that cannot be read or reads 0 leaves the slot out, whatever the PIC probe
    // found.
    if (present && *present) {
      found.push_back(pic_answers ? SerialType::BmSerialBC : SerialType::BmSerialF);
    }
  }

  if (found.empty()) {
    co_return std::unexpected(no_boards());
  }
  // With found = [BC, F], the second entry differs, so both names are logged and the call fails.
  for (const auto type : found) {
    if (type != found.front()) {
      std::vector<std::string_view> names;
      for (const auto each : found) {
        names.push_back(hashboard::serial::name(each));
      }
      identifier_log->error("Mismatching board types: [{}]", fmt::join(names, ", "));
      co_return std::unexpected(no_boards());
    }
  }
  co_return found.front();
}

// Opens the GPIO chip and requests the line as an input labelled with the slot index on every
// call, then reads it; only a value of 1 counts as present.
std::expected<bool, platform::Error> read_board_detect(const platform::Platform &platform, const HashboardSlot &slot) {
  const auto &line = slot.board_detect_line();
  auto chip = platform.open_gpio_chip(platform::path(line.chip));
  if (!chip) {
    return std::unexpected(chip.error());
  }
  auto requested = (*chip)->request_line(
      {line.offset, platform::LineDirection::Input, 0, fmt::format("hb{}_board_detect", slot.index)});
  if (!requested) {
    return std::unexpected(requested.error());
  }
  auto value = (*requested)->get_value();
  if (!value) {
    return std::unexpected(value.error());
  }
  return *value == 1;
}

} // namespace kestrom::controller::identifier

fmt::format_context::iterator fmt::formatter<kestrom::controller::identifier::IdentifyError>::format(
    const kestrom::controller::identifier::IdentifyError &e, fmt::format_context &ctx) const {
  // I2C open errors are formatted through BoardInitError, as debug() does; every other cause uses
  // its own formatter.
  const auto text = std::visit(
      [](const auto &cause) {
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, kestrom::hashboard::serial::I2cOpenError>) {
          return fmt::format("{}", kestrom::hashboard::serial::BoardInitError{cause});
        } else {
          return fmt::format("{}", cause);
        }
      },
      e.cause);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
