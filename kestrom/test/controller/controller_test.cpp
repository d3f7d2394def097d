#include "kestrom/controller/controller.hpp"

#include <gtest/gtest.h>

#include "controller_support.hpp"

namespace kestrom::controller::test {
namespace {

// A run starts from nothing: no receiver, boards, tasks, bridge or losses, the pool's difficulty 1
// until it sends one, no version rolling, and no tester entry.
TEST(ControllerTest, AFreshRecordHoldsNothingOfARun) {
  Runner runner;
  const auto store = make_store();
  const auto miner = make_controller(runner, store);
  EXPECT_FALSE(**miner->miner_rx->try_read());
  EXPECT_TRUE((**miner->hb_txs->try_read()).empty());
  EXPECT_TRUE((**miner->hb_threads->try_read()).empty());
  EXPECT_TRUE((**miner->hb_slots->try_read()).empty());
  EXPECT_FALSE(**miner->m4_buffs->try_read());
  EXPECT_TRUE(miner->boards_left.read().empty());
  EXPECT_EQ(miner->data, store);
  EXPECT_FALSE(**miner->stratum_tx->try_read());
  const auto difficulty = **miner->pool_difficulty->try_read();
  EXPECT_EQ(difficulty.difficulty, 1.0F);
  EXPECT_EQ(difficulty.second, 3U);
  EXPECT_EQ(difficulty.third, 1U);
  EXPECT_FALSE(**miner->version_mask->try_read());

  const TesterController tester(identifier::ControllerParts{nullptr, store}, {}, runner.blocking());
  for (const auto &board : **tester.test_boards->try_read()) {
    EXPECT_FALSE(board);
  }
  EXPECT_FALSE(**tester.miner_rx->try_read());
}

} // namespace
} // namespace kestrom::controller::test
