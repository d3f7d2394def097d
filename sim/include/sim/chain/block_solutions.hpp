#pragma once
// Real proofs of work for the simulated chips. A header whose double SHA-256 starts with 32 zero
// bits takes about 2^32 hashes to find, far too many here; so a chip tries on the header it was
// given the nonces of known shares and answers with those that hash to a real share. The known
// shares are real Bitcoin blocks (sim/real_blocks.hpp) and shares of the chip test's work found
// once by searching (sim/data/test-work-shares.json, each checked when read). A job built from
// such a header's fields thus gets its nonce back, and nothing else does.
//
// Version rolling: the chips may change version bits 13 to 28 and return the bits they set,
// shifted down by 13. A block whose version has the job's version bits plus some of those is
// tried with them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/real_blocks.hpp"

namespace sim::chain {

struct BlockSolution {
  std::optional<std::uint32_t> height; // none for a share that is no block
  std::array<std::uint8_t, 4> nonce{}; // header bytes 76 to 79
  std::uint16_t version_bits = 0;      // version bits 13 to 28 that the chip set, shifted down by 13
};

class BlockSolutions {
public:
  explicit BlockSolutions(std::shared_ptr<const RealBlocks> blocks, std::vector<Header> shares = {})
      : blocks_(std::move(blocks)), shares_(std::move(shares)) {}

  // The "shares" of a file of that format (each a header as hashed and its hash in display
  // order), each checked to hash to its hash with at least 32 leading zero bits.
  static std::expected<std::vector<Header>, std::string> load_shares(const std::filesystem::path &file);

  // The blocks and shares kept with the simulator.
  static std::shared_ptr<const BlockSolutions> bundled();

  [[nodiscard]] const std::vector<RealBlock> &blocks() const { return blocks_->blocks(); }
  [[nodiscard]] const std::vector<Header> &shares() const { return shares_; }

  // Every known nonce that turns `header` (its nonce field ignored) into a share.
  [[nodiscard]] std::vector<BlockSolution> solve(const Header &header) const;

private:
  std::shared_ptr<const RealBlocks> blocks_;
  std::vector<Header> shares_;
};

} // namespace sim::chain
