#include "kestrom/api/get_routes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/api/summary.hpp"
#include "miner_utils/api/api_json.hpp"
#include "miner_utils/data/hashrate.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/lib/json_write.hpp"
#include "miner_utils/logging/log_files.hpp"

namespace kestrom::api {
namespace {

namespace mu = miner_utils;
using GetResult = std::expected<std::string, ApiError>;

enum class GetCommand {
  Summary,
  History,
  Capabilities,
  Debug,
  Log,
  HashrateHistory,
  Clocks,
  Hashrate,
  Temps,
  TestStatus,
  Voltages,
  Network,
  Autotune,
  NetworkMac,
};

constexpr std::array<std::string_view, 14> GET_PATHS{
    "/summary",  "/history", "/capabilities", "/debug",    "/log",     "/hashrate/history", "/clocks",
    "/hashrate", "/temps",   "/teststatus",   "/voltages", "/network", "/autotune",         "/network/mac",
};

// The history covers 48 hours; without a readable body the interval is one hour.
constexpr std::uint64_t HISTORY_SPAN_S = 172800;
constexpr std::uint64_t HISTORY_DEFAULT_STEP_S = 3600;

// Halves away from zero: clients compare these figures with the ones they computed that way.
float nint(float x) { return std::round(x); }

template <typename F> boost::asio::awaitable<std::vector<mu::api::HbDataF32>> per_board(ApiContext &ctx, F data_of) {
  std::vector<mu::api::HbDataF32> list;
  auto boards = co_await ctx.data->boards.read();
  for (const auto &board : *boards) {
    if (board) {
      list.push_back({board->index, data_of(*board), 0.0F});
    }
  }
  co_return list;
}

boost::asio::awaitable<GetResult> history(const HttpRequest &request, ApiContext &ctx) {
  auto body = co_await read_body(*request.body);
  if (!body) {
    co_return std::unexpected(body.error());
  }
  if (auto bad = common::utf8_error(*body)) {
    co_return std::unexpected(other_error(*bad));
  }
  auto parsed = mu::lib::parse_json_request(*body);
  std::optional<nlohmann::json> param = HISTORY_DEFAULT_STEP_S;
  if (parsed) {
    param = std::move(parsed->param);
  }
  if (!param) {
    co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
  }
  using U64 = mu::lib::json::UnsignedKind<std::uint64_t, std::numeric_limits<std::uint64_t>::max()>;
  struct U64Kind {
    static bool read(mu::lib::JsonReader &r, std::uint64_t &out) { return U64::read(r, out, "u64"); }
  };
  const auto step = mu::lib::json::read_json_value<std::uint64_t, U64Kind>(*param);
  if (!step) {
    co_return std::unexpected(other_error(step.error()));
  }
  // An interval of 0, or one that wraps when rounded up to a minute, has no points to divide into.
  if (*step == 0 || *step > std::numeric_limits<std::uint64_t>::max() - 59) {
    co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
  }
  const auto points = co_await mu::data::update_history_window(*ctx.data, HISTORY_SPAN_S, *step);
  std::vector<mu::api::HashrateHisData> list;
  list.reserve(points.size());
  for (const auto &[timestamp, hashrate] : points) {
    list.push_back({hashrate, timestamp});
  }
  co_return mu::api::history_response(list);
}

boost::asio::awaitable<GetResult> capabilities(ApiContext &ctx) {
  mu::api::CapabilitiesResponse caps{"",
                                     3,
                                     {"BTC"},
                                     {"ClksAndVoltage", "ShutdownTemp"},
                                     {{13500, 506, 98.0F, 3000},
                                      {14100, 625, 121.0F, std::nullopt},
                                      {15000, 700, 135.0F, 5000},
                                      {13200, 500, 97.0F, std::nullopt},
                                      {13400, 525, 102.0F, std::nullopt}},
                                     {},
                                     std::nullopt};
  {
    auto model = co_await ctx.model->read();
    auto sensor = co_await ctx.data->temp_sensor_info.read();
    auto psu = co_await ctx.data->psu_info.read();
    caps.model = *model;
    caps.temp_sensor_info = *sensor;
    caps.psu_info = *psu;
  }
  co_return mu::api::capabilities_response(caps);
}

// A chip's [hashrate, percent of its target's rate, percent of its window filled].
mu::api::TupleF32 chip_figures(const mu::data::BoardStats &board, const mu::data::InstantRing &times, float target,
                               mu::data::Instant now) {
  if (times.empty()) {
    return {0.0F, 0.0F, 0.0F};
  }
  constexpr float F = mu::data::HASHES_PER_DIFFICULTY;
  const auto n = static_cast<float>(times.size());
  const float secs = mu::data::seconds_f32(mu::data::elapsed(now, times.front()));
  const float h = F * static_cast<float>(board.nonce_difficulty) * n / secs / 1000000.0F;
  const float p = nint(h / (board.hash_factor * target) * 100.0F * 10.0F) / 10.0F;
  const float f = nint(n / 1000.0F * 100.0F * 10.0F) / 10.0F;
  return {h, p, f};
}

boost::asio::awaitable<GetResult> hashrate(ApiContext &ctx) {
  auto &data = *ctx.data;
  std::vector<std::vector<float>> targets;
  {
    auto hw = co_await data.hw_config.read();
    targets = mu::config::core_clk_targets(*hw);
  }
  std::vector<mu::api::HbDataTupleF32> list;
  {
    // Worked out under the read lock, as the summary's: a copy of the boards would copy every
    // chip's nonce list and every share time, megabytes on each request.
    auto boards = co_await data.boards.read();
    const auto now = common::Clock::now();
    for (const auto &board : *boards) {
      if (!board) {
        continue;
      }
      // A board without a row in the clock table counts with no targets.
      const std::span<const float> t =
          board->index < targets.size() ? std::span<const float>(targets[board->index]) : std::span<const float>();
      mu::api::HbDataTupleF32 entry{board->index, {}, {}};
      const std::size_t chips = std::min(t.size(), board->chip_nonce_times.size());
      entry.data.reserve(chips);
      for (std::size_t k = 0; k < chips; ++k) {
        entry.data.push_back(chip_figures(*board, board->chip_nonce_times[k], t[k], now));
      }
      const auto total = mu::data::hashrate_stats(*board, t, mu::data::HASHES_PER_DIFFICULTY, now);
      entry.total = {total.hashrate, total.expected_pct, total.fill_pct};
      list.push_back(std::move(entry));
    }
  }
  co_return mu::api::hb_data_tuple_list(list);
}

boost::asio::awaitable<GetResult> test_status(ApiContext &ctx) {
  TestStatus status;
  {
    auto held = co_await ctx.test_status->read();
    status = *held;
  }
  if (const auto *results = std::get_if<std::vector<mu::api::TestResultData>>(&status)) {
    co_return mu::api::test_results_ok(*results);
  }
  if (const auto *error = std::get_if<mu::api::MinerError>(&status)) {
    std::string out = R"({"Err":)";
    mu::api::write_error_object(out, *error);
    co_return out + "}";
  }
  co_return std::string("null");
}

boost::asio::awaitable<GetResult> autotune_running(ApiContext &ctx) {
  const bool running = co_await slot_running(*ctx.autotune_slot);
  co_return std::string(running ? "true" : "false");
}

// The reply when ifconfig's first line holds no address.
constexpr std::string_view NO_MAC = "null";

// The reply from ifconfig's output: the fifth token of its first line, or null.
boost::asio::awaitable<GetResult> read_mac(ApiContext &ctx) {
  auto commands = ctx.commands;
  auto run = [commands] { return commands->run({platform::program::IFCONFIG, {}, ""}); };
  auto pooled = co_await ctx.requests->run(std::move(run));
  if (!pooled) {
    co_return std::unexpected(os_error(pooled.error()));
  }
  auto &ran = *pooled;
  if (!ran) {
    co_return std::unexpected(os_error(ran.error().code));
  }
  if (auto bad = common::utf8_error(ran->out)) {
    co_return std::unexpected(other_error(*bad));
  }
  if (ran->out.empty()) {
    co_return std::unexpected(other_error("ifconfig printed nothing"));
  }
  std::string_view first(ran->out);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') {
    first.remove_suffix(1);
  }
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < first.size()) {
    const auto start = first.find_first_not_of(" \t\v\f\r", pos);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(first.find_first_of(" \t\v\f\r", start), first.size());
    tokens.push_back(first.substr(start, end - start));
    pos = end;
  }
  if (tokens.size() < 5) {
    co_return std::string(NO_MAC);
  }
  std::string out;
  mu::lib::write_string(out, tokens[4]);
  co_return out;
}

