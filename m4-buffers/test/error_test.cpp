/*
 * Checks, for each M4BuffersError kind, its number, its display text and its debug text, and that
 * an oversized frame length saturates in the error's 16-bit value.
 */
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "m4_buffers/error.hpp"

namespace m4_buffers {
namespace {

using Kind = M4BuffersError::Kind;

// One expectation row: the error, its number, its display text and its debug text.
struct Case {
  M4BuffersError error;
  int number;
  std::string text;
  std::string debug;
};

TEST(M4BuffersErrorTest, EveryVariantHasItsTextDebugFormAndNumber) {
  const std::error_code pipe(EPIPE, std::system_category());
  const std::error_code missing(ENOENT, std::system_category());
  // Both Io errors share number 4; the one built with a message displays only that message, while
  // its debug form keeps the OS error as its cause.
  const Case cases[] = {
      {Kind::TxBufferFull, 0, "tx buffer is full", "TxBufferFull"},
      {M4BuffersError::tx_data_too_big(127), 1, "tried to send data of size 127 which is greater than 62",
       "TxDataTooBig(127)"},
      {Kind::BadBitWidth, 2, "set bit width is out of range 8-9 bit", "BadBitWidth"},
      {Kind::BadReturnSize, 3, "return size is out of range 4-16 bytes", "BadReturnSize"},
      {M4BuffersError::io(pipe), 4, "Broken pipe (os error 32)", R"(Io(Os { errno: EPIPE, message: "Broken pipe" }))"},
      {M4BuffersError::io(missing, "failed to execute process stty"), 4, "failed to execute process stty",
       R"(Io(Custom { message: "failed to execute process stty", cause: Os { errno: ENOENT, message: "No such file or directory" } }))"},
      {M4BuffersError::nix(std::error_code(ENOTTY, std::system_category())), 5,
       "ENOTTY: Inappropriate ioctl for device", "Nix(ENOTTY)"},
      {M4BuffersError::bad_baud_rate(0), 6, "baud rate 0 is out of range 1-13000000", "BadBaudRate(0)"},
      {Kind::TxTimeout, 7, "tx buffer did not drain before the deadline", "TxTimeout"},
      {Kind::TxStopped, 8, "stopped before the tx buffer drained", "TxStopped"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(number(c.error), c.number);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(M4BuffersErrorTest, OversizedLengthsSaturateInTheSixteenBitPayload) {
  // 70000 does not fit in 16 bits, so the stored value is the largest that does, 0xFFFF.
  EXPECT_EQ(M4BuffersError::tx_data_too_big(70000).value, 0xFFFFU);
}

} // namespace
} // namespace m4_buffers
