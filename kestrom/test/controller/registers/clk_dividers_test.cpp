/*
 * Checks the PLL divider search against fixed answers and fixed refusals, all with a 25 MHz
 * reference clock. Each case either names the exact dividers the search must return or the exact
 * ClkDivError text it must fail with. The post-divider split is compared with a brute-force search
 * over factor pairs, and the debug text is checked for its derived clock and VCO. The last test
 * attaches a string sink to each chip family's logger to see that the family's search logs under
 * that family's own target and stays silent on a refusal.
 */
#include "kestrom/controller/registers/clk_dividers.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/log.hpp"
#include "kestrom/controller/registers/bm1362.hpp"
#include "kestrom/controller/registers/bm1366.hpp"

namespace {

using kestrom::controller::registers::ClkDividers;
using kestrom::controller::registers::get_clk_dividers_vco;
using kestrom::controller::registers::post_div_split;
using miner_utils::api::MinerError;

// The derived clocks follow from the fixed 25 MHz reference: dividers(1, 39, 2, 1) gives a VCO of
// 25 x 39 / 1 = 975 MHz and a clock of 975 / (2 x 1) = 487.5 MHz.
ClkDividers dividers(std::uint32_t refdiv, std::uint32_t fbdiv, std::uint32_t div1, std::uint32_t div2) {
  return {.refdiv = refdiv, .fbdiv = fbdiv, .div1 = div1, .div2 = div2, .refclk = 25.0f};
}

// Either the dividers the search must choose, or the text it must fail with.
struct SearchCase {
  float clk;
  float target_vco;
  std::variant<ClkDividers, std::string_view> expected;
};

// A success case must match all dividers exactly. A failure case must be of kind ClkDivError and
// must format to exactly the expected message.
void check_search(const SearchCase &c) {
  const std::string where = fmt::format("clk {} target_vco {}", c.clk, c.target_vco);
  const auto got = get_clk_dividers_vco(c.clk, c.target_vco, "test");
  if (const auto *want = std::get_if<ClkDividers>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << where << ": " << fmt::format("{}", got.error());
    EXPECT_EQ(*got, *want) << where << ": " << debug(*got);
  } else {
    ASSERT_FALSE(got.has_value()) << where << ": " << debug(*got);
    EXPECT_EQ(got.error().kind, MinerError::Kind::ClkDivError) << where;
    EXPECT_EQ(fmt::format("{}", got.error()), std::get<std::string_view>(c.expected)) << where;
  }
}

// Traced example: clk 50 with target 1200 needs a post divider of 1200 / 50 = 24, split as 6 x 4,
// and fbdiv 1200 / 25 = 48. For clk 100 with target 1100, the post divider 10 splits as 5 x 2 and
// fbdiv is 1000 / 25 = 40.
TEST(ClkDividersTest, SearchKnownAnswers) {
  const SearchCase cases[] = {
      // Refdiv 1 and 2 tie at about 0.52 %: the smaller stays.
      {485.0f, 1200.0f, dividers(1, 39, 2, 1)},
      // Refdiv 2 is closer (0.13 % against 0.52 %).
      {485.0f, 2000.0f, dividers(2, 155, 2, 2)},
      {485.0f, 3200.0f, dividers(2, 233, 3, 2)},
      // t / clk whole: lower and upper agree.
      {400.0f, 1200.0f, dividers(1, 48, 3, 1)},
      {50.0f, 1200.0f, dividers(1, 48, 6, 4)},
      {1600.0f, 1200.0f, dividers(1, 64, 1, 1)},
      // Only the whole MHz of the clock is range-checked.
      {1600.9f, 1200.0f, dividers(1, 64, 1, 1)},
      // Both target limits are accepted.
      {400.0f, 800.0f, dividers(1, 32, 2, 1)},
      {400.0f, 3200.0f, dividers(1, 128, 4, 2)},
      // 1200 / 480 = 2.5: a tie takes the upper post divider, 3.
      {480.0f, 1200.0f, dividers(2, 115, 3, 1)},
      // 3200 / 1280 = 2.5, but 3 x 1280 is above 3200: the lower one, 2.
      {1280.0f, 3200.0f, dividers(2, 205, 2, 1)},
      // 11 is not in the table: the target walks down one clock to 1000, post divider 10.
      {100.0f, 1100.0f, dividers(1, 40, 5, 2)},
  };
  for (const auto &c : cases) {
    check_search(c);
  }
}

// The clock must lie between 50 and 1600 whole MHz and the target between 800 and 3200. NaN is
// refused for either value. The fbdiv range 16-240 is the last check to fail.
TEST(ClkDividersTest, SearchRefusals) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const SearchCase cases[] = {
      {49.9f, 1200.0f, "Bad clk: 49.9"},
      {1601.0f, 1200.0f, "Bad clk: 1601"},
      {-5.0f, 1200.0f, "Bad clk: -5"},
      {1e10f, 1200.0f, "Bad clk: 10000000000"},
      {nan, 1200.0f, "Bad clk: NaN"},
      {485.0f, 799.0f, "Bad target_vco: 799"},
      {485.0f, 3201.0f, "Bad target_vco: 3201"},
      // A NaN target would never let the post-divider walk end.
      {485.0f, nan, "Bad target_vco: NaN"},
      // 13, then 13 again once the target is below 800.
      {62.0f, 825.0f, "postdiv outside of lookuptable -> postdiv: 13"},
      {1504.0f, 2275.0f, "fbdiv out of range 16-240: 241"},
  };
  for (const auto &c : cases) {
    check_search(c);
  }
}

