/*
 * Finds, for a job header sent to the simulated chips, the known nonces that make it a share.
 * Candidates come from the bundled real blocks and from a file of extra share headers; each share
 * is checked when loaded to hash to its stated hash and to be a share. `solve` tries every
 * candidate against the job header. A candidate's version may add bits to the job's version only
 * inside the rolling field, and each match is reported with its nonce and rolled bits.
 */
#include "sim/chain/block_solutions.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/hex.hpp"

namespace sim::chain {
namespace {

// The version-rolling field is bits 13 to 28, so ROLL_MASK is 0x1FFFE000.
constexpr int ROLL_SHIFT = 13;
constexpr std::uint32_t ROLL_MASK = 0xFFFFU << ROLL_SHIFT;

// The version is the header's first four bytes, little-endian: bytes 00 00 00 20 give 0x20000000.
std::uint32_t version_of(const Header &header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

void set_version(Header &header, std::uint32_t version) {
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(version >> (8 * i));
  }
}

// The nonce and rolled version bits of `known` when they make `header` a share.
std::optional<BlockSolution> try_known(const Header &header, const Header &known, std::optional<std::uint32_t> height) {
  const std::uint32_t job_version = version_of(header);
  const std::uint32_t known_version = version_of(known);
  // The known version must hold every bit of the job's version, and its extra bits must lie in the
  // rolling field. For example, job 0x20000000 with known 0x20002000 gives rolled 0x2000, which
  // passes and is reported as version_bits 1.
  const std::uint32_t rolled = known_version & ~job_version;
  if ((known_version & job_version) != job_version || (rolled & ~ROLL_MASK) != 0) {
    return std::nullopt;
  }
  Header candidate = header;
  set_version(candidate, job_version | rolled);
  // Only the version and the nonce (bytes 76 to 79) come from the known header; the rest is the
  // job's. The hash is therefore computed again rather than assumed.
  std::copy(known.begin() + 76, known.end(), candidate.begin() + 76);
  if (!is_share(sha256d(candidate))) {
    return std::nullopt;
  }
  BlockSolution solution{height, {}, static_cast<std::uint16_t>(rolled >> ROLL_SHIFT)};
  std::copy(known.begin() + 76, known.end(), solution.nonce.begin());
  return solution;
}

} // namespace

std::expected<std::vector<Header>, std::string> BlockSolutions::load_shares(const std::filesystem::path &file) {
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  // Parsing with exceptions off gives a discarded value for malformed JSON, so an unreadable file
  // and a missing "shares" list both end here.
  if (!in || json.is_discarded() || !json.contains("shares") || !json["shares"].is_array()) {
    return std::unexpected(fmt::format("{} has no list of shares", file.string()));
  }
  std::vector<Header> shares;
  for (const auto &entry : json["shares"]) {
    const auto bytes = entry.contains("header_hex") && entry["header_hex"].is_string()
                           ? from_hex(entry["header_hex"].get<std::string>())
                           : std::nullopt;
    if (!bytes || bytes->size() != Header{}.size() || !entry.contains("hash")) {
      return std::unexpected(fmt::format("a share of {} lacks its header or hash", file.string()));
    }
    Header header{};
    std::copy(bytes->begin(), bytes->end(), header.begin());
    const Hash hash = sha256d(header);
    // The stored hash is compared as display-order hex. The header must also reach share
    // difficulty on its own.
    if (display_hex(hash) != entry["hash"] || !is_share(hash)) {
      return std::unexpected(fmt::format("share {} does not hash to its hash", entry["hash"].dump()));
    }
    shares.push_back(header);
  }
  return shares;
}

std::shared_ptr<const BlockSolutions> BlockSolutions::bundled() {
  // The loaded set is shared by every caller after the first successful load. A failed load
  // throws, and the next call tries again.
  static const auto bundled = [] {
    auto shares = load_shares(std::filesystem::path(SIM_DATA_DIR) / "test-work-shares.json");
    if (!shares) {
      throw std::runtime_error(shares.error());
    }
    return std::make_shared<const BlockSolutions>(RealBlocks::bundled(), std::move(*shares));
  }();
  return bundled;
}

// Results list matching real blocks first, with their heights, then matching shares, which have no
// height.
std::vector<BlockSolution> BlockSolutions::solve(const Header &header) const {
  std::vector<BlockSolution> found;
  for (const auto &block : blocks_->blocks()) {
    if (auto solution = try_known(header, block.header, block.height)) {
      found.push_back(*solution);
    }
  }
  for (const auto &share : shares_) {
    if (auto solution = try_known(header, share, std::nullopt)) {
      found.push_back(*solution);
    }
  }
  return found;
}

} // namespace sim::chain
