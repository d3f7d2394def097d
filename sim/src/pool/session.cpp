/*
 * Handles one test-pool connection's Stratum V1 lines. on_line parses each JSON line and sends
 * each request to its handler, and the handler returns the lines to write back. The session's own
 * fields need no lock: its extranonce, difficulty, version mask, jobs in hand, seen headers and
 * pass tracking. Settings, summary counts and share records live in the shared pool State and are
 * only touched under pool_.mutex. After authorize, next_job issues a job, either on the pool's
 * schedule or after a difficulty or extranonce change, and submit checks shares against the jobs
 * in hand and records every verdict.
 */
#include "session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log.hpp"
#include "sim/hex.hpp"

namespace sim::pool {
namespace {

using nlohmann::json;

// Scheduled jobs without a share that showed the daemon's pass, past which its passes count as
// lost: a daemon on the schedule shows one within a job or two.
constexpr std::uint32_t PASSES_LOST_AFTER = 8;

// Keys in the order pools write them.
std::string line(const nlohmann::ordered_json &value) {
  // Writes compact JSON on one line, without escaping non-ASCII; invalid UTF-8 is replaced instead
  // of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A reply lists id, result and error in that order; error defaults to null.
std::string reply(const json &id, const json &result, const json &error = nullptr) {
  nlohmann::ordered_json out;
  out["id"] = nlohmann::ordered_json(id);
  out["result"] = nlohmann::ordered_json(result);
  out["error"] = nlohmann::ordered_json(error);
  return line(out);
}

// Pool requests to the miner carry a null id.
std::string request(std::string_view method, const json &params) {
  nlohmann::ordered_json out;
  out["id"] = nullptr;
  out["method"] = method;
  out["params"] = nlohmann::ordered_json(params);
  return line(out);
}

// BadParams, OnDemand and any other verdict not listed share code 20.
int error_code(Verdict verdict) {
  switch (verdict) {
  case Verdict::StaleJob: return 21;
  case Verdict::Duplicate: return 22;
  case Verdict::LowDifficulty: return 23;
  case Verdict::Unauthorized: return 24;
  default: return 20;
  }
}

// Example: "1fffe000" gives 0x1FFFE000. No mask, or a mask that is not a string, gives every bit;
// bad hex or a length other than 4 bytes gives 0.
std::uint32_t read_mask(const json &options) {
  const auto it = options.is_object() ? options.find("version-rolling.mask") : options.end();
  if (it == options.end() || !it->is_string()) {
    return 0xFFFFFFFF;
  }
  const auto bytes = from_hex(it->get<std::string>());
  if (!bytes || bytes->size() != 4) {
    return 0;
  }
  return static_cast<std::uint32_t>((*bytes)[0]) << 24 | static_cast<std::uint32_t>((*bytes)[1]) << 16 |
         static_cast<std::uint32_t>((*bytes)[2]) << 8 | static_cast<std::uint32_t>((*bytes)[3]);
}

} // namespace

Session::Session(TestPool::State &pool, std::uint64_t id) : pool_(pool), id_(id) {
  std::lock_guard lock(pool_.mutex);
  // A bad extranonce1 in the options leaves this session with empty bytes.
  extranonce1_ = from_hex(pool_.options.extranonce1).value_or(Bytes{});
  extranonce2_size_ = pool_.options.extranonce2_size;
  // The session copies these settings once; later pool changes reach it only through the change_
  // methods.
  difficulty_ = pool_.options.difficulty;
}

Lines Session::on_line(std::string_view text) {
  // Parsing does not throw; a bad line comes back as a discarded value.
  const json message = json::parse(text, nullptr, false);
  {
    std::lock_guard lock(pool_.mutex);
    // Silence is checked before validity, so every line gets no answer; only submits are counted,
    // as ignored.
    if (pool_.silent) {
      if (message.is_object() && message.value("method", json()) == "mining.submit") {
        ++pool_.summary.ignored;
      }
      return {};
    }
  }
  if (message.is_discarded() || !message.is_object()) {
    log->warn("connection {}: not a JSON object: {}", id_, text.substr(0, 256));
    return {};
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return {}; // a reply to one of ours, or nothing the pool asked for
  }
  // A missing id or params reads as null.
  const json id = message.value("id", json());
  const json params = message.value("params", json());
  return handle(id, method->get<std::string>(), params);
}

Lines Session::handle(const json &id, std::string_view method, const json &params) {
  if (method == "mining.configure") {
    return {configure(id, params)};
  }
  if (method == "mining.subscribe") {
    // The subscription id is the connection id in hex, so connection 26 gives "1a".
    const std::string sid = fmt::format("{:x}", id_);
    const json subscriptions =
        json::array({json::array({"mining.set_difficulty", sid}), json::array({"mining.notify", sid})});
    return {reply(id, json::array({subscriptions, to_hex(extranonce1_), extranonce2_size_}))};
  }
  if (method == "mining.extranonce.subscribe") {
    extranonce_subscribed_ = true;
    return {reply(id, true)};
  }
  if (method == "mining.authorize") {
    return authorize(id, params);
  }
  if (method == "mining.submit") {
    return {submit(id, params)};
  }
  return {reply(id, nullptr, json::array({20, "unknown method", nullptr}))};
}

std::string Session::configure(const json &id, const json &params) {
  // Version rolling counts as asked only if the first parameter is an array that contains
  // "version-rolling".
  const bool asked = params.is_array() && !params.empty() && params[0].is_array() &&
                     std::find(params[0].begin(), params[0].end(), "version-rolling") != params[0].end();
  Rolling rolling = Rolling::Grant;
  {
    std::lock_guard lock(pool_.mutex);
    rolling = pool_.options.rolling;
    // The pool's mask is ANDed with the miner's: pool 1fffe000 with miner ffffffff gives 1fffe000,
    // and a malformed miner mask gives 0.
    version_mask_ = pool_.options.version_mask & read_mask(params.size() > 1 ? params[1] : json());
  }
  // Refuse gives an error even to a miner that did not ask, and leaves the mask at 0.
  if (rolling == Rolling::Refuse) {
    version_mask_ = 0;
    log->info("connection {}: refused version rolling", id_);
    return reply(id, nullptr, json::array({20, "version rolling not supported", nullptr}));
  }
  // No extension asked for: an empty result and no rolling.
  if (!asked) {
    version_mask_ = 0;
    return reply(id, json::object());
  }
  // Zero still grants rolling, but with the mask "00000000".
  if (rolling == Rolling::Zero) {
    version_mask_ = 0;
    log->info("connection {}: granted version rolling with mask 0", id_);
  }
  json result = json::object();
  result["version-rolling"] = true;
  result["version-rolling.mask"] = fmt::format("{:08x}", version_mask_);
  return reply(id, result);
}

Lines Session::authorize(const json &id, const json &params) {
  const std::string worker =
      params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>() : "";
  {
    std::lock_guard lock(pool_.mutex);
    // A refusal does not clear authorized_, so a worker authorised earlier can still submit.
    if (pool_.refuse_authorization) {
      log->info("connection {}: refused worker \"{}\"", id_, worker);
      const json result = pool_.refusal == Refusal::Error ? json(nullptr) : json(false);
      return {reply(id, result, json::array({error_code(Verdict::Unauthorized), "unauthorized worker", nullptr}))};
    }
    // Each session is counted only on its first successful authorisation.
    if (!authorized_) {
      ++pool_.summary.authorized;
    }
  }
  log->info("connection {}: authorized worker \"{}\"", id_, worker);
  authorized_ = true;
  worker_ = worker;
  Lines out{reply(id, true)};
  // The first job follows right after the true reply.
  const Lines job = next_job(true);
  out.insert(out.end(), job.begin(), job.end());
  return out;
}

std::uint64_t Session::passes_per_job() const {
  std::lock_guard lock(pool_.mutex);
  // The period is clamped to 1 so that the division always has a divisor.
  const auto period = std::max<std::int64_t>(pool_.options.pass_period.count(), 1);
  // A rounded-up ratio: counts 5000 and 2000 give (5000 + 1999) / 2000 = 3; an interval of 0 still
  // gives 1.
  const auto passes = (pool_.options.job_interval.count() + period - 1) / period;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(passes, 1));
}

std::vector<Aim> Session::aims(std::uint64_t interval) const {
  std::uint32_t boards = 0;
  {
    std::lock_guard lock(pool_.mutex);
    boards = pool_.options.boards;
  }
  const std::uint64_t passes = passes_per_job();
  std::vector<std::uint64_t> order;
  // Example: 3 passes a job, interval 2, offset 0 and 2 boards give the order 7, 6, 8, so the aims
  // are (7,0), (7,1), (6,0), (6,1), (8,0), (8,1), the middle pass first.
  const std::uint64_t first = interval * passes + pass_offset_;
  order.push_back(first + passes / 2);
  for (std::uint64_t pass = first; pass < first + passes; ++pass) {
    if (pass != first + passes / 2) {
      order.push_back(pass);
    }
  }
  std::vector<Aim> out;
  for (const std::uint64_t pass : order) {
    for (std::uint32_t board = 0; board < boards; ++board) {
      out.push_back({static_cast<std::uint32_t>(pass), board});
    }
  }
  return out;
}

Lines Session::next_job(bool scheduled) {
  if (!authorized_) {
    return {};
  }
  // An unscheduled job reuses the window of the last scheduled one, or window 0 before any.
  const std::uint64_t interval = scheduled ? interval_ : (interval_ == 0 ? 0 : interval_ - 1);
  bool follow = false;
  {
    std::lock_guard lock(pool_.mutex);
    follow = pool_.options.follow_passes;
  }
  // After a share shows the passes, the ninth scheduled job without another such share marks them
  // lost.
  if (follow && passes_known_ && scheduled && ++jobs_unshown_ > PASSES_LOST_AFTER) {
    passes_known_ = false;
  }
  if (follow && !passes_known_ && scheduled && interval_ > 0) {
    // Not found yet: the next window, on top of the passes the schedule moves on anyway.
    pass_offset_ += static_cast<std::uint32_t>(passes_per_job());
  }
  // aims and passes_per_job lock pool_.mutex themselves, so they run before this function takes
  // the lock.
  const auto aimed = aims(interval);
  Lines out;
  std::lock_guard lock(pool_.mutex);
  // While silent no job goes out and the schedule does not advance.
  if (pool_.silent) {
    return {};
  }
  if (scheduled) {
    ++interval_;
  }
  // set_difficulty goes out only when the difficulty has changed since it was last sent and
  // announcing is enabled.
  if (difficulty_sent_ != difficulty_ && pool_.options.announce_difficulty) {
    out.push_back(request("mining.set_difficulty", json::array({difficulty_})));
    difficulty_sent_ = difficulty_;
  }
  const RealBlock &block = pool_.next_block(extranonce1_, extranonce2_size_, aimed);
  // The job id comes from the pool-wide counter, so ids differ across connections.
  PoolJob job = rebuild_job(block, fmt::format("{:x}", ++pool_.next_job), extranonce1_, extranonce2_size_, aimed);
  job.difficulty = difficulty_;
  ++pool_.summary.jobs;
  if (job.aim) {
    log->info("connection {}: job {} on block {} aimed at pass {} board {}", id_, job.job_id, job.height, job.aim->pass,
              job.aim->board);
  } else {
    log->info("connection {}: job {} on block {}", id_, job.job_id, job.height);
  }
  out.push_back(request("mining.notify", notify_params(job)));
  // Every job is clean: older ones are stale from now on.
  jobs_.clear();
  // Seen headers are cleared with the jobs, so duplicates are caught only within the current job.
  seen_.clear();
  jobs_.push_back(std::move(job));
  return out;
}

Lines Session::change_difficulty(double difficulty) {
  // Stored even before authorisation, so it applies to the first job.
  difficulty_ = difficulty;
  if (!authorized_) {
    return {};
  }
  return next_job(false);
}

Lines Session::change_extranonce(const Bytes &extranonce1, std::uint32_t extranonce2_size) {
  extranonce1_ = extranonce1;
  extranonce2_size_ = extranonce2_size;
  // The daemon's passes wrap differently in another size: find them again.
  passes_known_ = false;
  Lines out;
  // set_extranonce goes out only to a subscribed miner and comes before the new job; a miner that
  // did not subscribe gets only the job.
  if (extranonce_subscribed_) {
    out.push_back(request("mining.set_extranonce", json::array({to_hex(extranonce1_), extranonce2_size_})));
  }
  const Lines job = next_job(false);
  out.insert(out.end(), job.begin(), job.end());
  return out;
}

Lines Session::change_extranonce_mid_job(const Bytes &extranonce1, std::uint32_t extranonce2_size) {
  extranonce1_ = extranonce1;
  extranonce2_size_ = extranonce2_size;
  // As a pool that moves its miner to another extranonce: the jobs in hand stay valid, their
  // shares built on the new one.
  for (PoolJob &job : jobs_) {
    job.extranonce1 = extranonce1;
    job.extranonce2_size = extranonce2_size;
  }
  log->info("connection {}: extranonce1 {} size {} for the jobs in hand", id_, to_hex(extranonce1), extranonce2_size);
  if (!extranonce_subscribed_) {
    return {};
  }
  return {request("mining.set_extranonce", json::array({to_hex(extranonce1_), extranonce2_size_}))};
}

std::string Session::submit(const json &id, const json &params) {
  // check takes pool_.mutex only briefly, so the lock here starts after it.
  ShareRecord record = check(params);
  record.connection = id_;
  std::lock_guard lock(pool_.mutex);
  // reject_shares changes only shares that would have been accepted; other verdicts stay as they
  // are.
  if (record.verdict == Verdict::Accepted && pool_.reject_shares) {
    record.verdict = Verdict::OnDemand;
  }
  if (record.verdict == Verdict::Accepted) {
    ++pool_.summary.accepted;
    ++pool_.summary.accepted_on[record.height];
    log->info("connection {}: accepted share on block {}{} (job {}, extranonce2 {}, difficulty {:.1f})", id_,
              record.height, record.merkle_branch ? " with its merkle branch" : "", record.job_id, record.extranonce2,
              record.difficulty);
  } else {
    ++pool_.summary.rejected;
    ++pool_.summary.rejected_by[record.verdict];
    log->warn("connection {}: rejected share ({}{}) (job {}, extranonce2 {}, difficulty {:.1f})", id_,
              verdict_text(record.verdict), record.detail.empty() ? "" : ": " + record.detail, record.job_id,
              record.extranonce2, record.difficulty);
  }
  // Every submission is kept, whatever its verdict.
  pool_.shares.push_back(record);
  if (record.verdict == Verdict::Accepted) {
    return reply(id, true);
  }
  return reply(id, false, json::array({error_code(record.verdict), verdict_text(record.verdict), nullptr}));
}

void Session::follow(const PoolJob &job, const Submission &share) {
  {
    std::lock_guard lock(pool_.mutex);
    if (!pool_.options.follow_passes) {
      return;
    }
  }
  const auto bytes = from_hex(share.extranonce2);
  // Nothing can be learnt from an unaimed job or from an extranonce2 that is not valid, non-empty
  // hex.
  if (!job.aim || !bytes || bytes->empty()) {
    return;
  }
  // The daemon's extranonce2 is (pass << 2 | board), little-endian, cut to its size: its pass
  // shows modulo what the bytes hold.
  std::uint32_t value = 0;
  // Only the first four bytes are used.
  const std::size_t size = std::min<std::size_t>(bytes->size(), 4);
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
  }
  // One byte leaves 6 bits of pass, a mask of 0x3F, so passes show modulo 64; four bytes give
  // 0x3FFFFFFF.
  const std::uint32_t wrap_bits = static_cast<std::uint32_t>(8 * size - 2);
  const std::uint32_t mask = wrap_bits >= 30 ? 0x3FFFFFFF : (1U << wrap_bits) - 1;
  // Example with one byte: value 0x1D shows pass 7 against an aim of 9, so behind is (7 - 9) & 63
  // = 62.
  const std::uint32_t behind = ((value >> 2) - job.aim->pass) & mask;
  // The nearer way round: the daemon may be a little behind the schedule too.
  pass_offset_ += behind <= mask / 2 ? behind : behind - mask - 1;
  passes_known_ = true;
  jobs_unshown_ = 0;
}

