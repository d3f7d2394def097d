#pragma once
// A chain of BM1362 or BM1366 hashing chips behind one board UART, as the daemon sees it on the
// board. The chain hears a transmission only when the UART sends at the chain's own baud rate with
// 8-bit words; anything else is noise to the chips, and their answers are noise to the UART.
//
// Frames (55 AA cmd len chip reg data crc; len counts every byte after 55 AA):
//
// | cmd  | frame                    | what the chips do                                          |
// |------|--------------------------|------------------------------------------------------------|
// | 0x40 | set address, chip = A    | the first chip still waiting for an address takes A        |
// | 0x41 | write one chip's register| every chip at address A stores the 4 data bytes            |
// | 0x42 | read one chip's register | every chip at address A answers (all of them before any    |
// |      |                          | address was given: the chip-id query)                      |
// | 0x51 | write every register     | every chip stores; register 0x28 = 11 30 00 00 moves the   |
// |      |                          | chain to 3125000 baud (another value: to no rate a UART    |
// |      |                          | can meet); register 0x08 is the PLL                        |
// | 0x52 | read every chip          | every chip answers, in chain order                         |
// | 0x53 | chain inactive           | every chip waits for a new address                         |
// | 0x21 | job (CRC-16)             | the chips hash the 80-byte header (its 4-byte words in     |
// |      |                          | reverse order; without the nonce word they search every    |
// |      |                          | nonce) and return every real solution                      |
//
// Frames with a bad CRC, a wrong length or another command are ignored. Register 0x00 holds the
// chip id (13 62 00 00 or 13 66 00 00) and takes no writes; other registers read 0 until written.
//
// Returns are 11 bytes:
//
// | bytes | register return              | nonce return                                      |
// |-------|------------------------------|---------------------------------------------------|
// | 0-1   | AA 55                        | AA 55                                             |
// | 2-5   | register value               | nonce, header bytes 76 to 79                      |
// | 6     | the chip's address           | the finding chip's address                        |
// | 7     | register                     | the job byte of the job frame                     |
// | 8-9   | 00 00                        | rolled version bits, high byte first              |
// | 10    | CRC5 over bytes 2 to 9                                                           |
//
// A nonce n is found by the chip of index ((n read big-endian) >> 18 & 0x7F) modulo the chain
// length, the part of the nonce range the chips share out. A chip sweeps its part in SWEEP_AT_400
// (through platform::scaled, far slower than silicon so that it shows) at 400 MHz, and slower or
// faster in proportion to the clock of its PLL register (50 MHz until one is written): its return
// comes when the sweep reaches the nonce. A new job frame ends the sweep of the one before, so a
// chain clocked too low for the pace of the work finds fewer nonces.
//
// Every chip goes back to its reset state (address 0, registers cleared, 115200 baud) with
// `reset`, which the slot calls when the chain loses power or its reset line goes low.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sim/chain/block_solutions.hpp"

namespace sim::chain {

enum class ChipFamily { Bm1362, Bm1366 };

inline constexpr std::uint32_t START_BAUD = 115200;
inline constexpr std::uint32_t FAST_BAUD = 3125000;
inline constexpr std::size_t RETURN_SIZE = 11;

// Faults on demand; all off by default.
struct Faults {
  bool silent = false;                         // the chips hear but never answer
  bool bad_crc = false;                        // every return carries a wrong CRC5
  bool repeat_nonce = false;                   // every nonce return comes twice in a row
  bool wrong_nonces = false;                   // every job also gets a nonce that is no solution
  std::chrono::milliseconds register_delay{0}; // register returns come this much later
  unsigned extra_returns = 0;                  // a broadcast read gets this many more returns than chips
  // Chips (by chain index) whose cores are dead: they take their address and answer register
  // reads, but the nonces in their share of the range are never returned.
  std::set<unsigned> dead_chips;
};

// How the UART puts words on the line.
struct LineSettings {
  std::uint32_t baud = 0;
  unsigned word_bits = 8;
};

inline constexpr std::chrono::milliseconds SWEEP_AT_400{800};
inline constexpr float UNSET_PLL_MHZ = 50.0F;

struct Return {
  std::array<std::uint8_t, RETURN_SIZE> bytes{};
  std::chrono::milliseconds delay{0}; // from the end of the frame that asked for it
  std::uint32_t baud = 0;             // the rate the chips send it at
  std::uint64_t job = 0;              // a nonce return: the job frame it belongs to, from 1
};

// The clock a PLL register value makes from the 25 MHz reference; none for dividers of 0.
[[nodiscard]] std::optional<float> pll_clock(const std::array<std::uint8_t, 4> &reg);

class ChipChain {
public:
  ChipChain(ChipFamily family, unsigned chips, std::shared_ptr<const BlockSolutions> blocks);

  // One transmission of the UART; the answers of the chips, in the order they send them.
  std::vector<Return> hear(std::span<const std::uint16_t> words, LineSettings line);

  void reset();

  void set_faults(const Faults &faults);
  [[nodiscard]] Faults faults() const;

  [[nodiscard]] ChipFamily family() const { return family_; }
  [[nodiscard]] unsigned chip_count() const { return static_cast<unsigned>(chips_.size()); }
  [[nodiscard]] std::uint32_t baud() const;
  [[nodiscard]] std::uint8_t address(unsigned chip) const;
  [[nodiscard]] std::array<std::uint8_t, 4> reg(unsigned chip, std::uint8_t reg) const;
  // The last KEPT_FRAMES frames heard, oldest first, and how many were heard in all. A mining
  // chain hears a job about every second, so the list fills some minutes into a run and stays
  // full; it keeps a board's whole bring-up with room to spare.
  static constexpr std::size_t KEPT_FRAMES = 2048;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> frames() const;
  [[nodiscard]] std::uint64_t frames_heard() const;
  [[nodiscard]] unsigned jobs_hashed() const;
  // The job frame the chips work on now (0 before the first); returns of older ones are void.
  [[nodiscard]] std::uint64_t current_job() const;
  // The core clock of `chip` in MHz, from its PLL register.
  [[nodiscard]] float clock_mhz(unsigned chip) const;

private:
  struct Chip {
    std::uint8_t address = 0;
    bool awaiting_address = false;
    std::map<std::uint8_t, std::array<std::uint8_t, 4>> registers;
  };

  void take(std::span<const std::uint8_t> frame, std::vector<Return> &out);
  void write_register(Chip &chip, std::uint8_t reg, std::span<const std::uint8_t> data);
  void read_register(const Chip &chip, std::uint8_t reg, std::vector<Return> &out) const;
  void hash_job(std::span<const std::uint8_t> frame, std::vector<Return> &out);
  void nonce_return(std::span<const std::uint8_t, 4> nonce, std::uint8_t job, std::uint16_t version_bits,
                    std::vector<Return> &out) const;
  [[nodiscard]] float clock_of(const Chip &chip) const;
  [[nodiscard]] Return finish(Return ret, std::chrono::milliseconds delay) const;
  [[nodiscard]] std::array<std::uint8_t, 4> read(const Chip &chip, std::uint8_t reg) const;

  const ChipFamily family_;
  const std::shared_ptr<const BlockSolutions> blocks_;
  mutable std::mutex mutex_;
  std::vector<Chip> chips_;
  std::uint32_t baud_ = START_BAUD;
  Faults faults_;
  std::deque<std::vector<std::uint8_t>> frames_;
  std::uint64_t frames_heard_ = 0;
  unsigned jobs_ = 0;
  std::uint32_t wrong_nonce_ = 0;
};

} // namespace sim::chain
