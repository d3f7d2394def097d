#pragma once
// Real proofs of work for the simulated chips. A header whose double SHA-256 starts with 32 zero
// bits takes about 2^32 hashes to find, far too many here; so a chip tries on the header it was
// given the nonces of real Bitcoin blocks (sim/real_blocks.hpp) and answers with those that hash to a real share. A job
// built from such a block's fields thus gets its block's nonce back, and nothing else does.
//
// Version rolling: the chips may change version bits 13 to 28 and return the bits they set,
// shifted down by 13. A block whose version has the job's version bits plus some of those is
// tried with them.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/real_blocks.hpp"

namespace sim::chain {

struct BlockSolution {
  std::uint32_t height = 0;
  std::array<std::uint8_t, 4> nonce{}; // header bytes 76 to 79
  std::uint16_t version_bits = 0;      // version bits 13 to 28 that the chip set, shifted down by 13
};

class BlockSolutions {
public:
  explicit BlockSolutions(std::shared_ptr<const RealBlocks> blocks) : blocks_(std::move(blocks)) {}

  // The blocks kept with the simulator.
  static std::shared_ptr<const BlockSolutions> bundled();

  [[nodiscard]] const std::vector<RealBlock> &blocks() const { return blocks_->blocks(); }

  // Every known block's nonce that turns `header` (its nonce field ignored) into a share.
  [[nodiscard]] std::vector<BlockSolution> solve(const Header &header) const;

private:
  std::shared_ptr<const RealBlocks> blocks_;
};

} // namespace sim::chain
