#pragma once
// HashboardCmd, the commands of a board's per-board task, sent by the controller, the tuning and
// the mining loop over the board's multi-producer command channel. The tag is the alternative's
// position:
//
// | tag | variant            | payload                                    |
// |-----|--------------------|--------------------------------------------|
// | 0   | UpdateStats        |                                            |
// | 1   | ResetAsics         |                                            |
// | 2   | UartWriteCmds      | chip commands, in sending order            |
// | 3   | SetUartBaudRate    | the chips' baud-rate command; the new baud |
// | 4   | ReadReg            | a read of one chip; where the returns go   |
// | 5   | GlobalReadReg      | a read of every chip; where the returns go |
// | 6   | ResetPin           | the level for the reset line, 0 or 1       |
// | 7   | InitChipIds        | two numbers nothing acts on                |
// | 8   | SetChipClk         | chip index; its PLL frames; their dividers |
// | 9   | SetClks            | PLL frames for all chips; their dividers   |
// | 10  | StartUartJobThread | an address and two shared values, unused   |
// | 11  | Synchronize        | where the board index goes once drained    |
// | 12  | Shutdown           |                                            |
//
// Copies share reply senders and shared values and copy the lists. Debug form: the variant name,
// then for a payload "(", the fields separated by ", ", ")": "ResetPin(1)", "Synchronize(Sender)",
// "StartUartJobThread(SendPtr, 0, 0)".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/hashboard/uart_job_cmd.hpp"
#include "kestrom/types/uart_data.hpp"

namespace kestrom::hashboard {

// An address wrapped so that it may pass to another task.
struct SendPtr {
  std::uintptr_t address = 0;
};

using SharedU8 = std::shared_ptr<std::atomic<std::uint8_t>>;
// Where a Synchronize's board index goes.
using IndexReply = common::Sender<std::uint32_t>;

struct HashboardCmd {
  struct UpdateStats {};
  struct ResetAsics {};
  struct UartWriteCmds {
    std::vector<types::UartData> cmds;
  };
  struct SetUartBaudRate {
    types::UartData cmd;
    std::uint32_t baud = 0;
  };
  struct ReadReg {
    types::UartData cmd;
    ReadReply reply;
  };
  struct GlobalReadReg {
    types::UartData cmd;
    ReadReply reply;
  };
  struct ResetPin {
    std::uint8_t level = 0;
  };
  struct InitChipIds {
    std::uint32_t first = 0;
    std::uint8_t second = 0;
  };
  struct SetChipClk {
    std::uint32_t chip = 0;
    std::vector<types::UartData> cmds;
    controller::registers::ClkDividers dividers;
  };
  struct SetClks {
    std::vector<types::UartData> cmds;
    controller::registers::ClkDividers dividers;
  };
  struct StartUartJobThread {
    SendPtr ptr;
    SharedU8 first;
    SharedU8 second;
  };
  struct Synchronize {
    IndexReply reply;
  };
  struct Shutdown {};

  std::variant<UpdateStats, ResetAsics, UartWriteCmds, SetUartBaudRate, ReadReg, GlobalReadReg, ResetPin, InitChipIds,
               SetChipClk, SetClks, StartUartJobThread, Synchronize, Shutdown>
      cmd;
};

using HashboardSender = common::Sender<HashboardCmd>;
using HashboardReceiver = common::Receiver<HashboardCmd>;

[[nodiscard]] std::string debug(const HashboardCmd &cmd);

} // namespace kestrom::hashboard
