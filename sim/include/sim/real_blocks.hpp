#pragma once
// Real Bitcoin blocks (sim/data/bitcoin-blocks.json): what the simulated chips answer and what the
// test pool rebuilds its jobs from. Every block is checked when read: its header hashes to its
// hash with at least 32 leading zero bits, and its coinbase's hash joined with its merkle branch
// gives the header's merkle root.
//
// Byte orders: `header` as hashed; `merkle_branch` in the order the hash function delivers
// digests (as a pool sends them in "mining.notify"); the file's hashes are in display order
// (byte-reversed).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Header = std::array<std::uint8_t, 80>;
using Hash = std::array<std::uint8_t, 32>;

struct RealBlock {
  std::uint32_t height = 0;
  Header header{};
  std::vector<std::uint8_t> coinbase; // the whole coinbase transaction
  std::vector<Hash> merkle_branch;    // joins the coinbase's hash to the merkle root, in order
};

// Double SHA-256, in the order the hash function delivers it (not byte-reversed).
[[nodiscard]] Hash sha256d(std::span<const std::uint8_t> bytes);

// The merkle root from the coinbase's hash and the branch, in hash-function order.
[[nodiscard]] Hash merkle_root(const Hash &coinbase_hash, std::span<const Hash> branch);

// At least 32 leading zero bits in display order: a share at difficulty 1.
[[nodiscard]] bool is_share(const Hash &hash);

// Lower-case hexadecimal of the hash byte-reversed, as block explorers show it.
[[nodiscard]] std::string display_hex(const Hash &hash);

class RealBlocks {
public:
  // Reads and checks the "blocks" of a file of that format.
  static std::expected<RealBlocks, std::string> load(const std::filesystem::path &file);

  // The copy kept with the simulator, read once.
  static std::shared_ptr<const RealBlocks> bundled();

  [[nodiscard]] const std::vector<RealBlock> &blocks() const { return blocks_; }

  // The block whose header is `header`, nonce included; none for any other header.
  [[nodiscard]] const RealBlock *find(const Header &header) const;

private:
  std::vector<RealBlock> blocks_;
};

} // namespace sim