// The tests run in this order: parameters, authorisation and worker, a job in hand, the header,
// then duplicate before difficulty; the first that fails sets the verdict.
ShareRecord Session::check(const json &params) {
  ShareRecord record;
  const auto share = read_submission(params);
  if (!share) {
    record.verdict = Verdict::BadParams;
    record.detail = share.error();
    return record;
  }
  record.job_id = share->job_id;
  record.extranonce2 = share->extranonce2;
  // The worker must match the name authorised on this session exactly.
  if (!authorized_ || share->worker != worker_) {
    record.verdict = Verdict::Unauthorized;
    return record;
  }
  const auto job =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const PoolJob &j) { return j.job_id == share->job_id; });
  // Only the latest job is in hand, so a share for any earlier job is stale.
  if (job == jobs_.end()) {
    record.verdict = Verdict::StaleJob;
    return record;
  }
  record.height = job->height;
  record.merkle_branch = !job->merkle_branch.empty();
  const auto header = share_header(*job, *share, version_mask_);
  if (!header) {
    record.verdict = Verdict::BadParams;
    record.detail = header.error();
    return record;
  }
  // Following runs before the duplicate and difficulty tests, so those shares still show the
  // daemon's pass.
  follow(*job, *share);
  const Hash hash = sha256d(*header);
  record.difficulty = share_difficulty(hash);
  {
    std::lock_guard lock(pool_.mutex);
    record.real_block = pool_.options.blocks->find(*header) != nullptr;
  }
  // The header is marked seen even if it then fails on difficulty, so sending it again counts as a
  // duplicate.
  if (!seen_.insert(to_hex(*header)).second) {
    record.verdict = Verdict::Duplicate;
  } else if (record.difficulty < job->difficulty) {
    record.verdict = Verdict::LowDifficulty;
  }
  return record;
}

} // namespace sim::pool
