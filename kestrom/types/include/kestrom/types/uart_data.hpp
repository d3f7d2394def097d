#pragma once
// Chip commands and chip returns, and the serial frames that carry them.
//
// Command frame (n data bytes; the co-processor sends it down the board UART unchanged):
//
//   offset  size  content
//   0       2     55 AA
//   2       1     command code (ChipCmd)
//   3       1     length = n + 5 (WORK: n + 6), modulo 256: every byte after 55 AA, CRC included
//   4       1     chip byte = chip address << 1, modulo 256 (WORK: the value unshifted, the job tag)
//   5       1     register address
//   6       n     data, in the order given
//   6+n     1     CRC5 over offsets 2 .. 5+n            (every command but WORK)
//   6+n     2     CRC-16 over offsets 2 .. 5+n, MSB first (WORK only)
//
// Register-read return (at least 9 bytes; the receive ring delivers 11):
//
//   offset  size  content
//   0       2     preamble, ignored
//   2       4     register value, wire order (data)
//   6       1     bits 7..3 chip number (chipid), bits 2..0 lowbits
//   7       1     register address (addr)
//   8       1     CRC5 over offsets 2..7 (crc)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/types/frame_error.hpp"

namespace kestrom::types {

// The command byte of a chip frame; the value is the code on the wire.
enum class ChipCmd : std::uint8_t {
  WORK = 0x21,
  GWCHIPADDR = 0x40,
  CWRITE = 0x41,
  CREAD = 0x42,
  READTEMP = 0x44,
  GWRITE = 0x51,
  GREAD = 0x52,
  GREMOVE = 0x53,
  RETURN = 0xFE,
  // Never sent; a value that no other command uses.
  UNKNOWN = 0x00,
};

// The name of the command ("WORK", "CWRITE", ...), which is also its debug form.
[[nodiscard]] std::string_view name(ChipCmd cmd);
[[nodiscard]] std::string debug(ChipCmd cmd);

// Bytes of a register-read return that the parser looks at.
inline constexpr std::size_t READ_RETURN_LEN = 9;

// One chip command with its built frame, or one return parsed from a chip.
struct UartData {
  std::optional<ChipCmd> cmd;      // absent for returns
  std::uint8_t chipid = 0;         // chip address as the caller gave it; for a return, the chip number
  std::uint8_t addr = 0;           // register address; for a return, its byte 7
  std::vector<std::uint8_t> data;  // payload of a command; the four data bytes of a return
  std::vector<std::uint8_t> frame; // the frame bytes for the transmit ring; empty for a return
  std::uint16_t version = 0;       // nonce returns only: bytes 8..9, big-endian
  std::uint8_t lowbits = 0;        // returns only: low three bits of byte 6
  std::uint8_t crc = 0;            // returns only: the CRC byte as received

  // Builds the frame of `cmd` to chip `chipid`, register `addr`. Never fails.
  [[nodiscard]] static UartData create(ChipCmd cmd, std::uint8_t chipid, std::uint8_t addr,
                                       std::vector<std::uint8_t> data);

  // CREAD to chip 0, register 0: asks every chip for its id. Empty data gives 55 AA 42 05 00 00 0E.
  [[nodiscard]] static UartData chip_id_query(std::vector<std::uint8_t> data);

  // Parses a register-read return. A CRC mismatch is logged at trace and the return is used
  // anyway. Fewer than READ_RETURN_LEN bytes: ReturnTooShort, nothing read.
  [[nodiscard]] static std::expected<UartData, FrameError> from_read_return(std::span<const std::uint8_t> bytes);

  bool operator==(const UartData &) const = default;
};

// Checks the CRC5 of a chip return of `ret_len` bytes: over bytes 2 .. ret_len - 2 against byte
// ret_len - 1. On a mismatch, with trace logging on, writes the mismatch line with `family` as its
// label. Returns whether the CRC matched; a return shorter than `ret_len` (or than 3 bytes) does
// not match and is not read.
bool check_return_crc(std::string_view family, std::span<const std::uint8_t> ret, std::size_t ret_len);

// Debug form: UartData { cmd: Some(CREAD), chipid: 0, addr: 0, data: [] }, numbers in decimal.
[[nodiscard]] std::string debug(const UartData &u);
// A list of them: [UartData { ... }, UartData { ... }].
[[nodiscard]] std::string debug(const std::vector<UartData> &list);
// The same with the numbers in lowercase hexadecimal: chipid: 2f, data: [1a, 2b].
[[nodiscard]] std::string debug_hex(const UartData &u);

} // namespace kestrom::types
