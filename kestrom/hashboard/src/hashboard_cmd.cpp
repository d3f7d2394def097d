/*
 * Renders a HashboardCmd as one debug line naming the alternative and its fields. Reply channels
 * print as "Sender" and the StartUartJobThread sender as "SendPtr", so no channel state appears.
 */
#include "kestrom/hashboard/hashboard_cmd.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace kestrom::hashboard {
namespace {

// Prints the atomic's current value, or "0" for a null pointer, so a missing value and a zero
// print alike.
std::string shared(const SharedU8 &value) { return value ? fmt::format("{}", value->load()) : std::string("0"); }

} // namespace

std::string debug(const HashboardCmd &cmd) {
  using C = HashboardCmd;
  using miner_utils::data::debug;
  // std::visit needs an overload for every alternative of `cmd.cmd`, so a new HashboardCmd
  // alternative without a lambda here does not compile.
  return std::visit(
      common::Overloaded{
          [](const C::UpdateStats &) { return std::string("UpdateStats"); },
          [](const C::ResetAsics &) { return std::string("ResetAsics"); },
          [](const C::UartWriteCmds &c) { return fmt::format("UartWriteCmds({})", types::debug(c.cmds)); },
          [](const C::SetUartBaudRate &c) {
            return fmt::format("SetUartBaudRate({}, {})", types::debug(c.cmd), c.baud);
          },
          [](const C::ReadReg &c) { return fmt::format("ReadReg({}, Sender)", types::debug(c.cmd)); },
          [](const C::GlobalReadReg &c) { return fmt::format("GlobalReadReg({}, Sender)", types::debug(c.cmd)); },
          [](const C::ResetPin &c) { return fmt::format("ResetPin({})", c.level); },
          [](const C::InitChipIds &c) { return fmt::format("InitChipIds({}, {})", c.first, c.second); },
          [](const C::SetChipClk &c) {
            return fmt::format("SetChipClk({}, {}, {})", c.chip, types::debug(c.cmds), debug(c.dividers));
          },
          [](const C::SetClks &c) { return fmt::format("SetClks({}, {})", types::debug(c.cmds), debug(c.dividers)); },
          [](const C::StartUartJobThread &c) {
            return fmt::format("StartUartJobThread(SendPtr, {}, {})", shared(c.first), shared(c.second));
          },
          [](const C::Synchronize &) { return std::string("Synchronize(Sender)"); },
          [](const C::Shutdown &) { return std::string("Shutdown"); },
      },
      cmd.cmd);
}

} // namespace kestrom::hashboard
