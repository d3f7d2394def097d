/*
 * Checks the multipart parser on bodies with boundary B, feeding each one in pieces of 1, 7 and
 * 65536 bytes, and expects the same rendered events or error text for every piece size.
 */
#include "miner_utils/api/multipart.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using miner_utils::api::MultipartEvent;
using miner_utils::api::MultipartParser;

// The events of `body` fed in pieces of `piece` bytes, one line each, or the parser's error.
std::string parse(std::string_view body, std::size_t piece) {
  MultipartParser parser("B");
  std::vector<MultipartEvent> events;
  // Events build up in one vector across feed calls, and substr clamps the last piece to the
  // body's end. The first failing feed returns only its error, and any events already collected
  // are dropped.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto fed = parser.feed(body.substr(at, piece), events); !fed) {
      return fed.error();
    }
  }
  std::string out;
  for (const auto &e : events) {
    switch (e.kind) {
    case MultipartEvent::Kind::PartStart: out += "start " + e.name.value_or("-") + "\n"; break;
    case MultipartEvent::Kind::Data: out += e.data; break;
    case MultipartEvent::Kind::PartEnd: out += "\nend\n"; break;
    case MultipartEvent::Kind::End: out += "done\n"; break;
    }
  }
  // finish runs after rendering, so its error follows whatever was already rendered. For the
  // truncated case, 30 bytes of part end inside the header line, no event has been emitted, and
  // the result is the error alone.
  const auto finished = parser.finish();
  return finished ? out : out + finished.error();
}

TEST(Multipart, BoundaryLinesWhole_SplitAndHostile) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nxy\r\n--B--\r\n";
  struct Case {
    std::string body;
    std::string parsed;
  };
  // After the boundary, the line may carry up to 1024 bytes of spaces and tabs. Any other byte, or
  // a CR that is not directly followed by LF, makes the line malformed.
  const Case cases[] = {
      {"--B\r\n" + part, "start a\nxy\nend\ndone\n"},
      {"preamble\r\n--B \t \r\n" + part, "start a\nxy\nend\ndone\n"},
      {"--B" + std::string(1024, ' ') + "\r\n" + part, "start a\nxy\nend\ndone\n"},
      {"--Bx\r\n" + part, "multipart: malformed boundary line"},
      {"--B \r \n" + part, "multipart: malformed boundary line"},
      // Padding that never ends is refused once it passes 1 KiB, not kept and searched for ever.
      {"--B" + std::string(1025, ' '), "multipart: boundary line too long"},
      {"--B" + std::string(1 << 20, ' ') + "\r\n" + part, "multipart: boundary line too long"},
      {"--B\r\nX-Long: " + std::string(20000, 'h'), "multipart: part headers too large"},
      {"--B\r\n" + part.substr(0, 30), "multipart: the body ended before the closing boundary"},
  };
  for (const auto &c : cases) {
    // One-byte pieces split every boundary and CRLF across calls, and 7-byte pieces split them at
    // uneven places. 65536 bytes feeds most bodies whole, which exposes results that depend on
    // where the feeds break.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      EXPECT_EQ(parse(c.body, piece), c.parsed) << c.body.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

} // namespace
