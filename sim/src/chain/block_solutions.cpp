#include "sim/chain/block_solutions.hpp"

#include <algorithm>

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

} // namespace

std::shared_ptr<const BlockSolutions> BlockSolutions::bundled() {
  static const auto bundled = std::make_shared<const BlockSolutions>(RealBlocks::bundled());
  return bundled;
}

std::vector<BlockSolution> BlockSolutions::solve(const Header &header) const {
  std::vector<BlockSolution> found;
  const std::uint32_t job_version = version_of(header);
  for (const auto &block : blocks_->blocks()) {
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
