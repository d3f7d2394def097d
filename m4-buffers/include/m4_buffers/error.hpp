#pragma once
// The error of every bridge operation. The numbers are the variants' positions.
//
// | # | variant       | payload        | display text                                                  |
// |---|---------------|----------------|---------------------------------------------------------------|
// | 0 | TxBufferFull  |                | "tx buffer is full"                                           |
// | 1 | TxDataTooBig  | u16 size       | "tried to send data of size {} which is greater than 62"      |
// | 2 | BadBitWidth   |                | "set bit width is out of range 8-9 bit"                       |
// | 3 | BadReturnSize |                | "return size is out of range 4-16 bytes"                      |
// | 4 | Io            | I/O error      | the I/O error's text: "Broken pipe (os error 32)", or the     |
// |   |               |                | step that failed ("failed to execute process stty")           |
// | 5 | Nix           | errno          | "ENOTTY: Inappropriate ioctl for device"                      |
// | 6 | BadBaudRate   | u32 baud       | "baud rate {} is out of range 1-13000000"                     |
// | 7 | TxTimeout     |                | "tx buffer did not drain before the deadline"                 |
// | 8 | TxStopped     |                | "stopped before the tx buffer drained"                        |
//
// The "62" stays although the limit is 126 bytes: logs are matched against that text.
// Debug forms: "TxBufferFull", "TxDataTooBig(127)", "Nix(ENOTTY)", "BadBaudRate(0)",
// "Io(Os { errno: EPIPE, message: \"Broken pipe\" })",
// "Io(Custom { message: \"failed to execute process stty\", cause: Os { ... } })".

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace m4_buffers {

// The co-processor takes no baud rate above this.
inline constexpr std::uint32_t MAX_BAUD_RATE = 13'000'000;

struct M4BuffersError {
  enum class Kind : std::uint8_t {
    TxBufferFull,
    TxDataTooBig,
    BadBitWidth,
    BadReturnSize,
    Io,
    Nix,
    BadBaudRate,
    TxTimeout,
    TxStopped,
  };

  // Implicit, so that a variant without payload reads as itself: std::unexpected(Kind::TxBufferFull).
  M4BuffersError(Kind k) : kind(k) {}
  static M4BuffersError tx_data_too_big(std::size_t size);
  static M4BuffersError bad_baud_rate(std::uint32_t baud);
  // A failed read or write; `step`, when given, names what failed and is the display text.
  static M4BuffersError io(std::error_code code, std::string step = {});
  static M4BuffersError nix(std::error_code code);

  Kind kind;
  std::uint32_t value = 0; // TxDataTooBig: the size; BadBaudRate: the baud
  std::error_code code;    // Io, Nix
  std::string step;        // Io only, may be empty

  bool operator==(const M4BuffersError &) const = default;
};

[[nodiscard]] constexpr std::uint8_t number(const M4BuffersError &e) { return std::to_underlying(e.kind); }

[[nodiscard]] std::string message(const M4BuffersError &e);
[[nodiscard]] std::string debug(const M4BuffersError &e);

} // namespace m4_buffers

template <> struct fmt::formatter<m4_buffers::M4BuffersError> : fmt::formatter<std::string_view> {
  auto format(const m4_buffers::M4BuffersError &e, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(m4_buffers::message(e), ctx);
  }
};
