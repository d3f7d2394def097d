/*
 * Maps chip types to the chain families the controller drives, and chooses the UART chip family
 * and hash factor for each family. The constructor wraps each shared table in its own async lock
 * with a fixed rank; the tables start empty and are filled later as boards connect.
 */
#include "kestrom/controller/controller.hpp"

#include "kestrom/hashboard/hashboard_run.hpp"

namespace kestrom::controller {

namespace rank = miner_utils::data::lock_rank;

// Only Bm1362 and Bm1366 have a family; any other type yields none.
std::optional<ChainFamily> chain_family(identifier::ChipType type) {
  switch (type) {
  case identifier::ChipType::Bm1362: return ChainFamily::Bm1362;
  case identifier::ChipType::Bm1366: return ChainFamily::Bm1366;
  default: return std::nullopt;
  }
}

// Any family other than Bm1366 gets the Bm1362 settings, and hash_factor below follows the same
// rule.
hashboard::UartChipFamily uart_family(ChainFamily family) {
  return family == ChainFamily::Bm1366 ? hashboard::UartChipFamily::Bm1366 : hashboard::UartChipFamily::Bm1362;
}

float hash_factor(ChainFamily family) {
  return family == ChainFamily::Bm1366 ? hashboard::BM1366_HASH_FACTOR : hashboard::BM1362_HASH_FACTOR;
}

// The lock ranks set an order for taking locks; m4_buffs gets a rank of its own.
Controller::Controller(identifier::ControllerParts parts, platform::Platform platform,
                       platform::BlockingExecutor blocking)
    : miner_rx(make_shared_lock(std::optional<miner_utils::lib::MinerReceiver>{}, rank::miner_rx)),
      hb_txs(make_shared_lock(std::vector<std::optional<hashboard::HashboardSender>>{}, rank::hb_txs)),
      hb_threads(make_shared_lock(std::vector<JoinHandle>{}, rank::hb_threads)),
      hb_slots(make_shared_lock(std::vector<HbSlot>{}, rank::hb_slots)), psu(std::move(parts.psu)),
      data(std::move(parts.data)),
      m4_buffs(make_shared_lock(std::optional<m4_buffers::M4Buffers>{}, common::LockRank::alone("m4_buffs"))),
      platform(std::move(platform)), blocking(std::move(blocking)) {}

} // namespace kestrom::controller
