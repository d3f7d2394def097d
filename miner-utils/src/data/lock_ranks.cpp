/*
 * Defines the program's lock ranks as named constants, each pairing a number with a name. Outer
 * ranks use 1 to 60 and ordered ranks use 70 to 180, so every number is distinct and every outer
 * rank is below every ordered one. hb_txs, hb_slots and boards also pass true as a third argument.
 * alone() builds a rank for a single named field on demand rather than as a fixed constant.
 */
#include "miner_utils/data/lock_ranks.hpp"

namespace miner_utils::data::lock_rank {

using common::LockRank;

const LockRank shutdown_rx = LockRank::outer(1, "shutdown_rx");
const LockRank run_status_rx = LockRank::outer(2, "run_status_rx");
const LockRank test_status_rx = LockRank::outer(3, "test_status_rx");
const LockRank miner_ctl = LockRank::outer(10, "miner_ctl");
const LockRank cmd_slot = LockRank::outer(20, "cmd_slot");
const LockRank fan_slot = LockRank::outer(21, "fan_slot");
const LockRank autotune_slot = LockRank::outer(22, "autotune_slot");
const LockRank miner_rx = LockRank::outer(40, "miner_rx");
const LockRank stratum_tx = LockRank::outer(50, "stratum_tx");
const LockRank hb_threads = LockRank::outer(60, "hb_threads");

const LockRank hb_txs = LockRank::ordered(70, "hb_txs", true);
const LockRank hb_slots = LockRank::ordered(80, "hb_slots", true);
const LockRank leds = LockRank::ordered(90, "leds");
const LockRank psu = LockRank::ordered(100, "psu");
const LockRank psu_stats = LockRank::ordered(110, "psu_stats");
const LockRank fans = LockRank::ordered(115, "fans");
const LockRank hw_config = LockRank::ordered(120, "hw_config");
const LockRank autotune_config = LockRank::ordered(130, "autotune_config");
const LockRank difficulties = LockRank::ordered(140, "difficulties");
const LockRank boards = LockRank::ordered(150, "boards", true);
const LockRank model = LockRank::ordered(160, "model");
const LockRank temp_sensor_info = LockRank::ordered(170, "temp_sensor_info");
const LockRank psu_info = LockRank::ordered(180, "psu_info");

LockRank alone(std::string_view field) { return LockRank::alone(field); }

} // namespace miner_utils::data::lock_rank