// At most `limit` bytes of the current log files, listed on the request pool as `whose` work.
boost::asio::awaitable<GetResult> list_logs(const HttpRequest &request, ApiContext &ctx, std::size_t limit,
                                            platform::Whose whose) {
  auto list = [limit] { return mu::logging::list_log_files(limit); };
  auto pooled = co_await ctx.requests->run(std::move(list), request.gone, whose);
  if (!pooled) {
    co_return std::unexpected(os_error(pooled.error()));
  }
  auto &listed = *pooled;
  if (!listed) {
    co_return std::unexpected(other_error(listed.error()));
  }
  co_return std::move(*listed);
}

// A listing reads and encodes every kept log file, which anyone may ask for: a stranger's is
// its work on the request pool, one at a time per address, of the newest LOG_LIST_LIMIT bytes.
// The machine itself lists every current file whole, as the owner's work: its listings are
// bounded by its connections, and never wait for what strangers ask.
boost::asio::awaitable<GetResult> log_listing(const HttpRequest &request, ApiContext &ctx,
                                              const boost::asio::ip::address &peer) {
  if (is_local_peer(peer)) {
    co_return co_await list_logs(request, ctx, std::numeric_limits<std::size_t>::max(), platform::Whose::Owner);
  }
  const auto kept_for_nothing = [](std::monostate) { return true; };
  const auto turn = co_await ctx.log_listings->turn(peer, kept_for_nothing);
  co_return co_await list_logs(request, ctx, mu::logging::LOG_LIST_LIMIT, platform::Whose::Stranger);
}

