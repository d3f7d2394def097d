#pragma once
// One miner's conversation with the test pool, without the socket: lines in, lines out. The
// connection around it only reads, writes and keeps the job timer.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pool_state.hpp"

namespace sim::pool {

using Lines = std::vector<std::string>;

class Session {
public:
  Session(TestPool::State &pool, std::uint64_t id);

  // The answer to one line from the miner (with or without its line feed).
  [[nodiscard]] Lines on_line(std::string_view line);
  // A new clean job, after the difficulty when that changed; nothing before authorisation or
  // while the pool is silent. A scheduled job moves on to the next passes of the daemon.
  [[nodiscard]] Lines next_job(bool scheduled);
  // "mining.set_difficulty", then a clean job at that difficulty.
  [[nodiscard]] Lines change_difficulty(double difficulty);
  // "mining.set_extranonce" to a miner that subscribed to it, then a clean job.
  [[nodiscard]] Lines change_extranonce(const Bytes &extranonce1, std::uint32_t extranonce2_size);
  // "mining.set_extranonce" alone; the jobs in hand check their shares with the new extranonce.
  [[nodiscard]] Lines change_extranonce_mid_job(const Bytes &extranonce1, std::uint32_t extranonce2_size);

  [[nodiscard]] bool authorized() const { return authorized_; }
  [[nodiscard]] std::uint64_t id() const { return id_; }

private:
  [[nodiscard]] Lines handle(const nlohmann::json &id, std::string_view method, const nlohmann::json &params);
  [[nodiscard]] std::string configure(const nlohmann::json &id, const nlohmann::json &params);
  [[nodiscard]] Lines authorize(const nlohmann::json &id, const nlohmann::json &params);
  [[nodiscard]] std::string submit(const nlohmann::json &id, const nlohmann::json &params);
  [[nodiscard]] ShareRecord check(const nlohmann::json &params);
  // The passes and boards job `interval` covers, the middle pass first.
  [[nodiscard]] std::vector<Aim> aims(std::uint64_t interval) const;
  // k = ceil(job interval / pass period): the daemon's passes per job.
  [[nodiscard]] std::uint64_t passes_per_job() const;
  // With follow_passes: the daemon's pass of `share` on `job` moves the schedule onto it.
  void follow(const PoolJob &job, const Submission &share);

  TestPool::State &pool_;
  std::uint64_t id_;
  bool authorized_ = false;
  bool extranonce_subscribed_ = false;
  std::string worker_;
  std::uint32_t version_mask_ = 0;
  Bytes extranonce1_;
  std::uint32_t extranonce2_size_ = 0;
  double difficulty_ = 1.0;
  std::optional<double> difficulty_sent_;
  std::uint64_t interval_ = 0;
  // Where the daemon's passes stand against this connection's job schedule, and whether a share
  // has shown it (follow_passes).
  std::uint32_t pass_offset_ = 0;
  bool passes_known_ = false;
  // Scheduled jobs since a share last showed the passes: a daemon held back by a loaded host
  // falls behind the schedule and is searched for again.
  std::uint32_t jobs_unshown_ = 0;
  // Jobs since the last clean one: the shares the pool still takes.
  std::deque<PoolJob> jobs_;
  std::set<std::string> seen_;
};

} // namespace sim::pool
