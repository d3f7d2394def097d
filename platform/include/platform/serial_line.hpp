#pragma once
// The co-processor's command channel, an rpmsg tty ("/dev/ttyRPMSG0"), opened as a serial port:
// read/write, no controlling terminal, non-blocking; raw; receiver on and modem lines ignored;
// 8 data bits, no parity (parity errors ignored), 1 stop bit, no hardware or software flow
// control; 38400 baud both ways. The port is taken exclusively and then released again, so a
// port that another holder keeps exclusive fails to open. Writes are asynchronous.

#include <expected>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

namespace platform {

struct SerialError {
  enum class Kind {
    Open,             // the device file cannot be opened
    Configure,        // the terminal settings cannot be read or applied
    ReleaseExclusive, // giving up exclusive use failed
  };
  Kind kind;
  std::error_code code;
};

// "SerialError { kind: Open, errno: ENOENT }"
[[nodiscard]] std::string debug(const SerialError &e);

class SerialLine {
public:
  virtual ~SerialLine() = default; // closes the port

  // Writes every byte of `bytes`, nothing added; completes when the line has taken them all.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> write(std::string bytes) = 0;
};

} // namespace platform

// "Unable to open serial port: No such file or directory"
template <> struct fmt::formatter<platform::SerialError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const platform::SerialError &e, fmt::format_context &ctx) const;
};
