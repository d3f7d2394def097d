#pragma once
// What the client takes from a "mining.notify" before the work goes to the mining loop. Each job
// may wait in the loop's channel, so oversized jobs from a hostile or broken pool would be held
// there many times over. The limits are far above any real job's:
//
//   job_id 128 bytes; prev_hash 64 hex digits; each coinbase part 32768 hex digits; at most 32
//   merkle branches (a block of 2^32 transactions) of 64 hex digits each; bbversion, nbits and
//   ntime 8 hex digits; at most 64 JSON values in all.
//
// A value of another type than the field's is left to the mining loop's reader, which refuses it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace stratum {

inline constexpr std::size_t MAX_MERKLE_BRANCHES = 32;

// Why `params` (array or object form) are refused, e.g. "1000 merkle branches, expected at most
// 32"; none when they are within the limits.
[[nodiscard]] std::optional<std::string> work_over_limits(const nlohmann::json &params);

} // namespace stratum
