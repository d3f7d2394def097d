/*
 * Tests line framing: the `LineReader` on split input, its length and UTF-8 checks, and the rest
 * left at the end. It also checks that a live connection yields the same lines and the right end
 * error however its reads are sized, how read failures are reported, and that the fuzz entry copes
 * with mangled bytes.
 */
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "stratum/fuzz.hpp"
#include "stratum/line_reader.hpp"

namespace stratum {
namespace {

using testing::Fixture;
using testing::StreamFaults;

// Lines as a pool sends them: a long notification with multi-byte characters, an empty line,
// a line ended by CR LF, and a last line.
std::vector<std::string> sample_lines() {
  // 40 repeats of 32 hex digits make the first line long, so many split points fall inside it.
  std::string notify = R"({"id":null,"method":"mining.notify","params":["4f",")";
  for (int i = 0; i < 40; ++i) {
    notify += "ffeeddccbbaa99887766554433221100";
  }
  // These characters take 2, 3 and 4 bytes in UTF-8, so some split points fall inside a character.
  notify += "\",\"é€😀\",true]}\n";
  // Lines keep their line feed or CR LF. An empty line is returned as "\n".
  return {notify, "\n", "{\"id\":1,\"result\":true,\"error\":null}\r\n", "{\"id\":2,\"result\":false}\n"};
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) {
    out += line;
  }
  return out;
}

// Feeds the pieces one after the other and collects every complete line.
std::vector<std::string> frame(const std::vector<std::string_view> &pieces) {
  LineReader reader;
  std::vector<std::string> out;
  for (const auto piece : pieces) {
    reader.feed(piece);
    while (true) {
      // The inner empty value means more bytes are needed, and an error fails the expectation.
      auto line = reader.next_line();
      EXPECT_TRUE(line.has_value());
      if (!line || !*line) {
        break;
      }
      out.push_back(std::move(**line));
    }
  }
  return out;
}

TEST(Framing, LinesSurviveEverySplitPoint) {
  const auto expected = sample_lines();
  const std::string text = joined(expected);
  const std::string_view view = text;
  // Split points run from 0 to the full size, so one piece may be empty.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    ASSERT_EQ(frame({view.substr(0, i), view.substr(i)}), expected) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes.push_back(view.substr(i, 1));
  }
  EXPECT_EQ(frame(bytes), expected);
  // Every pair of split points around the short lines at the end.
  const std::size_t tail = expected[0].size() - 8;
  for (std::size_t i = tail; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      ASSERT_EQ(frame({view.substr(0, i), view.substr(i, j - i), view.substr(j)}), expected) << i << ", " << j;
    }
  }
}

using Got = std::expected<std::optional<std::string>, IoError>;
Got line(std::string text) { return Got(std::move(text)); }
Got none() { return Got(std::nullopt); }
Got failed(std::string text) { return std::unexpected(IoError::custom(std::move(text))); }

TEST(Framing, LimitsAndBrokenText) {
  LineReader reader(16);
  reader.feed("0123456789abcde\n");
  EXPECT_EQ(reader.next_line(), line("0123456789abcde\n"));
  // Exactly 16 bytes with their line feed pass. Here 16 bytes without one only wait.
  reader.feed("0123456789abcdef");
  EXPECT_EQ(reader.next_line(), none());
  // The 17th byte without a line feed is refused.
  reader.feed("X");
  EXPECT_EQ(reader.next_line(), failed("line longer than 16 bytes"));

  LineReader whole(16);
  // The over-long first line is refused even though a good line follows it in the same feed.
  whole.feed("0123456789abcdefX\nok\n");
  EXPECT_EQ(whole.next_line(), failed("line longer than 16 bytes"));

  LineReader bad;
  bad.feed("{\"a\":\"\xff\"}\n");
  EXPECT_EQ(bad.next_line(), failed("stream did not contain valid UTF-8"));

  LineReader rest;
  rest.feed("{}\n{\"id\"");
  EXPECT_EQ(rest.next_line(), line("{}\n"));
  EXPECT_EQ(rest.next_line(), none());
  // `finish` hands over the unterminated rest once, and then nothing.
  EXPECT_EQ(rest.finish(), line("{\"id\""));
  EXPECT_EQ(rest.finish(), none());
}

