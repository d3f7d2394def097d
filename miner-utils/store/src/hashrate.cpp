/*
 * Turns the store's nonce and share times into hashrates in MH/s. hashrate_stats rates one board
 * from its per-chip nonce lists, and push_hashrate_history adds that up over the present boards
 * into the capped history. read_history_window rates shares over a window, weighting each share by
 * the pool difficulty in force when it came. update_history_window cuts a span into minute-aligned
 * windows and calls read_history_window for each. Locks are taken one at a time, except that the
 * difficulty samples stay read-locked while the board slots are read.
 */
#include "miner_utils/data/hashrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "log.hpp"
#include "miner_utils/config/coin.hpp"

namespace miner_utils::data {
namespace {

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0F; }

// Rounded to 0.1, halves away from zero.
float tenths(float value) { return std::round(value * 10.0F) / 10.0F; }

// Every coin the switch lists uses the same constant.
float hashes_per_difficulty(config::Coin coin) {
  switch (coin) {
  case config::Coin::Btc: break;
  }
  return HASHES_PER_DIFFICULTY;
}

// Integer division in C++ rounds toward zero; for a positive b these round down and up instead:
// floor_div(-7, 60) is -1 and ceil_div(61, 60) is 2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + ((a % b != 0 && a > 0) ? 1 : 0); }

// a - b seconds, held at the smallest value instead of wrapping.
std::int64_t minus_seconds(std::int64_t a, std::uint64_t b) {
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  if (b > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return MIN;
  }
  const auto d = static_cast<std::int64_t>(b);
  return a < MIN + d ? MIN : a - d;
}

// The index of the first entry not earlier than `t`; the list is oldest first.
std::size_t first_not_before(const InstantRing &times, Instant t) {
  // A lower-bound binary search, which relies on the entries being sorted oldest first.
  std::size_t lo = 0;
  std::size_t hi = times.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (times[mid] < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The entries t with from <= t < to.
std::size_t count_between(const InstantRing &times, Instant from, Instant to) {
  return from < to ? first_not_before(times, to) - first_not_before(times, from) : 0;
}

std::string utc_text(UtcTime t) { return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", t); }

std::string utc_text(std::int64_t unix_seconds) { return utc_text(UtcTime(std::chrono::seconds(unix_seconds))); }

std::string instant_debug(Instant t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", secs.count(), (since - secs).count());
}

} // namespace

BoardHashrate hashrate_stats(const BoardStats &board, std::span<const float> targets, float hashes_per_difficulty,
                             Instant now) {
  const auto &lists = board.chip_nonce_times;
  // t0 is the latest of the chips' oldest entries. From then on, every chip that has entries is
  // recorded, so all chips are rated over one common period.
  std::optional<Instant> t0;
  std::size_t total = 0;
  for (const auto &times : lists) {
    total += times.size();
    if (!times.empty() && (!t0 || times.front() > *t0)) {
      t0 = times.front();
    }
  }
  if (!t0) {
    return {};
  }
  std::size_t count = 0;
  for (const auto &times : lists) {
    std::size_t first = 0;
    while (first < times.size() && times[first] < *t0) {
      ++first;
    }
    // Only entries at or after t0 are counted; a chip whose whole list is older adds nothing.
    count += times.size() - first;
  }
  float target_sum = 0.0F;
  for (std::size_t k = 0; k < std::min(targets.size(), lists.size()); ++k) {
    target_sum += targets[k];
  }
  const float expected = board.hash_factor * target_sum;
  const float seconds = seconds_f32(elapsed(now, *t0));
  BoardHashrate out;
  if (seconds > 0.0F) {
    // Nonces times their difficulty times hashes per difficulty gives hashes, and dividing by
    // seconds and 1e6 gives MH/s. For example, 100 nonces in 50 s give 2 × nonce_difficulty × unit
    // / 1e6.
    out.hashrate = finite_or_zero(static_cast<float>(board.nonce_difficulty) * hashes_per_difficulty *
                                  static_cast<float>(count) / seconds / 1e6F);
  }
  if (expected > 0.0F) {
    out.expected_pct = finite_or_zero(tenths(out.hashrate / expected * 100.0F));
  }
  // Fill is measured against 1000 entries per chip: two chips holding 500 and 1000 entries give
  // 1500 / 2000 × 100 = 75.0.
  out.fill_pct = tenths(static_cast<float>(total) / (static_cast<float>(lists.size()) * 1000.0F) * 100.0F);
  return out;
}

boost::asio::awaitable<void> push_hashrate_history(MinerData &data) {
  float unit = 0.0F;
  {
    // Each input is copied out under its own lock, which is released before the next lock is
    // taken.
    const auto global = co_await data.global_config.read();
    unit = hashes_per_difficulty(global->coin);
  }
  std::vector<std::vector<float>> targets;
  {
    const auto hw = co_await data.hw_config.read();
    targets = config::core_clk_targets(*hw);
  }
  float total = 0.0F;
  {
    const auto slots = co_await data.boards.read();
    const Instant now = common::Clock::now();
    for (const auto &slot : *slots) {
      if (slot) {
        const std::span<const float> board_targets =
            slot->index < targets.size() ? std::span<const float>(targets[slot->index]) : std::span<const float>();
        total += hashrate_stats(*slot, board_targets, unit, now).hashrate;
      }
    }
  }
  auto history = co_await data.hashrate_history.write();
  history->push_back({unix_seconds(common::Clock::utc_now()), total});
  while (history->size() > HASHRATE_HISTORY_KEEP) {
    history->pop_front();
  }
}

boost::asio::awaitable<std::optional<float>> read_history_window(MinerData &data, std::chrono::nanoseconds window,
                                                                 Instant end) {
  float unit = 0.0F;
  {
    const auto global = co_await data.global_config.read();
    unit = hashes_per_difficulty(global->coin);
  }
  // Read in place under the locks: a 48-hour history asks for 48 windows, each over every share.
  const auto samples = co_await data.difficulties.read();
  const auto &d = *samples;
  if (d.empty()) {
    co_return std::nullopt;
  }
  const Instant start = end - window;
  // The sample in force at the window's start and the last one before its end.
  std::size_t i_start = 0;
  std::size_t i_end = 0;
  // i_start is the last sample at or before start, and i_end is the last sample before end. When
  // no sample qualifies, each stays at 0, the first sample.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i].time <= start) {
      i_start = i;
    }
    if (d[i].time < end) {
      i_end = i;
    }
  }
  float total = 0.0F;
  const auto slots = co_await data.boards.read();
  for (const auto &slot : *slots) {
    if (!slot) {
      continue;
    }
    const auto &shares = slot->share_times;
    const std::size_t in_window = count_between(shares, start, end);
    if (in_window == 0) {
      continue;
    }
    // When no difficulty was known at the window's start, the rate is taken over the time since
    // the first sample instead, or over zero when that sample comes after the end.
    if (d[i_start].time > start) {
      window = d[i_start].time > end ? std::chrono::nanoseconds::zero() : end - d[i_start].time;
    }
    float weighted = 0.0F;
    // When one difficulty covers the whole window, it weights all shares; otherwise each sample
    // weights the shares up to the next sample. For samples at -10 s (100) and 30 s (200), a
    // window [0, 60) and three shares before 30 s and two after, the sum is 100 × 3 + 200 × 2 =
    // 700.
    if (i_start == i_end) {
      weighted = d[i_start].difficulty * static_cast<float>(in_window);
    } else {
      for (std::size_t i = i_start; i <= i_end; ++i) {
        const Instant lo = i == i_start ? start : d[i].time;
        const Instant hi = i == i_end ? end : d[i + 1].time;
        weighted += d[i].difficulty * static_cast<float>(count_between(shares, lo, hi));
      }
    }
    const float seconds = seconds_f32(window);
    // A window of no length (the first difficulty arrived at or after its end) has no rate.
    if (seconds > 0.0F) {
      total += finite_or_zero(weighted * unit / seconds / 1e6F);
    }
  }
  co_return total;
}

boost::asio::awaitable<std::vector<std::pair<std::int64_t, float>>>
update_history_window(MinerData &data, std::uint64_t span, std::uint64_t step) {
  std::vector<std::pair<std::int64_t, float>> points;
  // Rounded up to whole minutes, in wrapping arithmetic.
  step = std::min(span, (step + 59) / 60 * 60);
  // A step beyond the seconds since 1970 has no whole step behind it.
  if (step == 0 || step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return points;
  }
  // After the rounding, a step of 90 has become 120, capped at span.
  const auto step_s = static_cast<std::int64_t>(step);
  const UtcTime utc = common::Clock::utc_now();
  const Instant now_inst = common::Clock::now();
  const std::int64_t utc_s = unix_seconds(utc);
  const std::int64_t hist_end = floor_div(utc_s, step_s) * step_s;
  const UtcTime start_dt0 = *co_await data.start_time.read();
  // The later of the run's start and the span's start, in whole seconds.
  const std::int64_t start_dt = std::max(unix_seconds(start_dt0), minus_seconds(hist_end, span));
  // For now 1830, step 300, span 900 and a run started at 0: hist_end is 1800, start_dt 900 and
  // hist_start 900, which gives points at 900, 1200 and 1500.
  const std::int64_t hist_start = ceil_div(start_dt, step_s) * step_s;
  if (log->should_log(spdlog::level::trace)) {
    log->trace("utc: {}; hist_end_dt: {}; hist_start_dt: {}; start_dt: {}; now_inst: {}", utc_text(utc),
               utc_text(hist_end), utc_text(hist_start), utc_text(start_dt), instant_debug(now_inst));
  }
  // Each point covers [cursor, cursor + step); a step under a minute would never move on.
  const std::int64_t advance = step_s / 60 * 60;
  // A run that started within the current step leaves hist_start at or after hist_end, so no
  // points are made.
  if (hist_end <= hist_start || advance == 0) {
    co_return points;
  }
  for (std::int64_t cursor = hist_start; cursor < hist_end; cursor += advance) {
    const std::int64_t next = cursor + advance;
    // Moves each window's UTC end onto the monotonic clock by going back from now_inst as far as
    // now lies past it. For next 1200 at 1830, the window ends 630 s before now_inst.
    const auto behind = std::max(utc - UtcTime(std::chrono::seconds(next)), UtcTime::duration::zero());
    const auto value = co_await read_history_window(data, std::chrono::seconds(step_s), now_inst - behind);
    // A window with no difficulty sample yields 0.
    points.emplace_back(cursor, value.value_or(0.0F));
  }
  co_return points;
}

} // namespace miner_utils::data
