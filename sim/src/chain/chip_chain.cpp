/*
 * Models a chain of hashing chips behind one UART. `hear` keeps the low byte of each word, scans
 * for frames that begin 55 AA with a length byte, and hands each to `take`. `take` checks the
 * frame's CRC, then sets addresses, writes or reads registers, or solves a job. A register read is
 * answered right away. A job's nonces are found through BlockSolutions and each is returned after
 * a delay set by where it lies in its chip's range and by that chip's PLL clock. Each return is
 * stamped with the baud it was made at, and faults set by a test corrupt, duplicate, add, or drop
 * returns.
 */
#include "sim/chain/chip_chain.hpp"

#include <algorithm>

#include "platform/path.hpp"
#include "sim/chain/chip_crc.hpp"

namespace sim::chain {
namespace {

constexpr std::uint8_t SET_ADDRESS = 0x40;
constexpr std::uint8_t WRITE_ONE = 0x41;
constexpr std::uint8_t READ_ONE = 0x42;
constexpr std::uint8_t WRITE_ALL = 0x51;
constexpr std::uint8_t READ_ALL = 0x52;
constexpr std::uint8_t CHAIN_INACTIVE = 0x53;
constexpr std::uint8_t JOB = 0x21;

constexpr std::uint8_t CHIP_ID_REGISTER = 0x00;
constexpr std::uint8_t PLL_REGISTER = 0x08;
constexpr float REFCLK_MHZ = 25.0F;
constexpr float SWEEP_CLOCK_MHZ = 400.0F;
// The part of the nonce range one chip sweeps: the 7 chip bits (18..24) taken out.
constexpr std::uint32_t CHIP_RANGE = 1U << 25;
constexpr std::uint8_t BAUD_REGISTER = 0x28;
constexpr std::array<std::uint8_t, 4> FAST_BAUD_VALUE{0x11, 0x30, 0x00, 0x00};

constexpr std::size_t JOB_FRAME_SIZE = 88;
// A job without its nonce word: the chips search the nonces themselves.
constexpr std::size_t NONCELESS_JOB_FRAME_SIZE = 84;

std::uint32_t big_endian(std::span<const std::uint8_t, 4> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Job frames end in a 16-bit CRC, high byte first, over the bytes from the command up to it. Every
// other frame ends in a 5-bit CRC in its last byte.
bool crc_holds(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (frame[2] == JOB) {
    const auto sent = static_cast<std::uint16_t>(frame[n - 2] << 8 | frame[n - 1]);
    return chip_crc16(frame.subspan(2, n - 4)) == sent;
  }
  return chip_crc5(frame.subspan(2, n - 3)) == frame[n - 1];
}

// The job frame carries the header's 4-byte words last first, with or without the nonce word;
// a missing nonce reads as zero.
Header header_of(std::span<const std::uint8_t> data) {
  Header header{};
  const std::size_t words = data.size() / 4;
  // The last word of the data becomes header word 0. For example, 80 data bytes (20 words) fill
  // the whole header; 76 bytes fill bytes 0 to 75 and leave the nonce zero.
  for (std::size_t word = 0; word < words; ++word) {
    std::copy_n(data.begin() + 4 * (words - 1 - word), 4, header.begin() + 4 * word);
  }
  return header;
}

// Where in its chip's part of the range the nonce lies, 0 to 1.
float sweep_fraction(std::uint32_t nonce) {
  // The offset joins the nonce's top 7 bits (25 to 31) with its low 18 bits into a 25-bit value.
  // For example, nonce 0x02000000 gives offset 0x40000, which is 1/128 of the range.
  const std::uint32_t offset = (nonce >> 25) << 18 | (nonce & 0x3FFFF);
  return static_cast<float>(offset) / static_cast<float>(CHIP_RANGE);
}

} // namespace

// For example, register bytes {x, 0x50, 0x02, 0x11} give 25 / 2 * 80 / 2 / 2 = 250 MHz. A zero
// feedback or reference divider gives no clock.
std::optional<float> pll_clock(const std::array<std::uint8_t, 4> &reg) {
  const std::uint32_t fbdiv = reg[1];
  const std::uint32_t refdiv = reg[2];
  const std::uint32_t div1 = (reg[3] >> 4) + 1U;
  const std::uint32_t div2 = (reg[3] & 0x0FU) + 1U;
  if (fbdiv == 0 || refdiv == 0) {
    return std::nullopt;
  }
  return REFCLK_MHZ / static_cast<float>(refdiv) * static_cast<float>(fbdiv) / static_cast<float>(div1) /
         static_cast<float>(div2);
}

ChipChain::ChipChain(ChipFamily family, unsigned chips, std::shared_ptr<const BlockSolutions> blocks)
    : family_(family), blocks_(std::move(blocks)), chips_(chips) {}

std::vector<Return> ChipChain::hear(std::span<const std::uint16_t> words, LineSettings line) {
  std::lock_guard lock(mutex_);
  // Frames sent at another baud or with 9-bit words are not understood at all.
  if (line.baud != baud_ || line.word_bits != 8) {
    return {};
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size());
  for (const std::uint16_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word));
  }
  std::vector<Return> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    // Byte 3 counts from byte 2 onward, so the whole frame is 2 + length. A bad preamble, a length
    // under 5, or a frame running past the buffer moves the scan on by one byte to resync.
    const std::size_t total = 2 + std::size_t{bytes[at + 3]};
    if (bytes[at] != 0x55 || bytes[at + 1] != 0xAA || bytes[at + 3] < 5 || at + total > bytes.size()) {
      ++at;
      continue;
    }
    take(std::span(bytes).subspan(at, total), out);
    at += total;
  }
  // A silent chain still applies every frame (addresses, registers, jobs) but returns nothing.
  if (faults_.silent) {
    return {};
  }
  return out;
}

