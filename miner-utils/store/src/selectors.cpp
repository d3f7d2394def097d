#include "miner_utils/data/selectors.hpp"

#include <string>

namespace miner_utils::data {
namespace {

// The accepted words are ASCII and no other character lowercases to an ASCII letter of them,
// so ASCII lowercasing decides exactly as full Unicode lowercasing would.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

} // namespace

std::expected<OpState, api::MinerCtlError> parse_op_state(std::string_view text) {
  const std::string word = lowercase(text);
  if (word == "autostart") {
    return OpState::Autostart;
  }
  if (word == "stop") {
    return OpState::Stop;
  }
  return std::unexpected(api::MinerCtlError::OpStateParseError);
}

std::expected<FanSelect, api::MinerCtlError> parse_fan_select(std::string_view text) {
  const std::string word = lowercase(text);
  if (word.empty()) {
    return FanSelect{3};
  }
  if (word.size() == 3 && word.starts_with("ft") && word[2] >= '1' && word[2] <= '4') {
    return static_cast<FanSelect>(word[2] - '1');
  }
  return std::unexpected(api::MinerCtlError::TestParseError);
}

} // namespace miner_utils::data
