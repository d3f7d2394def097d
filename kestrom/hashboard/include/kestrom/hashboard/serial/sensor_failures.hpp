#pragma once
// The board's record of temperature reads: a good read stores the value and clears the sensor's
// count of failed reads; a failed read keeps the old value, counts, and warns on the first
// failure of a run of them and every WARN_EVERY failures after it, so that a dead sensor is seen
// in the log and by the run's temperature check without flooding either.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "miner_utils/data/miner_data.hpp"

namespace kestrom::hashboard::serial {

inline constexpr std::uint32_t WARN_EVERY = 30;

// Stores the outcome of reading sensor `position` of board `index`; `sensor` names the sensor in
// the warning, `error` is the failure's text. Nothing is stored without a record for the board
// or for the position.
boost::asio::awaitable<void> record_temperature(miner_utils::data::MinerData &data, std::uint32_t index,
                                                std::size_t position, std::expected<float, std::string> reading,
                                                std::string_view board, std::string_view sensor);

} // namespace kestrom::hashboard::serial
