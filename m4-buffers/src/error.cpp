/*
 * Builds M4BuffersError values and renders them two ways: `message` gives the text a user reads,
 * and `debug` gives a variant-style form such as "TxDataTooBig(200)". Both switch on the kind, and
 * `debug` falls back to a name table for kinds that carry nothing.
 */
#include "m4_buffers/error.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace m4_buffers {
namespace {

struct Variant {
  M4BuffersError::Kind kind;
  std::string_view name;
};

// Looked up by the kind's underlying value in `name`, so the entries must stay in the enum's value
// order; a value past the end makes `at` throw std::out_of_range.
constexpr std::array VARIANTS{
    Variant{M4BuffersError::Kind::TxBufferFull, "TxBufferFull"},
    Variant{M4BuffersError::Kind::TxDataTooBig, "TxDataTooBig"},
    Variant{M4BuffersError::Kind::BadBitWidth, "BadBitWidth"},
    Variant{M4BuffersError::Kind::BadReturnSize, "BadReturnSize"},
    Variant{M4BuffersError::Kind::Io, "Io"},
    Variant{M4BuffersError::Kind::Nix, "Nix"},
    Variant{M4BuffersError::Kind::BadBaudRate, "BadBaudRate"},
    Variant{M4BuffersError::Kind::TxTimeout, "TxTimeout"},
    Variant{M4BuffersError::Kind::TxStopped, "TxStopped"},
};

std::string_view name(M4BuffersError::Kind kind) { return VARIANTS.at(std::to_underlying(kind)).name; }

} // namespace

M4BuffersError M4BuffersError::tx_data_too_big(std::size_t size) {
  M4BuffersError error(Kind::TxDataTooBig);
  // Capped at 0xFFFF: a 70000-byte frame records 65535.
  error.value = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFF));
  return error;
}

M4BuffersError M4BuffersError::bad_baud_rate(std::uint32_t baud) {
  M4BuffersError error(Kind::BadBaudRate);
  error.value = baud;
  return error;
}

M4BuffersError M4BuffersError::io(std::error_code code, std::string step) {
  M4BuffersError error(Kind::Io);
  error.code = code;
  error.step = std::move(step);
  return error;
}

M4BuffersError M4BuffersError::nix(std::error_code code) {
  M4BuffersError error(Kind::Nix);
  error.code = code;
  return error;
}

std::string message(const M4BuffersError &e) {
  using Kind = M4BuffersError::Kind;
  switch (e.kind) {
  case Kind::TxBufferFull: return "tx buffer is full";
  case Kind::TxDataTooBig: return fmt::format("tried to send data of size {} which is greater than 62", e.value);
  case Kind::BadBitWidth: return "set bit width is out of range 8-9 bit";
  case Kind::BadReturnSize: return "return size is out of range 4-16 bytes";
  // When a step text is present, it stands in for the system's message.
  case Kind::Io: return e.step.empty() ? common::os_error_text(e.code) : e.step;
  case Kind::Nix: return common::errno_text(e.code);
  case Kind::BadBaudRate: return fmt::format("baud rate {} is out of range 1-{}", e.value, MAX_BAUD_RATE);
  case Kind::TxTimeout: return "tx buffer did not drain before the deadline";
  case Kind::TxStopped: return "stopped before the tx buffer drained";
  }
  // Reached only for a kind outside the enumerators, which then has an empty message.
  return {};
}

std::string debug(const M4BuffersError &e) {
  using Kind = M4BuffersError::Kind;
  switch (e.kind) {
  case Kind::TxDataTooBig:
  // Kinds that carry a number print it in parentheses, for example BadBaudRate(0).
  case Kind::BadBaudRate: return fmt::format("{}({})", name(e.kind), e.value);
  case Kind::Nix: return fmt::format("Nix({})", common::errno_name(e.code));
  case Kind::Io:
    if (e.step.empty()) {
      return fmt::format("Io({})", common::os_error_debug(e.code));
    }
    // In fmt, doubled braces are literal braces, giving Io(Custom { message: "failed to execute
    // process stty", cause: ... }).
    return fmt::format("Io(Custom {{ message: {}, cause: {} }})", common::debug_quote(e.step),
                       common::os_error_debug(e.code));
  // Kinds that carry nothing print their bare name from VARIANTS.
  default: return std::string(name(e.kind));
  }
}

} // namespace m4_buffers
