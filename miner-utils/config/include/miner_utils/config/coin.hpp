#pragma once
// The coin to mine. It has one value, written "Btc" in files and "btc" on the command line.

#include <array>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "miner_utils/api/miner_error.hpp"

namespace miner_utils::config {

enum class Coin { Btc };

// The command-line texts of every coin, in order.
inline constexpr std::array<std::string_view, 1> coin_values{"btc"};

// Any letter case of "btc" reads as Btc; anything else is CoinParseError.
[[nodiscard]] std::expected<Coin, api::MinerError> parse_coin(std::string_view text);

// The form written to the configuration file and shown in debug texts.
[[nodiscard]] std::string_view coin_name(Coin coin);

} // namespace miner_utils::config

template <> struct fmt::formatter<miner_utils::config::Coin> : fmt::formatter<std::string_view> {
  auto format(miner_utils::config::Coin coin, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(miner_utils::config::coin_name(coin), ctx);
  }
};