void ChipChain::take(std::span<const std::uint8_t> frame, std::vector<Return> &out) {
  // Every frame is kept, including those with a bad CRC; only the newest KEPT_FRAMES stay.
  frames_.emplace_back(frame.begin(), frame.end());
  if (frames_.size() > KEPT_FRAMES) {
    frames_.pop_front();
  }
  ++frames_heard_;
  if (!crc_holds(frame)) {
    return;
  }
  const std::uint8_t cmd = frame[2];
  const std::uint8_t chip = frame[4];
  const std::uint8_t reg = frame[5];
  const auto data = frame.subspan(6, frame.size() - 7);
  switch (cmd) {
  case SET_ADDRESS:
    // SET_ADDRESS goes to the first chip still awaiting an address. After CHAIN_INACTIVE marks
    // them all, a run of SET_ADDRESS frames numbers the chips in chain order.
    if (const auto it = std::ranges::find_if(chips_, &Chip::awaiting_address); it != chips_.end()) {
      it->address = chip;
      it->awaiting_address = false;
    }
    break;
  case CHAIN_INACTIVE:
    for (Chip &c : chips_) {
      c.awaiting_address = true;
    }
    break;
  case WRITE_ONE:
  case WRITE_ALL:
    // A write needs exactly four data bytes; any other length is ignored.
    if (data.size() != 4) {
      break;
    }
    for (Chip &c : chips_) {
      if (cmd == WRITE_ALL || c.address == chip) {
        write_register(c, reg, data);
      }
    }
    if (cmd == WRITE_ALL && reg == BAUD_REGISTER) {
      // The baud changes only on a broadcast write of the baud register. FAST_BAUD_VALUE selects
      // FAST_BAUD, and any other value sets 0.
      baud_ = std::ranges::equal(data, FAST_BAUD_VALUE) ? FAST_BAUD : 0;
    }
    break;
  case READ_ONE:
  case READ_ALL:
    for (const Chip &c : chips_) {
      if (cmd == READ_ALL || c.address == chip) {
        read_register(c, reg, out);
      }
    }
    if (cmd == READ_ALL && !chips_.empty()) {
      // Returns of chips that are not there: echoes or noise on a bad board.
      Chip ghost = chips_.back();
      for (unsigned i = 0; i < faults_.extra_returns; ++i) {
        ghost.address = static_cast<std::uint8_t>(ghost.address + 2);
        read_register(ghost, reg, out);
      }
    }
    break;
  case JOB:
    // Jobs of any other frame size are ignored, though they still count as heard frames.
    if (frame.size() == JOB_FRAME_SIZE || frame.size() == NONCELESS_JOB_FRAME_SIZE) {
      hash_job(frame, out);
    }
    break;
  default: break;
  }
}

void ChipChain::write_register(Chip &chip, std::uint8_t reg, std::span<const std::uint8_t> data) {
  // The chip ID register cannot be written; `read` always answers it with the family's fixed ID.
  if (reg == CHIP_ID_REGISTER) {
    return;
  }
  std::copy_n(data.begin(), 4, chip.registers[reg].begin());
}

std::array<std::uint8_t, 4> ChipChain::read(const Chip &chip, std::uint8_t reg) const {
  if (reg == CHIP_ID_REGISTER) {
    return {0x13, static_cast<std::uint8_t>(family_ == ChipFamily::Bm1362 ? 0x62 : 0x66), 0x00, 0x00};
  }
  const auto it = chip.registers.find(reg);
  return it == chip.registers.end() ? std::array<std::uint8_t, 4>{} : it->second;
}

void ChipChain::read_register(const Chip &chip, std::uint8_t reg, std::vector<Return> &out) const {
  Return ret;
  ret.bytes[0] = 0xAA;
  ret.bytes[1] = 0x55;
  const auto value = read(chip, reg);
  std::copy(value.begin(), value.end(), ret.bytes.begin() + 2);
  ret.bytes[6] = chip.address;
  ret.bytes[7] = reg;
  out.push_back(finish(ret, faults_.register_delay));
}

