/*
 * Writes JSON text: floats in their shortest form, with non-finite values as null, strings with
 * escapes, and whole json values compactly. compact drives walk_json with a writer whose callbacks
 * append brackets, keys, commas and scalar text in the order of the walk. Scalars and keys go
 * through nlohmann dump, which replaces invalid UTF-8.
 */
#include "miner_utils/lib/json_write.hpp"

#include <cmath>

#include <fmt/format.h>

#include "miner_utils/lib/float_text.hpp"
#include "miner_utils/lib/json_walk.hpp"

namespace miner_utils::lib {

void write_f32(std::string &out, float value) { out += std::isfinite(value) ? shortest(value) : "null"; }

void write_string(std::string &out, std::string_view text) {
  out += '"';
  // Runs of characters that need no escape go in at once: a reply writes hundreds of keys.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    // The escaped byte is left out of the next plain run.
    plain = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string compact(const nlohmann::json &value) {
  struct Writer {
    std::string out;
    static std::string text(const nlohmann::json &v) {
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void scalar(const nlohmann::json &v) { out += text(v); }
    void open(const nlohmann::json &v) { out += v.is_array() ? '[' : '{'; }
    void key(const std::string &name) {
      out += text(name);
      out += ':';
    }
    void separator() { out += ','; }
    void close(const nlohmann::json &v) { out += v.is_array() ? ']' : '}'; }
  } writer;
  walk_json(value, writer);
  return std::move(writer.out);
}

} // namespace miner_utils::lib
