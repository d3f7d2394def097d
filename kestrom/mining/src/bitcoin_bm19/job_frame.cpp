/*
 * Builds what is sent to the chips for one job. board_extranonce2 packs a job counter and a board
 * number into the extranonce2 bytes. job_frame reverses the header's 4-byte word order and wraps
 * it in a WORK command carrying the job's tag. job_frame_debug_text prints that data as uppercase
 * hex.
 */
#include "kestrom/controller/miner/bitcoin_bm19/job_frame.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

constexpr std::size_t WORD = 4;

} // namespace

std::vector<std::uint8_t> board_extranonce2(std::uint32_t job_counter, std::uint32_t board, std::uint32_t size) {
  // The board takes the two low bits and the counter is shifted above it, so the counter's top two
  // bits are lost; counter 5 on board 1 gives 0x15.
  const std::uint32_t value = (job_counter << 2) | (board & 3);
  std::vector<std::uint8_t> out(size, 0x00);
  // Little-endian, at most four bytes; a size below 4 truncates the value and a larger size is
  // zero-padded.
  for (std::size_t i = 0; i < WORD && i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

std::vector<std::uint8_t> job_frame_data(std::span<const std::uint8_t> header) {
  std::vector<std::uint8_t> data;
  const std::size_t words = header.size() / WORD;
  data.reserve(words * WORD);
  // Words go in reverse order but keep their own byte order; trailing bytes beyond a multiple of 4
  // are dropped.
  for (std::size_t w = words; w-- > 0;) {
    const auto word = header.subspan(w * WORD, WORD);
    data.insert(data.end(), word.begin(), word.end());
  }
  return data;
}

types::UartData job_frame(const MiningJob &job) {
  return types::UartData::create(types::ChipCmd::WORK, job.tag, JOB_REGISTER, job_frame_data(job.header));
}

std::string job_frame_debug_text(std::uint32_t board, std::uint8_t tag, std::span<const std::uint8_t> data) {
  return fmt::format("hb[{}] tag: {:02X}; header: [{:02X}]", board, tag, fmt::join(data, ", "));
}

} // namespace kestrom::controller::miner::bitcoin_bm19
