/*
 * Sends register set-up passes to a hashboard's chip chain, with separate tables for two chip
 * families. init1 broadcasts one family's list of register writes, one message per write, then
 * syncs the board. init2 syncs, sends the per-chip list to each chip id from the board's first
 * chip to its last chip (one message per chip), syncs, broadcasts a short list, and syncs again.
 * Every family other than Bm1366 uses the BM1362 tables, and a failed sync is only logged, never
 * returned.
 */
#include "kestrom/controller/register_passes.hpp"

#include <vector>

#include "kestrom/controller/board_channel.hpp"
#include "kestrom/types/uart_data.hpp"
#include "log.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;
using types::ChipCmd;
using types::UartData;

// Each entry is a register address and four data bytes, sent in list order.
constexpr RegisterWrite INIT1_BM1362[] = {
    {0xA8, {0x00, 0x00, 0x00, 0x02}}, {0x18, {0xB0, 0x00, 0xC1, 0x00}}, {0x3C, {0x80, 0x00, 0x85, 0x40}},
    {0x3C, {0x80, 0x00, 0x80, 0x08}}, {0x58, {0x00, 0x01, 0x11, 0x11}},
};
constexpr RegisterWrite INIT1_BM1366[] = {
    {0xA8, {0x00, 0x07, 0x00, 0x00}}, {0x18, {0xB0, 0x00, 0xC1, 0x00}}, {0x3C, {0x80, 0x00, 0x85, 0x40}},
    {0x3C, {0x80, 0x00, 0x80, 0x20}}, {0x14, {0x00, 0x00, 0x00, 0xFF}}, {0x54, {0x00, 0x00, 0x00, 0x03}},
    {0x58, {0x02, 0x11, 0x11, 0x11}},
};
constexpr RegisterWrite INIT2_CHIP_BM1362[] = {
    {0xA8, {0x00, 0x00, 0x00, 0x02}}, {0x18, {0xB0, 0x00, 0xC1, 0x00}}, {0x3C, {0x80, 0x00, 0x85, 0x40}},
    {0x3C, {0x80, 0x00, 0x80, 0x08}}, {0x3C, {0x80, 0x00, 0x82, 0xAA}},
};
constexpr RegisterWrite INIT2_CHIP_BM1366[] = {
    {0xA8, {0x00, 0x07, 0x01, 0xF0}}, {0x18, {0xF0, 0x00, 0xC1, 0x00}}, {0x3C, {0x80, 0x00, 0x85, 0x40}},
    {0x3C, {0x80, 0x00, 0x80, 0x20}}, {0x3C, {0x80, 0x00, 0x82, 0xAA}},
};
constexpr RegisterWrite INIT2_BROADCAST_BM1362[] = {
    {0x10, {0x00, 0x00, 0x12, 0xC9}},
    {0xA4, {0x90, 0x00, 0xFF, 0xFF}},
};
constexpr RegisterWrite INIT2_BROADCAST_BM1366[] = {
    {0x10, {0x00, 0x00, 0x15, 0x1C}},
    {0xA4, {0x90, 0x00, 0xFF, 0xFF}},
};

// The chip id is narrowed to eight bits, and the write's bytes are copied into a new vector for
// the frame.
UartData frame_of(ChipCmd cmd, std::uint32_t chip, const RegisterWrite &write) {
  return UartData::create(cmd, static_cast<std::uint8_t>(chip), write.reg,
                          std::vector<std::uint8_t>(write.data.begin(), write.data.end()));
}

asio::awaitable<void> broadcast_each(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                     std::span<const RegisterWrite> writes) {
  for (const auto &write : writes) {
    // A broadcast frame carries chip 0, and each write goes out as its own message.
    std::vector<UartData> frames{frame_of(ChipCmd::GWRITE, 0, write)};
    HashboardCmd cmd{HashboardCmd::UartWriteCmds{std::move(frames)}};
    co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
  }
}

asio::awaitable<void> sync(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  if (auto synced = co_await sync_hashboard(std::move(ctrl), hb); !synced) {
    log->warn("hb[{}] -> sync_hashboard() -> {}", hb, synced.error());
  }
}

// Copies the slot list so the read lock is released before anything is sent. The result is nullopt
// for an unknown board or one whose slot is not active.
asio::awaitable<std::optional<HbSlot>> active_slot(const Controller &ctrl, std::uint32_t hb) {
  std::vector<HbSlot> slots;
  {
    auto held = co_await ctrl.hb_slots->read();
    slots = *held;
  }
  const auto *slot = at_slot(slots, hb);
  if (slot == nullptr || slot->active == 0) {
    co_return std::nullopt;
  }
  co_return *slot;
}

} // namespace

std::span<const RegisterWrite> init1_writes(ChainFamily family) {
  // Any family other than Bm1366 falls back to the BM1362 list.
  return family == ChainFamily::Bm1366 ? std::span<const RegisterWrite>(INIT1_BM1366) : INIT1_BM1362;
}

std::span<const RegisterWrite> init2_chip_writes(ChainFamily family) {
  return family == ChainFamily::Bm1366 ? std::span<const RegisterWrite>(INIT2_CHIP_BM1366) : INIT2_CHIP_BM1362;
}

std::span<const RegisterWrite> init2_broadcasts(ChainFamily family) {
  return family == ChainFamily::Bm1366 ? std::span<const RegisterWrite>(INIT2_BROADCAST_BM1366)
                                       : INIT2_BROADCAST_BM1362;
}

asio::awaitable<void> init1(std::shared_ptr<Controller> ctrl, std::uint32_t hb, ChainFamily family) {
  log->info("hb[{}] -> init1", hb);
  co_await broadcast_each(ctrl, hb, init1_writes(family));
  co_await sync(ctrl, hb);
  log->info("hb[{}] -> init1 completed", hb);
}

asio::awaitable<void> init2(std::shared_ptr<Controller> ctrl, std::uint32_t hb, ChainFamily family) {
  log->info("hb[{}] -> init2", hb);
  co_await sync(ctrl, hb);
  // A board whose last chip is below its first chip gets no per-chip writes but still gets the
  // syncs and broadcasts.
  if (const auto slot = co_await active_slot(*ctrl, hb); slot && slot->last_chip >= slot->first_chip) {
    const auto writes = init2_chip_writes(family);
    // Ends by breaking after last_chip instead of testing chip <= last_chip, so a last_chip at the
    // uint32 maximum cannot wrap the counter into an endless loop. For example, first 0 and last 2
    // send to chips 0, 1 and 2.
    for (std::uint32_t chip = slot->first_chip;; ++chip) {
      std::vector<UartData> frames;
      frames.reserve(writes.size());
      for (const auto &write : writes) {
        frames.push_back(frame_of(ChipCmd::CWRITE, chip, write));
      }
      HashboardCmd cmd{HashboardCmd::UartWriteCmds{std::move(frames)}};
      co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
      if (chip == slot->last_chip) {
        break;
      }
    }
  }
  co_await sync(ctrl, hb);
  co_await broadcast_each(ctrl, hb, init2_broadcasts(family));
  co_await sync(ctrl, hb);
  log->info("hb[{}] -> init2 completed", hb);
}

} // namespace kestrom::controller
