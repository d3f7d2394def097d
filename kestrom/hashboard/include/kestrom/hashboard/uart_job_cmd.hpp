#pragma once
// UartJobCmd, the commands of a board's UART job task, sent by the board's per-board task and
// hashboard operations over one unbounded multi-producer channel. Alternatives in this order:
//
// | tag | variant         | payload                                                          |
// |-----|-----------------|------------------------------------------------------------------|
// | 0   | UpdateBaudRate  | frame: the chip frame that sets the chain's rate; baud, for logs  |
// | 1   | WriteCmds       | frames, in sending order                                         |
// | 2   | ReadCmd         | reg read; the read frames; reply for the returns; expected count |
// | 3   | FlushTx         | done: told once the transmit ring is empty, or why it is not     |
// | 4   | Shutdown        |                                                                  |

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "kestrom/types/uart_data.hpp"
#include "m4_buffers/error.hpp"

namespace kestrom::hashboard {

using Frame = std::vector<std::uint8_t>;

// Returns a broadcast read waits for while the chips are not counted: more than a chain has.
inline constexpr std::uint32_t UNCOUNTED_RETURNS = 1024;

// The returns of one register read, complete or what came before its deadline.
using ReadReply = common::Sender<std::vector<types::UartData>>;
// The end of a flush: success once the co-processor has taken every slot.
using FlushResult = std::expected<void, m4_buffers::M4BuffersError>;
using FlushDone = common::Sender<FlushResult>;

struct UartJobCmd {
  struct UpdateBaudRate {
    Frame frame;
    std::uint32_t baud = 0;
  };
  struct WriteCmds {
    std::vector<Frame> frames;
  };
  struct ReadCmd {
    std::uint8_t reg = 0;
    std::vector<Frame> frames;
    ReadReply reply;
    // The returns that complete the read; 0 or UNCOUNTED_RETURNS: whatever comes by the deadline.
    std::uint32_t expected = 0;
  };
  struct FlushTx {
    FlushDone done;
  };
  struct Shutdown {};

  std::variant<UpdateBaudRate, WriteCmds, ReadCmd, FlushTx, Shutdown> cmd;
};

using UartJobSender = common::Sender<UartJobCmd>;
using UartJobReceiver = common::Receiver<UartJobCmd>;

[[nodiscard]] inline std::pair<UartJobSender, UartJobReceiver> uart_job_channel() {
  return common::unbounded_channel<UartJobCmd>();
}

} // namespace kestrom::hashboard
