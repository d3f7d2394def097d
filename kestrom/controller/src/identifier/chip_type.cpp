/*
 * Names chip types and maps chip ids back to types by a linear search of one table.
 */
#include "kestrom/controller/identifier/chip_type.hpp"

#include <array>

namespace kestrom::controller::identifier {
namespace {

struct Row {
  ChipType type;
  std::string_view name;
  std::uint16_t chip_id; // 0: none
};

// name() indexes this table by the enum's numeric value, so row order must follow the enum; an
// out-of-range value makes at() throw std::out_of_range.
constexpr std::array<Row, 5> TABLE{{
    {ChipType::Generic, "Generic", 0},
    {ChipType::Bm1397, "Bm1397", 0x1397},
    {ChipType::Bm1398, "Bm1398", 0x1398},
    {ChipType::Bm1362, "Bm1362", 0x1362},
    {ChipType::Bm1366, "Bm1366", 0x1366},
}};

} // namespace

std::string_view name(ChipType type) { return TABLE.at(static_cast<std::size_t>(type)).name; }

std::optional<ChipType> chip_type_of(std::uint16_t chip_id) {
  for (const auto &row : TABLE) {
    // Id 0 marks the Generic row, so an id of 0 never maps to a type.
    if (row.chip_id != 0 && row.chip_id == chip_id) {
      return row.type;
    }
  }
  return std::nullopt;
}

} // namespace kestrom::controller::identifier