// The address does not change while the daemon runs: ifconfig runs until it has given one, one
// request at a time, and never again after that. Once known, requests only read it. An answer
// without one (the interface not yet up at boot) is not kept.
boost::asio::awaitable<GetResult> network_mac(ApiContext &ctx) {
  {
    auto known = co_await ctx.mac_reply->read();
    if (known->has_value()) {
      co_return known->value();
    }
  }
  auto held = co_await ctx.mac_reply->write();
  if (!held->has_value()) {
    auto read = co_await read_mac(ctx);
    if (!read || *read == NO_MAC) {
      co_return read;
    }
    *held = std::move(*read);
  }
  co_return held->value();
}

} // namespace

std::string lowercase_path(std::string_view path) {
  std::string lower(path);
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

ApiError invalid_url(std::string_view path) {
  auto end = std::min(path.size(), INVALID_URL_ECHO);
  // A UTF-8 continuation byte (10xxxxxx) after the cut belongs to the character before it.
  while (end > 0 && end < path.size() && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) {
    --end;
  }
  return ApiError(ApiError::Kind::InvalidUrl, std::string(path.substr(0, end)));
}

boost::asio::awaitable<GetResult> handle_get_request(const HttpRequest &request, ApiContext &ctx,
                                                     const boost::asio::ip::address &peer) {
  const auto lower = lowercase_path(request.path);
  std::size_t route = 0;
  while (route < GET_PATHS.size() && GET_PATHS[route] != lower) {
    ++route;
  }
  if (route == GET_PATHS.size()) {
    co_return std::unexpected(invalid_url(request.path));
  }
  switch (static_cast<GetCommand>(route)) {
  case GetCommand::Summary: co_return co_await generate_summary_response(ctx);
  case GetCommand::History: co_return co_await history(request, ctx);
  case GetCommand::Capabilities: co_return co_await capabilities(ctx);
  case GetCommand::Debug: co_return std::string(R"({"DisableMasks":[]})");
  case GetCommand::Log: co_return co_await log_listing(request, ctx, peer);
  case GetCommand::HashrateHistory: {
    std::vector<mu::data::HashrateSample> samples;
    {
      auto held = co_await ctx.data->hashrate_history.read();
      samples.assign(held->begin(), held->end());
    }
    co_return mu::api::total_hashrate_list(samples);
  }
  case GetCommand::Clocks: {
    auto list = co_await per_board(ctx, [](const mu::data::BoardStats &b) {
      std::vector<float> clocks;
      for (const auto &d : b.chip_clocks) {
        clocks.push_back(d.clk());
      }
      return clocks;
    });
    co_return mu::api::hb_data_f32_list_pretty(list);
  }
  case GetCommand::Hashrate: co_return co_await hashrate(ctx);
  case GetCommand::Temps: {
    auto list = co_await per_board(ctx, [](const mu::data::BoardStats &b) { return b.temps; });
    co_return mu::api::hb_data_f32_list(list);
  }
  case GetCommand::TestStatus: co_return co_await test_status(ctx);
  case GetCommand::Voltages: {
    auto list = co_await per_board(ctx, [](const mu::data::BoardStats &b) { return b.voltage_data; });
    co_return mu::api::hb_data_f32_list(list);
  }
  case GetCommand::Network: {
    mu::data::NetworkInfo network;
    {
      auto held = co_await ctx.data->network.read();
      network = *held;
    }
    co_return mu::api::network_info_json(network);
  }
  case GetCommand::Autotune: co_return co_await autotune_running(ctx);
  case GetCommand::NetworkMac: co_return co_await network_mac(ctx);
  }
  co_return std::unexpected(invalid_url(request.path));
}

} // namespace kestrom::api
