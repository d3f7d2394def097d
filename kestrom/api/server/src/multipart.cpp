/*
 * Turns a multipart/form-data body into events. multipart_boundary takes the boundary from a
 * content type. MultipartParser is fed the body in pieces of any size and buffers only what it
 * cannot yet decide on. It emits part starts with their field names, then data, part ends and the
 * end, moving from the preamble through each boundary line, the part headers and the part body
 * back to a boundary line. finish reports whether the closing boundary was reached.
 */
#include "miner_utils/api/multipart.hpp"

#include <algorithm>
#include <utility>

namespace miner_utils::api {
namespace {

// Part headers larger than this are refused: no form field needs more.
constexpr std::size_t HEADER_LIMIT = 16384;
// The rest of a boundary line: padding of spaces and tabs, far less than this.
constexpr std::size_t BOUNDARY_LINE_LIMIT = 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of parameter `key` in "type; a=b; key=\"v\"", quoted or not.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Starts after the first ';', so the leading type is never taken as a parameter; e.g.
  // `multipart/form-data; boundary="ab"` with key boundary returns ab.
  std::size_t i = header.find(';');
  while (i < header.size()) {
    ++i;
    const auto stop = header.find_first_of("=;", i);
    // A segment with no '=' is skipped; when neither '=' nor ';' follows, i becomes npos and the
    // loop ends.
    if (stop == std::string_view::npos || header[stop] == ';') {
      i = stop;
      continue;
    }
    const auto name = lower(trim(header.substr(i, stop - i)));
    i = stop + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) {
      ++i;
    }
    std::string value;
    if (i < header.size() && header[i] == '"') {
      // A quoted value runs to the next unescaped quote or to the end of the header; a backslash
      // takes the character after it literally.
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) {
          ++i;
        }
        value += header[i];
      }
    } else {
      const auto value_end = std::min(header.find(';', i), header.size());
      value = std::string(trim(header.substr(i, value_end - i)));
      i = value_end;
    }
    if (name == key) {
      return value;
    }
    i = header.find(';', i);
  }
  return std::nullopt;
}

// Only the first content-disposition line counts, matched case-insensitively and without regard to
// padding; its name parameter, if any, is the field name.
std::optional<std::string> field_name(std::string_view headers) {
  std::size_t start = 0;
  while (start < headers.size()) {
    auto end = headers.find("\r\n", start);
    if (end == std::string_view::npos) {
      end = headers.size();
    }
    const auto line = headers.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "content-disposition") {
      return parameter(line.substr(colon + 1), "name");
    }
    start = end + 2;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  for (char c : content_type) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab, and any byte above 0x7E, reject the whole content type.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) {
      return std::nullopt;
    }
  }
  const auto type = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") {
    return std::nullopt;
  }
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return std::nullopt;
  }
  return boundary;
}

// The delimiter includes the line break before the dashes, so boundary text inside content matches
// only where it starts a line.
MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + std::move(boundary)) {
  // The first boundary may open the body without a line break before it.
  buffer_ = "\r\n";
}

// Calls step until one makes no progress, so one feed can cross several parts; events are appended
// to the caller's vector, and the first error returns at once, keeping the events added before it.
std::expected<void, std::string> MultipartParser::feed(std::string_view bytes, std::vector<MultipartEvent> &events) {
  buffer_.append(bytes);
  bool progress = true;
  while (progress) {
    progress = false;
    auto stepped = step(events, progress);
    if (!stepped) {
      return stepped;
    }
  }
  return {};
}

