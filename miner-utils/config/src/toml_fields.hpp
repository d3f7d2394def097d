#pragma once
// Reading typed fields out of a parsed TOML document and writing TOML values by hand, so the
// written files keep their key order. Errors are texts such as "missing field `target`" or
// "invalid type: floating point `1.5`, expected u32", followed by the position when known.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

namespace miner_utils::config::toml_fields {

template <typename T> using Read = std::expected<T, std::string>;

// Parses a whole document (a leading byte-order mark is skipped; a key given twice fails).
[[nodiscard]] Read<toml::table> parse_document(std::string_view text);

// " at line L column C" of the node, or nothing when its position is unknown.
[[nodiscard]] std::string position(const toml::node &node);

// The error for a value of the wrong type: "invalid type: <what it is>, expected <expected>".
[[nodiscard]] std::string invalid_type(const toml::node &node, std::string_view expected);

// The key's node, or the missing-field error (positioned at the enclosing table).
[[nodiscard]] Read<const toml::node *> required(const toml::table &table, std::string_view key);

// The required key read with `reader` (a function of a node giving a Read<T>).
template <typename Reader>
[[nodiscard]] auto read_field(const toml::table &table, std::string_view key, Reader reader)
    -> decltype(reader(std::declval<const toml::node &>())) {
  auto node = required(table, key);
  if (!node) {
    return std::unexpected(node.error());
  }
  return reader(**node);
}

// Integers only, in range; floats are refused.
[[nodiscard]] Read<std::uint32_t> read_u32(const toml::node &node);
[[nodiscard]] Read<std::uint16_t> read_u16(const toml::node &node);
// A float, or an integer converted to the nearest f32.
[[nodiscard]] Read<float> read_f32(const toml::node &node);
[[nodiscard]] Read<bool> read_bool(const toml::node &node);
[[nodiscard]] Read<std::string> read_string(const toml::node &node);

// A float with a decimal point or an exponent: 1200.0, 72.5, 1e+20, inf, nan.
[[nodiscard]] std::string float_text(float value);

// A TOML basic string, quoted and escaped; fails on text that is not UTF-8, which no reader
// could load back.
[[nodiscard]] Read<std::string> string_text(std::string_view text);

} // namespace miner_utils::config::toml_fields
