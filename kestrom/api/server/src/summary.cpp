#include "kestrom/api/summary.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <utility>

#include <sys/stat.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "fans/fans.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/api/api_json.hpp"
#include "miner_utils/config/device_id.hpp"
#include "miner_utils/data/hashrate.hpp"
#include "platform/path.hpp"

namespace kestrom::api {
namespace {

namespace mu = miner_utils;
using mu::api::HashboardInfo;
using mu::api::SummaryResponse;

float mean(std::span<const float> values) {
  if (values.empty()) {
    return 0.0F;
  }
  return std::accumulate(values.begin(), values.end(), 0.0F) / static_cast<float>(values.size());
}

HashboardInfo board_info(const mu::data::BoardStats &board, std::span<const float> targets, mu::data::Instant now) {
  HashboardInfo info;
  info.index = board.index;
  const auto rate = mu::data::hashrate_stats(board, targets, mu::data::HASHES_PER_DIFFICULTY, now);
  info.hashrate = {rate.hashrate, rate.expected_pct, rate.fill_pct};
  info.input_voltage = board.voltage;
  info.input_power = mean(board.power);
  info.temperature = -100.0F;
  bool any = false;
  // A stale reading is no current temperature: a board whose sensors went silent shows none.
  for (const auto t : mu::data::fresh_temps(board, now)) {
    if (t && !std::isnan(*t) && (!any || *t > info.temperature)) {
      info.temperature = *t;
      any = true;
    }
  }
  std::vector<float> clocks;
  clocks.reserve(board.chip_clocks.size());
  for (const auto &d : board.chip_clocks) {
    clocks.push_back(d.clk());
  }
  info.core_clock_avg = mean(clocks);
  return info;
}

std::expected<std::string, ApiError> read_hostname(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(os_error(common::last_os_error_code()));
  }
  std::ostringstream text;
  text << file.rdbuf();
  std::string name = text.str();
  if (auto bad = common::utf8_error(name)) {
    return std::unexpected(other_error(*bad));
  }
  const auto first = name.find_first_not_of('\n');
  if (first == std::string::npos) {
    return std::string();
  }
  return name.substr(first, name.find_last_not_of('\n') - first + 1);
}

// What tells one version of a file from another: a file renamed over it has another inode, one
// written in place other times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::chrono::system_clock::time_point changed;
  std::chrono::system_clock::time_point modified;
  bool operator==(const FileStamp &) const = default;
};

std::chrono::system_clock::time_point time_of(const timespec &t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

std::optional<FileStamp> stamp_of(const std::filesystem::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileStamp{st.st_dev, st.st_ino, st.st_size, time_of(st.st_ctim), time_of(st.st_mtim)};
}

// A write within the file times' granularity can leave the stamp as it was: a file changed this
// recently is read again on every summary, until it has been this old when read.
constexpr std::chrono::seconds HOSTNAME_SETTLE{2};

// The host name, read again only when its file changed: every summary shows it.
std::expected<std::string, ApiError> hostname() {
  struct Known {
    std::filesystem::path path;
    FileStamp stamp;
    std::string name;
  };
  static std::mutex mutex;
  static std::optional<Known> known;
  auto path = platform::path("/etc/hostname");
  const std::lock_guard lock(mutex);
  const auto stamp = stamp_of(path);
  if (stamp && known && known->stamp == *stamp && known->path == path) {
    return known->name;
  }
  known.reset();
  auto name = read_hostname(path);
  if (name && stamp && common::Clock::utc_now() - std::max(stamp->changed, stamp->modified) >= HOSTNAME_SETTLE) {
    known.emplace(std::move(path), *stamp, *name);
  }
  return name;
}

// The chip's unique id cannot change: read once for the board (the root every system path
// resolves under), not for every summary.
std::uint32_t device_id_once() {
  static std::mutex mutex;
  static std::optional<std::pair<std::filesystem::path, std::uint32_t>> known;
  const std::lock_guard lock(mutex);
  auto root = platform::root();
  if (!known || known->first != root) {
    known.emplace(std::move(root), mu::config::device_id());
  }
  return known->second;
}

void collect_status(ApiContext &ctx, mu::api::MinerStatus &status) {
  auto state = ctx.miner_state->try_read();
  status.operating_state = state ? **state : mu::api::MinerState::Loading;
  if (auto slot = ctx.cmd_slot->try_read()) {
    status.last_command = (*slot)->command;
  }
  if (auto slot = ctx.cmd_slot->try_read()) {
    status.last_command_result = (*slot)->result;
  }
  if (auto last = ctx.last_error->try_read()) {
    status.last_error = **last;
  }
}

} // namespace

std::string rfc2822(mu::data::UtcTime time) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", std::chrono::floor<std::chrono::seconds>(time));
}