std::expected<void, std::string> MultipartParser::step(std::vector<MultipartEvent> &events, bool &progress) {
  using Kind = MultipartEvent::Kind;
  switch (state_) {
  case State::Preamble: {
    const auto at = buffer_.find(delimiter_);
    if (at == std::string::npos) {
      // Keep what could be the start of the delimiter.
      if (buffer_.size() > delimiter_.size()) {
        buffer_.erase(0, buffer_.size() - delimiter_.size());
      }
      return {};
    }
    buffer_.erase(0, at + delimiter_.size());
    state_ = State::AfterBoundary;
    progress = true;
    return {};
  }
  case State::AfterBoundary: {
    if (buffer_.size() < 2) {
      return {};
    }
    // Two dashes right after a boundary close the body; whatever follows is dropped, here and in
    // Done.
    if (buffer_.compare(0, 2, "--") == 0) {
      buffer_.clear();
      state_ = State::Done;
      events.push_back({Kind::End, std::nullopt, {}});
      return {};
    }
    // Padding, then the line break; what was scanned is not scanned again.
    while (scanned_ < buffer_.size() && (buffer_[scanned_] == ' ' || buffer_[scanned_] == '\t')) {
      ++scanned_;
    }
    if (scanned_ > BOUNDARY_LINE_LIMIT) {
      return std::unexpected(std::string("multipart: boundary line too long"));
    }
    if (scanned_ + 2 > buffer_.size()) {
      // With one byte left after the padding, anything but CR already rules out CRLF, so the error
      // comes without waiting for more bytes.
      if (scanned_ < buffer_.size() && buffer_[scanned_] != '\r') {
        return std::unexpected(std::string("multipart: malformed boundary line"));
      }
      return {};
    }
    if (buffer_.compare(scanned_, 2, "\r\n") != 0) {
      return std::unexpected(std::string("multipart: malformed boundary line"));
    }
    // Drops the padding and the CRLF and resets scanned_, which Headers then reuses for its own
    // search.
    buffer_.erase(0, std::exchange(scanned_, 0) + 2);
    state_ = State::Headers;
    progress = true;
    return {};
  }
  case State::Headers: {
    if (buffer_.compare(0, 2, "\r\n") == 0) {
      // A part without headers.
      events.push_back({Kind::PartStart, std::nullopt, {}});
      buffer_.erase(0, 2);
      state_ = State::Body;
      progress = true;
      return {};
    }
    // The end of the headers may straddle what was scanned before.
    const auto end = buffer_.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    // Headers still missing their blank line after more than 16384 buffered bytes fail; otherwise
    // the next search starts three bytes before the current end, e.g. at 97 after 100 bytes.
    if (end == std::string::npos) {
      if (buffer_.size() > HEADER_LIMIT) {
        return std::unexpected(std::string("multipart: part headers too large"));
      }
      scanned_ = buffer_.size();
      return {};
    }
    // The field name is read only from the header block without its blank line; a part with no
    // content-disposition name gets nullopt.
    events.push_back({Kind::PartStart, field_name(std::string_view(buffer_).substr(0, end)), {}});
    buffer_.erase(0, end + 4);
    scanned_ = 0;
    state_ = State::Body;
    progress = true;
    return {};
  }
  case State::Body: {
    const auto at = buffer_.find(delimiter_);
    if (at == std::string::npos) {
      // Everything but a possible start of the delimiter is content.
      if (buffer_.size() >= delimiter_.size()) {
        // At most delimiter size minus one bytes at the end could still begin a delimiter, so
        // those are held: boundary xy gives a 6-byte delimiter, and a 20-byte buffer without it
        // emits 15 bytes and keeps 5.
        const auto keep = delimiter_.size() - 1;
        events.push_back({Kind::Data, std::nullopt, buffer_.substr(0, buffer_.size() - keep)});
        buffer_.erase(0, buffer_.size() - keep);
      }
      return {};
    }
    // The content before the delimiter is emitted only when non-empty; the part ends either way,
    // and the CRLF before the dashes belongs to the boundary, not to the content.
    if (at > 0) {
      events.push_back({Kind::Data, std::nullopt, buffer_.substr(0, at)});
    }
    events.push_back({Kind::PartEnd, std::nullopt, {}});
    buffer_.erase(0, at + delimiter_.size());
    state_ = State::AfterBoundary;
    progress = true;
    return {};
  }
  case State::Done: buffer_.clear(); return {};
  }
  return {};
}

// A body cut off before the closing boundary is an error, even if every part seen looked complete.
std::expected<void, std::string> MultipartParser::finish() const {
  if (state_ != State::Done) {
    return std::unexpected(std::string("multipart: the body ended before the closing boundary"));
  }
  return {};
}

} // namespace miner_utils::api
