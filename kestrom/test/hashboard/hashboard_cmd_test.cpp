/*
 * Checks two properties of HashboardCmd: its debug text for each command kind, and what happens
 * when a command is copied. In the debug forms, channel senders print as Sender, a SendPtr prints
 * without its address, and shared atomics print by their current value. The copy test shows that a
 * copy owns its own lists but sends on the same reply channel as the original.
 */
#include "kestrom/hashboard/hashboard_cmd.hpp"

#include <gtest/gtest.h>

namespace kestrom::hashboard {
namespace {

using C = HashboardCmd;
using types::ChipCmd;
using types::UartData;

// The receiving ends are kept alive so each sender in the table stays open.
TEST(HashboardCmdTest, DebugForms) {
  auto [reply, replies] = common::channel<std::vector<UartData>>(1);
  auto [index, indexes] = common::channel<std::uint32_t>(1);
  const UartData read = UartData::create(ChipCmd::CREAD, 3, 0x08, {});
  const controller::registers::ClkDividers dividers{1, 39, 2, 1, 25.0F};
  const std::string read_text = "UartData { cmd: Some(CREAD), chipid: 3, addr: 8, data: [] }";
  // clk and vcoclk are not passed in; the debug form derives them: 25.0 / 1 * 39 = 975.0 for
  // vcoclk, and 975.0 / 2 / 1 = 487.5 for clk.
  const std::string dividers_text =
      "ClkDividers { refdiv: 1, fbdiv: 39, div1: 2, div2: 1, refclk: 25.0, clk: 487.5, vcoclk: 975.0 }";
  const std::pair<C, std::string> cases[] = {
      {{C::UpdateStats{}}, "UpdateStats"},
      {{C::ResetAsics{}}, "ResetAsics"},
      {{C::UartWriteCmds{{read, read}}}, "UartWriteCmds([" + read_text + ", " + read_text + "])"},
      {{C::SetUartBaudRate{read, 3125000}}, "SetUartBaudRate(" + read_text + ", 3125000)"},
      {{C::ReadReg{read, reply}}, "ReadReg(" + read_text + ", Sender)"},
      {{C::GlobalReadReg{read, reply}}, "GlobalReadReg(" + read_text + ", Sender)"},
      {{C::ResetPin{1}}, "ResetPin(1)"},
      {{C::InitChipIds{0, 2}}, "InitChipIds(0, 2)"},
      {{C::SetChipClk{5, {}, dividers}}, "SetChipClk(5, [], " + dividers_text + ")"},
      {{C::SetClks{{read}, dividers}}, "SetClks([" + read_text + "], " + dividers_text + ")"},
      {{C::StartUartJobThread{SendPtr{0x7f2a10}, std::make_shared<std::atomic<std::uint8_t>>(7),
                              std::make_shared<std::atomic<std::uint8_t>>(0)}},
       "StartUartJobThread(SendPtr, 7, 0)"},
      {{C::Synchronize{index}}, "Synchronize(Sender)"},
      {{C::Shutdown{}}, "Shutdown"},
  };
  for (const auto &[cmd, text] : cases) {
    EXPECT_EQ(debug(cmd), text);
  }
}

// A copy sent to each board copies the lists and shares the reply sender.
TEST(HashboardCmdTest, CopiesShareTheirReplySender) {
  // A capacity of 2 lets both sends below succeed without a reader.
  auto [reply, replies] = common::channel<std::vector<UartData>>(2);
  C original{C::GlobalReadReg{UartData::create(ChipCmd::GREAD, 0, 0, {}), reply}};
  C copy = original;
  ASSERT_TRUE(std::get<C::GlobalReadReg>(copy.cmd).reply.try_send({}));
  ASSERT_TRUE(std::get<C::GlobalReadReg>(original.cmd).reply.try_send({}));
  // Both messages reach the one receiver, so the copy's sender is the original's channel.
  EXPECT_EQ(replies.size(), 2U);
  EXPECT_EQ(std::get<C::GlobalReadReg>(copy.cmd).cmd, std::get<C::GlobalReadReg>(original.cmd).cmd);
}

} // namespace
} // namespace kestrom::hashboard
