/*
 * Loads recorded blocks from a JSON file and checks each one before keeping it. The header must
 * double-SHA-256 to the recorded hash, and that hash must meet is_share. The coinbase hashed up
 * through the merkle branch must equal the header's merkle root. bundled loads the data folder's
 * file once and shares it, and find looks a block up by its exact header.
 */
#include "sim/real_blocks.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "sim/hex.hpp"

namespace sim {
namespace {

// Reads hex text of exactly N bytes; a non-string or a wrong length gives an error that names the
// JSON value.
template <std::size_t N> std::expected<std::array<std::uint8_t, N>, std::string> fixed(const nlohmann::json &text) {
  const auto bytes = text.is_string() ? from_hex(text.get<std::string>()) : std::nullopt;
  if (!bytes || bytes->size() != N) {
    return std::unexpected(fmt::format("{} is not {} bytes of hexadecimal", text.dump(), N));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<RealBlock, std::string> read_block(const nlohmann::json &entry) {
  // Missing keys are caught here, while values of the wrong JSON type throw from get and are
  // caught in load.
  for (const char *key : {"height", "header_hex", "hash", "coinbase_tx", "merkle_branch"}) {
    if (!entry.contains(key)) {
      return std::unexpected(fmt::format("a block lacks its {}", key));
    }
  }
  RealBlock block;
  block.height = entry["height"].get<std::uint32_t>();
  auto header = fixed<80>(entry["header_hex"]);
  if (!header) {
    return std::unexpected(header.error());
  }
  block.header = *header;
  const auto coinbase = from_hex(entry["coinbase_tx"].get<std::string>());
  if (!coinbase) {
    return std::unexpected(fmt::format("block {}: coinbase is not hexadecimal", block.height));
  }
  block.coinbase = *coinbase;
  for (const auto &branch : entry["merkle_branch"]) {
    auto hash = fixed<32>(branch);
    if (!hash) {
      return std::unexpected(hash.error());
    }
    block.merkle_branch.push_back(*hash);
  }

  const Hash hash = sha256d(block.header);
  // The recorded hash is compared in display order, which is the digest reversed.
  if (display_hex(hash) != entry["hash"].get<std::string>() || !is_share(hash)) {
    return std::unexpected(fmt::format("block {} does not hash to its hash", block.height));
  }
  const Hash root = merkle_root(sha256d(block.coinbase), block.merkle_branch);
  if (!std::equal(root.begin(), root.end(), block.header.begin() + 36)) {
    return std::unexpected(fmt::format("block {}: coinbase and branch do not give its merkle root", block.height));
  }
  return block;
}

} // namespace

Hash sha256d(std::span<const std::uint8_t> bytes) {
  Hash once{};
  Hash twice{};
  SHA256(bytes.data(), bytes.size(), once.data());
  SHA256(once.data(), once.size(), twice.data());
  return twice;
}

// The running node is always the left half of each 64-byte pair, so the branch only fits a
// coinbase at the first leaf.
Hash merkle_root(const Hash &coinbase_hash, std::span<const Hash> branch) {
  Hash node = coinbase_hash;
  for (const Hash &sibling : branch) {
    std::array<std::uint8_t, 64> pair{};
    std::copy(node.begin(), node.end(), pair.begin());
    std::copy(sibling.begin(), sibling.end(), pair.begin() + 32);
    node = sha256d(pair);
  }
  return node;
}

// True when the digest's last four bytes are zero; these become the first eight hex digits of
// display_hex.
bool is_share(const Hash &hash) {
  return std::all_of(hash.end() - 4, hash.end(), [](std::uint8_t b) { return b == 0; });
}

std::string display_hex(const Hash &hash) {
  Hash reversed = hash;
  std::reverse(reversed.begin(), reversed.end());
  return to_hex(reversed);
}

std::expected<RealBlocks, std::string> RealBlocks::load(const std::filesystem::path &file) {
  std::ifstream in(file);
  if (!in) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  // Parsing without exceptions turns bad JSON into a discarded value rather than a throw.
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.contains("blocks") || !json["blocks"].is_array()) {
    return std::unexpected(fmt::format("{} has no list of blocks", file.string()));
  }
  RealBlocks blocks;
  try {
    for (const auto &entry : json["blocks"]) {
      auto block = read_block(entry);
      if (!block) {
        // A single bad block fails the whole load.
        return std::unexpected(block.error());
      }
      blocks.blocks_.push_back(std::move(*block));
    }
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(fmt::format("{}: {}", file.string(), e.what()));
  }
  return blocks;
}

std::shared_ptr<const RealBlocks> RealBlocks::bundled() {
  // Loaded once, on first use. If loading throws, the static stays unset, so the next call tries
  // again.
  static const auto bundled = [] {
    auto loaded = load(std::filesystem::path(SIM_DATA_DIR) / "bitcoin-blocks.json");
    if (!loaded) {
      throw std::runtime_error(loaded.error());
    }
    return std::make_shared<const RealBlocks>(std::move(*loaded));
  }();
  return bundled;
}

const RealBlock *RealBlocks::find(const Header &header) const {
  // A linear search over all 80 header bytes. The returned pointer stays valid while this
  // RealBlocks lives and blocks_ is unchanged.
  const auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const RealBlock &b) { return b.header == header; });
  return it == blocks_.end() ? nullptr : &*it;
}

} // namespace sim
