#pragma once
// multipart/form-data, read as a stream: bytes go in as they arrive, field starts, content
// pieces and field ends come out, so a large field never has to sit in memory. Every state
// keeps at most a bounded number of bytes (a boundary line 1 KiB, part headers 16 KiB) and
// looks at each byte a bounded number of times.
//
//   MultipartParser parser(*multipart_boundary(content_type));
//   parser.feed(chunk, events);   // PartStart{name} Data{...} Data{...} PartEnd ... End
//   parser.finish();              // the body ended: an error unless End was reached

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace miner_utils::api {

// The boundary of a Content-Type value "multipart/form-data; boundary=..." (the boundary may be
// quoted); absent for another type, a missing boundary, or a byte outside tab and 0x21..0x7E
// other than a space.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartEvent {
  enum class Kind { PartStart, Data, PartEnd, End };
  Kind kind;
  // PartStart: the field's name, absent when its Content-Disposition names none.
  std::optional<std::string> name;
  // Data: a piece of the field's content.
  std::string data;
};

class MultipartParser {
public:
  explicit MultipartParser(std::string boundary);

  // Appends the events of `bytes` to `events`; an error text for a malformed form.
  std::expected<void, std::string> feed(std::string_view bytes, std::vector<MultipartEvent> &events);
  // The body ended; an error unless the closing boundary was read.
  [[nodiscard]] std::expected<void, std::string> finish() const;

private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };
  std::expected<void, std::string> step(std::vector<MultipartEvent> &events, bool &progress);

  std::string delimiter_; // "\r\n--" + boundary
  std::string buffer_;
  // How much of `buffer_` the current state has already looked through.
  std::size_t scanned_ = 0;
  State state_ = State::Preamble;
};

} // namespace miner_utils::api
