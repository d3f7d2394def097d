#pragma once
// The jobs the boards work on, kept so that a returned nonce can be matched to its job by tag.
//
// Two generations (current: new jobs go here; previous: the current one until the last clean
// job, or until the end of the pool connection that gave it), each with one list per board slot
// 0..2 of exactly 16 slots, oldest first. Storing a job drops the oldest slot and appends; a clean
// job moves the current generation to the previous one and empties the current one. A nonce of
// the previous generation is never a share. Tags repeat every 32 passes, so a board that takes
// part in every pass never has two jobs with one tag in a generation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

inline constexpr std::size_t BOARD_SLOTS = 3;
inline constexpr std::size_t JOBS_PER_BOARD = 16;

using JobList = std::array<std::optional<MiningJob>, JOBS_PER_BOARD>;
using JobGeneration = std::array<JobList, BOARD_SLOTS>;

enum class Generation : std::uint8_t { Previous, Current };

struct JobMatch {
  const MiningJob *job; // points into the tables; valid until they change
  Generation generation;
};

struct JobTables {
  JobGeneration previous{};
  JobGeneration current{};

  // Drops the oldest slot of `list` and appends `job`.
  static void store(JobList &list, MiningJob job);

  // A clean job: current becomes previous, current starts empty.
  void rotate();
  // The end of the pool connection that gave the current jobs: as rotate, unless no job went out
  // since; the previous generation then stays, as the chips still work on it.
  void retire();

  // The oldest job tagged `tag` on `board` in the current generation, else in the previous one.
  // None for a board outside the slots.
  [[nodiscard]] std::optional<JobMatch> find(std::uint32_t board, std::uint8_t tag) const;
};

} // namespace kestrom::controller::miner::bitcoin_bm19
