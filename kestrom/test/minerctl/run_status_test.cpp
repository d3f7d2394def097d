/*
 * Checks how a run status maps to a status number and a debug text, how an error of another type
 * becomes a MinerError that keeps its message, and which chip types have a model name. Each test
 * compares the free functions' results with fixed expectations.
 */
#include "kestrom/minerctl/run_status.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace kestrom::minerctl {
namespace {

using controller::identifier::ChipType;
using Kind = MinerError::Kind;

// An empty status gives 24 and a successful outcome 23. An error outcome takes its kind's number,
// and the debug text nests it as Some(Err(...)), showing any value it carries, such as the 2 in
// ShutdownTempReached(2).
TEST(RunStatus, NumbersAndDebugForms) {
  struct Case {
    RunStatus status;
    std::uint8_t number;
    std::string debug;
  };
  const Case cases[] = {
      {RunStatus{}, 24, "None"},
      {RunStatus{RunOutcome{}}, 23, "Some(Ok(()))"},
      {RunStatus{RunOutcome(std::unexpect, Kind::NoNewWorkError)}, 12, "Some(Err(NoNewWorkError))"},
      {RunStatus{RunOutcome(std::unexpect, MinerError::shutdown_temp_reached(2))}, 17,
       "Some(Err(ShutdownTempReached(2)))"},
      {RunStatus{RunOutcome(std::unexpect, Kind::UserClkPktError)}, 0, "Some(Err(UserClkPktError))"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(number(c.status), c.number) << c.debug;
    EXPECT_EQ(debug(c.status), c.debug);
  }
}

TEST(RunStatus, ForeignErrorsBecomeUnknownWithTheirText) {
  EXPECT_EQ(as_miner_error(MinerError(Kind::SyncHbError)), MinerError(Kind::SyncHbError));
  // A common::Error has no kind of its own, so it becomes the kind numbered 22, and formatting it
  // prints only its original text.
  const MinerError foreign = as_miner_error(common::Error("no stream"));
  EXPECT_EQ(number(foreign), 22);
  EXPECT_EQ(fmt::format("{}", foreign), "no stream");
}

TEST(RunStatus, ModelNames) {
  EXPECT_EQ(model_name(ChipType::Bm1362), "AntMiner S19j");
  EXPECT_EQ(model_name(ChipType::Bm1366), "AntMiner S19 XP");
  EXPECT_EQ(model_name(ChipType::Bm1397), std::nullopt);
  EXPECT_EQ(model_name(ChipType::Generic), std::nullopt);
}

} // namespace
} // namespace kestrom::minerctl