// For each p from 0 to 50, the reference is the factor pair div1 >= div2, both from 1 to 7, with
// the smallest gap. For example, 12 gives 4 x 3 rather than 6 x 2. A p with no such pair, such as
// 0 or 11, must have no split. Because div1 starts at div2, the unsigned difference cannot wrap.
TEST(ClkDividersTest, PostDividerTableHoldsProductsOfTwoFactors) {
  for (std::uint32_t p = 0; p <= 50; ++p) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> most_even;
    for (std::uint32_t div2 = 1; div2 <= 7; ++div2) {
      for (std::uint32_t div1 = div2; div1 <= 7; ++div1) {
        if (div1 * div2 == p && (!most_even || div1 - div2 < most_even->first - most_even->second)) {
          most_even = {div1, div2};
        }
      }
    }
    const auto split = post_div_split(p);
    ASSERT_EQ(split.has_value(), most_even.has_value()) << p;
    if (split) {
      EXPECT_EQ(split->div1, most_even->first) << p;
      EXPECT_EQ(split->div2, most_even->second) << p;
    }
  }
}

TEST(ClkDividersTest, DebugFormShowsClockAndVco) {
  EXPECT_EQ(debug(dividers(1, 39, 2, 1)),
            "ClkDividers { refdiv: 1, fbdiv: 39, div1: 2, div2: 1, refclk: 25.0, clk: 487.5, vcoclk: 975.0 }");
  EXPECT_EQ(debug(dividers(2, 155, 2, 2)),
            "ClkDividers { refdiv: 2, fbdiv: 155, div1: 2, div2: 2, refclk: 25.0, clk: 484.375, vcoclk: 1937.5 }");
  // With a 50 MHz reference: 50 x 32 / 1 = 1600 MHz VCO, and 1600 / 4 = 400 MHz clock.
  const ClkDividers store_default{.refdiv = 1, .fbdiv = 32, .div1 = 4, .div2 = 1, .refclk = 50.0f};
  EXPECT_EQ(debug(store_default),
            "ClkDividers { refdiv: 1, fbdiv: 32, div1: 4, div2: 1, refclk: 50.0, clk: 400.0, vcoclk: 1600.0 }");
}

// Each chip family logs its search under its own target.
TEST(ClkDividersTest, FamiliesLogUnderTheirOwnTarget) {
  struct Family {
    std::string_view target;
    // Both families share this signature, so one loop can drive either search through a plain
    // function pointer.
    std::expected<ClkDividers, MinerError> (*search)(float, float);
  };
  const Family families[] = {
      {"kestrom::controller::registers::bm1362", kestrom::controller::registers::bm1362::get_clk_dividers_vco},
      {"kestrom::controller::registers::bm1366", kestrom::controller::registers::bm1366::get_clk_dividers_vco},
  };
  for (const auto &family : families) {
    const auto logger = common::logger(family.target);
    // The logger is shared by name beyond this test, so its level is saved here and restored after
    // the checks.
    const auto saved_level = logger->level();
    std::ostringstream out;
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    // The logger name comes first in each line, which lets the expected text prove which target
    // logged.
    sink->set_pattern("%n %l %v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::debug);

    // 1200 / 485 rounds to post divider 2, giving the approx_fvco_target of 970 in the second log
    // line.
    EXPECT_EQ(family.search(485.0f, 1200.0f), dividers(1, 39, 2, 1));
    EXPECT_EQ(out.str(), fmt::format("{0} debug get_clk_dividers_vco -> clk: 485MHz; refclk: 25MHz; fvco: 1200MHZ\n"
                                     "{0} debug postdiv: 2; approx_fvco_target: 970; min_ref_div: 1; max_ref_div: 2\n",
                                     family.target));
    out.str("");
    // A refused request logs nothing: the caller logs the failure.
    EXPECT_FALSE(family.search(10.0f, 1200.0f).has_value());
    EXPECT_EQ(out.str(), "");

    // The sink holds a reference to `out`, which is destroyed at the end of this iteration, so the
    // sink must leave the shared logger first.
    std::erase(logger->sinks(), sink);
    logger->set_level(saved_level);
  }
}

} // namespace
