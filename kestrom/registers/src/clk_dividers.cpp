#include "kestrom/controller/registers/clk_dividers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "kestrom/controller/registers/clock_range.hpp"
#include "miner_utils/lib/float_text.hpp"

namespace kestrom::controller::registers {

namespace {

using miner_utils::api::MinerError;
using miner_utils::lib::plain_decimal;

constexpr float MIN_VCO = 800.0f;
constexpr float MAX_VCO = 3200.0f;
constexpr std::uint32_t MIN_CLK = 50;
constexpr std::uint32_t MAX_CLK = 1600;
constexpr std::uint32_t MIN_FBDIV = 16;
constexpr std::uint32_t MAX_FBDIV = 240;

// Float to unsigned as the chips' arithmetic expects: truncate, NaN and negatives give 0, too
// large gives the maximum (a plain cast would be undefined for those).
std::uint32_t to_u32(float x) {
  if (!(x > 0.0f)) {
    return 0;
  }
  if (x >= 4294967296.0f) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(x);
}

std::unexpected<MinerError> clk_div_error(std::string text) {
  return std::unexpected(MinerError(MinerError::Kind::ClkDivError, std::move(text)));
}

struct Candidate {
  std::uint32_t refdiv;
  std::uint32_t fbdiv;
  float error;
};

} // namespace

std::optional<PostDiv> post_div_split(std::uint32_t p) {
  // Products of two factors 1..7, split as evenly as possible with div1 >= div2.
  static constexpr std::array<std::array<std::uint32_t, 3>, 25> TABLE = {{
      {1, 1, 1},  {2, 2, 1},  {3, 3, 1},  {4, 2, 2},  {5, 5, 1},  {6, 3, 2},  {7, 7, 1},  {8, 4, 2},  {9, 3, 3},
      {10, 5, 2}, {12, 4, 3}, {14, 7, 2}, {15, 5, 3}, {16, 4, 4}, {18, 6, 3}, {20, 5, 4}, {21, 7, 3}, {24, 6, 4},
      {25, 5, 5}, {28, 7, 4}, {30, 6, 5}, {35, 7, 5}, {36, 6, 6}, {42, 7, 6}, {49, 7, 7},
  }};
  for (const auto &[total, div1, div2] : TABLE) {
    if (total == p) {
      return PostDiv{div1, div2};
    }
  }
  return std::nullopt;
}

bool settable_clock(float clk) {
  const std::uint32_t whole_clk = to_u32(clk);
  return whole_clk >= MIN_CLK && whole_clk <= MAX_CLK;
}

std::expected<ClkDividers, MinerError> get_clk_dividers_vco(float clk, float target_vco, std::string_view log_target) {
  if (!settable_clock(clk)) {
    return clk_div_error(fmt::format("Bad clk: {}", plain_decimal(clk)));
  }
  // Written so that NaN is refused too: it would never let the post-divider walk below end.
  if (!(target_vco >= MIN_VCO && target_vco <= MAX_VCO)) {
    return clk_div_error(fmt::format("Bad target_vco: {}", plain_decimal(target_vco)));
  }
  const auto log = common::logger(log_target);
  log->debug("get_clk_dividers_vco -> clk: {}MHz; refclk: {}MHz; fvco: {}MHZ", plain_decimal(clk),
             plain_decimal(REFCLK_MHZ), plain_decimal(target_vco));

  // Post divider: the multiple of clk nearest the target VCO that the table can split; walk the
  // target down by one clk at a time until one fits.
  std::uint32_t postdiv = 0;
  float vco = 0.0f;
  PostDiv split{};
  for (float t = target_vco;; t -= clk) {
    const float lower = std::floor(t / clk);
    const float upper = std::ceil(t / clk);
    const float vco_lower = clk * lower;
    const float vco_upper = clk * upper;
    // The nearer multiple, unless it leaves the VCO range; a tie goes to the upper one.
    const bool take_lower =
        std::fabs(t - vco_lower) < std::fabs(t - vco_upper) ? vco_lower >= MIN_VCO : vco_upper > MAX_VCO;
    postdiv = to_u32(take_lower ? lower : upper);
    vco = take_lower ? vco_lower : vco_upper;
    if (const auto found = post_div_split(postdiv)) {
      split = *found;
      break;
    }
    if (t < MIN_VCO) {
      return clk_div_error(fmt::format("postdiv outside of lookuptable -> postdiv: {}", postdiv));
    }
  }

  const std::uint32_t min_ref_div = to_u32(std::ceil(REFCLK_MHZ * 16.0f / vco));
  const std::uint32_t max_ref_div = to_u32(std::floor(REFCLK_MHZ / 10.0f));
  log->debug("postdiv: {}; approx_fvco_target: {}; min_ref_div: {}; max_ref_div: {}", postdiv, plain_decimal(vco),
             min_ref_div, max_ref_div);
  if (min_ref_div > max_ref_div) {
    return clk_div_error("Couldn't find a valid fbdiv");
  }

  std::optional<Candidate> best;
  for (std::uint32_t refdiv = min_ref_div; refdiv <= max_ref_div; ++refdiv) {
    const auto ref = static_cast<float>(refdiv);
    const std::uint32_t fbdiv = to_u32(std::round(vco * ref / REFCLK_MHZ));
    const auto fb = static_cast<float>(fbdiv);
    if (REFCLK_MHZ * fb / ref > MAX_VCO) {
      continue;
    }
    const float error = std::fabs((1.0f - REFCLK_MHZ / ref * fb / static_cast<float>(postdiv) / clk) * 100.0f);
    // On a tie the smaller refdiv stays.
    if (!best || error < best->error) {
      best = Candidate{refdiv, fbdiv, error};
    }
  }
  if (!best) {
    return clk_div_error("Couldn't find a valid fbdiv");
  }
  if (best->fbdiv < MIN_FBDIV || best->fbdiv > MAX_FBDIV) {
    return clk_div_error(fmt::format("fbdiv out of range 16-240: {}", best->fbdiv));
  }
  return ClkDividers{
      .refdiv = best->refdiv, .fbdiv = best->fbdiv, .div1 = split.div1, .div2 = split.div2, .refclk = REFCLK_MHZ};
}

} // namespace kestrom::controller::registers
