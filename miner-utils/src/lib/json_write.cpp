/*
 * Appends JSON text to a caller's string: floats in shortest form, or null when not finite, and
 * strings quoted with their special characters escaped.
 */
#include "miner_utils/lib/json_write.hpp"

#include <cmath>

#include <fmt/format.h>

#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::lib {

void write_f32(std::string &out, float value) { out += std::isfinite(value) ? shortest(value) : "null"; }

void write_string(std::string &out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

} // namespace miner_utils::lib
