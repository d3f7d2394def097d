#pragma once
// The shape of every error table: one row per variant, in variant order, holding its name and
// fixed texts. Display and debug texts are rendered from the row and the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"

namespace miner_utils::detail {

enum class Payload : std::uint8_t { None, Text, Number };

template <typename Kind> struct Row {
  Kind kind;
  std::string_view name;
  Payload payload;
  // The display text of a bare variant; for a number payload, the text before the number.
  std::string_view before{};
  // For a number payload, the text after the number.
  std::string_view after{};
};

// Rows must follow the enumerators, so that a variant's number is its enumerator value.
template <typename Kind, std::size_t N> constexpr bool in_variant_order(const std::array<Row<Kind>, N> &table) {
  if (std::to_underlying(table.front().kind) != 0) {
    return false;
  }
  for (std::size_t i = 1; i < N; ++i) {
    if (std::to_underlying(table[i - 1].kind) >= std::to_underlying(table[i].kind)) {
      return false;
    }
  }
  return true;
}

template <typename Kind, std::size_t N> const Row<Kind> &find_row(const std::array<Row<Kind>, N> &table, Kind kind) {
  for (const auto &row : table) {
    if (row.kind == kind) {
      return row;
    }
  }
  // Every enumerator has a row; only a value cast from garbage gets here.
  std::terminate();
}

template <typename Kind> std::string display_text(const Row<Kind> &row, std::string_view text, std::int32_t value) {
  switch (row.payload) {
  case Payload::None: return std::string(row.before);
  case Payload::Text: return std::string(text);
  case Payload::Number: return fmt::format("{}{}{}", row.before, value, row.after);
  }
  std::terminate();
}

template <typename Kind> std::string debug_text(const Row<Kind> &row, std::string_view text, std::int32_t value) {
  switch (row.payload) {
  case Payload::None: return std::string(row.name);
  case Payload::Text: return fmt::format("{}({})", row.name, common::debug_quote(text));
  case Payload::Number: return fmt::format("{}({})", row.name, value);
  }
  std::terminate();
}

// The member name of a JSON form: the variant name when it carries a payload, else the
// name shared by all bare variants of that enum.
template <typename Kind> std::string_view json_member(const Row<Kind> &row, std::string_view bare_name) {
  return row.payload == Payload::None ? bare_name : row.name;
}

} // namespace miner_utils::detail
