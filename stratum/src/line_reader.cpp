#include "stratum/line_reader.hpp"

#include <fmt/format.h>

namespace stratum {
namespace {

IoError not_utf8() { return IoError::custom("stream did not contain valid UTF-8"); }

} // namespace

void LineReader::feed(std::string_view bytes) {
  // Drop the lines already handed out once they make up most of the buffer.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<std::string>, IoError> LineReader::next_line() {
  const auto end = buffer_.find('\n', start_ + scanned_);
  if (end == std::string::npos) {
    scanned_ = buffered();
    if (buffered() > max_line_) {
      return std::unexpected(IoError::custom(fmt::format("line longer than {} bytes", max_line_)));
    }
    return std::optional<std::string>();
  }
  if (end + 1 - start_ > max_line_) {
    return std::unexpected(IoError::custom(fmt::format("line longer than {} bytes", max_line_)));
  }
  return take(end + 1);
}

std::expected<std::optional<std::string>, IoError> LineReader::finish() {
  if (buffered() == 0) {
    return std::optional<std::string>();
  }
  return take(buffer_.size());
}

std::expected<std::optional<std::string>, IoError> LineReader::take(std::size_t end) {
  std::string line = buffer_.substr(start_, end - start_);
  start_ = end;
  scanned_ = 0;
  if (!valid_utf8(line)) {
    return std::unexpected(not_utf8());
  }
  return std::optional<std::string>(std::move(line));
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
      high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

} // namespace stratum
