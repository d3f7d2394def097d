#include "sim/chain/block_solutions.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace sim::chain {
namespace {

constexpr int ROLL_SHIFT = 13;
constexpr std::uint32_t ROLL_MASK = 0xFFFFU << ROLL_SHIFT;

std::uint32_t version_of(const Header &header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

void set_version(Header &header, std::uint32_t version) {
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(version >> (8 * i));
  }
}

std::expected<Header, std::string> parse_header(const std::string &hex) {
  Header header{};
  if (hex.size() != 2 * header.size()) {
    return std::unexpected(fmt::format("header of {} hex digits", hex.size()));
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) {
      return std::unexpected("header is not hexadecimal");
    }
    header[i] = static_cast<std::uint8_t>(value);
  }
  return header;
}

std::string display_hex(const Hash &hash) {
  std::string text;
  for (auto it = hash.rbegin(); it != hash.rend(); ++it) {
    text += fmt::format("{:02x}", *it);
  }
  return text;
}

} // namespace

Hash sha256d(std::span<const std::uint8_t> bytes) {
  Hash once{};
  Hash twice{};
  SHA256(bytes.data(), bytes.size(), once.data());
  SHA256(once.data(), once.size(), twice.data());
  return twice;
}

bool is_share(const Hash &hash) {
  return std::all_of(hash.end() - 4, hash.end(), [](std::uint8_t b) { return b == 0; });
}

std::expected<BlockSolutions, std::string> BlockSolutions::load(const std::filesystem::path &file) {
  std::ifstream in(file);
  if (!in) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.contains("blocks") || !json["blocks"].is_array()) {
    return std::unexpected(fmt::format("{} has no list of blocks", file.string()));
  }
  BlockSolutions solutions;
  for (const auto &entry : json["blocks"]) {
    if (!entry.contains("height") || !entry.contains("header_hex") || !entry.contains("hash")) {
      return std::unexpected("a block lacks its height, header or hash");
    }
    auto header = parse_header(entry["header_hex"].get<std::string>());
    if (!header) {
      return std::unexpected(header.error());
    }
    if (display_hex(sha256d(*header)) != entry["hash"].get<std::string>()) {
      return std::unexpected(fmt::format("block {} does not hash to its hash", entry["height"].dump()));
    }
    solutions.blocks_.push_back({entry["height"].get<std::uint32_t>(), *header});
  }
  return solutions;
}

std::shared_ptr<const BlockSolutions> BlockSolutions::bundled() {
  static const auto bundled = [] {
    auto loaded = load(std::filesystem::path(SIM_DATA_DIR) / "bitcoin-blocks.json");
    if (!loaded) {
      throw std::runtime_error(loaded.error());
    }
    return std::make_shared<const BlockSolutions>(std::move(*loaded));
  }();
  return bundled;
}

std::vector<BlockSolution> BlockSolutions::solve(const Header &header) const {
  std::vector<BlockSolution> found;
  const std::uint32_t job_version = version_of(header);
  for (const auto &block : blocks_) {
    const std::uint32_t block_version = version_of(block.header);
    const std::uint32_t rolled = block_version & ~job_version;
    if ((block_version & job_version) != job_version || (rolled & ~ROLL_MASK) != 0) {
      continue;
    }
    Header candidate = header;
    set_version(candidate, job_version | rolled);
    std::copy(block.header.begin() + 76, block.header.end(), candidate.begin() + 76);
    if (is_share(sha256d(candidate))) {
      BlockSolution solution{block.height, {}, static_cast<std::uint16_t>(rolled >> ROLL_SHIFT)};
      std::copy(block.header.begin() + 76, block.header.end(), solution.nonce.begin());
      found.push_back(solution);
    }
  }
  return found;
}

} // namespace sim::chain
