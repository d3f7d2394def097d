/*
 * Checks a StratumConfig before use: each text must be within POOL_TEXT_LIMIT bytes, pool and
 * login must hold no control character, and the pool must pass check_pool_address. The first
 * failure is returned.
 */
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/pool_address.hpp"

namespace miner_utils::config {
namespace {

// Where the first control character of `text` starts.
std::optional<std::size_t> control_character(std::string_view text) {
  // control_character_length is asked at each byte offset, so the reported index is a byte
  // position, not a character count.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (common::control_character_length(text, i) > 0) {
      return i;
    }
  }
  return std::nullopt;
}

} // namespace

std::expected<void, std::string> check_stratum_config(const StratumConfig &entry) {
  for (auto [name, text] :
       {std::pair{"pool", &entry.pool}, std::pair{"login", &entry.login}, std::pair{"password", &entry.password}}) {
    if (text->size() > POOL_TEXT_LIMIT) {
      return std::unexpected(fmt::format("{}: {} bytes, more than {}", name, text->size(), POOL_TEXT_LIMIT));
    }
  }
  // The password is left out of this check, so it may hold control characters.
  for (auto [name, text] : {std::pair{"pool", &entry.pool}, std::pair{"login", &entry.login}}) {
    if (const auto at = control_character(*text)) {
      return std::unexpected(fmt::format("{}: a control character at byte {}", name, *at));
    }
  }
  // An empty pool is accepted without an address check.
  if (entry.pool.empty()) {
    return {};
  }
  if (const auto usable = check_pool_address(entry.pool); !usable) {
    return std::unexpected(fmt::format("pool {}: {}", common::debug_quote(entry.pool), usable.error()));
  }
  return {};
}

} // namespace miner_utils::config