boost::asio::awaitable<std::expected<std::string, ApiError>> generate_summary_response(ApiContext &ctx) {
  auto &data = *ctx.data;
  SummaryResponse s;
  // Collect a finished command, never waiting for the slot.
  if (auto slot = ctx.cmd_slot->try_write()) {
    (void)co_await wait_last_cmd(**slot);
  }
  // The operating state, the run's and test's status, the last command and error.
  collect_status(ctx, s.status);
  // The targets of every chip (the coin is Btc, the only one).
  std::vector<std::vector<float>> targets;
  {
    auto hw = co_await data.hw_config.read();
    targets = mu::config::core_clk_targets(*hw);
  }
  // One record per connected board.
  {
    auto boards = co_await data.boards.read();
    const auto now = common::Clock::now();
    for (const auto &slot : *boards) {
      if (!slot) {
        continue;
      }
      // A board without a row in the clock table counts with no targets.
      const std::span<const float> board_targets =
          slot->index < targets.size() ? std::span<const float>(targets[slot->index]) : std::span<const float>();
      s.hbs.push_back(board_info(*slot, board_targets, now));
    }
  }
  s.session.active_hbs = static_cast<std::uint32_t>(s.hbs.size());
  // The pools and the shutdown temperature, as copies: holding a configuration while later fields are awaited would
  // close a lock cycle with the supply's statistics task (it holds psu_stats and waits for hw_config).
  mu::config::GlobalConfig global;
  {
    auto held = co_await data.global_config.read();
    global = *held;
  }
  float shutdown_temp = 0.0F;
  {
    auto hw = co_await data.hw_config.read();
    shutdown_temp = hw->shutdown_temp;
  }
  s.stratum.config_id = static_cast<std::uint32_t>(global.sc_index);
  s.stratum.current_pool = mu::config::get_stratum_config(global, 0).pool;
  s.stratum.current_user = mu::config::worker_login(global, device_id_once());
  // The pool connection and its average latency.
  {
    auto connected = co_await data.pool_status.read();
    s.stratum.is_pool_connected = *connected != 0;
  }
  {
    auto latencies = co_await data.latencies.read();
    float sum = 0.0F;
    for (const auto &sample : *latencies) {
      sum += sample.latency;
    }
    s.stratum.average_latency = latencies->empty() ? 0.0F : sum / static_cast<float>(latencies->size());
  }
  // The session's times and counters, each field read alone, with nothing else held.
  {
    auto start = co_await data.start_time.read();
    const auto now_utc = common::Clock::utc_now();
    s.session.startup_timestamp = mu::data::unix_seconds(*start);
    s.session.startup_string = rfc2822(*start);
    s.session.uptime = mu::data::unix_seconds(now_utc) - s.session.startup_timestamp;
  }
  {
    auto last_work = co_await data.last_work.read();
    if (*last_work) {
      s.session.last_work_timestamp = mu::data::unix_seconds(**last_work);
    }
  }
  {
    auto work_received = co_await data.work_received.read();
    s.session.work_received = *work_received;
  }
  s.session.average_mhs = co_await mu::data::read_history_window(data, std::chrono::seconds(900), common::Clock::now());
  const auto last_hour = co_await mu::data::update_history_window(data, 3600, 3600);
  if (!last_hour.empty()) {
    s.session.last_average_mhs = mu::api::HashrateHisData{last_hour.front().second, last_hour.front().first};
  }
  {
    auto accepted = co_await data.accepted.read();
    s.session.accepted = *accepted;
  }
  {
    auto rejected = co_await data.rejected.read();
    s.session.rejected = *rejected;
  }
  s.session.submitted = s.session.accepted + s.session.rejected;
  {
    auto last_share = co_await data.last_accepted_share.read();
    if (*last_share) {
      s.session.last_accepted_share_timestamp = mu::data::unix_seconds(**last_share);
    }
  }
  {
    auto difficulty = co_await data.pool_difficulty.read();
    s.session.difficulty = *difficulty;
  }
  // The fans' duty and speeds.
  {
    auto fans_handle = co_await data.fans.read();
    if (*fans_handle) {
      const auto &fans = *fans_handle;
      s.fans.fans_speed = fans->speed;
      std::array<std::optional<std::uint32_t>, 4> rpm{};
      for (std::size_t i = 0; i < rpm.size(); ++i) {
        if (fans->rpm[i]) {
          rpm[i] = fans->rpm[i]->read();
        }
      }
      s.fans_rpm = {rpm[0], rpm[1], rpm[2], rpm[3]};
    }
  }
  // Whether the LEDs show the locate pattern.
  {
    auto leds_handle = co_await data.leds.read();
    if (*leds_handle) {
      const auto &leds = *leds_handle;
      const auto &red = leds->red_led();
      const auto &green = leds->green_led();
      if (red && green) {
        const auto red_mode = ledctl::LedCtl::get_mode(*red);
        const auto green_mode = ledctl::LedCtl::get_mode(*green);
        s.misc.locate_miner_state =
            red_mode && green_mode && *red_mode == ledctl::LedMode::Heartbeat && *green_mode == ledctl::LedMode::None;
      }
    }
  }
  // The worker-name option and the temperature settings.
  s.misc.append_unique_id_to_worker = global.unique_worker_id.value_or(false);
  s.misc.shutdown_temp = shutdown_temp;
  {
    auto autotune = co_await ctx.autotune_config->read();
    s.autotune_info.operating_temp = autotune->operating_temp;
    s.autotune_info.autotune_algorithm = autotune->algo;
  }
  s.autotune_info.autotune_enable = global.autotune;
  // The power supply's statistics.
  {
    auto psu_stats = co_await data.psu_stats.read();
    s.power_supply_stats = *psu_stats;
  }
  // A small file, read here without a trip through the blocking pool, and only when it changed.
  auto name = hostname();
  if (!name) {
    co_return std::unexpected(name.error());
  }
  // The host name and the fixed texts.
  s.hostname = std::move(*name);
  s.preset_info.target_power = 3000;
  s.mining = {"BTC", "SHA-256"};
  s.software = fmt::format("{} v{}", SOFTWARE_NAME, SOFTWARE_VERSION);
  s.stratum_configs = std::move(global.stratum_configs);
  co_return mu::api::serialize_summary_response(s);
}

} // namespace kestrom::api