void ChipChain::hash_job(std::span<const std::uint8_t> frame, std::vector<Return> &out) {
  ++jobs_;
  const std::uint8_t job = frame[4];
  const Header header = header_of(frame.subspan(6, frame.size() - 8));
  for (const auto &solution : blocks_->solve(header)) {
    nonce_return(solution.nonce, job, solution.version_bits, out);
  }
  if (faults_.wrong_nonces) {
    Header wrong = header;
    std::array<std::uint8_t, 4> nonce{};
    // Counter-based nonces beginning with 0xDE; the loop skips any that would happen to be a
    // share, so the nonce sent is never a valid one.
    do {
      ++wrong_nonce_;
      nonce = {0xDE, static_cast<std::uint8_t>(wrong_nonce_ >> 16), static_cast<std::uint8_t>(wrong_nonce_ >> 8),
               static_cast<std::uint8_t>(wrong_nonce_)};
      std::copy(nonce.begin(), nonce.end(), wrong.begin() + 76);
    } while (is_share(sha256d(wrong)));
    nonce_return(nonce, job, 0, out);
  }
}

void ChipChain::nonce_return(std::span<const std::uint8_t, 4> nonce, std::uint8_t job, std::uint16_t version_bits,
                             std::vector<Return> &out) const {
  if (chips_.empty()) {
    return;
  }
  const std::uint32_t value = big_endian(nonce);
  // The finder is the chip numbered by nonce bits 18 to 24, modulo the chip count. For example,
  // nonce 0x00140000 gives 5, which is chip 5 of six or more chips.
  const std::size_t finder = ((value >> 18) & 0x7F) % chips_.size();
  if (faults_.dead_chips.contains(static_cast<unsigned>(finder))) {
    return;
  }
  Return ret;
  ret.bytes[0] = 0xAA;
  ret.bytes[1] = 0x55;
  std::copy(nonce.begin(), nonce.end(), ret.bytes.begin() + 2);
  ret.bytes[6] = chips_[finder].address;
  ret.bytes[7] = job;
  ret.bytes[8] = static_cast<std::uint8_t>(version_bits >> 8);
  ret.bytes[9] = static_cast<std::uint8_t>(version_bits);
  const auto sweep = std::chrono::duration<float, std::milli>(platform::scaled(SWEEP_AT_400));
  // The delay is the scaled full-sweep time, times the nonce's fraction of its range, times 400
  // over the chip's clock. For example, fraction 0.5 at 200 MHz takes one full sweep time.
  const auto reached = sweep * sweep_fraction(value) * (SWEEP_CLOCK_MHZ / clock_of(chips_[finder]));
  Return finished = finish(ret, std::chrono::duration_cast<std::chrono::milliseconds>(reached));
  // Stamped with the job count at hearing, so Chains drops it if another job arrives before it is
  // due.
  finished.job = jobs_;
  out.push_back(finished);
  if (faults_.repeat_nonce) {
    out.push_back(finished);
  }
}

Return ChipChain::finish(Return ret, std::chrono::milliseconds delay) const {
  // The CRC5 covers bytes 2 to 9 and goes in byte 10. A bad_crc fault adds one within the 5 bits.
  const std::uint8_t crc = chip_crc5(std::span(ret.bytes).subspan(2, 8));
  ret.bytes[10] = faults_.bad_crc ? static_cast<std::uint8_t>((crc + 1) & 0x1F) : crc;
  ret.delay = delay;
  ret.baud = baud_;
  return ret;
}

void ChipChain::reset() {
  std::lock_guard lock(mutex_);
  for (Chip &chip : chips_) {
    // Addresses, registers and address waits go back to their defaults. The job count, frame log
    // and fault settings are kept.
    chip = Chip{};
  }
  baud_ = START_BAUD;
}

void ChipChain::set_faults(const Faults &faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

Faults ChipChain::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::uint32_t ChipChain::baud() const {
  std::lock_guard lock(mutex_);
  return baud_;
}

std::uint8_t ChipChain::address(unsigned chip) const {
  std::lock_guard lock(mutex_);
  return chips_.at(chip).address;
}

std::array<std::uint8_t, 4> ChipChain::reg(unsigned chip, std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  return read(chips_.at(chip), reg);
}

std::vector<std::vector<std::uint8_t>> ChipChain::frames() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

std::uint64_t ChipChain::frames_heard() const {
  std::lock_guard lock(mutex_);
  return frames_heard_;
}

unsigned ChipChain::jobs_hashed() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::uint64_t ChipChain::current_job() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

float ChipChain::clock_mhz(unsigned chip) const {
  std::lock_guard lock(mutex_);
  return clock_of(chips_.at(chip));
}

float ChipChain::clock_of(const Chip &chip) const {
  const auto clock = pll_clock(read(chip, PLL_REGISTER));
  // A PLL register that is unset or yields no positive clock falls back to UNSET_PLL_MHZ, so the
  // delay division never divides by zero.
  return clock && *clock > 0.0F ? *clock : UNSET_PLL_MHZ;
}

} // namespace sim::chain
