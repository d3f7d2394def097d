#include "miner_utils/config/coin.hpp"

#include <string>

namespace miner_utils::config {

std::expected<Coin, api::MinerError> parse_coin(std::string_view text) {
  // Only ASCII letters lowercase to "btc", so ASCII lowercasing decides as Unicode would.
  std::string word(text);
  for (char &c : word) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (word == "btc") {
    return Coin::Btc;
  }
  return std::unexpected(api::MinerError{api::MinerError::Kind::CoinParseError});
}

std::string_view coin_name(Coin coin) {
  switch (coin) {
  case Coin::Btc: return "Btc";
  }
  return "Btc";
}

} // namespace miner_utils::config
