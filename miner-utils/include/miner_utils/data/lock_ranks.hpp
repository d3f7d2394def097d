#pragma once
// The lock order of docs/conventions.md ("Locks"), one rank per lock that takes part in it: the
// run's record (kestrom/controller/controller.hpp), the store (miner_data.hpp) and the API's
// context (kestrom/api/api_context.hpp). The test build checks every task against it
// (common/lock_order.hpp); the levels are in lock_ranks.cpp.

#include "common/lock_order.hpp"

namespace miner_utils::data::lock_rank {

// Held for a whole operation, first in the order, in this order among themselves.
extern const common::LockRank shutdown_rx;
extern const common::LockRank run_status_rx;
extern const common::LockRank test_status_rx;
extern const common::LockRank miner_ctl;
extern const common::LockRank cmd_slot;
extern const common::LockRank fan_slot;
extern const common::LockRank autotune_slot;
extern const common::LockRank miner_rx;
extern const common::LockRank stratum_tx;
extern const common::LockRank hb_threads;

// Taken in this order.
extern const common::LockRank hb_txs;   // never held across a board command
extern const common::LockRank hb_slots; // never held across a board command
extern const common::LockRank leds;
extern const common::LockRank psu;
extern const common::LockRank psu_stats;
extern const common::LockRank fans;
extern const common::LockRank hw_config;
extern const common::LockRank autotune_config;
extern const common::LockRank difficulties;
extern const common::LockRank boards; // never held across a board command
extern const common::LockRank model;
extern const common::LockRank temp_sensor_info;
extern const common::LockRank psu_info;

// Taken alone, each named for the reports.
[[nodiscard]] common::LockRank alone(std::string_view field);

} // namespace miner_utils::data::lock_rank
