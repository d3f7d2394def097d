#pragma once
// Byte strings written the way the tests read them.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"

namespace kestrom::test_support {

using Bytes = std::vector<std::uint8_t>;

// "55 AA 42" -> {0x55, 0xAA, 0x42}
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  unsigned byte = 0;
  while (in >> std::hex >> byte) {
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

// "55aa42" -> {0x55, 0xAA, 0x42}; the text must be valid.
inline Bytes unhex(std::string_view text) { return controller::miner::bitcoin_bm19::decode_hex(text).value(); }

} // namespace kestrom::test_support
