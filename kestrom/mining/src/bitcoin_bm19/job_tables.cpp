/*
 * Keeps two generations of sent jobs, current and previous, with one job list per board in each.
 * Returned nonces are matched to a job by their tag. rotate moves current into previous. retire
 * does the same only when current holds something. find looks in current first.
 */
#include "kestrom/controller/miner/bitcoin_bm19/job_tables.hpp"

#include <algorithm>
#include <utility>

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

const MiningJob *find_in(const JobList &list, std::uint8_t tag) {
  for (const auto &slot : list) {
    if (slot && slot->tag == tag) {
      return &*slot;
    }
  }
  return nullptr;
}

} // namespace

void JobTables::store(JobList &list, MiningJob job) {
  // Shifts every slot one place toward the front, dropping the oldest, then puts the new job in
  // the last slot.
  std::move(list.begin() + 1, list.end(), list.begin());
  list.back() = std::move(job);
}

void JobTables::rotate() {
  // Whatever was in previous is discarded.
  previous = std::move(current);
  current = JobGeneration{};
}

void JobTables::retire() {
  const auto empty = [](const JobList &list) {
    return std::none_of(list.begin(), list.end(), [](const auto &slot) { return slot.has_value(); });
  };
  // Skipping the rotation for an empty current means a second retire in a row keeps previous
  // intact.
  if (!std::all_of(current.begin(), current.end(), empty)) {
    rotate();
  }
}

std::optional<JobMatch> JobTables::find(std::uint32_t board, std::uint8_t tag) const {
  if (board >= BOARD_SLOTS) {
    return std::nullopt;
  }
  // Current is searched first, so a tag present in both generations matches the current job.
  if (const MiningJob *job = find_in(current[board], tag)) {
    return JobMatch{job, Generation::Current};
  }
  if (const MiningJob *job = find_in(previous[board], tag)) {
    return JobMatch{job, Generation::Previous};
  }
  return std::nullopt;
}

} // namespace kestrom::controller::miner::bitcoin_bm19
