#pragma once
// The lock order of docs/conventions.md ("Locks"), one rank per lock that takes part in it: the
// run's record (kestrom/controller/controller.hpp), the store (miner_data.hpp) and the API's
// context (kestrom/api/api_context.hpp). The test build checks every task against it
// (common/lock_order.hpp).

#include "common/lock_order.hpp"

namespace miner_utils::data::lock_rank {

// Held for a whole operation, first in the order, in this order among themselves.
inline constexpr common::LockRank shutdown_rx = common::LockRank::outer(1, "shutdown_rx");
inline constexpr common::LockRank run_status_rx = common::LockRank::outer(2, "run_status_rx");
inline constexpr common::LockRank test_status_rx = common::LockRank::outer(3, "test_status_rx");
inline constexpr common::LockRank miner_ctl = common::LockRank::outer(10, "miner_ctl");
inline constexpr common::LockRank cmd_slot = common::LockRank::outer(20, "cmd_slot");
inline constexpr common::LockRank fan_slot = common::LockRank::outer(21, "fan_slot");
inline constexpr common::LockRank autotune_slot = common::LockRank::outer(22, "autotune_slot");
// A settings file's turns (miner_utils/config/file_turns.hpp): a route's change of the value and
// its store, a run start's read of the file and its copy into the store. Never both at once.
inline constexpr common::LockRank hw_config_file = common::LockRank::outer(30, "hw_config_file");
inline constexpr common::LockRank global_config_file = common::LockRank::outer(31, "global_config_file");
inline constexpr common::LockRank miner_rx = common::LockRank::outer(40, "miner_rx");
inline constexpr common::LockRank stratum_tx = common::LockRank::outer(50, "stratum_tx");
inline constexpr common::LockRank hb_threads = common::LockRank::outer(60, "hb_threads");

// Taken in this order; `true`: never held across a board command.
inline constexpr common::LockRank hb_txs = common::LockRank::ordered(70, "hb_txs", true);
inline constexpr common::LockRank hb_slots = common::LockRank::ordered(80, "hb_slots", true);
inline constexpr common::LockRank leds = common::LockRank::ordered(90, "leds");
inline constexpr common::LockRank psu = common::LockRank::ordered(100, "psu");
inline constexpr common::LockRank psu_stats = common::LockRank::ordered(110, "psu_stats");
inline constexpr common::LockRank fans = common::LockRank::ordered(115, "fans");
inline constexpr common::LockRank hw_config = common::LockRank::ordered(120, "hw_config");
inline constexpr common::LockRank autotune_config = common::LockRank::ordered(130, "autotune_config");
inline constexpr common::LockRank difficulties = common::LockRank::ordered(140, "difficulties");
inline constexpr common::LockRank boards = common::LockRank::ordered(150, "boards", true);
inline constexpr common::LockRank model = common::LockRank::ordered(160, "model");
inline constexpr common::LockRank temp_sensor_info = common::LockRank::ordered(170, "temp_sensor_info");
inline constexpr common::LockRank psu_info = common::LockRank::ordered(180, "psu_info");

} // namespace miner_utils::data::lock_rank
