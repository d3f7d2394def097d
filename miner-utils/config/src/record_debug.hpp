#pragma once
// The multi-line layout of the configuration records' debug forms: one field per line, nested
// values indented by four, `Some(` values on lines of their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::config::record_debug {

inline std::string indent(const std::string &text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') {
      out += "    ";
    }
  }
  return out;
}

template <typename T> std::string some(const std::optional<T> &value, auto show) {
  if (!value) {
    return "None";
  }
  return fmt::format("Some(\n    {},\n)", indent(show(*value)));
}

inline std::string list(const std::vector<float> &values) {
  if (values.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (const float v : values) {
    out += fmt::format("    {},\n", lib::plain_decimal_point(v));
  }
  return out + "]";
}

inline std::string flag(bool value) { return value ? "true" : "false"; }
inline std::string quoted(const std::string &text) { return common::debug_quote(text); }
std::string number(auto value) { return fmt::format("{}", value); }

// `Name {` and one `    field: value,` line per field, then `}`.
inline std::string record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>> &fields) {
  std::string out = fmt::format("{} {{\n", name);
  for (const auto &[field, value] : fields) {
    out += fmt::format("    {}: {},\n", field, indent(value));
  }
  return out + "}";
}

} // namespace miner_utils::config::record_debug
