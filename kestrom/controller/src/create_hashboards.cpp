/*
 * Builds hashboard objects for the selected slots and returns those that are present and pass a
 * start-up check. The M4 buffer bridge is created and initialised first, shared by every board as
 * it is built, and stored in the controller at the end. The serial type picks between the F and BC
 * board builders. Boards whose detect line reads 1 are then checked concurrently by board_check,
 * and any that fail or throw are dropped.
 */
#include "kestrom/controller/create_hashboards.hpp"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "concurrently.hpp"
#include "kestrom/hashboard/hashboard_slot.hpp"
#include "kestrom/hashboard/serial/bc.hpp"
#include "kestrom/hashboard/serial/f.hpp"
#include "log.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::Hashboard;
using hashboard::HASHBOARD_SLOTS;
using hashboard::HashboardSlot;
using hashboard::serial::BoardInitError;
using hashboard::serial::SerialType;

// BmSerialF uses the F builder; every other type goes to the BC builder.
asio::awaitable<std::expected<Hashboard, BoardInitError>>
build_board(const Controller &ctrl, SerialType serial, const HashboardSlot &slot, m4_buffers::M4Buffers &bridge) {
  if (serial == SerialType::BmSerialF) {
    co_return co_await hashboard::serial::f::new_hashboard_f(slot, ctrl.data, bridge, ctrl.platform, ctrl.blocking);
  }
  co_return co_await hashboard::serial::bc::new_hashboard_bc(slot, ctrl.data, bridge, ctrl.platform, ctrl.blocking);
}

std::string error_code_debug(const std::error_code &code) {
  return common::os_error_debug(code, common::OsDebug::Code);
}

} // namespace

// Returns true for any board whose detect line reads 1, even when the EEPROM read, reset or PIC
// start fails, because those failures are only logged. Reset is driven to 0, the PIC is started,
// and then reset is driven to 1.
asio::awaitable<bool> board_check(Hashboard &hb) {
  auto detect = hb.board_detect_line->get_value();
  if (!detect) {
    log->error("board check failed: {}", platform::debug(detect.error()));
    co_return false;
  }
  const bool detected = *detect == 1;
  log->info("is board id {} detected?: {}", hb.index, detected);
  if (!detected) {
    co_return false;
  }
  if (auto eeprom = co_await hb.get_eeprom_data()) {
    log->debug("eeprom data [{:02X}]", fmt::join(*eeprom, ", "));
  } else {
    log->error("get_eeprom_data() -> {}", error_code_debug(eeprom.error()));
  }
  if (auto reset = hb.set_reset(0); !reset) {
    log->debug("set_reset(0) -> {}", platform::debug(reset.error()));
  }
  if (auto started = co_await hb.init_pic(); !started) {
    log->debug("init_pic() -> {}", pic::debug(started.error()));
  }
  if (auto reset = hb.set_reset(1); !reset) {
    log->debug("set_reset(1) -> {}", platform::debug(reset.error()));
  }
  co_return true;
}

asio::awaitable<std::expected<std::vector<BoardEntry>, m4_buffers::M4BuffersError>>
create_hashboards(std::shared_ptr<Controller> ctrl, SerialType serial) {
  std::vector<bool> selected;
  {
    auto hw = co_await ctrl->data->hw_config.read();
    // The selection is copied so the config lock is released before the awaits that follow.
    selected = hw->hashboard_select;
  }
  auto bridge = co_await m4_buffers::M4Buffers::create(ctrl->platform, ctrl->blocking);
  // A bridge failure returns before any board is built.
  if (!bridge) {
    co_return std::unexpected(bridge.error());
  }
  if (auto started = co_await bridge->init_buffers(); !started) {
    co_return std::unexpected(started.error());
  }

  std::vector<BoardEntry> entries;
  if (serial == SerialType::Undefined) {
    log->error("create_hashboards() -> no board of serial type Undefined can be built");
    // Clearing the selection skips every slot, so an empty list is returned while the bridge is
    // still stored.
    selected.clear();
  }
  for (const auto &slot : HASHBOARD_SLOTS) {
    // Slots past the end of the selection vector count as unselected.
    if (slot.index >= selected.size() || !selected[slot.index]) {
      continue;
    }
    auto built = co_await build_board(*ctrl, serial, slot, *bridge);
    if (!built) {
      log->error("hashboard{} init -> {}", slot.index, hashboard::serial::debug(built.error()));
      continue;
    }
    auto present = built->board_detect_line->get_value();
    // A board whose detect line cannot be read, or reads 0, is dropped without a log entry.
    if (present && *present == 1) {
      entries.push_back(BoardEntry{std::move(*built), 0});
    }
  }

  std::vector<asio::awaitable<bool>> checks;
  checks.reserve(entries.size());
  for (auto &entry : entries) {
    checks.push_back(board_check(entry.board));
  }
  const auto passed = co_await concurrently(std::move(checks));
  // Erasing from the back keeps the remaining indices valid. A check that threw leaves an empty
  // result, which value_or treats as failed.
  for (std::size_t k = entries.size(); k-- > 0;) {
    if (!passed[k].value_or(false)) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }

  {
    auto held = co_await ctrl->m4_buffs->write();
    // Any previous buffers are destroyed before the new bridge is stored.
    held->reset();
    held->emplace(std::move(*bridge));
  }
  co_return std::move(entries);
}

} // namespace kestrom::controller
