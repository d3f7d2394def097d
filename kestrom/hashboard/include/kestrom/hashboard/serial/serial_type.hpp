#pragma once
// The serial variant of the hash boards of a run: a BmSerialBC board has a PIC at 0x20 that
// needs a heartbeat and reads its four temperature sensors; a BmSerialF board has no PIC there and
// two sensors of its own on the bus. The value is the number the board probe gives each kind.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kestrom::hashboard::serial {

enum class SerialType : std::uint8_t { BmSerialBC = 0, BmSerialF = 1, Undefined = 2 };

// The variant name, which is also the debug form: "BmSerialBC", "BmSerialF", "Undefined".
[[nodiscard]] std::string_view name(SerialType type);
[[nodiscard]] inline std::string_view debug(SerialType type) { return name(type); }

} // namespace kestrom::hashboard::serial

template <> struct fmt::formatter<kestrom::hashboard::serial::SerialType> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(kestrom::hashboard::serial::SerialType type, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(kestrom::hashboard::serial::name(type), ctx);
  }
};
