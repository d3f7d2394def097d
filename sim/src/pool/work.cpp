/*
 * Turns a recorded block into a pool job and checks submitted shares against it. rebuild_job finds
 * where extranonce1 and the extranonce2 for some aim sit inside the block's coinbase, and cuts the
 * coinbase there. A miner that fills those bytes back in rebuilds the block's own coinbase.
 * notify_params writes the job out as the parameters of a notify message. read_submission splits a
 * submitted share's texts apart, and share_header puts a header back together from job and share,
 * refusing fields out of range. share_difficulty rates a header hash against difficulty 1.
 */
#include "sim/pool/work.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sim/hex.hpp"

namespace sim::pool {
namespace {

// Where the coinbase's input begins: after the version and the input count.
constexpr std::size_t INPUT_START = 5;
// How far a share's ntime may run ahead of its job's.
constexpr std::uint32_t NTIME_AHEAD = 7200;

// Reads four bytes as a little-endian word: 01 00 00 00 gives 1.
std::uint32_t little_endian(std::span<const std::uint8_t, 4> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_little_endian(std::uint32_t value, std::span<std::uint8_t, 4> out) {
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::string big_endian_hex(std::uint32_t value) { return fmt::format("{:08x}", value); }

// Parses exactly four bytes of hex, most significant first, so "0000abcd" gives 0xABCD; any other
// length, or text that is not hex, gives nullopt.
std::optional<std::uint32_t> read_big_endian(std::string_view text) {
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 4) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>((*bytes)[0]) << 24 | static_cast<std::uint32_t>((*bytes)[1]) << 16 |
         static_cast<std::uint32_t>((*bytes)[2]) << 8 | static_cast<std::uint32_t>((*bytes)[3]);
}

// Joins extranonce1 and the aim's extranonce2: the run of bytes a miner's coinbase carries between
// coinbase1 and coinbase2.
Bytes needle(const Bytes &extranonce1, Aim aim, std::uint32_t size) {
  Bytes bytes = extranonce1;
  const Bytes extranonce2 = daemon_extranonce2(aim, size);
  bytes.insert(bytes.end(), extranonce2.begin(), extranonce2.end());
  return bytes;
}

// Where extranonce1 and the aim's extranonce2 are the block's own bytes.
std::optional<std::size_t> landing(const RealBlock &block, const Bytes &extranonce1, std::uint32_t size, Aim aim) {
  // std::search returns the first match, so a run that occurs twice lands at its earlier offset.
  const Bytes wanted = needle(extranonce1, aim, size);
  const auto at = std::search(block.coinbase.begin(), block.coinbase.end(), wanted.begin(), wanted.end());
  if (at == block.coinbase.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(at - block.coinbase.begin());
}

} // namespace

// Packs the aim as pass shifted left two bits, with the board's low two bits below it,
// little-endian, then fits it to size. Pass 3 and board 1 give 13, so size 2 yields 0D 00 and size
// 6 yields 0D 00 00 00 00 00. Board numbers above 3 wrap, and bytes past the fourth are zero.
Bytes daemon_extranonce2(Aim aim, std::uint32_t size) {
  std::array<std::uint8_t, 4> value{};
  put_little_endian(aim.pass << 2 | (aim.board & 3), value);
  Bytes bytes(value.begin(), value.begin() + std::min<std::size_t>(size, 4));
  bytes.resize(size, 0);
  return bytes;
}

// True when at least one aim's run is found in the coinbase; an empty aim list gives false.
bool fits(const RealBlock &block, const Bytes &extranonce1, std::uint32_t extranonce2_size, std::span<const Aim> aims) {
  return std::any_of(aims.begin(), aims.end(),
                     [&](Aim aim) { return landing(block, extranonce1, extranonce2_size, aim).has_value(); });
}

PoolJob rebuild_job(const RealBlock &block, std::string job_id, Bytes extranonce1, std::uint32_t extranonce2_size,
                    std::span<const Aim> aims) {
  PoolJob job;
  job.job_id = std::move(job_id);
  job.height = block.height;
  job.merkle_branch = block.merkle_branch;
  // Header offsets: version at 0, previous hash from 4 to 36, merkle root from 36 to 68, ntime at
  // 68, nbits at 72, nonce at 76. The previous hash is kept in its raw byte order.
  std::copy(block.header.begin() + 4, block.header.begin() + 36, job.prev_hash.begin());
  job.version = little_endian(std::span<const std::uint8_t, 4>(block.header.data(), 4));
  job.ntime = little_endian(std::span<const std::uint8_t, 4>(block.header.data() + 68, 4));
  job.nbits = little_endian(std::span<const std::uint8_t, 4>(block.header.data() + 72, 4));
  job.extranonce2_size = extranonce2_size;

  // If no aim lands, the split stays at INPUT_START and job.aim keeps its default value.
  std::size_t split = INPUT_START;
  // Aims are tried in order, and the first one that lands wins.
  for (const Aim aim : aims) {
    if (const auto at = landing(block, extranonce1, extranonce2_size, aim)) {
      split = *at;
      job.aim = aim;
      break;
    }
  }
  // The bytes from split up to after are the ones the miner supplies, and the min keeps that span
  // from running past the coinbase's end. With split 42, a 4-byte extranonce1 and an 8-byte
  // extranonce2, coinbase2 starts at byte 54.
  const std::size_t after = std::min(block.coinbase.size(), split + extranonce1.size() + extranonce2_size);
  job.coinbase1.assign(block.coinbase.begin(), block.coinbase.begin() + static_cast<std::ptrdiff_t>(split));
  job.coinbase2.assign(block.coinbase.begin() + static_cast<std::ptrdiff_t>(after), block.coinbase.end());
  job.extranonce1 = std::move(extranonce1);
  return job;
}

nlohmann::json notify_params(const PoolJob &job) {
  // The previous hash goes out with the bytes of each four-byte word reversed, while the order of
  // the words stays the same: raw 00 11 22 33 becomes 33 22 11 00.
  Hash prev = job.prev_hash;
  for (std::size_t i = 0; i < prev.size(); i += 4) {
    std::reverse(prev.begin() + static_cast<std::ptrdiff_t>(i), prev.begin() + static_cast<std::ptrdiff_t>(i + 4));
  }
  auto branches = nlohmann::json::array();
  for (const Hash &branch : job.merkle_branch) {
    branches.push_back(to_hex(branch));
  }
  // Version, nbits and ntime go out as eight big-endian hex digits, so a version of 0x20000000
  // becomes "20000000".
  return nlohmann::json::array({job.job_id, to_hex(prev), to_hex(job.coinbase1), to_hex(job.coinbase2), branches,
                                big_endian_hex(job.version), big_endian_hex(job.nbits), big_endian_hex(job.ntime),
                                job.clean_job});
}

std::expected<Submission, std::string> read_submission(const nlohmann::json &params) {
  // The five texts are worker, job id, extranonce2, ntime and nonce. An optional sixth holds the
  // rolled version bits, and leaving it out counts as rolling no bits.
  if (!params.is_array() || params.size() < 5 || params.size() > 6) {
    return std::unexpected("params are not five or six texts");
  }
  if (!std::all_of(params.begin(), params.end(), [](const nlohmann::json &p) { return p.is_string(); })) {
    return std::unexpected("params are not five or six texts");
  }
  Submission share;
  share.worker = params[0].get<std::string>();
  share.job_id = params[1].get<std::string>();
  share.extranonce2 = params[2].get<std::string>();
  share.ntime = params[3].get<std::string>();
  share.nonce = params[4].get<std::string>();
  share.version = params.size() == 6 ? params[5].get<std::string>() : "00000000";
  return share;
}

std::expected<Header, std::string> share_header(const PoolJob &job, const Submission &share,
                                                std::uint32_t version_mask) {
  const auto extranonce2 = from_hex(share.extranonce2);
  if (!extranonce2 || extranonce2->size() != job.extranonce2_size) {
    return std::unexpected(fmt::format("extranonce2 is not {} bytes", job.extranonce2_size));
  }
  const auto ntime = read_big_endian(share.ntime);
  // The order of the tests keeps the subtraction from wrapping. With a job ntime of 1000, a share
  // ntime of 999 fails the first test, 8200 passes because 7200 ahead is allowed, and 8201 fails.
  if (!ntime || *ntime < job.ntime || *ntime - job.ntime > NTIME_AHEAD) {
    return std::unexpected("ntime out of range");
  }
  const auto nonce = read_big_endian(share.nonce);
  if (!nonce) {
    return std::unexpected("nonce is not 4 bytes");
  }
  const auto rolled = read_big_endian(share.version);
  // Every rolled bit must lie inside the mask, so the default "00000000" always passes.
  if (!rolled || (*rolled & ~version_mask) != 0) {
    return std::unexpected("version bits outside the mask");
  }

  // The coinbase is rebuilt in the order rebuild_job cut it: coinbase1, extranonce1, extranonce2,
  // coinbase2.
  Bytes coinbase = job.coinbase1;
  coinbase.insert(coinbase.end(), job.extranonce1.begin(), job.extranonce1.end());
  coinbase.insert(coinbase.end(), extranonce2->begin(), extranonce2->end());
  coinbase.insert(coinbase.end(), job.coinbase2.begin(), job.coinbase2.end());
  const Hash root = merkle_root(sha256d(coinbase), job.merkle_branch);

  Header header{};
  const auto field = [&header](std::size_t at) { return std::span<std::uint8_t, 4>(header.data() + at, 4); };
  // The mask bits of the job's version are replaced by the rolled ones: job 0x20000000, mask
  // 0x1FFFE000 and rolled 0x00004000 give 0x20004000.
  put_little_endian((job.version & ~version_mask) | *rolled, field(0));
  std::copy(job.prev_hash.begin(), job.prev_hash.end(), header.begin() + 4);
  std::copy(root.begin(), root.end(), header.begin() + 36);
  put_little_endian(*ntime, field(68));
  put_little_endian(job.nbits, field(72));
  put_little_endian(*nonce, field(76));
  return header;
}

// Divides the difficulty-1 target, 0xFFFF times 2 to the 208th, by the hash read as a number. A
// hash equal to that target gives 1 and half of it gives 2. An all-zero hash returns infinity
// instead of dividing by zero.
double share_difficulty(const Hash &hash) {
  // The hash in display order is the digest read from its last byte.
  long double value = 0;
  for (auto it = hash.rbegin(); it != hash.rend(); ++it) {
    value = value * 256 + *it;
  }
  if (value == 0) {
    return std::numeric_limits<double>::infinity();
  }
  const long double diff1 = 0xFFFF * std::pow(2.0L, 208);
  return static_cast<double>(diff1 / value);
}

} // namespace sim::pool
