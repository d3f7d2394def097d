#pragma once
// Newline framing of the bytes a pool sends. Bytes go in as they arrive, in pieces of any size;
// complete lines come out whole, each with its line feed, in order. A line longer than the
// limit, or one that is not UTF-8, is an error: the connection is then beyond repair.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "stratum/error.hpp"

namespace stratum {

class LineReader {
public:
  // Far above any real notification, which stays below a few tens of KiB.
  static constexpr std::size_t MAX_LINE = std::size_t{1} << 20;

  explicit LineReader(std::size_t max_line = MAX_LINE) : max_line_(max_line) {}

  void feed(std::string_view bytes);

  // The next complete line, with its line feed; none until one has arrived.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> next_line();

  // At the end of the stream: the bytes after the last line feed, if any, as a last line.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> finish();

  // Bytes held that are not yet part of a complete line handed out.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

private:
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> take(std::size_t end);

  std::size_t max_line_;
  std::string buffer_;
  // Where the current line begins in `buffer_`.
  std::size_t start_ = 0;
  // Bytes of the current line already searched for a line feed.
  std::size_t scanned_ = 0;
};

} // namespace stratum
