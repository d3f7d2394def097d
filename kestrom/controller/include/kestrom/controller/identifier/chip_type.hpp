#pragma once
// The family of a chain's hashing chips, named by the chip id that register 0 of every chip holds.
//
// | value | variant | chip id |
// |-------|---------|---------|
// | 0     | Generic |         |
// | 1     | Bm1397  | 0x1397  |
// | 2     | Bm1398  | 0x1398  |
// | 3     | Bm1362  | 0x1362  |
// | 4     | Bm1366  | 0x1366  |

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kestrom::controller::identifier {

enum class ChipType : std::uint8_t { Generic = 0, Bm1397 = 1, Bm1398 = 2, Bm1362 = 3, Bm1366 = 4 };

// The variant name: both the display and the debug form.
[[nodiscard]] std::string_view name(ChipType type);
[[nodiscard]] inline std::string_view debug(ChipType type) { return name(type); }

// The family whose chips report `chip_id`; none for an id no family has.
[[nodiscard]] std::optional<ChipType> chip_type_of(std::uint16_t chip_id);

} // namespace kestrom::controller::identifier

template <> struct fmt::formatter<kestrom::controller::identifier::ChipType> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(kestrom::controller::identifier::ChipType type, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(kestrom::controller::identifier::name(type), ctx);
  }
};
