/*
 * Works out the chip family on the hashboards by asking each board for its chip id over UART and
 * looking the answer up in a fixed table of project and chip-type pairs. detect_chip_type first
 * puts each board's M4 link into the detection settings, one board at a time. It then runs one
 * query per board concurrently. Detection succeeds only if every board returns the same known
 * pair. A board that cannot be read, an id missing from the table, or any disagreement between
 * boards produces ChipDetectError.
 */
#include "kestrom/controller/chip_detect.hpp"

#include <fmt/format.h>

#include "concurrently.hpp"
#include "kestrom/controller/baud_rate.hpp"
#include "kestrom/types/uart_data.hpp"
#include "log.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using identifier::ChipType;
using miner_utils::api::MinerError;

struct ChipIdRow {
  std::uint16_t chip_id;
  DetectedChips detected;
};

constexpr ChipIdRow CHIP_IDS[] = {
    {0x1397, {Project::Bitmain17, ChipType::Bm1397}},
    {0x1398, {Project::Bitmain19, ChipType::Bm1398}},
    {0x1362, {Project::Bitmain19, ChipType::Bm1362}},
    {0x1366, {Project::Bitmain19, ChipType::Bm1366}},
};

// One board's answer: the table's pair, or none.
asio::awaitable<std::optional<DetectedChips>> query(hashboard::Hashboard &hb) {
  auto query = types::UartData::chip_id_query({});
  auto reply = co_await hb.run_uart_and_read_one(std::move(query.frame));
  if (!reply) {
    log->error("run_uart_and_read_one: {}", reply.error());
    co_return std::nullopt;
  }
  std::uint32_t value = 0;
  // Only a reply of exactly four bytes is read, and the id comes from its first two bytes. For
  // example, 0x13 and 0x66 give 0x1366, which maps to (Bitmain19, Bm1366). Any other length leaves
  // the value at 0, which no row matches.
  if (reply->data.size() == 4) {
    value = static_cast<std::uint32_t>(reply->data[0]) << 8 | reply->data[1];
  }
  // value is built from two bytes, so it never exceeds 0xFFFF; the check only guards the narrowing
  // cast.
  auto detected = value <= 0xFFFF ? detected_chips(static_cast<std::uint16_t>(value)) : std::nullopt;
  if (!detected) {
    log->error("bad return value: {:08X}", value);
    co_return std::nullopt;
  }
  log->debug("found chip id {:04X}", value);
  co_return detected;
}

} // namespace

// Every project other than Bitmain17 is reported as Bitmain19.
std::string_view name(Project project) { return project == Project::Bitmain17 ? "Bitmain17" : "Bitmain19"; }

std::string debug(const DetectedChips &detected) {
  return fmt::format("({}, {})", name(detected.project), identifier::debug(detected.chip_type));
}

std::optional<DetectedChips> detected_chips(std::uint16_t chip_id) {
  for (const auto &row : CHIP_IDS) {
    if (row.chip_id == chip_id) {
      return row.detected;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<DetectedChips, MinerError>> detect_chip_type(std::shared_ptr<Controller> ctrl,
                                                                           std::vector<BoardEntry> &boards) {
  log->info("Detecting chip type");
  const std::unexpected<MinerError> failed{MinerError(MinerError::Kind::ChipDetectError)};
  if (boards.empty()) {
    co_return failed;
  }
  for (const auto &entry : boards) {
    // All boards are switched to the detection settings before any query starts.
    co_await set_m4_settings(ctrl, entry.board.index, START_BAUD, WORD_BITS, DETECT_RETURN_SIZE);
  }
  std::vector<asio::awaitable<std::optional<DetectedChips>>> queries;
  queries.reserve(boards.size());
  for (auto &entry : boards) {
    queries.push_back(query(entry.board));
  }
  const auto outcomes = co_await concurrently(std::move(queries));
  // boards is non-empty, so front() exists. The outer optional is empty when a query threw, and
  // the inner one is empty when a query found no known id.
  const auto &first = outcomes.front();
  if (!first || !*first) {
    co_return failed;
  }
  for (const auto &outcome : outcomes) {
    if (!outcome || *outcome != *first) {
      co_return failed;
    }
  }
  co_return **first;
}

} // namespace kestrom::controller
