#pragma once
// The error of a PIC exchange: the bus device's error.
//
// | kind | when                                          | display text                       |
// |------|-----------------------------------------------|------------------------------------|
// | Sys  | selecting the slave address failed            | "ENXIO: No such device or address" |
// | Io   | a write or read failed, or moved no byte      | "Remote I/O error (os error 121)", |
// |      |                                               | "failed to fill whole buffer"      |
// |      | a sensor reply failed its checks              | "invalid sensor reply"             |
//
// Debug forms: "Sys(ENXIO)", "Io(Os { errno: EREMOTEIO, message: \"Remote I/O error\" })",
// "Io(Custom { message: \"failed to fill whole buffer\" })".

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace pic {

struct I2cError {
  enum class Kind { Sys, Io };
  Kind kind;
  std::error_code code;
};

[[nodiscard]] std::string debug(const I2cError &e);

// A one-byte write that took nothing, or a one-byte read that gave nothing: nothing reached the
// PIC, or nothing came back from it.
[[nodiscard]] std::error_code nothing_written();
[[nodiscard]] std::error_code nothing_read();
// A sensor reply that does not echo its command or carries an impossible reading.
[[nodiscard]] std::error_code bad_sensor_reply();

} // namespace pic

template <> struct fmt::formatter<pic::I2cError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const pic::I2cError &e, fmt::format_context &ctx) const;
};
