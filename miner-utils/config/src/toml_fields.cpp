/*
 * Reads typed values out of toml++ nodes and turns every failure into one error text naming the
 * type found, the type expected and the node's line and column. It also writes floats and strings
 * as TOML text for writers that build it by hand, such as hw_config_toml.
 */
#include "toml_fields.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace miner_utils::config::toml_fields {
namespace {

template <typename T> Read<T> read_unsigned(const toml::node &node, std::string_view name) {
  const auto *integer = node.as_integer();
  if (integer == nullptr) {
    return std::unexpected(invalid_type(node, name));
  }
  const std::int64_t value = integer->get();
  // The negative check comes first so the cast to unsigned is exact, and for u16 both -1 and 70000
  // give the invalid value error.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}{}", value, name, position(node)));
  }
  return static_cast<T>(value);
}

// A float as written back: with a decimal point.
std::string double_text(const toml::node &node) {
  std::string text = fmt::format("{}", node.as_floating_point()->get());
  // A whole value such as 3 prints as 3 and gets .0, while exponent forms and inf or nan already
  // contain one of these letters.
  if (text.find_first_of(".ein") == std::string::npos) {
    text += ".0";
  }
  return text;
}

} // namespace

// toml++ reports syntax errors here by exception, which becomes error text with the line and
// column where the error starts.
Read<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error &e) {
    const auto &begin = e.source().begin;
    return std::unexpected(
        fmt::format("TOML parse error at line {} column {}: {}", begin.line, begin.column, e.description()));
  }
}

std::string position(const toml::node &node) {
  const auto &begin = node.source().begin;
  // A node without a source position, such as one built in code, gets no position text.
  if (!begin) {
    return {};
  }
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

std::string invalid_type(const toml::node &node, std::string_view expected) {
  std::string found;
  switch (node.type()) {
  case toml::node_type::string: found = "string " + common::debug_quote(node.as_string()->get()); break;
  case toml::node_type::integer: found = fmt::format("integer `{}`", node.as_integer()->get()); break;
  case toml::node_type::floating_point: found = fmt::format("floating point `{}`", double_text(node)); break;
  case toml::node_type::boolean: found = fmt::format("boolean `{}`", node.as_boolean()->get()); break;
  case toml::node_type::array: found = "sequence"; break;
  case toml::node_type::table: found = "map"; break;
  // Every remaining node type is reported as date-time.
  default: found = "date-time"; break;
  }
  return fmt::format("invalid type: {}, expected {}{}", found, expected, position(node));
}

Read<const toml::node *> required(const toml::table &table, std::string_view key) {
  if (const auto *node = table.get(key)) {
    return node;
  }
  // A missing key has no node, so the position of the table that lacks it is used.
  return std::unexpected(fmt::format("missing field `{}`{}", key, position(table)));
}

Read<std::uint32_t> read_u32(const toml::node &node) { return read_unsigned<std::uint32_t>(node, "u32"); }

Read<std::uint16_t> read_u16(const toml::node &node) { return read_unsigned<std::uint16_t>(node, "u16"); }

// An integer is accepted too, so 600 reads as 600.0, and the double is narrowed to float.
Read<float> read_f32(const toml::node &node) {
  if (const auto *value = node.as_floating_point()) {
    return static_cast<float>(value->get());
  }
  if (const auto *value = node.as_integer()) {
    return static_cast<float>(value->get());
  }
  return std::unexpected(invalid_type(node, "f32"));
}

Read<bool> read_bool(const toml::node &node) {
  if (const auto *value = node.as_boolean()) {
    return value->get();
  }
  return std::unexpected(invalid_type(node, "a boolean"));
}

Read<std::string> read_string(const toml::node &node) {
  if (const auto *value = node.as_string()) {
    return value->get();
  }
  return std::unexpected(invalid_type(node, "a string"));
}

// nan, inf and their signed forms are TOML's own spellings, and 25 becomes 25.0 so it reads back
// as a float.
std::string float_text(float value) {
  if (std::isnan(value)) {
    return std::signbit(value) ? "-nan" : "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

Read<std::string> string_text(std::string_view text) {
  if (!common::valid_utf8(text)) {
    return std::unexpected(std::string("TOML serialize error: text is not valid UTF-8"));
  }
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        out += fmt::format("\\u{:04X}", byte);
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return out;
}

} // namespace miner_utils::config::toml_fields
