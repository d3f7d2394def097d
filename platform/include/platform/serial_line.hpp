#pragma once
// The co-processor's command channel, an rpmsg tty ("/dev/ttyRPMSG0"), opened as a serial port:
// read/write, no controlling terminal, non-blocking; raw; receiver on and modem lines ignored;
// 8 data bits, no parity (parity errors ignored), 1 stop bit, no hardware or software flow
// control; 38400 baud both ways. The port is taken exclusively and then released again, so a
// port that another holder keeps exclusive fails to open. Writes are asynchronous.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace platform {

class SerialLine {
public:
  virtual ~SerialLine() = default; // closes the port

  // Writes every byte of `bytes`, nothing added; completes when the line has taken them all.
  virtual boost::asio::awaitable<std::expected<void, Error>> write(std::string bytes) = 0;
};

} // namespace platform