// Every event of the client's current connection until its reading ends.
std::vector<std::expected<std::string, StratumError>> read_events(Fixture &f) {
  std::vector<std::expected<std::string, StratumError>> out;
  while (auto event = f.next_event()) {
    out.push_back(event->line);
    if (!event->line) {
      break;
    }
  }
  return out;
}

std::vector<std::expected<std::string, StratumError>> lines_then(const std::vector<std::string> &lines,
                                                                 StratumError end) {
  std::vector<std::expected<std::string, StratumError>> out(lines.begin(), lines.end());
  out.emplace_back(std::unexpected(std::move(end)));
  return out;
}

TEST(Framing, ConnectionDeliversWholeLinesWhateverTheReadSizes) {
  // Once the pool hangs up, the stream ends with ConnectionLineEmpty after the last line.
  const auto expected = lines_then(sample_lines(), StratumError(StratumError::Kind::ConnectionLineEmpty));
  const std::string text = joined(sample_lines());
  // Read sizes from single bytes up to larger than the whole text.
  for (const std::size_t max_read : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    Fixture f;
    auto pool = f.connect(StreamFaults{.max_read = max_read});
    pool->send(text);
    pool->hang_up();
    EXPECT_EQ(read_events(f), expected) << "reads of " << max_read;
  }
  // Steps of 37 bytes move the two-part send split across both long and short lines.
  for (std::size_t i = 0; i <= text.size(); i += 37) {
    Fixture f;
    auto pool = f.connect();
    pool->send(text.substr(0, i));
    pool->send(text.substr(i));
    pool->hang_up();
    EXPECT_EQ(read_events(f), expected) << "sent in two at " << i;
  }
}

TEST(Framing, ReadFailures) {
  {
    // A last line without line feed is still handed on before the end.
    Fixture f;
    auto pool = f.connect();
    pool->send("{}\n{\"id\":1,\"result\":true}");
    pool->hang_up();
    EXPECT_EQ(read_events(f), lines_then({"{}\n", "{\"id\":1,\"result\":true}"},
                                         StratumError(StratumError::Kind::ConnectionLineEmpty)));
  }
  {
    Fixture f;
    // The first read delivers the line, and the second fails with the stream's default error, a
    // connection reset (104).
    auto pool = f.connect(StreamFaults{.fail_read = 2});
    pool->send("{}\n");
    EXPECT_EQ(read_events(f),
              lines_then({"{}\n"}, StratumError::connection_error(IoError{104, "Connection reset by peer"})));
    EXPECT_TRUE(f.log.contains("error Communication error with stratum server: Connection reset by peer"));
  }
  {
    Fixture f;
    auto pool = f.connect(StreamFaults{.fail_read = 1, .error = boost::asio::error::broken_pipe});
    // A broken pipe gets its own error kind instead of a generic connection error.
    EXPECT_EQ(read_events(f), lines_then({}, StratumError(StratumError::Kind::ConnectionBrokenPipe)));
  }
  {
    Fixture f;
    auto pool = f.connect();
    // 0xC3 starts a two-byte character, but 0x28 is not a continuation byte.
    pool->send("{\"a\":\"\xc3\x28\"}\n");
    EXPECT_EQ(read_events(f),
              lines_then({}, StratumError::connection_error(IoError::custom("stream did not contain valid UTF-8"))));
    EXPECT_TRUE(f.log.contains("error Communication error with stratum server: stream did not contain valid UTF-8"));
  }
}

TEST(Framing, FuzzEntryTakesAnyBytes) {
  // The fixed seed makes the same mutations on every run.
  std::mt19937 random(7);
  const std::string text = joined(sample_lines()) +
                           "{\"method\":\"mining.set_version_mask\",\"params\":[\"1fffe000\"]}\n" +
                           "{\"id\":5,\"result\":[[],\"0800\",4]}\n";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  parse_lines_from_bytes(bytes);
  for (int round = 0; round < 200; ++round) {
    auto mutated = bytes;
    for (int k = 0; k < 8; ++k) {
      // Each round overwrites 8 random positions with random bytes. The test only requires that
      // parsing returns.
      mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    }
    parse_lines_from_bytes(mutated);
  }
}

} // namespace
} // namespace stratum
