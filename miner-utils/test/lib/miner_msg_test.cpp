#include "miner_utils/lib/miner_msg.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/runner.hpp"

namespace miner_utils::lib {
namespace {

TEST(MinerMsg, DebugTexts) {
  auto [reply, reply_rx] = reply_channel();
  kestrom::types::UartData nonce;
  nonce.chipid = 3;
  nonce.data = {1, 2, 3, 4};
  const std::pair<MinerMsg, std::string> cases[] = {
      {NewWork{nlohmann::json::parse(R"(["4f2a",["ab","cd"],true,null,-1,7,1.5,1e20,{"b":{},"a":[]}])"), "08000002", 4},
       R"(NewWork(Array [String("4f2a"), Array [String("ab"), String("cd")], Bool(true), Null, Number(-1), )"
       R"(Number(7), Number(1.5), Number(1e20), Object {"a": Array [], "b": Object {}}], "08000002", 4))"},
      {NewWork{nlohmann::json::parse(R"({"job_id":"a\"b\n"})"), "", 0},
       R"(NewWork(Object {"job_id": String("a\"b\n")}, "", 0))"},
      {ClearWork{}, "ClearWork"},
      {NewDifficulty{{1024.0F}}, "NewDifficulty(SetDifficultyParams { difficulty: 1024.0 })"},
      {NewDifficulty{{0.001F}}, "NewDifficulty(SetDifficultyParams { difficulty: 0.001 })"},
      {NewVersionMask::of(0x1fffe000), "NewVersionMask(536862720, 13)"},
      {Solution{2, nonce}, "Solution(2, UartData { cmd: None, chipid: 3, addr: 0, data: [1, 2, 3, 4] })"},
      {ChangeClksAndVoltages{reply, false}, "ChangeClksAndVoltages(Sender, false)"},
      {ChangeClksAndVoltages{reply, true}, "ChangeClksAndVoltages(Sender, true)"},
      {ChangeChipClks{reply}, "ChangeChipClks(Sender)"},
      {ChangeVoltage{reply}, "ChangeVoltage(Sender)"},
      {Shutdown{}, "Shutdown"},
  };
  for (const auto &[msg, text] : cases) {
    EXPECT_EQ(debug(msg), text);
  }
}

TEST(MinerMsg, VersionMaskShift) {
  EXPECT_EQ(NewVersionMask::of(0).shift, 32U);
  EXPECT_EQ(NewVersionMask::of(0x2000).shift, 13U);
  EXPECT_EQ(NewVersionMask::of(0x80000000).shift, 31U);
  EXPECT_EQ(NewVersionMask::of(1).shift, 0U);
}

// A flood of pool messages while the loop is busy fills the run's channel up to its bound; a
// sender then waits, and is let go once the loop closes the channel at its end.
TEST(MinerMsg, RunChannelIsBoundedAndClosedByTheLoop) {
  auto [tx, rx] = miner_channel();
  for (std::size_t i = 0; i < MINER_CHANNEL_CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send(Solution{0, {}}));
  }
  EXPECT_EQ(tx.try_send(Solution{0, {}}), std::unexpected(common::TrySendError::Full));
  EXPECT_EQ(rx.size(), 65536U);
  rx.close();
  auto shutdown = [&tx]() -> boost::asio::awaitable<bool> { co_return (co_await tx.send(Shutdown{})).has_value(); };
  EXPECT_FALSE(test_support::run(shutdown()));
}

TEST(MinerMsg, ClosedRunChannel) {
  auto [tx, rx] = miner_channel();
  { auto gone = std::move(rx); }
  auto send = [&tx]() -> boost::asio::awaitable<std::string> {
    auto sent = co_await tx.send(Shutdown{});
    co_return sent ? std::string() : fmt::format("{}", sent.error());
  };
  EXPECT_EQ(test_support::run(send()), "sending on a closed channel");
}

TEST(MinerMsg, DroppedRequestClosesItsReplyChannel) {
  auto [tx, rx] = miner_channel();
  auto [reply, reply_rx] = reply_channel();
  ASSERT_TRUE(tx.try_send(ChangeVoltage{std::move(reply)}));
  // The loop takes the request and drops it: the requester sees the reply channel closed.
  { auto request = rx.try_recv(); }
  EXPECT_EQ(reply_rx.try_recv().error(), common::TryRecvError::Disconnected);

  // A request carried out gets one true; the reply channel has room for exactly that one.
  auto [reply2, reply2_rx] = reply_channel();
  ASSERT_TRUE(reply2.try_send(true));
  EXPECT_EQ(reply2.try_send(true).error(), common::TrySendError::Full);
  EXPECT_EQ(reply2_rx.try_recv(), true);
}

} // namespace
} // namespace miner_utils::lib
