/*
 * Splits a byte stream into newline-terminated lines: feed appends bytes, next_line hands out one
 * complete line at a time, and finish hands out the unterminated tail at end of stream.
 */
#include "stratum/line_reader.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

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
  // The search starts past scanned_, the bytes already seen without a newline, so a line arriving
  // in many chunks is not scanned again from its start.
  const auto end = buffer_.find('\n', start_ + scanned_);
  if (end == std::string::npos) {
    scanned_ = buffered();
    if (buffered() > max_line_) {
      return std::unexpected(IoError::custom(fmt::format("line longer than {} bytes", max_line_)));
    }
    return std::optional<std::string>();
  }
  // The limit counts the newline: with max_line_ 10, nine bytes plus a newline pass, and ten plus
  // a newline fail.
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
  // start_ moves before the UTF-8 check, so an invalid line is consumed and the next call starts
  // after it.
  start_ = end;
  scanned_ = 0;
  if (!common::valid_utf8(line)) {
    return std::unexpected(not_utf8());
  }
  return std::optional<std::string>(std::move(line));
}

} // namespace stratum
