/*
 * Builds chip command frames and reads register returns. create lays out the preamble, command,
 * length, chip byte and register, appends the data, and ends with CRC5 or, for WORK, a two-byte
 * CRC-16 over everything after the preamble. from_read_return and check_return_crc go the other
 * way, slicing a return and checking its CRC5. The debug functions print either form in decimal or
 * in hexadecimal.
 */
#include "kestrom/types/uart_data.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.hpp"
#include "kestrom/types/crc.hpp"
#include "log.hpp"

namespace kestrom::types {

namespace {

// Register-read returns are not tied to a chip family.
constexpr std::string_view GENERIC_LABEL = "Generic";

constexpr std::uint8_t PREAMBLE[] = {0x55, 0xAA};

std::string debug_with(const UartData &u, bool hex) {
  // The command prints as Some(NAME), or as None for a return.
  const std::string cmd = u.cmd ? fmt::format("Some({})", name(*u.cmd)) : std::string("None");
  if (hex) {
    return fmt::format("UartData {{ cmd: {}, chipid: {:x}, addr: {:x}, data: [{:x}] }}", cmd, u.chipid, u.addr,
                       fmt::join(u.data, ", "));
  }
  return fmt::format("UartData {{ cmd: {}, chipid: {}, addr: {}, data: [{}] }}", cmd, u.chipid, u.addr,
                     fmt::join(u.data, ", "));
}

} // namespace

std::string_view name(ChipCmd cmd) {
  switch (cmd) {
  case ChipCmd::WORK: return "WORK";
  case ChipCmd::GWCHIPADDR: return "GWCHIPADDR";
  case ChipCmd::CWRITE: return "CWRITE";
  case ChipCmd::CREAD: return "CREAD";
  case ChipCmd::READTEMP: return "READTEMP";
  case ChipCmd::GWRITE: return "GWRITE";
  case ChipCmd::GREAD: return "GREAD";
  case ChipCmd::GREMOVE: return "GREMOVE";
  case ChipCmd::RETURN: return "RETURN";
  case ChipCmd::UNKNOWN: return "UNKNOWN";
  }
  // Reached only for a value outside the enum.
  return "UNKNOWN";
}

std::string debug(ChipCmd cmd) { return std::string(name(cmd)); }

UartData UartData::create(ChipCmd cmd, std::uint8_t chipid, std::uint8_t addr, std::vector<std::uint8_t> data) {
  const bool work = cmd == ChipCmd::WORK;
  std::vector<std::uint8_t> frame;
  // Preamble (2), command, length, chip byte, register and one CRC byte make 7 bytes; WORK's two
  // CRC bytes make 8.
  frame.reserve(data.size() + (work ? 8 : 7));
  frame.insert(frame.end(), std::begin(PREAMBLE), std::end(PREAMBLE));
  frame.push_back(static_cast<std::uint8_t>(cmd));
  // WORK with 76 data bytes gives length byte 82 (0x52) and an 84-byte frame. For other commands
  // the chip byte is shifted, so chipid 0x81 becomes 0x02.
  frame.push_back(static_cast<std::uint8_t>(data.size() + (work ? 6 : 5)));
  // The mining loop puts its job tag in the chip byte of a job; it must reach the chips as is.
  frame.push_back(work ? chipid : static_cast<std::uint8_t>(chipid << 1));
  frame.push_back(addr);
  frame.insert(frame.end(), data.begin(), data.end());
  // Starts at the command byte, so the CRC covers the command, length, chip byte, register and
  // data.
  const std::span<const std::uint8_t> covered = std::span(frame).subspan(std::size(PREAMBLE));
  if (work) {
    const std::uint16_t crc = crc16(covered);
    // The CRC-16 goes out high byte first.
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  } else {
    frame.push_back(crc5(covered));
  }
  return UartData{.cmd = cmd, .chipid = chipid, .addr = addr, .data = std::move(data), .frame = std::move(frame)};
}

UartData UartData::chip_id_query(std::vector<std::uint8_t> data) {
  return create(ChipCmd::CREAD, 0, 0, std::move(data));
}

std::expected<UartData, FrameError> UartData::from_read_return(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < READ_RETURN_LEN) {
    return std::unexpected(FrameError::ReturnTooShort);
  }
  // The match result is unused: a bad CRC only adds a trace line.
  check_return_crc(GENERIC_LABEL, bytes, READ_RETURN_LEN);
  // Register returns carry the chip number in bits 7..3 of byte 6. The UART job task reads the
  // same byte of its 11-byte records shifted by one instead; each path keeps its own rule.
  return UartData{.cmd = std::nullopt,
                  .chipid = static_cast<std::uint8_t>(bytes[6] >> 3),
                  .addr = bytes[7],
                  .data = std::vector<std::uint8_t>(bytes.begin() + 2, bytes.begin() + 6),
                  .frame = {},
                  .version = 0,
                  .lowbits = static_cast<std::uint8_t>(bytes[6] & 0x07),
                  .crc = bytes[8]};
}

bool check_return_crc(std::string_view family, std::span<const std::uint8_t> ret, std::size_t ret_len) {
  // Below 3 the covered span would have a negative length; a short return is not read at all.
  if (ret_len < 3 || ret.size() < ret_len) {
    return false;
  }
  // With ret_len 9 this covers bytes 2..7 and compares against byte 8.
  const std::uint8_t crc_calc = crc5(ret.subspan(2, ret_len - 3));
  if (crc_calc == ret[ret_len - 1]) {
    return true;
  }
  // Checking the level first keeps the byte list from being formatted when trace is off.
  if (log->should_log(spdlog::level::trace)) {
    log->trace("[{}] crc mismatch | in: [{:02x}], crc_calc: {:02x}, len: {}, RET_LEN: {}", family, fmt::join(ret, ", "),
               crc_calc, ret.size(), ret_len);
  }
  return false;
}

std::string debug(const UartData &u) { return debug_with(u, false); }

std::string debug(const std::vector<UartData> &list) {
  return common::debug_list(list, [](const UartData &u) { return debug(u); });
}

std::string debug_hex(const UartData &u) { return debug_with(u, true); }

} // namespace kestrom::types
