#pragma once
// Real proofs of work for the simulated chips. A header whose double SHA-256 starts with 32 zero
// bits takes about 2^32 hashes to find, far too many here; so a chip tries on the header it was
// given the nonces of real Bitcoin blocks (sim/data/bitcoin-blocks.json: header fields of early
// blocks, each checked) and answers with those that hash to a real share. A job built from such a
// block's fields thus gets its block's nonce back, and nothing else does.
//
// Version rolling: the chips may change version bits 13 to 28 and return the bits they set,
// shifted down by 13. A block whose version has the job's version bits plus some of those is
// tried with them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim::chain {

using Header = std::array<std::uint8_t, 80>;
using Hash = std::array<std::uint8_t, 32>;

struct KnownBlock {
  std::uint32_t height = 0;
  Header header{}; // as hashed
};

struct BlockSolution {
  std::uint32_t height = 0;
  std::array<std::uint8_t, 4> nonce{}; // header bytes 76 to 79
  std::uint16_t version_bits = 0;      // version bits 13 to 28 that the chip set, shifted down by 13
};

// Double SHA-256, in the order the hash function delivers it (not byte-reversed).
[[nodiscard]] Hash sha256d(std::span<const std::uint8_t> bytes);

// At least 32 leading zero bits in the usual (byte-reversed) display order: a share.
[[nodiscard]] bool is_share(const Hash &hash);

class BlockSolutions {
public:
  // Reads the "blocks" of a file of that format, checking every header against its hash.
  static std::expected<BlockSolutions, std::string> load(const std::filesystem::path &file);

  // The copy kept with the simulator, read once.
  static std::shared_ptr<const BlockSolutions> bundled();

  [[nodiscard]] const std::vector<KnownBlock> &blocks() const { return blocks_; }

  // Every known block's nonce that turns `header` (its nonce field ignored) into a share.
  [[nodiscard]] std::vector<BlockSolution> solve(const Header &header) const;

private:
  std::vector<KnownBlock> blocks_;
};

} // namespace sim::chain
